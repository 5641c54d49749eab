// The AVX-512 VIF scale-0 filters with VNNI's fused pair products (vpdpwssd), compiled with
// -mavx512vnni and called only where the processor has it. Compiles to nothing outside the AVX-512
// build.
#if defined(IQ_CPU_AVX512)
#include <cstddef>

#include "vector_intrinsics.h"
#include "vmaf_vif_scale0_row.inc"
#include "vmaf_vif_scale0_variants.h"

namespace iq {
namespace {

struct fused_dot {
    static __m512i dot(__m512i acc, __m512i taps, __m512i data) { return _mm512_dpwssd_epi32(acc, taps, data); }
};

}  // namespace

void vmaf_vif_scale0_row_vnni(const std::uint8_t* const* ref, const std::uint8_t* const* dis, int w,
                              unsigned char* scratch, std::int32_t* s1, std::int32_t* s2, std::int32_t* s12) {
    vif_scale0_detail::row<vif_scale0_detail::avx512_ops, fused_dot>(ref, dis, w, scratch, s1, s2, s12);
}

}  // namespace iq
#endif
