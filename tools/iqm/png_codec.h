// PNG decoding and encoding through libpng.
#pragma once

#include <cstdint>
#include <vector>

#include "image.h"

namespace iqm {

// Accepts 1- to 16-bit gray, gray+alpha, palette, RGB and RGBA; palettes become RGB, gray below
// 8 bits becomes 8-bit, alpha and transparency are dropped. Throws decode_error on any libpng
// error, including a truncated file.
image decode_png(const std::vector<std::uint8_t>& bytes);

// Encodes an 8- or 16-bit gray or RGB image; throws std::runtime_error on failure.
std::vector<std::uint8_t> encode_png(const image& img);

}  // namespace iqm
