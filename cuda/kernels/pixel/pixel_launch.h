// Host launchers of the pixel kernels. Each element type's kernels are instantiated, with their
// launcher, in a translation unit of their own, so the device compiler builds them in parallel.
#pragma once

#include "device_compat.cuh"
#include "sample_types.h"  // iq::half_t, iq::bf16_t

namespace iq {

// Launches pixel_kernel<T, op> on (blocks_per_image, batch) blocks of 256 threads; returns the
// runtime's last error after the launch. op is 0..3 (checked by the caller).
template <class T>
cudaError_t launch_pixel_kernel(int op, const T* x, const T* y, double* partials, int batch, int elements, float param,
                                int blocks_per_image, cudaStream_t stream);

extern template cudaError_t launch_pixel_kernel<unsigned char>(int, const unsigned char*, const unsigned char*, double*,
                                                               int, int, float, int, cudaStream_t);
extern template cudaError_t launch_pixel_kernel<half_t>(int, const half_t*, const half_t*, double*, int, int, float,
                                                        int, cudaStream_t);
extern template cudaError_t launch_pixel_kernel<bf16_t>(int, const bf16_t*, const bf16_t*, double*, int, int, float,
                                                        int, cudaStream_t);
extern template cudaError_t launch_pixel_kernel<float>(int, const float*, const float*, double*, int, int, float, int,
                                                       cudaStream_t);
extern template cudaError_t launch_pixel_kernel<double>(int, const double*, const double*, double*, int, int, float,
                                                        int, cudaStream_t);

// Launches pixel_kernel_u8<op> on the same grid. x and y must be 4-byte aligned, and elements a
// multiple of 4 unless batch is 1 (the quads of image b then start at byte b * elements).
cudaError_t launch_pixel_kernel_u8(int op, const unsigned char* x, const unsigned char* y, double* partials, int batch,
                                   int elements, float param, int blocks_per_image, cudaStream_t stream);

}  // namespace iq
