// pixel_kernel<T, 0..3> and their launcher for the sample types (the four-bytes-per-load 8-bit
// kernels are pixel_kernel_u8.cu): the build compiles this file once per type (IQ_KERNEL_TYPE, see
// cuda/CMakeLists.txt) so that nvcc works on them in parallel; compiled on its own it holds every type.
#include "pixel_kernel.cuh"

#define IQ_PIXEL_INSTANCE(T) \
    template cudaError_t launch_pixel_kernel<T>(int, const T*, const T*, double*, int, int, float, int, cudaStream_t);

namespace iq {
#ifdef IQ_KERNEL_TYPE
IQ_PIXEL_INSTANCE(IQ_KERNEL_TYPE)
#else
IQ_PIXEL_INSTANCE(unsigned char)
IQ_PIXEL_INSTANCE(half_t)
IQ_PIXEL_INSTANCE(bf16_t)
IQ_PIXEL_INSTANCE(float)
IQ_PIXEL_INSTANCE(double)
#endif
}  // namespace iq
