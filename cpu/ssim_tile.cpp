// SSIM tile kernels: rows are filtered once into a ring, output rows are filtered down the ring.
//
// Compiled twice: the baseline build keeps every multiply and add separate, the AVX2 build
// (IQ_CPU_AVX2) fuses the multiply-adds the source spells out. The window size is a template
// parameter of every inner loop so that the taps unroll and the loops vectorise over columns.
#include "ssim_tile.h"

#include <immintrin.h>

namespace iq {
namespace {

#if defined(IQ_CPU_AVX2)
constexpr int CS_GROUP = 4;
#else
constexpr int CS_GROUP = 2;
#endif

constexpr int STATS = 5;  // x', y', x'x', y'y', x'y'
constexpr int TERMS = 4;  // luminance and contrast-structure numerators and denominators

// Planes start on 64-byte boundaries so that no vector load of a plane splits a cache line more
// often than its column offset forces.
constexpr int STRIDE_ALIGN = 16;

struct tile_layout {
    int row_stride;   // one plane of the decoded input row
    int slot_stride;  // one plane of a ring slot, of acc and of the terms
    float* row_buf;
    float* ring;
    float* acc;
    float* terms;
};

tile_layout layout_for(float* scratch, int cols, int window_size) {
    tile_layout l;
    l.row_stride = ssim_plane_stride(cols + window_size - 1);
    l.slot_stride = ssim_plane_stride(cols);
    l.row_buf = scratch;
    l.ring = l.row_buf + STATS * l.row_stride;
    l.acc = l.ring + static_cast<std::ptrdiff_t>(window_size) * STATS * l.slot_stride;
    l.terms = l.acc + STATS * l.slot_stride;
    return l;
}

// out[j] = w[0] in[j] + w[1] in[j + 1] + ... in ascending tap order: a correlation, the window
// is not reversed.
template <int K>
inline void filter_row(const float* __restrict in, float* __restrict out, int cols,
                       const float* __restrict w) {
    float wk[K];
    for (int t = 0; t < K; ++t) wk[t] = w[t];
    for (int j = 0; j < cols; ++j) {
        float v = wk[0] * in[j];
        for (int t = 1; t < K; ++t) v = v + wk[t] * in[j + t];
        out[j] = v;
    }
}

template <class T, int K>
void row_pass(const T* __restrict xr, const T* __restrict yr, float* __restrict row_buf,
              int row_stride, float* __restrict slot, int slot_stride, int cols,
              const float* __restrict w, float shift) {
    const int n = cols + K - 1;
    float* __restrict px = row_buf;
    float* __restrict py = row_buf + row_stride;
    float* __restrict pxx = row_buf + 2 * row_stride;
    float* __restrict pyy = row_buf + 3 * row_stride;
    float* __restrict pxy = row_buf + 4 * row_stride;
#pragma GCC ivdep
    for (int i = 0; i < n; ++i) {
        const float a = to_float(xr[i]) - shift;
        const float b = to_float(yr[i]) - shift;
        px[i] = a;
        py[i] = b;
        pxx[i] = a * a;
        pyy[i] = b * b;
        pxy[i] = a * b;
    }
    for (int q = 0; q < STATS; ++q) filter_row<K>(row_buf + q * row_stride, slot + q * slot_stride, cols, w);
}

// acc = w[0] slot(r) + w[1] slot(r + 1) + ... over all five planes of a slot at once.
template <int K>
inline void vertical_pass(const float* const* taps, float* __restrict acc, int count,
                          const float* __restrict w) {
    float wk[K];
    const float* s[K];
    for (int t = 0; t < K; ++t) {
        wk[t] = w[t];
        s[t] = taps[t];
    }
#pragma GCC ivdep
    for (int i = 0; i < count; ++i) {
        float v = wk[0] * s[0][i];
        for (int t = 1; t < K; ++t) v = v + wk[t] * s[t][i];
        acc[i] = v;
    }
}

// The two numerators and denominators of one position from its window statistics. Nothing is
// clamped: a variance that rounding leaves slightly negative is used as it is.
struct position_terms {
    float lum_num, lum_den, cs_num, cs_den;
};

inline position_terms terms_at(const float* __restrict acc, int stride, int j, float shift, float c1,
                               float c2) {
    const float mx = acc[j];
    const float my = acc[stride + j];
    const float sxx = acc[2 * stride + j] - mx * mx;
    const float syy = acc[3 * stride + j] - my * my;
    const float sxy = acc[4 * stride + j] - mx * my;
    const float ux = mx + shift;  // only the means get the offset back
    const float uy = my + shift;
    return {2.0f * ux * uy + c1, ux * ux + uy * uy + c1, 2.0f * sxy + c2, sxx + syy + c2};
}

// SSIM of every column of the row into dst, then their sum in column order.
inline double ssim_row(const float* __restrict acc, int stride, int cols, float shift, float c1,
                       float c2, float* __restrict dst) {
#pragma GCC ivdep
    for (int j = 0; j < cols; ++j) {
        const position_terms p = terms_at(acc, stride, j, shift, c1, c2);
        dst[j] = (p.lum_num * p.cs_num) / (p.cs_den * p.lum_den);
    }
    double sum = 0.0;
    for (int j = 0; j < cols; ++j) sum += static_cast<double>(dst[j]);
    return sum;
}

#if defined(IQ_CPU_AVX2)
// One group of four columns: lanes 0-3 hold the luminance quotients, 4-7 the CS quotients.
inline void cs_group(const float* lum_num, const float* lum_den, const float* cs_num,
                     const float* cs_den, __m256d& s_lanes, __m256d& cs_lanes) {
    const __m256 num = _mm256_set_m128(_mm_loadu_ps(cs_num), _mm_loadu_ps(lum_num));
    const __m256 den = _mm256_set_m128(_mm_loadu_ps(cs_den), _mm_loadu_ps(lum_den));
    __m256 r = _mm256_rcp_ps(den);
    r = _mm256_fnmadd_ps(_mm256_mul_ps(r, r), den, _mm256_add_ps(r, r));  // 2r - r r d
    const __m256 q = _mm256_mul_ps(num, r);
    const __m128 lum = _mm256_castps256_ps128(q);
    const __m128 cs = _mm256_extractf128_ps(q, 1);
    s_lanes = _mm256_add_pd(s_lanes, _mm256_cvtps_pd(_mm_mul_ps(lum, cs)));
    cs_lanes = _mm256_add_pd(cs_lanes, _mm256_cvtps_pd(cs));
}

inline double lane_total(__m256d v) {
    alignas(32) double d[4];
    _mm256_store_pd(d, v);
    return ((d[0] + d[1]) + d[2]) + d[3];
}

using lanes = __m256d;
inline lanes zero_lanes() { return _mm256_setzero_pd(); }
#else
// One group of two columns: lanes 0-1 hold the luminance quotients, 2-3 the CS quotients.
inline void cs_group(const float* lum_num, const float* lum_den, const float* cs_num,
                     const float* cs_den, __m128d& s_lanes, __m128d& cs_lanes) {
    const __m128 zero = _mm_setzero_ps();
    const __m128 num = _mm_loadh_pi(_mm_loadl_pi(zero, reinterpret_cast<const __m64*>(lum_num)),
                                    reinterpret_cast<const __m64*>(cs_num));
    const __m128 den = _mm_loadh_pi(_mm_loadl_pi(zero, reinterpret_cast<const __m64*>(lum_den)),
                                    reinterpret_cast<const __m64*>(cs_den));
    __m128 r = _mm_rcp_ps(den);
    r = _mm_sub_ps(_mm_add_ps(r, r), _mm_mul_ps(_mm_mul_ps(r, r), den));  // 2r - r r d
    const __m128 q = _mm_mul_ps(num, r);
    const __m128 cs = _mm_movehl_ps(q, q);
    s_lanes = _mm_add_pd(s_lanes, _mm_cvtps_pd(_mm_mul_ps(q, cs)));
    cs_lanes = _mm_add_pd(cs_lanes, _mm_cvtps_pd(cs));
}

inline double lane_total(__m128d v) {
    alignas(16) double d[2];
    _mm_store_pd(d, v);
    return d[0] + d[1];
}

using lanes = __m128d;
inline lanes zero_lanes() { return _mm_setzero_pd(); }
#endif

// SSIM and CS sums of one row: whole groups through the reciprocal estimate with one double
// partial sum per lane, the columns after the last whole group by exact division.
inline void ssim_cs_row(const float* __restrict acc, int stride, int cols, float shift, float c1,
                        float c2, float* __restrict terms, double& row_ssim, double& row_cs) {
    float* __restrict lum_num = terms;
    float* __restrict lum_den = terms + stride;
    float* __restrict cs_num = terms + 2 * stride;
    float* __restrict cs_den = terms + 3 * stride;
#pragma GCC ivdep
    for (int j = 0; j < cols; ++j) {
        const position_terms p = terms_at(acc, stride, j, shift, c1, c2);
        lum_num[j] = p.lum_num;
        lum_den[j] = p.lum_den;
        cs_num[j] = p.cs_num;
        cs_den[j] = p.cs_den;
    }
    lanes s_lanes = zero_lanes();
    lanes cs_lanes = zero_lanes();
    const int whole = cols - cols % CS_GROUP;
    for (int j = 0; j < whole; j += CS_GROUP) {
        cs_group(lum_num + j, lum_den + j, cs_num + j, cs_den + j, s_lanes, cs_lanes);
    }
    double s_sum = lane_total(s_lanes);
    double cs_sum = lane_total(cs_lanes);
    for (int j = whole; j < cols; ++j) {
        const float cs = cs_num[j] / cs_den[j];
        const float lum = lum_num[j] / lum_den[j];
        s_sum += static_cast<double>(lum * cs);
        cs_sum += static_cast<double>(cs);
    }
    row_ssim = s_sum;
    row_cs = cs_sum;
}

// The next input row of a tile is a fresh stretch of memory; asking for it one row ahead hides
// most of its latency behind the current row's arithmetic.
template <class T>
inline void prefetch_row(const T* x, const T* y, int n) {
    const char* px = reinterpret_cast<const char*>(x);
    const char* py = reinterpret_cast<const char*>(y);
    const int bytes = n * static_cast<int>(sizeof(T));
    for (int b = 0; b < bytes; b += 64) {
        __builtin_prefetch(px + b);
        __builtin_prefetch(py + b);
    }
}

template <class T, int K, bool WITH_CS>
void tile_loop(const T* x, const T* y, const ssim_call& call, const plane_tile& tile, float* scratch,
               float* map, double* ssim_sum, double* cs_sum) {
    const int cols = tile.cols;
    const tile_layout l = layout_for(scratch, cols, K);
    const std::ptrdiff_t slot_size = static_cast<std::ptrdiff_t>(STATS) * l.slot_stride;
    const std::int64_t plane_row0 = static_cast<std::int64_t>(tile.plane) * call.height;
    const float* w = call.window;

    // Ring slots are keyed by the input row's index in the plane, so a slot's row is known
    // without tracking where the tile started.
    auto filter_input_row = [&](int row) {
        const std::int64_t offset = (plane_row0 + row) * call.width + tile.col0;
        if (row + 1 < call.height) prefetch_row(x + offset + call.width, y + offset + call.width, cols + K - 1);
        row_pass<T, K>(x + offset, y + offset, l.row_buf, l.row_stride, l.ring + (row % K) * slot_size,
                       l.slot_stride, cols, w, call.shift);
    };

    for (int i = 0; i < K - 1; ++i) filter_input_row(tile.row0 + i);

    double tile_ssim = 0.0;
    double tile_cs = 0.0;
    for (int r = tile.row0; r < tile.row0 + tile.rows; ++r) {
        filter_input_row(r + K - 1);  // overwrites the slot of row r - 1, no longer needed
        const float* taps[K];
        for (int t = 0; t < K; ++t) taps[t] = l.ring + ((r + t) % K) * slot_size;
        // Whole slots, padding columns included: the loop then has no remainder, and what the
        // padding holds is never read back as a position.
        vertical_pass<K>(taps, l.acc, STATS * l.slot_stride, w);

        if constexpr (WITH_CS) {
            double row_ssim = 0.0, row_cs = 0.0;
            ssim_cs_row(l.acc, l.slot_stride, cols, call.shift, call.c1, call.c2, l.terms, row_ssim, row_cs);
            tile_ssim += row_ssim;
            tile_cs += row_cs;
        } else {
            float* dst = l.terms;
            if (map != nullptr) {
                dst = map + (static_cast<std::int64_t>(tile.plane) * call.out_height + r) * call.out_width + tile.col0;
            }
            tile_ssim += ssim_row(l.acc, l.slot_stride, cols, call.shift, call.c1, call.c2, dst);
        }
    }
    *ssim_sum = tile_ssim;
    if constexpr (WITH_CS) *cs_sum = tile_cs;
}

// The one switch from a window size to its compiled loops.
template <class T, bool WITH_CS>
void run_tile(const T* x, const T* y, const ssim_call& call, const plane_tile& tile, float* scratch,
              float* map, double* ssim_sum, double* cs_sum) {
    switch (call.window_size) {
#define IQ_SSIM_CASE(K) \
    case K: tile_loop<T, K, WITH_CS>(x, y, call, tile, scratch, map, ssim_sum, cs_sum); break;
        IQ_SSIM_CASE(1) IQ_SSIM_CASE(2) IQ_SSIM_CASE(3) IQ_SSIM_CASE(4) IQ_SSIM_CASE(5) IQ_SSIM_CASE(6)
        IQ_SSIM_CASE(7) IQ_SSIM_CASE(8) IQ_SSIM_CASE(9) IQ_SSIM_CASE(10) IQ_SSIM_CASE(11)
#undef IQ_SSIM_CASE
        default: break;
    }
}

}  // namespace

int ssim_plane_stride(int count) { return (count + STRIDE_ALIGN - 1) / STRIDE_ALIGN * STRIDE_ALIGN; }

std::size_t ssim_tile_scratch_floats(int cols, int window_size) {
    const std::size_t row = static_cast<std::size_t>(ssim_plane_stride(cols + window_size - 1));
    const std::size_t slot = static_cast<std::size_t>(ssim_plane_stride(cols));
    return STATS * row + (static_cast<std::size_t>(window_size) * STATS + STATS + TERMS) * slot;
}

int ssim_cs_group_columns() { return CS_GROUP; }

template <class T>
void ssim_row_pass(const T* x_row, const T* y_row, float* row_buf, float* ring_slot, int cols,
                   const float* window, int window_size, float shift) {
    const int row_stride = ssim_plane_stride(cols + window_size - 1);
    const int slot_stride = ssim_plane_stride(cols);
    switch (window_size) {
#define IQ_SSIM_CASE(K)                                                                               \
    case K:                                                                                           \
        row_pass<T, K>(x_row, y_row, row_buf, row_stride, ring_slot, slot_stride, cols, window, shift); \
        break;
        IQ_SSIM_CASE(1) IQ_SSIM_CASE(2) IQ_SSIM_CASE(3) IQ_SSIM_CASE(4) IQ_SSIM_CASE(5) IQ_SSIM_CASE(6)
        IQ_SSIM_CASE(7) IQ_SSIM_CASE(8) IQ_SSIM_CASE(9) IQ_SSIM_CASE(10) IQ_SSIM_CASE(11)
#undef IQ_SSIM_CASE
        default: break;
    }
}

template <class T>
void ssim_tile_ssim(const T* x, const T* y, const ssim_call& call, const plane_tile& tile,
                    float* scratch, float* map, double* ssim_sum) {
    run_tile<T, false>(x, y, call, tile, scratch, map, ssim_sum, nullptr);
}

template <class T>
void ssim_tile_ssim_cs(const T* x, const T* y, const ssim_call& call, const plane_tile& tile,
                       float* scratch, double* ssim_sum, double* cs_sum) {
    run_tile<T, true>(x, y, call, tile, scratch, nullptr, ssim_sum, cs_sum);
}

#define IQ_SSIM_TILE_INSTANTIATE(T)                                                                  \
    template void ssim_row_pass<T>(const T*, const T*, float*, float*, int, const float*, int, float); \
    template void ssim_tile_ssim<T>(const T*, const T*, const ssim_call&, const plane_tile&, float*,   \
                                    float*, double*);                                                  \
    template void ssim_tile_ssim_cs<T>(const T*, const T*, const ssim_call&, const plane_tile&,        \
                                       float*, double*, double*);
IQ_SSIM_TILE_INSTANTIATE(std::uint8_t)
IQ_SSIM_TILE_INSTANTIATE(half_t)
IQ_SSIM_TILE_INSTANTIATE(bf16_t)
IQ_SSIM_TILE_INSTANTIATE(float)
IQ_SSIM_TILE_INSTANTIATE(double)
#undef IQ_SSIM_TILE_INSTANTIATE

}  // namespace iq
