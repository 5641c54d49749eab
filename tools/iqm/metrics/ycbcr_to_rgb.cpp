// The Y'CbCr to R'G'B' conversion of clips for SSIMULACRA2, in double per pixel.
#include "ycbcr_to_rgb.h"

#include <stdexcept>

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
    double kr = 0.2126, kb = 0.0722;
    if (c.matrix == ycbcr_matrix::bt601) kr = 0.299, kb = 0.114;
    if (c.matrix == ycbcr_matrix::bt2020) kr = 0.2627, kb = 0.0593;
    const double s = static_cast<double>(1u << (f.bits - 8));
    const double top = static_cast<double>((1u << f.bits) - 1u);
    const double y_offset = c.full_range ? 0 : 16 * s, y_scale = c.full_range ? top : 219 * s;
    const double c_offset = c.full_range ? static_cast<double>(1u << (f.bits - 1)) : 128 * s;
    const double c_scale = c.full_range ? top : 224 * s;

    plane_data out;
    out.dtype = IQ_DTYPE_F32;
    out.planes = 3;
    out.height = f.height;
    out.width = f.width;
    const std::size_t n = out.plane_size();
    out.f32.resize(3 * n);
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
    const std::uint8_t* y8 = planes[0].dtype == IQ_DTYPE_U8 ? static_cast<const std::uint8_t*>(planes[0].data()) : nullptr;
    const std::uint8_t* cb8 = !mono && y8 ? static_cast<const std::uint8_t*>(planes[1].data()) : nullptr;
    const std::uint8_t* cr8 = !mono && y8 ? static_cast<const std::uint8_t*>(planes[2].data()) : nullptr;
    // Samples of deeper clips are whole numbers held as float; one above 2^bits - 1 (a file that
    // breaks its own depth) is normalised by the formula itself.
    auto normalised = [values](const std::vector<double>& table, double offset, double scale, const plane_data& p,
                               const std::uint8_t* bytes, std::size_t i) {
        if (bytes) return table[bytes[i]];
        const float v = p.f32[i];
        return v >= 0 && v < static_cast<float>(values) ? table[static_cast<std::size_t>(v)]
                                                        : (static_cast<double>(v) - offset) / scale;
    };
    float* red_out = out.f32.data();
    float* green_out = red_out + n;
    float* blue_out = green_out + n;
    for (int r = 0; r < f.height; ++r) {
        const std::size_t row = static_cast<std::size_t>(r) * static_cast<std::size_t>(f.width);
        const std::size_t chroma_row = static_cast<std::size_t>(r / sy) * static_cast<std::size_t>(cw);
        for (int q = 0; q < f.width; ++q) {
            const std::size_t i = row + static_cast<std::size_t>(q);
            const double y = normalised(luma_of, y_offset, y_scale, planes[0], y8, i);
            double cb = 0, cr = 0;
            if (!mono) {
                const std::size_t j = chroma_row + static_cast<std::size_t>(q / sx);
                cb = normalised(chroma_of, c_offset, c_scale, planes[1], cb8, j);
                cr = normalised(chroma_of, c_offset, c_scale, planes[2], cr8, j);
            }
            const double red = y + to_red * cr, blue = y + to_blue * cb;
            const double green = (y - kr * red - kb * blue) / kg;
            red_out[i] = unit(red);
            green_out[i] = unit(green);
            blue_out[i] = unit(blue);
        }
    }
    return out;
}

}  // namespace iqm
