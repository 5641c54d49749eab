// JPEG decoding and encoding through libjpeg(-turbo).
#pragma once

#include <cstdint>
#include <vector>

#include "image.h"

namespace iqm {

// Gray JPEGs stay gray; every other colour space libjpeg can convert becomes 8-bit RGB.
// Throws decode_error on any libjpeg error or warning: a warning means damaged data (a truncated
// file, for one, is only a warning to libjpeg, which fills the missing part with gray).
image decode_jpeg(const std::vector<std::uint8_t>& bytes);

// Encodes an 8-bit gray or RGB image at quality 1..100; throws std::runtime_error on failure.
std::vector<std::uint8_t> encode_jpeg(const image& img, int quality);

}  // namespace iqm
