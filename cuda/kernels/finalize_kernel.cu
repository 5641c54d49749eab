// Per-image and batch means of per-block partial sums in one launch, without atomics: every block
// re-reads its own range of slots in a fixed order, the batch block all of them. The host launcher
// lives here too, so that only translation units with device code go through nvcc.
#include "finalize_kernel.cuh"
#include "iq.h"
#include "launch.h"
#include "launch_finalize.h"
#include "status.h"

namespace iq {

__global__ void __launch_bounds__(256)
    finalize_kernel(const double* partials, int batch, int slots_per_image, double per_image_divisor,
                    double total_divisor, double psnr_offset, double* out_per_image, double* out_mean,
                    double* out_db_per_image, double* out_db_mean) {
    __shared__ double warp_sums[32];
    const int b = static_cast<int>(blockIdx.x);
    const int t = static_cast<int>(threadIdx.x);
    const bool whole_batch = b == batch;
    const int begin = whole_batch ? 0 : b * slots_per_image;
    const int end = whole_batch ? batch * slots_per_image : begin + slots_per_image;
    const int stride = static_cast<int>(blockDim.x);

    double sum = 0.0;
    for (int i = begin + t; i < end; i += stride) sum += __ldg(partials + i);
    for (int offset = 16; offset > 0; offset >>= 1) sum += __shfl_down_sync(0xFFFFFFFFu, sum, offset);
    if ((t & 31) == 0) warp_sums[t >> 5] = sum;
    __syncthreads();
    if (t != 0) return;

    const int warps = (stride + 31) / 32;
    double total = 0.0;
    for (int w = 0; w < warps; ++w) total += warp_sums[w];
    const double value = whole_batch ? total / total_divisor : total / per_image_divisor;
    double* const mean_out = whole_batch ? out_mean : (out_per_image ? out_per_image + b : nullptr);
    if (mean_out) *mean_out = value;

    // Decibels are off only for the exact sentinel; NaN and every other offset switch them on.
    if (psnr_offset == IQ_NO_DB) return;
    const double db = fma(log10(value), -10.0, psnr_offset);
    double* const db_out = whole_batch ? out_db_mean : (out_db_per_image ? out_db_per_image + b : nullptr);
    if (db_out) *db_out = db;
}

}  // namespace iq

namespace iq {

iq_status launch_finalize(const double* partials, int batch, int slots_per_image, double per_image_divisor,
                          double total_divisor, double psnr_offset, double* out_per_image, double* out_mean,
                          double* out_db_per_image, double* out_db_mean, cudaStream_t stream) {
    const dim3 grid(static_cast<unsigned>(batch) + 1u);
    const dim3 block(static_cast<unsigned>(FINALIZE_THREADS));
    return cuda_status(launch_kernel(&finalize_kernel, grid, block, stream, partials, batch, slots_per_image,
                                     per_image_divisor, total_divisor, psnr_offset, out_per_image, out_mean,
                                     out_db_per_image, out_db_mean));
}

}  // namespace iq
