// gmsd_kernel<unsigned char, false> and gmsd_kernel<unsigned char, true> and their launcher.
#include "gmsd_kernel.cuh"

namespace iq {
template cudaError_t launch_gmsd_kernel<unsigned char>(bool, const unsigned char*, const unsigned char*, double*,
                                                       double*, const gmsd_geometry&, float, float, cudaStream_t);
}  // namespace iq
