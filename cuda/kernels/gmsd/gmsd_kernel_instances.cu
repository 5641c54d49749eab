// gmsd_kernel<T, false> and gmsd_kernel<T, true> and their launcher for the sample types: the
// build compiles this file once per type (IQ_KERNEL_TYPE, see cuda/CMakeLists.txt) so that nvcc
// works on them in parallel; compiled on its own it holds every type.
#include "gmsd_kernel.cuh"

#define IQ_GMSD_INSTANCE(T)                                                                                  \
    template cudaError_t launch_gmsd_kernel<T>(bool, const T*, const T*, double*, double*, const gmsd_geometry&, \
                                               float, float, cudaStream_t);

namespace iq {
#ifdef IQ_KERNEL_TYPE
IQ_GMSD_INSTANCE(IQ_KERNEL_TYPE)
#else
IQ_GMSD_INSTANCE(unsigned char)
IQ_GMSD_INSTANCE(half_t)
IQ_GMSD_INSTANCE(bf16_t)
IQ_GMSD_INSTANCE(float)
IQ_GMSD_INSTANCE(double)
#endif
}  // namespace iq
