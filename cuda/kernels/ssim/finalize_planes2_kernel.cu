// Per-plane means of SSIM and CS from their per-tile sums: one block per plane, fixed order.
#include "device_compat.cuh"
#include "launch.h"
#include "ssim_launch.h"

namespace iq {

constexpr int FINALIZE_PLANES2_THREADS = 256;

__global__ void __launch_bounds__(FINALIZE_PLANES2_THREADS)
finalize_planes2_kernel(const double* __restrict__ ssim_partials,
                        const double* __restrict__ cs_partials, int blocks_per_plane, double count,
                        double* __restrict__ out_ssim, double* __restrict__ out_cs) {
    __shared__ double smem[2][32];
    const int t = threadIdx.x;
    const int p = blockIdx.x;
    const int first = p * blocks_per_plane;

    double ssim_sum = 0.0, cs_sum = 0.0;
    for (int i = t; i < blocks_per_plane; i += FINALIZE_PLANES2_THREADS) {
        ssim_sum += ssim_partials[first + i];
        cs_sum += cs_partials[first + i];
    }
    for (int offset = 16; offset > 0; offset /= 2) {
        ssim_sum += __shfl_down_sync(0xFFFFFFFFu, ssim_sum, offset);
        cs_sum += __shfl_down_sync(0xFFFFFFFFu, cs_sum, offset);
    }
    if ((t & 31) == 0) {
        smem[0][t / 32] = ssim_sum;
        smem[1][t / 32] = cs_sum;
    }
    __syncthreads();
    if (t == 0) {
        double s = 0.0, c = 0.0;
        for (int w = 0; w < FINALIZE_PLANES2_THREADS / 32; ++w) s += smem[0][w];
        for (int w = 0; w < FINALIZE_PLANES2_THREADS / 32; ++w) c += smem[1][w];
        out_ssim[p] = s / count;
        out_cs[p] = c / count;
    }
}

cudaError_t launch_finalize_planes2(const double* ssim_partials, const double* cs_partials,
                                    int planes, int blocks_per_plane, double count,
                                    double* out_ssim, double* out_cs, cudaStream_t stream) {
    return launch_kernel(&finalize_planes2_kernel, dim3(planes, 1, 1),
                         dim3(FINALIZE_PLANES2_THREADS, 1, 1), stream, ssim_partials, cs_partials,
                         blocks_per_plane, count, out_ssim, out_cs);
}

}  // namespace iq
