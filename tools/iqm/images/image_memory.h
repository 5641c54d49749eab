// The memory that measuring a pair of images takes, known from the header of the first, so that
// an image the machine cannot hold is refused before it is decoded rather than failing part-way.
#pragma once

#include <cstdint>
#include <string>

#include "pair_measure.h"
#include "image.h"

namespace iqm {

// Bytes held at the peak of measuring a pair of images of this shape with these options: both
// images as decoded and as the library's planes, and the largest buffers a chosen metric adds
// (MS-SSIM's half- and quarter-size copies, SSIM's map and its pictures with --map).
std::uint64_t pair_memory(const image_shape& shape, const compare_options& opt);

// Throws decode_error "WxH, gray of B bits: measuring it takes about X GB, more than the Y GB
// available to iqm" when pair_memory, less the `held` bytes the pair already holds (its decoded
// reference), exceeds `available` bytes (0: unknown, nothing refused).
void check_pair_memory(const image_shape& shape, const compare_options& opt, std::uint64_t available,
                       std::uint64_t held = 0);

}  // namespace iqm
