// GMSD kernels: per 32 x 32 output tile, the sum and the sum of squares of the gradient magnitude
// similarity, from a 34 x 34 apron tile of both images staged once in shared memory (the 2 x 2
// average of downsampling happens during that load); then one block per image pools the tiles.
#pragma once

#include "block_sums.cuh"
#include "device_compat.cuh"
#include "element_load.cuh"
#include "gmsd_launch.h"
#include "launch.h"

namespace iq {

constexpr int GMSD_TILE = 32;              // outputs per tile side
constexpr int GMSD_APRON = GMSD_TILE + 2;  // inputs per tile side (3 x 3 neighbourhoods)
constexpr int GMSD_ROWS_PER_PASS = 8;      // thread rows; each thread owns 4 output rows
constexpr int GMSD_THREADS = GMSD_TILE * GMSD_ROWS_PER_PASS;
constexpr int GMSD_FINALIZE_THREADS = 256;

// The float nearest 1/3 (0x3EAAAAAB): the Prewitt sums are scaled by multiplication with it.
constexpr float GMSD_ONE_THIRD = 0x1.555556p-2f;

// Working-image sample (R, S) of plane z: the element itself, or the float average of the 2 x 2
// block it stands for, added in row order and then quartered.
template <class T, bool DOWNSAMPLE>
__device__ __forceinline__ float working_sample(const T* plane, int width, int r, int s) {
    if constexpr (DOWNSAMPLE) {
        const int i = (2 * r) * width + 2 * s;
        return (((load_as_float(plane, i) + load_as_float(plane, i + 1)) + load_as_float(plane, i + width)) +
                load_as_float(plane, i + width + 1)) *
               0.25f;
    } else {
        return load_as_float(plane, r * width + s);
    }
}

// Gradient magnitude of the 3 x 3 neighbourhood whose top-left entry is tile[0]: Prewitt sums
// (left column minus right, top row minus bottom) scaled by 1/3, e2 added under the root.
__device__ __forceinline__ float gradient_magnitude(const float* tile, float e2) {
    const float q00 = tile[0], q01 = tile[1], q02 = tile[2];
    const float q10 = tile[GMSD_APRON], q12 = tile[GMSD_APRON + 2];
    const float q20 = tile[2 * GMSD_APRON], q21 = tile[2 * GMSD_APRON + 1], q22 = tile[2 * GMSD_APRON + 2];
    const float gx = ((q00 - q02) + (q10 - q12) + (q20 - q22)) * GMSD_ONE_THIRD;
    const float gy = ((q00 - q20) + (q01 - q21) + (q02 - q22)) * GMSD_ONE_THIRD;
    return sqrtf(fmaf(gx, gx, fmaf(gy, gy, e2)));
}

// Block (tx, ty, z) of (32, 8) threads: tile (tx, ty) of plane z; slot z * tiles_per_plane +
// ty * tiles_x + tx of both partial buffers.
template <class T, bool DOWNSAMPLE>
__global__ void __launch_bounds__(GMSD_THREADS)
    gmsd_kernel(const T* x, const T* y, double* partial_sum, double* partial_sumsq, int height, int width,
                int work_height, int work_width, int out_height, int out_width, float c, float e2,
                int tiles_per_plane) {
    __shared__ float s_x[GMSD_APRON * GMSD_APRON];
    __shared__ float s_y[GMSD_APRON * GMSD_APRON];
    __shared__ double s_warp[64];

    const int u = threadIdx.x;
    const int v = threadIdx.y;
    const int t = v * GMSD_TILE + u;
    const int row0 = blockIdx.y * GMSD_TILE;
    const int col0 = blockIdx.x * GMSD_TILE;
    const int z = blockIdx.z;
    const T* xp = x + z * height * width;
    const T* yp = y + z * height * width;

    for (int e = t; e < GMSD_APRON * GMSD_APRON; e += GMSD_THREADS) {
        const int r = row0 + e / GMSD_APRON;
        const int s = col0 + e % GMSD_APRON;
        float vx = 0.0f, vy = 0.0f;
        if (r < work_height && s < work_width) {
            vx = working_sample<T, DOWNSAMPLE>(xp, width, r, s);
            vy = working_sample<T, DOWNSAMPLE>(yp, width, r, s);
        }
        s_x[e] = vx;
        s_y[e] = vy;
    }
    __syncthreads();

    double sum = 0.0, sumsq = 0.0;
    if (col0 + u < out_width) {
        for (int k = 0; k < GMSD_TILE / GMSD_ROWS_PER_PASS; ++k) {
            const int tile_row = v + GMSD_ROWS_PER_PASS * k;
            if (row0 + tile_row >= out_height) break;
            const float mx = gradient_magnitude(s_x + tile_row * GMSD_APRON + u, e2);
            const float my = gradient_magnitude(s_y + tile_row * GMSD_APRON + u, e2);
            const float gms = fmaf(2.0f * mx, my, c) / (fmaf(mx, mx, my * my) + c);
            const double g = static_cast<double>(gms);
            sum += g;
            sumsq = fma(g, g, sumsq);
        }
    }

    block_sum2<GMSD_THREADS>(sum, sumsq, s_warp, t);
    if (t == 0) {
        const int slot = z * tiles_per_plane + blockIdx.y * gridDim.x + blockIdx.x;
        partial_sum[slot] = sum;
        partial_sumsq[slot] = sumsq;
    }
}

template <class T>
cudaError_t launch_gmsd_kernel(bool downsample, const T* x, const T* y, double* partial_sum, double* partial_sumsq,
                               const gmsd_geometry& g, float c, float e2, cudaStream_t stream) {
    const dim3 grid(g.tiles_x, g.tiles_y, g.planes);
    const dim3 block(GMSD_TILE, GMSD_ROWS_PER_PASS);
    const int tiles_per_plane = g.tiles_x * g.tiles_y;
    if (downsample) {
        return launch_kernel(gmsd_kernel<T, true>, grid, block, stream, x, y, partial_sum, partial_sumsq, g.height,
                             g.width, g.work_height, g.work_width, g.out_height, g.out_width, c, e2, tiles_per_plane);
    }
    return launch_kernel(gmsd_kernel<T, false>, grid, block, stream, x, y, partial_sum, partial_sumsq, g.height,
                         g.width, g.work_height, g.work_width, g.out_height, g.out_width, c, e2, tiles_per_plane);
}

}  // namespace iq
