// File names are bytes; text formats (JSON, SVG) need well-formed UTF-8.
#pragma once

#include <cstddef>
#include <string>

namespace iqm {

// Length of the well-formed UTF-8 sequence at s[i], or 0 when the bytes there are not one
// (stray continuation bytes, truncated sequences, overlong forms, surrogates, beyond U+10FFFF).
std::size_t utf8_sequence_length(const std::string& s, std::size_t i);

}  // namespace iqm
