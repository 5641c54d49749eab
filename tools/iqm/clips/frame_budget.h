// What measuring a clip holds in memory per frame in flight, and how many frame threads the
// default allows: as many as the processors this process may use, while the frames in flight
// stay within a fixed budget.
#pragma once

#include <cstdint>

#include "video_format.h"

namespace iqm {

// Frame pairs held beyond one per measuring thread: one read ahead, one being read.
constexpr int SPARE_FRAME_PAIRS = 2;
// What the frames in flight of a run without -t may take, with their measuring scratch.
constexpr std::uint64_t FRAME_BUDGET_BYTES = std::uint64_t{256} << 20;

struct frame_memory {
    std::uint64_t pair = 0;     // one frame pair as held while it is read and measured
    std::uint64_t scratch = 0;  // what one measuring thread adds while it measures a pair
};

// The cost of one frame pair of `format`: 8-bit samples as they are stored (in the mapped file or
// a frame buffer), deeper ones also widened to float; with MS-SSIM, each thread's half-size and
// quarter-size float copies of the two Y planes.
// With VMAF, each pair also carries the previous reference Y plane, and each thread adds the
// library's scratch (about 10 bytes a luma sample, include/iq.h) and, above 8 bits, the two Y
// planes as uint16_t.
frame_memory frame_memory_of(const video_format& format, bool ms_ssim, bool vmaf = false);

// The frame threads of a run without -t: all of `processors`, but no more than keep
// (threads + SPARE_FRAME_PAIRS) pairs and threads x scratch within the budget: FRAME_BUDGET_BYTES,
// or half of `available` bytes when that is less (0: unknown). At least 1.
int default_frame_threads(const frame_memory& m, int processors, std::uint64_t available);

}  // namespace iqm
