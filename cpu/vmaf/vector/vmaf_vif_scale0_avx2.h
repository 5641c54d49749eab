// Hand-written AVX2 filters of VMAF's VIF at scale 0 for 8-bit frames (the AVX-512 routine's
// 256-bit form, see vmaf_vif_scale0_avx512.h).
#pragma once

#include <cstddef>
#include <cstdint>

namespace iq {

// Bytes of the scratch vmaf_vif_scale0_row_avx2 takes for rows of w samples (64-byte aligned).
std::size_t vmaf_vif_scale0_avx2_bytes(int w);

// As vmaf_vif_scale0_row_avx512, 16 columns a step. AVX2 build only.
void vmaf_vif_scale0_row_avx2(const std::uint8_t* const* ref, const std::uint8_t* const* dis, int w,
                              unsigned char* scratch, std::int32_t* s1, std::int32_t* s2, std::int32_t* s12);

}  // namespace iq
