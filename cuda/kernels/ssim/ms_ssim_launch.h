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

}  // namespace iq
