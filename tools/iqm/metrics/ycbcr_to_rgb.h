// Y'CbCr frames to the sR'G'B' planes SSIMULACRA2 measures: the matrix and range of the clip.
#pragma once

#include <string>
#include <vector>

#include "plane_data.h"
#include "video_format.h"

namespace iqm {

enum class ycbcr_matrix { bt601, bt709, bt2020 };

struct ycbcr_coding {
    ycbcr_matrix matrix = ycbcr_matrix::bt709;
    bool full_range = false;
};

// The coding of a clip from f.matrix and f.range (--matrix / --range, else the clip's Y4M
// XCOLORRANGE tag): BT.709 for HD (height above 576 or width above 1024) and BT.601 for SD when
// no matrix is named, limited range when none is. Throws std::invalid_argument for an unknown name.
ycbcr_coding clip_coding(const video_format& f);
const char* matrix_name(ycbcr_matrix m);

// Three float planes of R', G', B' in 0..1 (the frame's size) from its Y', Cb, Cr planes (samples
// as stored: 8-bit or their integer values as float; mono: gray). Each chroma sample is repeated
// over the luma positions it covers (nearest-neighbour upsampling, siting not interpolated).
// Per pixel in double: Y' = (Y - 16 s) / (219 s), C = (C - 128 s) / (224 s) with s = 2^(bits-8)
// in limited range; Y' = Y / (2^bits - 1), C = (C - 2^(bits-1)) / (2^bits - 1) in full range;
// R' = Y' + 2 (1 - Kr) Cr, B' = Y' + 2 (1 - Kb) Cb, G' = (Y' - Kr R' - Kb B') / (1 - Kr - Kb);
// clipped to 0..1 as an R'G'B' picture holds them, then rounded to float.
plane_data ycbcr_to_rgb(const std::vector<plane_data>& planes, const video_format& f, const ycbcr_coding& c);
// The same into out, whose storage is kept when it already has the frame's size (a caller that
// keeps out from frame to frame touches no fresh page).
void ycbcr_to_rgb(const std::vector<plane_data>& planes, const video_format& f, const ycbcr_coding& c, plane_data& out);

}  // namespace iqm
