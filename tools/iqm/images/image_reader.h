// Reads an image file of any supported format, recognised by its content rather than its name.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "image.h"

namespace iqm {

// Whole file contents; throws decode_error ("cannot open: ...", "is a directory", ...).
std::vector<std::uint8_t> read_file_bytes(const std::string& path);

// Decodes PNG, JPEG or binary PGM/PPM from memory; throws decode_error.
image decode_image(const std::vector<std::uint8_t>& bytes);

// read_file_bytes followed by decode_image.
image read_image(const std::string& path);

// True when the file name ends in an extension the readers handle (used to pick files in folders).
bool has_image_extension(const std::string& name);

}  // namespace iqm
