// YUV4MPEG2 header lines: the stream header that describes every frame, and the frame headers.
#pragma once

#include <cstddef>
#include <string>

#include "video_format.h"

namespace iqm {

// Longest header line (stream or frame) read before the reader gives up on finding its end.
constexpr std::size_t Y4M_MAX_LINE = 4096;

// Parses the stream header line without its end of line: "YUV4MPEG2 W<w> H<h> [C<space>] ...".
// Width and height are required (1 to MAX_VIDEO_SIDE); a missing colour space means 4:2:0 8-bit,
// or the XYSCSS extension's when that is present. Frame rate, aspect, interlacing and other
// extensions are accepted unread. Throws decode_error saying what is wrong.
video_format parse_y4m_header(const std::string& line);

// Checks a frame header line without its end of line: "FRAME", optionally followed by a space
// and parameters (which are ignored). Throws decode_error otherwise.
void check_y4m_frame_header(const std::string& line);

}  // namespace iqm
