// Images rearranged into the library's dense plane layout, in the element type it measures.
#pragma once

#include <cstdint>
#include <vector>

#include "image.h"

namespace iqm {

// [planes][height][width] samples of one element type: 8-bit samples stay 8-bit (the library
// takes them unscaled); wider samples and luma are float with their own values, unscaled too.
struct plane_data {
    int dtype = 0;  // IQ_DTYPE_U8 or IQ_DTYPE_F32
    int planes = 0;
    int height = 0;
    int width = 0;
    std::vector<std::uint8_t> u8;
    std::vector<float> f32;
    // The image's alpha as float a * (1.0f / peak), one per pixel; empty when opaque.
    std::vector<float> alpha;
    // 8-bit samples held elsewhere (a mapped clip), used instead of u8 when set.
    const std::uint8_t* u8_view = nullptr;

    const void* data() const;
    std::size_t plane_size() const {
        return static_cast<std::size_t>(height) * static_cast<std::size_t>(width);
    }
};

// Planes of an image; with luma set, an RGB image becomes one BT.601 luma plane
// (0.299 R + 0.587 G + 0.114 B, as float) and a gray image its one plane as float.
plane_data to_planes(const image& img, bool luma);

}  // namespace iqm
