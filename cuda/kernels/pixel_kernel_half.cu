// pixel_kernel<half_t, 0..3> and their launcher.
#include "pixel_kernel.cuh"

namespace iq {
template cudaError_t launch_pixel_kernel<half_t>(int, const half_t*, const half_t*, double*, int, int, float, int,
                                                 cudaStream_t);
}  // namespace iq
