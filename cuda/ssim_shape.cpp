// Shape checks shared by the SSIM exports.
#include "ssim_shape.h"

#include <cstdint>
#include <initializer_list>

namespace iq {

iq_status check_ssim_shape(int batch, int channels, int height, int width, int window_size,
                           ssim_shape* shape) {
    if (batch <= 0 || channels <= 0 || height <= 0 || width <= 0) return IQ_ERR_SHAPE;
    // The kernels form element indices in 32-bit signed arithmetic; the images bound every index
    // (maps, gradient workspaces and partial sums are no larger).
    // Multiplied one factor at a time so that the product never leaves 64 bits.
    std::int64_t elements = batch;
    for (const int factor : {channels, height, width}) {
        elements *= factor;
        if (elements > INT32_MAX) return IQ_ERR_SHAPE;
    }
    if (window_size < 3 || window_size > 11) return IQ_ERR_WINDOW;
    const int out_height = height - window_size + 1;
    const int out_width = width - window_size + 1;
    if (out_height <= 0 || out_width <= 0) return IQ_ERR_SHAPE;
    shape->out_height = out_height;
    shape->out_width = out_width;
    shape->planes = batch * channels;
    shape->blocks_per_plane = ssim_blocks_per_plane(out_height, out_width);
    return IQ_OK;
}

}  // namespace iq
