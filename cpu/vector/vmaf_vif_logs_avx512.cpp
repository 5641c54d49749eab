// Hand-written AVX-512 logarithm look-ups of VIF: the exponent of each argument as a double
// gives the shift that brings its top 16 bits into the table's range, the table is gathered, and
// positions without a logarithm are masked out of the sums. Compiles to nothing outside the
// AVX-512 build.
#if defined(IQ_CPU_AVX512)
#include "vmaf_vif_logs_avx512.h"

#include "vector_intrinsics.h"

namespace iq {
namespace {

// log2(v) * 2048 from the table for eight arguments in [2^17, 2^53).
inline __m512i log2_table(__m512i v, const std::uint16_t* table) {
    const __m512i k = _mm512_sub_epi64(_mm512_cvttpd_epi64(_mm512_getexp_pd(_mm512_cvtepu64_pd(v))),
                                       _mm512_set1_epi64(15));
    const __m512i index = _mm512_srlv_epi64(v, k);
    const __m256i entry = _mm512_i64gather_epi32(index, static_cast<const void*>(table), 2);
    const __m512i value = _mm512_cvtepu16_epi64(_mm256_cvtepi32_epi16(entry));
    return _mm512_add_epi64(value, _mm512_slli_epi64(k, 11));
}

}  // namespace

int vmaf_vif_log_sums_avx512(const std::uint64_t* den_arg, const std::uint64_t* num_arg,
                             const std::uint64_t* num_base, int n, const std::uint16_t* table,
                             std::int64_t* den_log, std::int64_t* num_log) {
    const __m512i zero = _mm512_setzero_si512();
    const __m512i valid = _mm512_set1_epi64(std::int64_t{1} << 17);
    const __m512i den_offset = _mm512_set1_epi64(2048 * 17);
    __m512i den = zero;
    __m512i num = zero;
    const int done = n / 8 * 8;
    for (int j = 0; j < done; j += 8) {
        const __m512i d = _mm512_loadu_si512(static_cast<const void*>(den_arg + j));
        const __m512i a = _mm512_loadu_si512(static_cast<const void*>(num_arg + j));
        const __m512i b = _mm512_loadu_si512(static_cast<const void*>(num_base + j));
        const __mmask8 has_den = _mm512_cmpneq_epu64_mask(d, zero);
        const __mmask8 has_num = _mm512_cmpneq_epu64_mask(a, zero);
        const __m512i ld = log2_table(_mm512_mask_blend_epi64(has_den, valid, d), table);
        den = _mm512_mask_add_epi64(den, has_den, den, _mm512_sub_epi64(ld, den_offset));
        const __m512i la = log2_table(_mm512_mask_blend_epi64(has_num, valid, a), table);
        const __m512i lb = log2_table(_mm512_mask_blend_epi64(has_num, valid, b), table);
        num = _mm512_mask_add_epi64(num, has_num, num, _mm512_sub_epi64(la, lb));
    }
    *den_log += _mm512_reduce_add_epi64(den);
    *num_log += _mm512_reduce_add_epi64(num);
    return done;
}

}  // namespace iq
#endif
