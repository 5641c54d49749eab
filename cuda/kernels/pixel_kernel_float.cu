// pixel_kernel<float, 0..3> and their launcher.
#include "pixel_kernel.cuh"

namespace iq {
template cudaError_t launch_pixel_kernel<float>(int, const float*, const float*, double*, int, int, float, int,
                                                cudaStream_t);
}  // namespace iq
