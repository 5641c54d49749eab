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

// Encodes a palette image: one byte per pixel indexing palette_rgb (3 bytes per entry, at most
// 256 entries). Throws std::runtime_error on failure.
std::vector<std::uint8_t> encode_png_indexed(int width, int height, const std::vector<std::uint8_t>& indices,
                                             const std::vector<std::uint8_t>& palette_rgb);

}  // namespace iqm
