// Hand-written AVX-512 VIF scale-0 filters of 8-bit frames: the pair products added by a separate
// instruction here, and the processor's VNNI form (vmaf_vif_scale0_vnni.cpp) where it has one;
// both give the scalar filters' integers. Compiles to nothing outside the AVX-512 build.
#if defined(IQ_CPU_AVX512)
#include "vmaf_vif_scale0_avx512.h"

#include <cstddef>

#include "vector_intrinsics.h"
#include "vmaf_vif_scale0_row.inc"
#include "vmaf_vif_scale0_variants.h"

namespace iq {
namespace {

bool has_vnni() {
    static const bool vnni = __builtin_cpu_supports("avx512vnni");
    return vnni;
}

}  // namespace

std::size_t vmaf_vif_scale0_avx512_bytes(int w) {
    return vif_scale0_detail::ARRAYS * vif_scale0_detail::array_entries(w) * sizeof(std::int16_t);
}

void vmaf_vif_scale0_row_plain(const std::uint8_t* const* ref, const std::uint8_t* const* dis, int w,
                               unsigned char* scratch, std::int32_t* s1, std::int32_t* s2, std::int32_t* s12) {
    using namespace vif_scale0_detail;
    row<avx512_ops, separate_dot<avx512_ops>>(ref, dis, w, scratch, s1, s2, s12);
}

bool vmaf_vif_scale0_has_vnni() { return has_vnni(); }

void vmaf_vif_scale0_row_avx512(const std::uint8_t* const* ref, const std::uint8_t* const* dis, int w,
                                unsigned char* scratch, std::int32_t* s1, std::int32_t* s2, std::int32_t* s12) {
    if (has_vnni()) {
        vmaf_vif_scale0_row_vnni(ref, dis, w, scratch, s1, s2, s12);
    } else {
        vmaf_vif_scale0_row_plain(ref, dis, w, scratch, s1, s2, s12);
    }
}

}  // namespace iq
#endif
