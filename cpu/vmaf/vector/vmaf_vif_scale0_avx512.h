// Hand-written AVX-512 filters of VMAF's VIF at scale 0 for 8-bit frames: a row's variances and
// covariance from 16-bit pair products (with VNNI's fused form where the processor has it).
#pragma once

#include <cstddef>
#include <cstdint>

namespace iq {

// Bytes of the scratch vmaf_vif_scale0_row_avx512 takes for rows of w samples (64-byte aligned).
std::size_t vmaf_vif_scale0_avx512_bytes(int w);

// sigma1_sq, sigma2_sq (floored at 0) and sigma12 of one output row of VIF's scale 0, the same
// integers the scalar filters give, written to s1[0..w), s2[0..w), s12[0..w) in an order of the
// row's positions of this routine's own (the same in the three rows; the row's sums do not depend
// on it). ref[k], dis[k]: the 17 mirrored source rows of the 17-tap window, w samples each.
// AVX-512 build only.
void vmaf_vif_scale0_row_avx512(const std::uint8_t* const* ref, const std::uint8_t* const* dis, int w,
                                unsigned char* scratch, std::int32_t* s1, std::int32_t* s2, std::int32_t* s12);

}  // namespace iq
