// The SSIM backward scatter: carries the moment-gradient maps back onto the pixels through the
// adjoint of the separable window, with the same stage and ring scheme as the forward kernel.
#pragma once

#include "device_compat.cuh"
#include "element_load.cuh"
#include "ssim_fused_kernel.cuh"
#include "ssim_modes.h"

namespace iq {

template <int WIN, bool WITH_Y>
__global__ void __launch_bounds__(SSIM_THREADS)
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

    __shared__ float s_win[WIN];
    __shared__ float s_stage[SSIM_STAGE_ROWS][M][SW];
    __shared__ float s_ring[RING][M][SSIM_TILE_COLS];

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

    const int ncols = min_int(width - x0, SSIM_TILE_COLS);
    const int nrows = min_int(height - y0, SSIM_TILE_ROWS);
    const int nin = nrows + WIN - 1;
    const float* const maps[4] = {dvar, dcov, dmean_x, WITH_Y ? dmean_y : nullptr};

    int done = 0;
    for (int r = 0; r < nin; r += SSIM_STAGE_ROWS) {
        const int chunk = min_int(nin - r, SSIM_STAGE_ROWS);

        for (int e = t; e < chunk * SW; e += SSIM_THREADS) {
            const int i = e / SW;
            const int j = e - i * SW;
            const int mr = y0 + r + i - (WIN - 1);
            const int mc = x0 + j - (WIN - 1);
            // Positions outside the valid region have no window and contribute nothing.
            const bool valid = mr >= 0 && mr < out_height && mc >= 0 && mc < out_width;
            const int idx = valid ? (p * out_height + mr) * out_width + mc : 0;
IQ_UNROLL_TAPS
            for (int m = 0; m < M; ++m) s_stage[i][m][j] = valid ? __ldg(maps[m] + idx) : 0.0f;
        }
        __syncthreads();

        if (tx < ncols) {
            for (int h = 0; h < 2; ++h) {
                const int i = 2 * ty + h;
                if (i >= chunk) break;
                const int slot = (r + i) % RING;
IQ_UNROLL_TAPS
                for (int m = 0; m < M; ++m) {
                    float acc = 0.0f;
IQ_UNROLL_TAPS
                    for (int k = 0; k < WIN; ++k) acc = fma_rn(s_win[k], s_stage[i][m][tx + k], acc);
                    s_ring[slot][m][tx] = acc;
                }
            }
        }
        __syncthreads();

        const int avail = min_int(r + chunk - (WIN - 1), nrows);
        if (avail > done) {
            if (tx < ncols) {
                for (int h = 0; h < 2; ++h) {
                    const int o = done + 2 * ty + h;
                    if (o >= avail) break;
                    float f[M];
IQ_UNROLL_TAPS
                    for (int m = 0; m < M; ++m) {
                        float acc = 0.0f;
IQ_UNROLL_TAPS
                        for (int k = 0; k < WIN; ++k) {
                            acc = fma_rn(s_win[k], s_ring[(o + k) % RING][m][tx], acc);
                        }
                        f[m] = acc;
                    }
                    const int idx = (p * height + y0 + o) * width + x0 + tx;
                    const float xs = load_as_float(x, idx) - shift;
                    const float ys = load_as_float(y, idx) - shift;
                    if (grad_x != nullptr) {
                        grad_x[idx] = fma_rn(ys, f[1], (2.0f * xs) * f[0]) + f[2];
                    }
                    if constexpr (WITH_Y) {
                        if (grad_y != nullptr) {
                            grad_y[idx] = fma_rn(xs, f[1], (2.0f * ys) * f[0]) + f[3];
                        }
                    }
                }
            }
            done = avail;
        }
        __syncthreads();
    }
}

}  // namespace iq
