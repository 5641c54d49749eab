// gmsd_kernel<double, false> and gmsd_kernel<double, true> and their launcher.
#include "gmsd_kernel.cuh"

namespace iq {
template cudaError_t launch_gmsd_kernel<double>(bool, const double*, const double*, double*, double*,
                                                const gmsd_geometry&, float, float, cudaStream_t);
}  // namespace iq
