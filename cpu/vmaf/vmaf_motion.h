// VMAF's motion feature: the blurred absolute difference of two consecutive reference frames, in
// libvmaf's fixed point.
#pragma once

#include <cstdint>

namespace iq {

// Sum over rows [r0, r1) of |blur(prev - cur)| in libvmaf's units (its frame mean divided by
// 256 is the motion score). row: width int32 values of scratch.
template <class T>
std::uint64_t motion_sad_rows(const T* prev, const T* cur, int width, int height, int bit_depth,
                              std::int32_t* row, int r0, int r1);

// The motion score of a frame from its sum.
double motion_score(std::uint64_t sad, int width, int height);

}  // namespace iq
