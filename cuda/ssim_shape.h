// Shape checks shared by the SSIM exports and the tile count of their partial sums.
#pragma once

#include "iq.h"

namespace iq {

struct ssim_shape {
    int out_height = 0;
    int out_width = 0;
    int planes = 0;            // batch * channels
    int blocks_per_plane = 0;  // 32 x 64 output tiles per plane
};

// Partial-sum slots per plane: one per 32-column, 64-row tile of the valid region.
inline int ssim_blocks_per_plane(int out_height, int out_width) {
    return ((out_height + 63) / 64) * ((out_width + 31) / 32);
}

// The shape checks of every SSIM operation, in their order: sizes positive and small enough for
// 32-bit element indices (2), window size in 3..11 (3), window inside the image (2). Even sizes
// pass here; the operations refuse them after selecting the device.
iq_status check_ssim_shape(int batch, int channels, int height, int width, int window_size,
                           ssim_shape* shape);

}  // namespace iq
