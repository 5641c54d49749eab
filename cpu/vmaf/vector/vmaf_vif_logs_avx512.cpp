// Hand-written AVX-512 statistics of VIF: each position's gains in double as the scalar code
// computes them, then its logarithms: the exponent of each argument (through a float or a double)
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

namespace {

// The table index and the shift of sixteen arguments in [2^17, 2^32): log2(v) * 2048 is
// table[index] + 2048 * shift. v >> 8 is exact as a float, so its exponent is that of v less 8.
inline __m512i index32(__m512i v, __m512i& k) {
    const __m512i e = _mm512_cvttps_epi32(_mm512_getexp_ps(_mm512_cvtepu32_ps(_mm512_srli_epi32(v, 8))));
    k = _mm512_sub_epi32(e, _mm512_set1_epi32(7));
    return _mm512_srlv_epi32(v, k);
}

// The same for eight arguments in [2^17, 2^53), through a double.
inline __m512i index64(__m512i v, __m512i& k) {
    k = _mm512_sub_epi64(_mm512_cvttpd_epi64(_mm512_getexp_pd(_mm512_cvtepu64_pd(v))), _mm512_set1_epi64(15));
    return _mm512_srlv_epi64(v, k);
}

// The double steps of eight positions (scalar: g = v12 / (v1 + eps); sv_sq = max(int(v2 - g *
// v12), 0); g = min(g, limit); numer1 = sv_sq + nsq; numer1_tmp = int64(g * g * v1) + numer1).
inline void gains(__m256i v1, __m256i v2, __m256i v12, __m512d eps, __m512d limit, __m512i nsq64,
                  __m256i& sv_sq, __m512i& numer1_tmp) {
    const __m512d d1 = _mm512_cvtepi32_pd(v1);
    const __m512d d12 = _mm512_cvtepi32_pd(v12);
    __m512d g = _mm512_div_pd(d12, _mm512_add_pd(d1, eps));
    const __m256i sv = _mm512_cvttpd_epi32(_mm512_sub_pd(_mm512_cvtepi32_pd(v2), _mm512_mul_pd(g, d12)));
    sv_sq = _mm256_max_epi32(sv, _mm256_setzero_si256());
    g = _mm512_min_pd(g, limit);
    const __m512i numer1 = _mm512_add_epi64(_mm512_cvtepi32_epi64(sv_sq), nsq64);
    numer1_tmp = _mm512_add_epi64(_mm512_cvttpd_epi64(_mm512_mul_pd(_mm512_mul_pd(g, g), d1)), numer1);
}

}  // namespace

int vmaf_vif_statistics_avx512(const std::int32_t* s1, const std::int32_t* s2, const std::int32_t* s12, int n,
                               double gain_limit, std::int32_t sigma_nsq, const std::uint16_t* table,
                               std::uint16_t* indices, vif_row_totals* totals) {
    const __m512i nsq = _mm512_set1_epi32(sigma_nsq);
    const __m512i nsq64 = _mm512_set1_epi64(sigma_nsq);
    const __m512i zero = _mm512_setzero_si512();
    const __m512d eps = _mm512_set1_pd(65536 * 1.0e-10);
    const __m512d limit = _mm512_set1_pd(gain_limit);
    const __m512i valid64 = _mm512_set1_epi64(std::int64_t{1} << 17);
    const __m512i valid32 = _mm512_set1_epi32(1 << 17);
    const __m512i den_offset = _mm512_set1_epi32(17);
    // Per-lane sums of a row: the shifts' terms are below 2^6 each, so 32 bits hold any row; the
    // linear-branch sigma2_sq sums need 64.
    __m512i den = zero, num = zero, count = zero, non_log_lo = zero, non_log_hi = zero;
    const int done = n / 16 * 16;
    // The table indices of each step's 48 logarithms (0, an entry 0, where a branch does not
    // apply), looked up after the loop: one load each, where a vector gather is slower.
    std::uint16_t* const den_index = indices;
    std::uint16_t* const num_index = indices + done;
    std::uint16_t* const base_index = indices + 2 * static_cast<std::size_t>(done);
    for (int j = 0; j < done; j += 16) {
        const __m512i a = _mm512_loadu_si512(static_cast<const void*>(s1 + j));
        const __m512i b = _mm512_loadu_si512(static_cast<const void*>(s2 + j));
        const __m512i c = _mm512_loadu_si512(static_cast<const void*>(s12 + j));
        const __mmask16 logarithmic = _mm512_cmpge_epi32_mask(a, nsq);
        const __mmask16 gained = _mm512_mask_cmpgt_epi32_mask(_mm512_mask_cmpgt_epi32_mask(logarithmic, c, zero), b, zero);
        const __m512i v1 = _mm512_mask_blend_epi32(logarithmic, nsq, a);
        // Flat parts of a frame have no logarithm at all, and where nothing is gained there is no
        // gain to divide out: those steps skip the work (their table entries are 0).
        __m256i den_entries16 = _mm256_setzero_si256(), num_entries16 = den_entries16, base_entries16 = den_entries16;
        if (logarithmic != 0) {
            __m512i kd;
            const __m512i id = index32(_mm512_mask_blend_epi32(logarithmic, valid32, _mm512_add_epi32(v1, nsq)), kd);
            den = _mm512_mask_add_epi32(den, logarithmic, den, _mm512_sub_epi32(kd, den_offset));
            den_entries16 = _mm512_cvtepi32_epi16(_mm512_maskz_mov_epi32(logarithmic, id));
        }
        if (gained != 0) {
            const __m512i v12 = _mm512_maskz_mov_epi32(gained, c);
            const __m512i v2 = _mm512_maskz_mov_epi32(gained, b);
            __m256i sv[2];
            __m512i tmp[2];
            for (int h = 0; h < 2; ++h) {
                const auto half = [h](__m512i v) { return h == 0 ? _mm512_castsi512_si256(v) : _mm512_extracti64x4_epi64(v, 1); };
                gains(half(v1), half(v2), half(v12), eps, limit, nsq64, sv[h], tmp[h]);
            }
            const __m512i numer1 = _mm512_add_epi32(_mm512_inserti64x4(_mm512_castsi256_si512(sv[0]), sv[1], 1), nsq);
            __m512i kb, ka0, ka1;
            const __m512i ib = index32(_mm512_mask_blend_epi32(gained, valid32, numer1), kb);
            const __m512i ia0 = index64(_mm512_mask_blend_epi64(static_cast<__mmask8>(gained), valid64, tmp[0]), ka0);
            const __m512i ia1 = index64(_mm512_mask_blend_epi64(static_cast<__mmask8>(gained >> 8), valid64, tmp[1]), ka1);
            const __m512i ka = _mm512_inserti64x4(_mm512_castsi256_si512(_mm512_cvtepi64_epi32(ka0)), _mm512_cvtepi64_epi32(ka1), 1);
            const __m512i ia = _mm512_inserti64x4(_mm512_castsi256_si512(_mm512_cvtepi64_epi32(ia0)), _mm512_cvtepi64_epi32(ia1), 1);
            num = _mm512_mask_add_epi32(num, gained, num, _mm512_sub_epi32(ka, kb));
            num_entries16 = _mm512_cvtepi32_epi16(_mm512_maskz_mov_epi32(gained, ia));
            base_entries16 = _mm512_cvtepi32_epi16(_mm512_maskz_mov_epi32(gained, ib));
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(den_index + j), den_entries16);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(num_index + j), num_entries16);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(base_index + j), base_entries16);
        const __mmask16 linear = static_cast<__mmask16>(~logarithmic);
        count = _mm512_mask_sub_epi32(count, linear, count, _mm512_set1_epi32(-1));
        const __m512i lin = _mm512_maskz_mov_epi32(linear, b);
        non_log_lo = _mm512_add_epi64(non_log_lo, _mm512_cvtepi32_epi64(_mm512_castsi512_si256(lin)));
        non_log_hi = _mm512_add_epi64(non_log_hi, _mm512_cvtepi32_epi64(_mm512_extracti64x4_epi64(lin, 1)));
    }
    std::int64_t den_entries = 0, num_entries = 0;
    for (int j = 0; j < done; ++j) {
        den_entries += table[den_index[j]];
        num_entries += static_cast<std::int32_t>(table[num_index[j]]) - table[base_index[j]];
    }
    const auto wide_sum = [](__m512i v) {
        return _mm512_reduce_add_epi64(_mm512_cvtepi32_epi64(_mm512_castsi512_si256(v))) +
               _mm512_reduce_add_epi64(_mm512_cvtepi32_epi64(_mm512_extracti64x4_epi64(v, 1)));
    };
    totals->den_log += den_entries + 2048 * wide_sum(den);
    totals->num_log += num_entries + 2048 * wide_sum(num);
    totals->den_non_log += wide_sum(count);
    totals->num_non_log += _mm512_reduce_add_epi64(_mm512_add_epi64(non_log_lo, non_log_hi));
    return done;
}

}  // namespace iq
#endif
