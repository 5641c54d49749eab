// Host launchers of MS-SSIM's kernels (ms_ssim_kernels.cu).
#pragma once

#include "device_compat.cuh"
#include "sample_types.h"  // iq::half_t, iq::bf16_t

namespace iq {

// 2 x 2 block averages of `planes` planes of height x width samples into dst (height / 2 x
// width / 2 floats each); returns the runtime's last error after the launch.
template <class T>
cudaError_t launch_ms_ssim_downsample(const T* src, int planes, int height, int width, float* dst,
                                      cudaStream_t stream);
extern template cudaError_t launch_ms_ssim_downsample<unsigned char>(const unsigned char*, int, int, int, float*,
                                                                     cudaStream_t);
extern template cudaError_t launch_ms_ssim_downsample<half_t>(const half_t*, int, int, int, float*, cudaStream_t);
extern template cudaError_t launch_ms_ssim_downsample<bf16_t>(const bf16_t*, int, int, int, float*, cudaStream_t);
extern template cudaError_t launch_ms_ssim_downsample<float>(const float*, int, int, int, float*, cudaStream_t);
extern template cudaError_t launch_ms_ssim_downsample<double>(const double*, int, int, int, float*, cudaStream_t);

// out[p] = (first ? 1 : out[p]) * pow(max(term[p], 0), weight) for p < planes.
cudaError_t launch_ms_ssim_combine(const double* term, int planes, double weight, bool first, double* out,
                                   cudaStream_t stream);

// The weights of every scale, passed by value to the gradient's upstream kernel.
constexpr int MS_SSIM_WEIGHTS_MAX = 16;
struct ms_ssim_weights {
    double value[MS_SSIM_WEIGHTS_MAX];
    int scales;
};

// up_ssim / up_cs[s * planes + p] = d (grad[p] * MS-SSIM_p) / d SSIM_s and d CS_s of plane p, from
// every scale's plane means ssim / cs[s * planes + p]; float, the unused one of each scale 0.
cudaError_t launch_ms_ssim_upstream(const double* ssim, const double* cs, const ms_ssim_weights& weights, int planes,
                                    const double* grad, float* up_ssim, float* up_cs, cudaStream_t stream);

// target (planes of height x width floats) += a quarter of each value of coarse (height / 2 x
// width / 2 per plane) on each sample of the 2 x 2 block it averaged.
cudaError_t launch_ms_ssim_add_quarters(float* target, int planes, int height, int width, const float* coarse,
                                        cudaStream_t stream);

}  // namespace iq
