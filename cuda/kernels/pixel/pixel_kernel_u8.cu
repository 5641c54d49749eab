// pixel_kernel_u8<0..3>, the four-bytes-per-load 8-bit kernels, and their launcher.
#include "pixel_kernel.cuh"

namespace iq {

cudaError_t launch_pixel_kernel_u8(int op, const unsigned char* x, const unsigned char* y, double* partials, int batch,
                                   int elements, float param, int blocks_per_image, cudaStream_t stream) {
    const dim3 grid(blocks_per_image, batch);
    const dim3 block(PIXEL_THREADS);
    const uchar4* x4 = reinterpret_cast<const uchar4*>(x);
    const uchar4* y4 = reinterpret_cast<const uchar4*>(y);
    const int quads = elements / 4;
    const int tail_start = 4 * quads;
    switch (op) {
        case 0:
            return launch_kernel(pixel_kernel_u8<0>, grid, block, stream, x4, y4, partials, quads, tail_start, x, y,
                                 elements, param, blocks_per_image);
        case 1:
            return launch_kernel(pixel_kernel_u8<1>, grid, block, stream, x4, y4, partials, quads, tail_start, x, y,
                                 elements, param, blocks_per_image);
        case 2:
            return launch_kernel(pixel_kernel_u8<2>, grid, block, stream, x4, y4, partials, quads, tail_start, x, y,
                                 elements, param, blocks_per_image);
        case 3:
            return launch_kernel(pixel_kernel_u8<3>, grid, block, stream, x4, y4, partials, quads, tail_start, x, y,
                                 elements, param, blocks_per_image);
        default: return cudaErrorInvalidValue;
    }
}

}  // namespace iq
