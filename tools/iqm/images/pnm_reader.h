// Reader of binary PGM (P5) and PPM (P6) images.
#pragma once

#include <cstdint>
#include <vector>

#include "image.h"

namespace iqm {

// maxval up to 255 gives 8-bit samples, above that 16-bit (stored big-endian in the file).
// The image's max_value is the file's maxval. Throws decode_error.
image decode_pnm(const std::vector<std::uint8_t>& bytes);

}  // namespace iqm
