// gmsd_finalize_kernel, which pools each image's tile sums into its mean GMS and GMSD, and its
// launcher.
#include "gmsd_kernel.cuh"

namespace iq {

// Block b of 256 threads reduces image b's slots (all its channels' tiles, contiguous) in a fixed
// order. The deviation is the population one. Only a negative variance is clamped, so a NaN from
// a 0 / 0 similarity reaches both outputs.
__global__ void __launch_bounds__(GMSD_FINALIZE_THREADS)
    gmsd_finalize_kernel(const double* partial_sum, const double* partial_sumsq, int slots_per_image, double count,
                         double* gms_mean, double* gmsd) {
    __shared__ double smem[64];
    const int t = threadIdx.x;
    const int b = blockIdx.x;
    const int begin = b * slots_per_image;
    const int end = begin + slots_per_image;

    double sum = 0.0, sumsq = 0.0;
    for (int i = begin + t; i < end; i += GMSD_FINALIZE_THREADS) {
        sum += __ldg(partial_sum + i);
        sumsq += __ldg(partial_sumsq + i);
    }
    block_sum2<GMSD_FINALIZE_THREADS>(sum, sumsq, smem, t);
    if (t == 0) {
        const double mean = sum / count;
        // An explicit product keeps the device compiler from fusing it into the subtraction.
        const double var = sumsq / count - __dmul_rn(mean, mean);
        gms_mean[b] = mean;
        gmsd[b] = sqrt(var < 0.0 ? 0.0 : var);
    }
}

cudaError_t launch_gmsd_finalize(const double* partial_sum, const double* partial_sumsq, int batch, int slots_per_image,
                                 double count, double* gms_mean, double* gmsd, cudaStream_t stream) {
    return launch_kernel(gmsd_finalize_kernel, dim3(batch), dim3(GMSD_FINALIZE_THREADS), stream, partial_sum,
                         partial_sumsq, slots_per_image, count, gms_mean, gmsd);
}

}  // namespace iq
