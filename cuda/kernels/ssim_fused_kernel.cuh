// The fused SSIM kernel: input rows are staged in shared memory, filtered once horizontally into
// a ring of four statistics, then vertically per output pixel, where SSIM (and CS) is reduced per
// block or the derivatives with respect to the local moments are written as maps.
#pragma once

#include "device_compat.cuh"
#include "element_load.cuh"
#include "ssim_modes.h"

// Loops over window taps are unrolled fully: WIN is a template constant.
#if defined(__CUDACC__)
#define IQ_UNROLL_TAPS _Pragma("unroll")
#else
#define IQ_UNROLL_TAPS _Pragma("GCC unroll 11")
#endif

namespace iq {

// Every product that feeds a sum is one fused multiply-add, written out so that the compiler
// neither adds nor removes a rounding: the device and the host build of this source must round
// alike.
__device__ __forceinline__ float fma_rn(float a, float b, float c) { return fmaf(a, b, c); }
__device__ __forceinline__ int min_int(int a, int b) { return a < b ? a : b; }

// The four vertically filtered statistics of the shifted samples at one output position.
struct ssim_moments {
    float vx, vy, vxy, vdd;
};

// The terms of SSIM at one position: A1, A2 over B1, B2 (luminance and contrast-structure parts).
struct ssim_terms {
    float mx, my, a1, a2, b1, b2;
};

__device__ __forceinline__ ssim_terms ssim_terms_of(const ssim_moments& v, float shift, float c1,
                                                    float c2) {
    ssim_terms t;
    t.mx = v.vx + shift;
    t.my = v.vy + shift;
    const float cov = fma_rn(-v.vx, v.vy, v.vxy);
    // The sum of both variances from E[(x'-y')^2]: one statistic fewer in the ring.
    const float dm = v.vx - v.vy;
    const float vsum = fma_rn(-dm, dm, fma_rn(2.0f, cov, v.vdd));
    t.a1 = fma_rn(2.0f * t.mx, t.my, c1);
    t.a2 = fma_rn(2.0f, cov, c2);
    t.b1 = fma_rn(t.mx, t.mx, t.my * t.my) + c1;
    t.b2 = vsum + c2;
    return t;
}

// Upstream weights of one plane's positions in the gradient modes.
struct ssim_grad_weights {
    float gs, gc;
};

// Writes the derivatives of gS * SSIM + gC * CS with respect to E[x'^2] (= E[y'^2]), E[x'y'],
// E[x'] and E[y'] at map element idx.
template <int MODE>
__device__ __forceinline__ void write_ssim_gradients(const ssim_moments& v, const ssim_terms& t,
                                                     ssim_grad_weights g, int idx, float* dvar,
                                                     float* dcov, float* dmean_x, float* dmean_y) {
    const float q1 = 1.0f / t.b1;
    const float q2 = 1.0f / t.b2;
    const float s = ((t.a1 * t.a2) * q1) * q2;
    const float k = ((2.0f * t.a2) * q1) * q2;
    const float ds_dmx = fma_rn(-(t.mx * t.a1), q1, t.my) * k;
    const float ds_dmy = fma_rn(-(t.my * t.a1), q1, t.mx) * k;
    float d_var, d_cov;
    if constexpr (MODE == MODE_SSIM_GRAD) {
        d_var = -((q2 * s) * g.gs);
        d_cov = (((2.0f * t.a1) * q1) * q2) * g.gs;
    } else {
        const float cs = t.a2 * q2;
        d_var = -(q2 * fma_rn(g.gc, cs, g.gs * s));
        d_cov = (2.0f * fma_rn(g.gs * t.a1, q1, g.gc)) * q2;
    }
    dvar[idx] = d_var;
    dcov[idx] = d_cov;
    dmean_x[idx] = fma_rn(-v.vy, d_cov, fma_rn(-v.vx, 2.0f * d_var, g.gs * ds_dmx));
    if (dmean_y != nullptr) dmean_y[idx] = fma_rn(-v.vx, d_cov, fma_rn(-v.vy, 2.0f * d_var, g.gs * ds_dmy));
}

// Per-block sums in a fixed order: shuffle-down within each warp, then thread 0 adds the warps
// in order. Every thread of the block calls it; s_warp is the kernel's [2][32] shared array.
template <bool WITH_CS>
__device__ __forceinline__ void store_block_sums(double (*s_warp)[32], double ssim_sum, double cs_sum,
                                                 double* partials, double* cs_partials, int slot) {
    const int t = SSIM_TILE_COLS * threadIdx.y + threadIdx.x;
    for (int offset = 16; offset > 0; offset /= 2) {
        ssim_sum += __shfl_down_sync(0xFFFFFFFFu, ssim_sum, offset);
        if constexpr (WITH_CS) cs_sum += __shfl_down_sync(0xFFFFFFFFu, cs_sum, offset);
    }
    if ((t & 31) == 0) {
        s_warp[0][t / 32] = ssim_sum;
        if constexpr (WITH_CS) s_warp[1][t / 32] = cs_sum;
    }
    __syncthreads();
    if (t == 0) {
        double total = 0.0;
        for (int w = 0; w < SSIM_THREADS / 32; ++w) total += s_warp[0][w];
        partials[slot] = total;
        if constexpr (WITH_CS) {
            double cs_total = 0.0;
            for (int w = 0; w < SSIM_THREADS / 32; ++w) cs_total += s_warp[1][w];
            cs_partials[slot] = cs_total;
        }
    }
}

template <class T, int MODE, int WIN>
__global__ void __launch_bounds__(SSIM_THREADS)
ssim_fused_kernel(const T* __restrict__ x, const T* __restrict__ y, double* __restrict__ partials,
                  float* __restrict__ map, const float* __restrict__ grad_map,
                  const float* __restrict__ grad_scalar, float grad_scale, float* __restrict__ dvar,
                  float* __restrict__ dcov, float* __restrict__ dmean_x, float* __restrict__ dmean_y,
                  int height, int width, int out_height, int out_width, float shift, float c1,
                  float c2, const float* __restrict__ window, int blocks_per_plane,
                  double* __restrict__ cs_partials, const float* __restrict__ grad_ssim,
                  const float* __restrict__ grad_cs) {
    static_assert(WIN >= 3 && WIN <= 11 && WIN % 2 == 1, "window sizes 3, 5, 7, 9, 11");
    constexpr bool GRAD = MODE == MODE_SSIM_GRAD || MODE == MODE_SSIM_CS_GRAD;
    constexpr int SW = SSIM_TILE_COLS + WIN - 1;  // stage row: 32 outputs need WIN - 1 more inputs
    constexpr int RING = SSIM_STAGE_ROWS + WIN - 1;  // WIN - 1 rows of history plus one stage

    __shared__ float s_win[WIN];
    __shared__ float s_x[SSIM_STAGE_ROWS][SW];
    __shared__ float s_y[SSIM_STAGE_ROWS][SW];
    __shared__ float s_ring[RING][4][SSIM_TILE_COLS];

    const int tx = threadIdx.x;
    const int ty = threadIdx.y;
    const int t = SSIM_TILE_COLS * ty + tx;
    const int x0 = SSIM_TILE_COLS * blockIdx.x;
    const int y0 = SSIM_TILE_ROWS * blockIdx.y;
    const int p = blockIdx.z;

    if (t < WIN) s_win[t] = window[t];
    __syncthreads();

    const int ncols = min_int(out_width - x0, SSIM_TILE_COLS);
    const int nrows = min_int(out_height - y0, SSIM_TILE_ROWS);
    const int nin = nrows + WIN - 1;
    const int plane_row0 = p * height;

    ssim_grad_weights g{0.0f, 0.0f};
    if constexpr (MODE == MODE_SSIM_GRAD) {
        if (grad_map == nullptr) g.gs = grad_scalar[0] * grad_scale;
    } else if constexpr (MODE == MODE_SSIM_CS_GRAD) {
        g.gs = grad_ssim[p] * grad_scale;
        g.gc = grad_cs[p] * grad_scale;
    }

    double ssim_acc = 0.0;    // MODE_SSIM, MODE_SSIM_MAP
    float ssim_acc_f = 0.0f;  // MODE_SSIM_CS keeps float accumulators
    float cs_acc_f = 0.0f;

    int done = 0;
    for (int r = 0; r < nin; r += SSIM_STAGE_ROWS) {
        const int chunk = min_int(nin - r, SSIM_STAGE_ROWS);

        for (int e = t; e < chunk * SW; e += SSIM_THREADS) {
            const int i = e / SW;
            const int j = e - i * SW;
            const int gy = y0 + r + i;
            const int gx = x0 + j;
            float a = 0.0f, b = 0.0f;
            // Columns past the image only feed outputs past out_width, which are never evaluated.
            if (gy < height && gx < width) {
                const int idx = (plane_row0 + gy) * width + gx;
                a = load_as_float(x, idx) - shift;
                b = load_as_float(y, idx) - shift;
            }
            s_x[i][j] = a;
            s_y[i][j] = b;
        }
        __syncthreads();

        if (tx < ncols) {
            for (int h = 0; h < 2; ++h) {
                const int i = 2 * ty + h;
                if (i >= chunk) break;
                float hx = 0.0f, hy = 0.0f, hxy = 0.0f, hdd = 0.0f;
IQ_UNROLL_TAPS
                for (int k = 0; k < WIN; ++k) {
                    const float w = s_win[k];
                    const float a = s_x[i][tx + k];
                    const float b = s_y[i][tx + k];
                    const float d = a - b;
                    hx = fma_rn(w, a, hx);
                    hy = fma_rn(w, b, hy);
                    hxy = fma_rn(w, a * b, hxy);
                    hdd = fma_rn(w, d * d, hdd);
                }
                const int slot = (r + i) % RING;
                s_ring[slot][0][tx] = hx;
                s_ring[slot][1][tx] = hy;
                s_ring[slot][2][tx] = hxy;
                s_ring[slot][3][tx] = hdd;
            }
        }
        __syncthreads();

        const int avail = min_int(r + chunk - (WIN - 1), nrows);
        if (avail > done) {
            if (tx < ncols) {
                for (int h = 0; h < 2; ++h) {
                    const int o = done + 2 * ty + h;
                    if (o >= avail) break;
                    ssim_moments v{0.0f, 0.0f, 0.0f, 0.0f};
IQ_UNROLL_TAPS
                    for (int k = 0; k < WIN; ++k) {
                        const float w = s_win[k];
                        const int slot = (o + k) % RING;
                        v.vx = fma_rn(w, s_ring[slot][0][tx], v.vx);
                        v.vy = fma_rn(w, s_ring[slot][1][tx], v.vy);
                        v.vxy = fma_rn(w, s_ring[slot][2][tx], v.vxy);
                        v.vdd = fma_rn(w, s_ring[slot][3][tx], v.vdd);
                    }
                    const ssim_terms st = ssim_terms_of(v, shift, c1, c2);
                    const int idx = (p * out_height + y0 + o) * out_width + x0 + tx;
                    if constexpr (MODE == MODE_SSIM || MODE == MODE_SSIM_MAP) {
                        const float s = (st.a1 * st.a2) / (st.b1 * st.b2);
                        ssim_acc += static_cast<double>(s);
                        if constexpr (MODE == MODE_SSIM_MAP) map[idx] = s;
                    } else if constexpr (MODE == MODE_SSIM_CS) {
                        // One reciprocal serves SSIM and CS.
                        const float q = 1.0f / (st.b1 * st.b2);
                        ssim_acc_f = fma_rn(st.a1 * st.a2, q, ssim_acc_f);
                        cs_acc_f = fma_rn(st.a2 * st.b1, q, cs_acc_f);
                    } else {
                        ssim_grad_weights gp = g;
                        if constexpr (MODE == MODE_SSIM_GRAD) {
                            if (grad_map != nullptr) gp.gs = grad_map[idx];
                        }
                        write_ssim_gradients<MODE>(v, st, gp, idx, dvar, dcov, dmean_x, dmean_y);
                    }
                }
            }
            done = avail;
        }
        __syncthreads();
    }

    if constexpr (!GRAD) {
        __shared__ double s_warp[2][32];  // per-warp sums: SSIM, then CS
        const int slot = p * blocks_per_plane + blockIdx.y * gridDim.x + blockIdx.x;
        if constexpr (MODE == MODE_SSIM_CS) {
            store_block_sums<true>(s_warp, static_cast<double>(ssim_acc_f),
                                   static_cast<double>(cs_acc_f), partials, cs_partials, slot);
        } else {
            store_block_sums<false>(s_warp, ssim_acc, 0.0, partials, cs_partials, slot);
        }
    }
}

}  // namespace iq
