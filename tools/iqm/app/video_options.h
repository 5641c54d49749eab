// The command-line options that only clips use.
#pragma once

#include <functional>
#include <string>

namespace iqm {

struct video_options {
    int width = 0;  // --size WxH, for raw input
    int height = 0;
    std::string pix_fmt;      // --pix-fmt, for raw input
    bool per_frame = false;   // --per-frame: a table row for every frame
    bool all_planes = false;  // --all-planes: the metrics of Y measure U and V too
    std::string matrix;       // --matrix bt601|bt709|bt2020 (SSIMULACRA2's R'G'B'); empty: the clip's
    std::string range;        // --range limited|full; empty: the clip's tag, else limited
};

// Applies arg when it is one of the video options and returns true; take() yields the option's
// value, no_value() refuses one given with '='. Throws usage_error for a bad value.
bool parse_video_option(const std::string& arg, const std::function<std::string()>& take,
                        const std::function<void()>& no_value, video_options* v);

}  // namespace iqm
