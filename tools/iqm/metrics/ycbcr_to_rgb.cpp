// The Y'CbCr to R'G'B' conversion of clips for SSIMULACRA2, in double per pixel.
#include "ycbcr_to_rgb.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include <emmintrin.h>

#include "iq.h"

namespace iqm {

const char* matrix_name(ycbcr_matrix m) {
    switch (m) {
        case ycbcr_matrix::bt601: return "bt601";
        case ycbcr_matrix::bt709: return "bt709";
        case ycbcr_matrix::bt2020: return "bt2020";
    }
    return "bt709";
}

ycbcr_coding clip_coding(const video_format& f) {
    const std::string& matrix = f.matrix;
    ycbcr_coding c;
    if (matrix.empty())
        c.matrix = f.height > 576 || f.width > 1024 ? ycbcr_matrix::bt709 : ycbcr_matrix::bt601;
    else if (matrix == "bt601")
        c.matrix = ycbcr_matrix::bt601;
    else if (matrix == "bt709")
        c.matrix = ycbcr_matrix::bt709;
    else if (matrix == "bt2020")
        c.matrix = ycbcr_matrix::bt2020;
    else
        throw std::invalid_argument("--matrix: expected bt601, bt709 or bt2020, got '" + matrix + "'");
    const std::string& r = f.range;
    if (r.empty() || r == "limited")
        c.full_range = false;
    else if (r == "full")
        c.full_range = true;
    else
        throw std::invalid_argument("--range: expected limited or full, got '" + r + "'");
    return c;
}

namespace {

float unit(double v) { return static_cast<float>(v < 0 ? 0 : v > 1 ? 1 : v); }

}  // namespace

plane_data ycbcr_to_rgb(const std::vector<plane_data>& planes, const video_format& f, const ycbcr_coding& c) {
    plane_data out;
    ycbcr_to_rgb(planes, f, c, out);
    return out;
}

void ycbcr_to_rgb(const std::vector<plane_data>& planes, const video_format& f, const ycbcr_coding& c, plane_data& out) {
    double kr = 0.2126, kb = 0.0722;
    if (c.matrix == ycbcr_matrix::bt601) kr = 0.299, kb = 0.114;
    if (c.matrix == ycbcr_matrix::bt2020) kr = 0.2627, kb = 0.0593;
    const double s = static_cast<double>(1u << (f.bits - 8));
    const double top = static_cast<double>((1u << f.bits) - 1u);
    const double y_offset = c.full_range ? 0 : 16 * s, y_scale = c.full_range ? top : 219 * s;
    const double c_offset = c.full_range ? static_cast<double>(1u << (f.bits - 1)) : 128 * s;
    const double c_scale = c.full_range ? top : 224 * s;

    out.dtype = IQ_DTYPE_F32;
    out.planes = 3;
    out.height = f.height;
    out.width = f.width;
    const std::size_t n = out.plane_size();
    out.f32.resize(3 * n);  // the same size again: the pages of the last frame, no fresh ones
    const bool mono = planes.size() < 3;
    const int cw = mono ? 1 : f.plane_width(1);
    // Luma positions per chroma sample, across and down.
    const int sx = f.chroma == chroma_layout::c411 ? 4 : f.chroma == chroma_layout::c420 || f.chroma == chroma_layout::c422 ? 2 : 1;
    const int sy = f.chroma == chroma_layout::c420 ? 2 : 1;
    // The normalised value of every possible sample, the same doubles the formula gives per pixel.
    const std::size_t values = std::size_t{1} << f.bits;
    thread_local std::vector<double> luma_of, chroma_of;
    luma_of.resize(values);
    chroma_of.resize(values);
    for (std::size_t v = 0; v < values; ++v) {
        luma_of[v] = (static_cast<double>(v) - y_offset) / y_scale;
        chroma_of[v] = (static_cast<double>(v) - c_offset) / c_scale;
    }
    const double to_red = 2 * (1 - kr), to_blue = 2 * (1 - kb), kg = 1 - kr - kb;
    const bool bytes = planes[0].dtype == IQ_DTYPE_U8;
    // Samples of deeper clips are whole numbers held as float; one above 2^bits - 1 (a file that
    // breaks its own depth) is normalised by the formula itself.
    auto normalised = [values](const std::vector<double>& table, double offset, double scale, const plane_data& p,
                               std::size_t i) {
        if (p.dtype == IQ_DTYPE_U8) return table[static_cast<const std::uint8_t*>(p.data())[i]];
        const float v = p.f32[i];
        return v >= 0 && v < static_cast<float>(values) ? table[static_cast<std::size_t>(v)]
                                                        : (static_cast<double>(v) - offset) / scale;
    };
    float* red_out = out.f32.data();
    float* green_out = red_out + n;
    float* blue_out = green_out + n;
    // One row at a time: its luma and the chroma of the positions (each chroma sample repeated
    // over the luma it covers) as doubles, then the matrix over the row in loops the compiler
    // vectorises.
    thread_local std::vector<double> row_y, row_cb, row_cr;
    const std::size_t width = static_cast<std::size_t>(f.width);
    row_y.resize(width);
    row_cb.assign(width, 0.0);
    row_cr.assign(width, 0.0);
    const std::uint8_t* y8 = bytes ? static_cast<const std::uint8_t*>(planes[0].data()) : nullptr;
    for (int r = 0; r < f.height; ++r) {
        const std::size_t row = static_cast<std::size_t>(r) * width;
        const std::size_t chroma_row = static_cast<std::size_t>(r / sy) * static_cast<std::size_t>(cw);
        double* yv = row_y.data();
        double* cbv = row_cb.data();
        double* crv = row_cr.data();
        if (y8 != nullptr) {
            for (std::size_t q = 0; q < width; ++q) yv[q] = luma_of[y8[row + q]];
        } else {
            for (std::size_t q = 0; q < width; ++q) yv[q] = normalised(luma_of, y_offset, y_scale, planes[0], row + q);
        }
        // Chroma rows repeat for sy luma rows: formed again only when the chroma row changes.
        if (!mono && r % sy == 0) {
            for (std::size_t q0 = 0, j = chroma_row; q0 < width; q0 += static_cast<std::size_t>(sx), ++j) {
                const double cb = normalised(chroma_of, c_offset, c_scale, planes[1], j);
                const double cr = normalised(chroma_of, c_offset, c_scale, planes[2], j);
                const std::size_t end = std::min(width, q0 + static_cast<std::size_t>(sx));
                for (std::size_t q = q0; q < end; ++q) {
                    cbv[q] = cb;
                    crv[q] = cr;
                }
            }
        }
        float* ro = red_out + row;
        float* go = green_out + row;
        float* bo = blue_out + row;
        std::size_t q = 0;
        // Two pixels at a time in SSE2 (every x86-64 has it): the same operations in the same
        // order, and a clip to 0..1 that keeps a NaN and a negative zero as unit() does.
        const __m128d tr = _mm_set1_pd(to_red), tb = _mm_set1_pd(to_blue), r_weight = _mm_set1_pd(kr),
                      b_weight = _mm_set1_pd(kb), g_scale = _mm_set1_pd(kg), zero = _mm_setzero_pd(), one = _mm_set1_pd(1.0);
        auto clip = [&](__m128d v) { return _mm_cvtpd_ps(_mm_min_pd(one, _mm_max_pd(zero, v))); };
        for (; q + 2 <= width; q += 2) {
            const __m128d y = _mm_loadu_pd(yv + q);
            const __m128d red = _mm_add_pd(y, _mm_mul_pd(tr, _mm_loadu_pd(crv + q)));
            const __m128d blue = _mm_add_pd(y, _mm_mul_pd(tb, _mm_loadu_pd(cbv + q)));
            const __m128d green = _mm_div_pd(_mm_sub_pd(_mm_sub_pd(y, _mm_mul_pd(r_weight, red)), _mm_mul_pd(b_weight, blue)), g_scale);
            _mm_storel_pi(reinterpret_cast<__m64*>(ro + q), clip(red));
            _mm_storel_pi(reinterpret_cast<__m64*>(go + q), clip(green));
            _mm_storel_pi(reinterpret_cast<__m64*>(bo + q), clip(blue));
        }
        for (; q < width; ++q) {
            const double y = yv[q];
            const double red = y + to_red * crv[q], blue = y + to_blue * cbv[q];
            const double green = (y - kr * red - kb * blue) / kg;
            ro[q] = unit(red);
            go[q] = unit(green);
            bo[q] = unit(blue);
        }
    }
}

}  // namespace iqm
