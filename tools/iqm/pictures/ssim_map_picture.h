// One plane of an SSIM map as an 8-bit RGB picture, through the fixed heat scale.
#pragma once

#include <cstdint>
#include <vector>

#include "image.h"

namespace iqm {

// Each position's colour is heat_palette()[map_scale_index(v)]; height x width, the size of the
// map (the valid region).
image map_picture(const float* map, int height, int width);

// The same picture as a palette PNG (the scale's 256 colours, one index per position).
std::vector<std::uint8_t> map_picture_png(const float* map, int height, int width);

// The same colours blended over the reference so that the eye finds the place: the map position
// (r, c) covers reference pixel (r + offset, c + offset), offset = (taps - 1) / 2, whose grey
// g = (299 R + 587 G + 114 B + 500) / 1000 (or the gray sample) on 8-bit samples (16-bit samples
// scaled to 0..255 first) gives out = (3 heat + 2 g + 2) / 5 per colour component.
image map_overlay(const float* map, int height, int width, const image& reference, int offset);

}  // namespace iqm
