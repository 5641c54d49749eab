// The colour scale of SSIM maps: a fixed mapping from SSIM to one of 256 colours.
#pragma once

#include <array>
#include <cstdint>

namespace iqm {

struct rgb8 {
    std::uint8_t r, g, b;
};

// SSIM 1.0 and above is the last entry, 0.5 and below the first, linear in between:
// index = round(255 * (v - 0.5) / 0.5) clamped to 0..255, computed in double (NaN: 0).
constexpr double MAP_SCALE_LOW = 0.5;
constexpr double MAP_SCALE_HIGH = 1.0;
int map_scale_index(float v);

// The scale's colours, dark to light: Green's cubehelix (Bull. Astr. Soc. India 39, 289, 2011)
// with start 1.0, rotations -1.0, hue 1.5, gamma 1, over fractions 0.10 to 0.92: dark wine red
// through purple, blue, teal and green to pale cream. Its luminance is the fraction itself (before
// rounding to 8 bits), so the order reads without colour vision; no entry needs clipping.
const std::array<rgb8, 256>& heat_palette();

}  // namespace iqm
