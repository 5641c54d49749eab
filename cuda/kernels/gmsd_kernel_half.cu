// gmsd_kernel<half_t, false> and gmsd_kernel<half_t, true> and their launcher.
#include "gmsd_kernel.cuh"

namespace iq {
template cudaError_t launch_gmsd_kernel<half_t>(bool, const half_t*, const half_t*, double*, double*,
                                                const gmsd_geometry&, float, float, cudaStream_t);
}  // namespace iq
