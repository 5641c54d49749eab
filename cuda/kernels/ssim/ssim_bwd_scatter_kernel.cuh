// The SSIM backward scatter: carries the moment-gradient maps back onto the pixels through the
// adjoint of the separable window, with the same stage and ring scheme as the forward kernel.
#pragma once

#include "device_compat.cuh"
#include "element_load.cuh"
#include "ssim_fused_kernel.cuh"
#include "ssim_modes.h"

namespace iq {

// Per stage of up to 16 map rows, as in the fused kernel: load the maps' rows, filter four
// adjacent columns of one stage row per thread into the ring, then two adjacent image rows of one
// column per thread, reading each ring row they share once; the ring's history then moves to its
// front, so ring row j holds map row r - (WIN - 1) + j (relative to the block) during stage r.
template <int WIN, bool WITH_Y>
__global__ void __launch_bounds__(SSIM_THREADS, IQ_SSIM_MIN_BLOCKS)
ssim_bwd_scatter_kernel(const float* __restrict__ x, const float* __restrict__ y,
                        const float* __restrict__ dvar, const float* __restrict__ dcov,
                        const float* __restrict__ dmean_x, const float* __restrict__ dmean_y,
                        float* __restrict__ grad_x, float* __restrict__ grad_y,
                        const float* __restrict__ window, int height, int width, int out_height,
                        int out_width, float shift) {
    static_assert(WIN >= 3 && WIN <= 11 && WIN % 2 == 1, "window sizes 3, 5, 7, 9, 11");
    constexpr int M = WITH_Y ? 4 : 3;  // dvar, dcov, dmean_x [, dmean_y]
    constexpr int SW = SSIM_TILE_COLS + WIN - 1;
    constexpr int RING = SSIM_STAGE_ROWS + WIN - 1;
    constexpr int LOAD_STEPS = (SSIM_STAGE_ROWS * SW + SSIM_THREADS - 1) / SSIM_THREADS;
    constexpr int PAIR_STEPS = (SSIM_STAGE_ROWS * SW / 2 + SSIM_THREADS - 1) / SSIM_THREADS;
    constexpr int HCOLS = 4;  // columns per thread in the horizontal pass
    constexpr int VROWS = 4;  // image rows per thread in the vertical pass
    static_assert(SSIM_STAGE_ROWS % VROWS == 0 && VROWS * SSIM_BLOCK_ROWS >= SSIM_STAGE_ROWS, "rows per stage");
    constexpr int HPAIRS = (WIN + HCOLS) / 2;  // float pairs covering the WIN + 3 inputs of four columns
    constexpr int COPY = (WIN - 1) * M * SSIM_TILE_COLS / 4;  // float4 moves of the ring's history
    static_assert(SW % 2 == 0, "stage rows of whole float pairs");

    __shared__ float s_win[WIN];
    __shared__ __align__(16) float s_stage[SSIM_STAGE_ROWS][M][SW];
    __shared__ __align__(16) float s_ring[RING][M][SSIM_TILE_COLS];

    const int tx = threadIdx.x;
    const int ty = threadIdx.y;
    const int t = SSIM_TILE_COLS * ty + tx;
    const int x0 = SSIM_TILE_COLS * blockIdx.x;
    const int y0 = SSIM_TILE_ROWS * blockIdx.y;
    const int p = blockIdx.z;

    // The forward window gives w[k] to the sample k after the position, so a pixel collects
    // w[k] from the position k before it. Stored reversed, tap k of the filter below reaches
    // the position WIN - 1 - k before the pixel: the exact adjoint, also for asymmetric windows.
    if (t < WIN) s_win[t] = window[WIN - 1 - t];
    __syncthreads();
    float w[WIN];
IQ_UNROLL_TAPS
    for (int k = 0; k < WIN; ++k) w[k] = s_win[k];

    const int ncols = min_int(width - x0, SSIM_TILE_COLS);
    const int nrows = min_int(height - y0, SSIM_TILE_ROWS);
    const int nin = nrows + WIN - 1;
    const float* const maps[4] = {dvar, dcov, dmean_x, WITH_Y ? dmean_y : nullptr};
    const int hi = t / (SSIM_TILE_COLS / HCOLS);
    const int hc = HCOLS * (t % (SSIM_TILE_COLS / HCOLS));

    // Pairs of map elements per load when the maps' rows hold whole pairs: a pair starts on an even
    // column (x0 and WIN - 1 are even), so both of its positions are inside the valid region or
    // neither is. What each thread loads is the same in every stage, one stage further down.
    bool pair_loads = out_width % 2 == 0;
IQ_UNROLL_TAPS
    for (int m = 0; m < M; ++m) pair_loads = pair_loads && reinterpret_cast<unsigned long long>(maps[m]) % 8 == 0;
    int pi[PAIR_STEPS], pj[PAIR_STEPS];
    bool pcol[PAIR_STEPS];
    long long poff[PAIR_STEPS];
IQ_UNROLL_TAPS
    for (int step = 0; step < PAIR_STEPS; ++step) {
        const int e = t + step * SSIM_THREADS;
        pi[step] = e / (SW / 2);
        pj[step] = 2 * (e - pi[step] * (SW / 2));
        const int mc = x0 + pj[step] - (WIN - 1);
        pcol[step] = mc >= 0 && mc < out_width;
        poff[step] = static_cast<long long>(p * out_height + y0 + pi[step] - (WIN - 1)) * out_width + mc;
    }
    const long long pstride = static_cast<long long>(SSIM_STAGE_ROWS) * out_width;

    // Vertical pass: column tx, image rows done + VROWS ty and the next VROWS - 1; vrow is the
    // ring row of the first of them in the first stage (past the ring for threads with no rows
    // there, so it is only indexed where a thread has rows) and vout that pixel.
    const bool vcol = tx < ncols;
    const int vrow = VROWS * ty;
    const int vout = (p * height + y0 + VROWS * ty) * width + x0 + tx;

    int done = 0;
    for (int r = 0; r < nin; r += SSIM_STAGE_ROWS) {
        const int chunk = min_int(nin - r, SSIM_STAGE_ROWS);

        if (pair_loads) {
IQ_UNROLL_TAPS
            for (int step = 0; step < PAIR_STEPS; ++step) {
                if (pi[step] < chunk) {
                    const int mr = y0 + r + pi[step] - (WIN - 1);
                    // Positions outside the valid region have no window and contribute nothing.
                    const bool valid = pcol[step] && mr >= 0 && mr < out_height;
IQ_UNROLL_TAPS
                    for (int m = 0; m < M; ++m) {
                        float2 v = make_float2(0.0f, 0.0f);
                        if (valid) v = __ldg(reinterpret_cast<const float2*>(maps[m] + poff[step]));
                        shared_store2(&s_stage[pi[step]][m][pj[step]], v.x, v.y);
                    }
                }
                poff[step] += pstride;
            }
        } else {
            IQ_COST_FALLBACK_BEGIN
IQ_UNROLL_TAPS
            for (int step = 0; step < LOAD_STEPS; ++step) {
                const int e = t + step * SSIM_THREADS;
                if (e < chunk * SW) {
                    const int i = e / SW;
                    const int j = e - i * SW;
                    const int mr = y0 + r + i - (WIN - 1);
                    const int mc = x0 + j - (WIN - 1);
                    const bool valid = mr >= 0 && mr < out_height && mc >= 0 && mc < out_width;
                    const int idx = valid ? (p * out_height + mr) * out_width + mc : 0;
IQ_UNROLL_TAPS
                    for (int m = 0; m < M; ++m) s_stage[i][m][j] = valid ? __ldg(maps[m] + idx) : 0.0f;
                }
            }
            IQ_COST_FALLBACK_END
        }
        __syncthreads();

        if (hi < chunk) {
IQ_UNROLL_TAPS
            for (int m = 0; m < M; ++m) {
                float acc[HCOLS] = {0.0f, 0.0f, 0.0f, 0.0f};
IQ_UNROLL_TAPS
                for (int q = 0; q < HPAIRS; ++q) {
                    const float2 v = shared_load2(&s_stage[hi][m][hc + 2 * q]);
IQ_UNROLL_TAPS
                    for (int e = 0; e < 2; ++e) {
                        const int j = 2 * q + e;  // input column hc + j: tap j - c of column c
IQ_UNROLL_TAPS
                        for (int c = 0; c < HCOLS; ++c) {
                            const int k = j - c;
                            if (k >= 0 && k < WIN) acc[c] = fma_rn(w[k], e == 0 ? v.x : v.y, acc[c]);
                        }
                    }
                }
                shared_store4(&s_ring[WIN - 1 + hi][m][hc], acc);
            }
        }
        __syncthreads();

        // Every stage makes new rows available (the first WIN - 1 map rows, then 16 per stage).
        const int avail = min_int(r + chunk - (WIN - 1), nrows);
        {
            const int o = done + VROWS * ty;
            if (vcol && o < avail) {
                const int rows = min_int(avail - o, VROWS);
                const float* const ring = &s_ring[vrow + done - r + WIN - 1][0][tx];
                float f[VROWS][M];
IQ_UNROLL_TAPS
                for (int h = 0; h < VROWS; ++h) {
IQ_UNROLL_TAPS
                    for (int m = 0; m < M; ++m) f[h][m] = 0.0f;
                }
                // Ring row k serves image row h with tap k - h; rows past the last image row
                // this thread evaluates are not read.
IQ_UNROLL_TAPS
                for (int k = 0; k < WIN + VROWS - 1; ++k) {
                    if (k >= WIN && k >= WIN + rows - 1) break;
IQ_UNROLL_TAPS
                    for (int m = 0; m < M; ++m) {
                        const float v = ring[(M * k + m) * SSIM_TILE_COLS];
IQ_UNROLL_TAPS
                        for (int h = 0; h < VROWS; ++h) {
                            if (k - h >= 0 && k - h < WIN) f[h][m] = fma_rn(w[k - h], v, f[h][m]);
                        }
                    }
                }
IQ_UNROLL_TAPS
                for (int h = 0; h < VROWS; ++h) {
                    if (h >= rows) break;
                    const int idx = vout + (done + h) * width;
                    const float xs = load_as_float(x, idx) - shift;
                    const float ys = load_as_float(y, idx) - shift;
                    if (grad_x != nullptr) {
                        grad_x[idx] = fma_rn(ys, f[h][1], (2.0f * xs) * f[h][0]) + f[h][2];
                    }
                    if constexpr (WITH_Y) {
                        if (grad_y != nullptr) {
                            grad_y[idx] = fma_rn(xs, f[h][1], (2.0f * ys) * f[h][0]) + f[h][3];
                        }
                    }
                }
            }
            done = avail;
        }
        __syncthreads();

        if (r + SSIM_STAGE_ROWS < nin) {
IQ_UNROLL_TAPS
            for (int step = 0; step < (COPY + SSIM_THREADS - 1) / SSIM_THREADS; ++step) {
                const int e = t + step * SSIM_THREADS;
                if (e < COPY) {
                    float* ring = &s_ring[0][0][0];
                    shared_copy4(ring + 4 * e, ring + SSIM_STAGE_ROWS * M * SSIM_TILE_COLS + 4 * e);
                }
            }
        }
    }
}

}  // namespace iq
