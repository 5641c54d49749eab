// gmsd_kernel<bf16_t, false> and gmsd_kernel<bf16_t, true> and their launcher.
#include "gmsd_kernel.cuh"

namespace iq {
template cudaError_t launch_gmsd_kernel<bf16_t>(bool, const bf16_t*, const bf16_t*, double*, double*,
                                                const gmsd_geometry&, float, float, cudaStream_t);
}  // namespace iq
