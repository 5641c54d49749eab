// pixel_kernel<bf16_t, 0..3> and their launcher.
#include "pixel_kernel.cuh"

namespace iq {
template cudaError_t launch_pixel_kernel<bf16_t>(int, const bf16_t*, const bf16_t*, double*, int, int, float, int,
                                                 cudaStream_t);
}  // namespace iq
