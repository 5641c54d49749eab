// pixel_kernel<unsigned char, 0..3> and their launcher.
#include "pixel_kernel.cuh"

namespace iq {
template cudaError_t launch_pixel_kernel<unsigned char>(int, const unsigned char*, const unsigned char*, double*, int,
                                                        int, float, int, cudaStream_t);
}  // namespace iq
