// SSIM gradient tile kernel. Walking down the tile a row (or a group of rows, below) at a time:
//   1. the window statistics of one map row (row pass into a ring, vertical pass down the ring),
//   2. the derivatives of the loss with respect to the local moments at every position of that
//      row (dvar for E[x'^2] and E[y'^2], dcov for E[x'y'], dmean_x, dmean_y),
//   3. those maps filtered back along the row with the adjoint of the window into a second ring,
//   4. each pixel row filtered back down that ring and combined with its own samples:
//      grad_x = 2 x' F_dvar + y' F_dcov + F_dmean_x, grad_y = 2 y' F_dvar + x' F_dcov + F_dmean_y.
// Positions outside the valid region count as zero maps. Pixel row i needs map rows i - k + 1 .. i,
// and map row r needs input rows r .. r + k - 1, so the two rings run k - 1 rows apart.
//
// Compiled once per CPU build: every multiply-add is fused in the vector builds and two roundings in
// the baseline (mul_add, and fvec::mul_add in the filter loops, which are written against the
// build's float vector). The window size is a template parameter of the filter loops so that the
// taps unroll.
#include "ssim_grad_tile.h"

#include <algorithm>
#include <cstdint>

#include "float_vector.h"
#include "loop_hints.h"
#include "mul_add.h"

namespace iq {
namespace {

constexpr int STATS = 5;  // x', y', x'x', y'y', x'y'
constexpr int MAPS = 4;   // at most: dvar, dcov, dmean_x, dmean_y

// Planes start on 64-byte boundaries.
constexpr int STRIDE_ALIGN = 16;
inline int plane_stride(int count) { return (count + STRIDE_ALIGN - 1) / STRIDE_ALIGN * STRIDE_ALIGN; }

// Strides and buffers of one tile of cols pixel columns: the map rows cover cols + k - 1
// positions, their statistics cols + 2k - 2 input columns.
struct grad_layout {
    int in_stride;   // one plane of the decoded input row
    int mom_stride;  // one statistic of a moment ring slot and of the vertical sums
    int map_stride;  // one map of the derivative row
    int pix_stride;  // one map of an adjoint ring slot and of the pixel row's sums
    float* row_buf;  // STATS * in_stride
    float* mom_ring; // RING * STATS * mom_stride
    float* mom;      // GROUP * STATS * mom_stride
    float* maps;     // MAPS * map_stride
    float* adj_ring; // RING * MAPS * pix_stride
    float* adj;      // GROUP * MAPS * pix_stride
};

// The tile is walked GROUP rows at a time where it can be: the vertical passes of neighbouring rows
// share all their taps but one, so each ring slot is loaded once for all of them. The rings hold the
// k rows of one window and the GROUP - 1 more the other rows need. The most rows that measured
// faster (bench/ab_libraries.py --metric ssim_backward): six in the AVX-512 build, whose 32
// registers hold the window, the six sums and a load; three in the others, where a fourth spilled
// in the AVX2 build.
#if defined(IQ_CPU_AVX512)
constexpr int GROUP = 6;
#else
constexpr int GROUP = 3;
#endif
constexpr int ring_rows(int k) { return k + GROUP - 1; }

grad_layout layout_for(float* scratch, int cols, int k) {
    grad_layout l;
    l.in_stride = plane_stride(cols + 2 * k - 2);
    l.mom_stride = plane_stride(cols + k - 1);
    l.map_stride = plane_stride(cols + k - 1);
    l.pix_stride = plane_stride(cols);
    l.row_buf = scratch;
    l.mom_ring = l.row_buf + STATS * l.in_stride;
    l.mom = l.mom_ring + static_cast<std::ptrdiff_t>(ring_rows(k)) * STATS * l.mom_stride;
    l.maps = l.mom + GROUP * STATS * l.mom_stride;
    l.adj_ring = l.maps + MAPS * l.map_stride;
    l.adj = l.adj_ring + static_cast<std::ptrdiff_t>(ring_rows(k)) * MAPS * l.pix_stride;
    return l;
}

// out[j] = w[0] in[j] + w[1] in[j + 1] + ... in ascending tap order, a vector of the build at a time.
// Rows start on 64-byte boundaries (planes of the scratch block); the taps come from
// fvec::shifted_window, which in the AVX-512 build shifts them out of two aligned vectors instead of
// loading them from offsets that split cache lines. Whole vectors are written (out has room for
// them), and in is read up to 2 * WIDTH - 1 floats past the start of the last vector, still inside
// the scratch block.
template <int K>
inline void filter_row(const float* __restrict in, float* __restrict out, int cols, const float* __restrict w) {
    fvec::vf wk[K];
    for (int t = 0; t < K; ++t) wk[t] = fvec::set1(w[t]);
    for (int j = 0; j < cols; j += fvec::WIDTH) {
        const fvec::shifted_window<K> window(in + j);
        fvec::vf v = fvec::mul(wk[0], window.at(0));
        for (int t = 1; t < K; ++t) v = fvec::mul_add(wk[t], window.at(t), v);
        fvec::store(out + j, v);
    }
}

// out[k * out_stride + i] = w[0] taps[k][i] + w[1] taps[k + 1][i] + ... for N neighbouring rows k
// at once, each tap loaded once for all of them. count is a whole number of vectors.
template <int K, int N>
inline void filter_down_rows(const float* const* taps, float* __restrict out, std::ptrdiff_t out_stride, int count,
                             const float* __restrict w) {
    fvec::vf wk[K];
    for (int t = 0; t < K; ++t) wk[t] = fvec::set1(w[t]);
    for (int i = 0; i < count; i += fvec::WIDTH) {
        fvec::vf v[N];
        for (int k = 0; k < N; ++k) v[k] = fvec::mul(wk[0], fvec::load(taps[k] + i));
        for (int t = 1; t < K; ++t) {
            for (int k = 0; k < N; ++k) v[k] = fvec::mul_add(wk[t], fvec::load(taps[t + k] + i), v[k]);
        }
        for (int k = 0; k < N; ++k) fvec::store(out + k * out_stride + i, v[k]);
    }
}

// filter_down_rows for 1 to N rows, the count known only at run time.
template <int K, int N>
inline void filter_down(int rows, const float* const* taps, float* out, std::ptrdiff_t out_stride, int count,
                        const float* w) {
    if constexpr (N > 1) {
        if (rows < N) return filter_down<K, N - 1>(rows, taps, out, out_stride, count, w);
    }
    filter_down_rows<K, N>(taps, out, out_stride, count, w);
}

// Decodes n samples of an input row into the five statistics and filters each along the row.
template <int K>
inline void moment_row_pass(const float* __restrict xr, const float* __restrict yr, const grad_layout& l,
                            float* slot, int positions, const float* w, float shift) {
    const int n = positions + K - 1;
    float* __restrict px = l.row_buf;
    float* __restrict py = px + l.in_stride;
    float* __restrict pxx = py + l.in_stride;
    float* __restrict pyy = pxx + l.in_stride;
    float* __restrict pxy = pyy + l.in_stride;
    IQ_IVDEP
    for (int i = 0; i < n; ++i) {
        const float a = xr[i] - shift;
        const float b = yr[i] - shift;
        px[i] = a;
        py[i] = b;
        pxx[i] = a * a;
        pyy[i] = b * b;
        pxy[i] = a * b;
    }
    for (int q = 0; q < STATS; ++q) filter_row<K>(l.row_buf + q * l.in_stride, slot + q * l.mom_stride, positions, w);
}

// Where one derivative row goes; dmean_x or dmean_y is null when its gradient is not wanted.
struct map_row {
    float* dvar;
    float* dcov;
    float* dmean_x;
    float* dmean_y;
};

// Derivatives of gS * SSIM + gC * CS with respect to E[x'^2] (equal to that for E[y'^2]), E[x'y'],
// E[x'] and E[y'] at n positions, from their window statistics. UP picks the upstream weights:
// per position from gs_row (map), one gS (scalar), or one gS and one gC (planes).
template <ssim_upstream UP, bool WITH_X, bool WITH_Y>
void derivative_row(const float* __restrict mom, int ms, int n, float shift, float c1, float c2,
                    const float* __restrict gs_row, float gs_all, float gc_all, map_row out) {
    float* __restrict dvar = out.dvar;
    float* __restrict dcov = out.dcov;
    float* __restrict dmx = out.dmean_x;
    float* __restrict dmy = out.dmean_y;
    IQ_IVDEP
    for (int j = 0; j < n; ++j) {
        const float mx = mom[j];
        const float my = mom[ms + j];
        const float sxx = mul_add(-mx, mx, mom[2 * ms + j]);
        const float syy = mul_add(-my, my, mom[3 * ms + j]);
        const float sxy = mul_add(-mx, my, mom[4 * ms + j]);
        const float ux = mx + shift;  // only the means get the offset back
        const float uy = my + shift;
        const float a1 = mul_add(2.0f * ux, uy, c1);
        const float b1 = mul_add(ux, ux, uy * uy) + c1;
        const float a2 = mul_add(2.0f, sxy, c2);
        const float b2 = (sxx + syy) + c2;
        const float q1 = 1.0f / b1;
        const float q2 = 1.0f / b2;
        const float lum = a1 * q1;
        const float s = (lum * a2) * q2;
        // Derivatives of SSIM with respect to the means at fixed variances and covariance.
        const float k = ((2.0f * a2) * q1) * q2;
        const float ds_dmx = mul_add(-ux, lum, uy) * k;
        const float ds_dmy = mul_add(-uy, lum, ux) * k;
        const float g = UP == ssim_upstream::map ? gs_row[j] : gs_all;
        float d_var, d_cov;
        if constexpr (UP == ssim_upstream::planes) {
            const float cs = a2 * q2;
            d_var = -(q2 * mul_add(gc_all, cs, g * s));
            d_cov = (2.0f * mul_add(g, lum, gc_all)) * q2;
        } else {
            d_var = -((q2 * s) * g);
            d_cov = ((2.0f * lum) * q2) * g;
        }
        dvar[j] = d_var;
        dcov[j] = d_cov;
        // Through the variances and the covariance, which hold -mean products.
        if constexpr (WITH_X) dmx[j] = mul_add(-my, d_cov, mul_add(-mx, 2.0f * d_var, g * ds_dmx));
        if constexpr (WITH_Y) dmy[j] = mul_add(-mx, d_cov, mul_add(-my, 2.0f * d_var, g * ds_dmy));
    }
}

using derivative_fn = void (*)(const float*, int, int, float, float, float, const float*, float, float, map_row);

// The one switch from the upstream kind and the wanted outputs to a compiled row.
template <bool WITH_X, bool WITH_Y>
derivative_fn derivative_for(ssim_upstream up) {
    switch (up) {
        case ssim_upstream::map: return derivative_row<ssim_upstream::map, WITH_X, WITH_Y>;
        case ssim_upstream::scalar: return derivative_row<ssim_upstream::scalar, WITH_X, WITH_Y>;
        default: return derivative_row<ssim_upstream::planes, WITH_X, WITH_Y>;
    }
}

derivative_fn derivative_for(ssim_upstream up, bool with_x, bool with_y) {
    if (with_x && with_y) return derivative_for<true, true>(up);
    if (with_x) return derivative_for<true, false>(up);
    return derivative_for<false, true>(up);
}

// One pixel row from its filtered maps (dvar, dcov, then dmean_x and/or dmean_y) and samples.
void combine_row(const float* __restrict xr, const float* __restrict yr, const float* adj, int ps, int cols,
                 float shift, float* __restrict gx, float* __restrict gy) {
    const float* __restrict f_var = adj;
    const float* __restrict f_cov = adj + ps;
    if (gx != nullptr) {
        const float* __restrict f_mx = adj + 2 * ps;
        IQ_IVDEP
        for (int j = 0; j < cols; ++j) {
            const float a = xr[j] - shift;
            const float b = yr[j] - shift;
            gx[j] = mul_add(2.0f * a, f_var[j], mul_add(b, f_cov[j], f_mx[j]));
        }
    }
    if (gy != nullptr) {
        const float* __restrict f_my = adj + (gx != nullptr ? 3 : 2) * ps;
        IQ_IVDEP
        for (int j = 0; j < cols; ++j) {
            const float a = xr[j] - shift;
            const float b = yr[j] - shift;
            gy[j] = mul_add(2.0f * b, f_var[j], mul_add(a, f_cov[j], f_my[j]));
        }
    }
}

template <int K>
void grad_tile(const float* x, const float* y, const ssim_grad_call& call, const plane_tile& tile, float* scratch) {
    const int cols = tile.cols;
    const grad_layout l = layout_for(scratch, cols, K);
    const bool with_x = call.grad_x != nullptr;
    const bool with_y = call.grad_y != nullptr;
    const int maps = 2 + (with_x ? 1 : 0) + (with_y ? 1 : 0);
    const std::ptrdiff_t mom_slot = static_cast<std::ptrdiff_t>(STATS) * l.mom_stride;
    const std::ptrdiff_t adj_slot = static_cast<std::ptrdiff_t>(maps) * l.pix_stride;
    const std::int64_t plane_row0 = static_cast<std::int64_t>(tile.plane) * call.height;

    // The adjoint runs the window backwards: the position k - 1 - u columns (rows) before a pixel
    // saw it through tap k - 1 - u.
    float wr[K];
    for (int u = 0; u < K; ++u) wr[u] = call.window[K - 1 - u];

    // Map columns of the tile: positions col0 - (k - 1) .. col0 + cols - 1, of which the valid
    // ones, [first, last), are computed; the others stay zero.
    const int first = std::max(0, tile.col0 - (K - 1));
    const int last = std::min(call.out_width, tile.col0 + cols);
    const int positions = last - first;
    const int offset = first - (tile.col0 - (K - 1));
    std::fill(l.maps, l.maps + MAPS * l.map_stride, 0.0f);
    map_row row_out{l.maps + offset, l.maps + l.map_stride + offset, nullptr, nullptr};
    if (with_x) row_out.dmean_x = l.maps + 2 * l.map_stride + offset;
    if (with_y) row_out.dmean_y = l.maps + (with_x ? 3 : 2) * l.map_stride + offset;
    const derivative_fn derivatives = derivative_for(call.upstream, with_x, with_y);

    float gs_all = 0.0f;
    float gc_all = 0.0f;
    if (call.upstream == ssim_upstream::scalar) {
        gs_all = call.grad_scalar[0] * call.grad_scale;
    } else if (call.upstream == ssim_upstream::planes) {
        gs_all = call.grad_ssim[tile.plane] * call.grad_scale;
        gc_all = call.grad_cs[tile.plane] * call.grad_scale;
    }

    // Moment ring slots are keyed by input row, adjoint ring slots by map row (+ RING, so that the
    // map rows above the plane, down to -(K - 1), have slots too).
    constexpr int RING = ring_rows(K);
    auto filter_input_row = [&](int row) {
        const std::int64_t at = (plane_row0 + row) * call.width + first;
        moment_row_pass<K>(x + at, y + at, l, l.mom_ring + (row % RING) * mom_slot, positions, call.window, call.shift);
    };

    const int map_first = tile.row0 - (K - 1);
    const int valid_first = std::max(0, map_first);
    const int valid_end = std::min(call.out_height, tile.row0 + tile.rows);
    const int end = tile.row0 + tile.rows;
    const auto valid = [&](int r) { return r >= valid_first && r < valid_end; };
    for (int i = 0; i < K - 1; ++i) filter_input_row(valid_first + i);

    // Map rows r .. r + n - 1, then the pixel rows among them that are in the tile; rows go together
    // when all of them are computed or none is.
    for (int r = map_first; r < end;) {
        int n = 1;
        while (n < GROUP && r + n < end && valid(r + n) == valid(r) && (r + n < tile.row0) == (r < tile.row0)) ++n;
        if (valid(r)) {
            for (int k = 0; k < n; ++k) filter_input_row(r + K - 1 + k);
            const float* taps[RING];
            for (int t = 0; t < K + n - 1; ++t) taps[t] = l.mom_ring + ((r + t) % RING) * mom_slot;
            // Whole slots, padding columns included: what the padding holds is never used.
            filter_down<K, GROUP>(n, taps, l.mom, mom_slot, STATS * l.mom_stride, call.window);
            for (int k = 0; k < n; ++k) {
                const float* gs_row = nullptr;
                if (call.upstream == ssim_upstream::map) {
                    gs_row = call.grad_map + (static_cast<std::int64_t>(tile.plane) * call.out_height + r + k) * call.out_width + first;
                }
                derivatives(l.mom + k * mom_slot, l.mom_stride, positions, call.shift, call.c1, call.c2, gs_row, gs_all,
                            gc_all, row_out);
                float* slot = l.adj_ring + ((r + k + RING) % RING) * adj_slot;
                for (int m = 0; m < maps; ++m) filter_row<K>(l.maps + m * l.map_stride, slot + m * l.pix_stride, cols, wr);
            }
        } else {
            for (int k = 0; k < n; ++k) {
                float* slot = l.adj_ring + ((r + k + RING) % RING) * adj_slot;
                std::fill(slot, slot + adj_slot, 0.0f);
            }
        }
        if (r >= tile.row0) {
            // Pixel row r gathers map rows r - k + 1 .. r.
            const float* taps[RING];
            for (int u = 0; u < K + n - 1; ++u) taps[u] = l.adj_ring + ((r - (K - 1) + u + RING) % RING) * adj_slot;
            filter_down<K, GROUP>(n, taps, l.adj, adj_slot, maps * l.pix_stride, wr);
            for (int k = 0; k < n; ++k) {
                const std::int64_t at = (plane_row0 + r + k) * call.width + tile.col0;
                combine_row(x + at, y + at, l.adj + k * adj_slot, l.pix_stride, cols, call.shift,
                            with_x ? call.grad_x + at : nullptr, with_y ? call.grad_y + at : nullptr);
            }
        }
        r += n;
    }
}

}  // namespace

std::size_t ssim_grad_scratch_floats(int cols, int window_size) {
    const auto in = static_cast<std::size_t>(plane_stride(cols + 2 * window_size - 2));
    const auto mom = static_cast<std::size_t>(plane_stride(cols + window_size - 1));
    const auto map = static_cast<std::size_t>(plane_stride(cols + window_size - 1));
    const auto pix = static_cast<std::size_t>(plane_stride(cols));
    const auto held = static_cast<std::size_t>(ring_rows(window_size) + GROUP);  // ring slots and outputs
    return STATS * in + held * STATS * mom + MAPS * map + held * MAPS * pix;
}

void ssim_grad_tile(const float* x, const float* y, const ssim_grad_call& call, const plane_tile& tile,
                    float* scratch) {
    switch (call.window_size) {
#define IQ_SSIM_GRAD_CASE(K) \
    case K: grad_tile<K>(x, y, call, tile, scratch); break;
        IQ_SSIM_GRAD_CASE(1) IQ_SSIM_GRAD_CASE(2) IQ_SSIM_GRAD_CASE(3) IQ_SSIM_GRAD_CASE(4)
        IQ_SSIM_GRAD_CASE(5) IQ_SSIM_GRAD_CASE(6) IQ_SSIM_GRAD_CASE(7) IQ_SSIM_GRAD_CASE(8)
        IQ_SSIM_GRAD_CASE(9) IQ_SSIM_GRAD_CASE(10) IQ_SSIM_GRAD_CASE(11)
#undef IQ_SSIM_GRAD_CASE
        default: break;
    }
}

}  // namespace iq
