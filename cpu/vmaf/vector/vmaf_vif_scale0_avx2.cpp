// Hand-written AVX2 VIF scale-0 filters of 8-bit frames: the 256-bit form of the AVX-512 routine,
// 16-bit pair products added by a separate instruction; the scalar filters' integers. Compiles
// to nothing outside the AVX2 build (the AVX-512 build has its own).
#if defined(IQ_CPU_AVX2) && !defined(IQ_CPU_AVX512)
#include "vmaf_vif_scale0_avx2.h"

#include "vmaf_vif_scale0_row.inc"

namespace iq {

std::size_t vmaf_vif_scale0_avx2_bytes(int w) {
    return vif_scale0_detail::ARRAYS * vif_scale0_detail::array_entries(w) * sizeof(std::int16_t);
}

void vmaf_vif_scale0_row_avx2(const std::uint8_t* const* ref, const std::uint8_t* const* dis, int w,
                              unsigned char* scratch, std::int32_t* s1, std::int32_t* s2, std::int32_t* s12) {
    using namespace vif_scale0_detail;
    row<avx2_ops, separate_dot<avx2_ops>>(ref, dis, w, scratch, s1, s2, s12);
}

}  // namespace iq
#endif
