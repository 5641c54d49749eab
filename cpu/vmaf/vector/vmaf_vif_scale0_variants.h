// The two forms of the AVX-512 VIF scale-0 row filters (see vmaf_vif_scale0_avx512.h), reachable
// one by one so that tests can hold each to the scalar filters on any processor that runs it.
#pragma once

#include <cstdint>

namespace iq {

// Pair products added by a separate instruction: any AVX-512 processor.
void vmaf_vif_scale0_row_plain(const std::uint8_t* const* ref, const std::uint8_t* const* dis, int w,
                               unsigned char* scratch, std::int32_t* s1, std::int32_t* s2, std::int32_t* s12);
// VNNI's fused pair products: only where vmaf_vif_scale0_has_vnni().
void vmaf_vif_scale0_row_vnni(const std::uint8_t* const* ref, const std::uint8_t* const* dis, int w,
                              unsigned char* scratch, std::int32_t* s1, std::int32_t* s2, std::int32_t* s12);
bool vmaf_vif_scale0_has_vnni();

}  // namespace iq
