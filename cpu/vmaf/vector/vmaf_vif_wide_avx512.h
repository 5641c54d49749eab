// Hand-written AVX-512 filters of VMAF's VIF on 16-bit planes (scales 1-3, and scale 0 above 8
// bits): every 64-bit product is one 32x32-bit multiplication, 16 positions a step.
#pragma once

#include <cstdint>

namespace iq {

// The vertical pass of one output row: for columns [0, done) the rounded means
// (sum + 2^(mu_shift-1)) >> mu_shift and second moments (sum + round) >> sq_shift, the same integers
// as the scalar filters. ref[k], dis[k]: the count mirrored source rows; taps: count symmetric taps
// below 2^16. Returns done, w rounded down to a multiple of 16. AVX-512 build only.
int vmaf_vif_wide_vertical_avx512(const std::uint16_t* const* ref, const std::uint16_t* const* dis, int count,
                                  const std::uint32_t* taps, int w, int mu_shift, int sq_shift, std::uint32_t* mu1,
                                  std::uint32_t* mu2, std::uint32_t* xx, std::uint32_t* yy, std::uint32_t* xy);

// The horizontal pass: sigma1_sq, sigma2_sq (floored at 0) and sigma12 of columns [0, done) from the
// vertical pass's rows, each mirrored by count / 2 entries at both ends. Returns done, w rounded
// down to a multiple of 16.
int vmaf_vif_wide_horizontal_avx512(const std::uint32_t* mu1, const std::uint32_t* mu2, const std::uint32_t* xx,
                                    const std::uint32_t* yy, const std::uint32_t* xy, int count,
                                    const std::uint32_t* taps, int w, std::int32_t* s1, std::int32_t* s2,
                                    std::int32_t* s12);

}  // namespace iq
