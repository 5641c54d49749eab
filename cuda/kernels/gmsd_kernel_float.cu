// gmsd_kernel<float, false> and gmsd_kernel<float, true> and their launcher.
#include "gmsd_kernel.cuh"

namespace iq {
template cudaError_t launch_gmsd_kernel<float>(bool, const float*, const float*, double*, double*, const gmsd_geometry&,
                                               float, float, cudaStream_t);
}  // namespace iq
