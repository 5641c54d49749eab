// pixel_kernel<double, 0..3> and their launcher.
#include "pixel_kernel.cuh"

namespace iq {
template cudaError_t launch_pixel_kernel<double>(int, const double*, const double*, double*, int, int, float, int,
                                                 cudaStream_t);
}  // namespace iq
