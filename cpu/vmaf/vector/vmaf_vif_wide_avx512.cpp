// Hand-written AVX-512 VIF filters of 16-bit planes: taps times samples fit 32 bits, so every
// 64-bit term of the second moments is a 32x32-bit multiplication (vpmuludq) of the tap-weighted
// sample by a sample, where compiled code multiplies full 64-bit lanes. Compiles to nothing
// outside the AVX-512 build.
#if defined(IQ_CPU_AVX512)
#include "vmaf_vif_wide_avx512.h"

#include "vector_intrinsics.h"

namespace iq {
namespace {

inline __m512i load16(const std::uint16_t* p) {
    return _mm512_cvtepu16_epi64(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

inline __m512i load32(const std::uint32_t* p) {
    return _mm512_cvtepu32_epi64(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}

// The low 32 bits of each 64-bit lane.
template <class T>
inline void store32(T* p, __m512i v) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), _mm512_cvtepi64_epi32(v));
}

inline __m512i wrap32(__m512i v) { return _mm512_srai_epi64(_mm512_slli_epi64(v, 32), 32); }

}  // namespace

int vmaf_vif_wide_vertical_avx512(const std::uint16_t* const* ref, const std::uint16_t* const* dis, int count,
                                  const std::uint32_t* taps, int w, int mu_shift, int sq_shift, std::uint32_t* mu1,
                                  std::uint32_t* mu2, std::uint32_t* xx, std::uint32_t* yy, std::uint32_t* xy) {
    const int half = count / 2;
    const __m512i mu_round = _mm512_set1_epi64(std::int64_t{1} << (mu_shift - 1));
    const __m512i sq_round = _mm512_set1_epi64(sq_shift > 0 ? std::int64_t{1} << (sq_shift - 1) : 0);
    const __m128i mu_count = _mm_cvtsi32_si128(mu_shift);
    const __m128i sq_count = _mm_cvtsi32_si128(sq_shift);
    const int done = w / 8 * 8;
    for (int j = 0; j < done; j += 8) {
        const __m512i rc = load16(ref[half] + j);
        const __m512i dc = load16(dis[half] + j);
        const __m512i tc = _mm512_set1_epi64(taps[half]);
        __m512i a1 = _mm512_mul_epu32(tc, rc);
        __m512i a2 = _mm512_mul_epu32(tc, dc);
        __m512i a11 = _mm512_mul_epu32(a1, rc);
        __m512i a22 = _mm512_mul_epu32(a2, dc);
        __m512i a12 = _mm512_mul_epu32(a1, dc);
        for (int k = 0; k < half; ++k) {
            const __m512i t = _mm512_set1_epi64(taps[k]);
            const __m512i ra = load16(ref[k] + j), rb = load16(ref[count - 1 - k] + j);
            const __m512i da = load16(dis[k] + j), db = load16(dis[count - 1 - k] + j);
            const __m512i tra = _mm512_mul_epu32(t, ra), trb = _mm512_mul_epu32(t, rb);
            const __m512i tda = _mm512_mul_epu32(t, da), tdb = _mm512_mul_epu32(t, db);
            a1 = _mm512_add_epi64(a1, _mm512_add_epi64(tra, trb));
            a2 = _mm512_add_epi64(a2, _mm512_add_epi64(tda, tdb));
            a11 = _mm512_add_epi64(a11, _mm512_add_epi64(_mm512_mul_epu32(tra, ra), _mm512_mul_epu32(trb, rb)));
            a22 = _mm512_add_epi64(a22, _mm512_add_epi64(_mm512_mul_epu32(tda, da), _mm512_mul_epu32(tdb, db)));
            a12 = _mm512_add_epi64(a12, _mm512_add_epi64(_mm512_mul_epu32(tra, da), _mm512_mul_epu32(trb, db)));
        }
        store32(xx + j, _mm512_srl_epi64(_mm512_add_epi64(a11, sq_round), sq_count));
        store32(yy + j, _mm512_srl_epi64(_mm512_add_epi64(a22, sq_round), sq_count));
        store32(xy + j, _mm512_srl_epi64(_mm512_add_epi64(a12, sq_round), sq_count));
        store32(mu1 + j, _mm512_srl_epi64(_mm512_add_epi64(a1, mu_round), mu_count));
        store32(mu2 + j, _mm512_srl_epi64(_mm512_add_epi64(a2, mu_round), mu_count));
    }
    return done;
}

int vmaf_vif_wide_horizontal_avx512(const std::uint32_t* mu1, const std::uint32_t* mu2, const std::uint32_t* xx,
                                    const std::uint32_t* yy, const std::uint32_t* xy, int count,
                                    const std::uint32_t* taps, int w, std::int32_t* s1, std::int32_t* s2,
                                    std::int32_t* s12) {
    const int half = count / 2;
    const __m512i round32 = _mm512_set1_epi64(std::int64_t{1} << 31);
    const __m512i round16 = _mm512_set1_epi64(32768);
    const __m512i zero = _mm512_setzero_si512();
    const __m512i low32 = _mm512_set1_epi64(0xFFFFFFFFLL);
    const int done = w / 8 * 8;
    for (int j = 0; j < done; j += 8) {
        const __m512i tc = _mm512_set1_epi64(taps[half]);
        // The means' sums stay below 2^32 as in the scalar 32-bit arithmetic.
        __m512i m1 = _mm512_mul_epu32(tc, load32(mu1 + j));
        __m512i m2 = _mm512_mul_epu32(tc, load32(mu2 + j));
        __m512i q11 = _mm512_mul_epu32(tc, load32(xx + j));
        __m512i q22 = _mm512_mul_epu32(tc, load32(yy + j));
        __m512i q12 = _mm512_mul_epu32(tc, load32(xy + j));
        for (int k = 0; k < half; ++k) {
            const __m512i t = _mm512_set1_epi64(taps[k]);
            const int a = j - half + k;
            const int b = j + half - k;
            m1 = _mm512_add_epi64(m1, _mm512_mul_epu32(t, _mm512_add_epi64(load32(mu1 + a), load32(mu1 + b))));
            m2 = _mm512_add_epi64(m2, _mm512_mul_epu32(t, _mm512_add_epi64(load32(mu2 + a), load32(mu2 + b))));
            q11 = _mm512_add_epi64(q11, _mm512_add_epi64(_mm512_mul_epu32(t, load32(xx + a)), _mm512_mul_epu32(t, load32(xx + b))));
            q22 = _mm512_add_epi64(q22, _mm512_add_epi64(_mm512_mul_epu32(t, load32(yy + a)), _mm512_mul_epu32(t, load32(yy + b))));
            q12 = _mm512_add_epi64(q12, _mm512_add_epi64(_mm512_mul_epu32(t, load32(xy + a)), _mm512_mul_epu32(t, load32(xy + b))));
        }
        // The scalar sums of the means are 32-bit: keep their low 32 bits.
        m1 = _mm512_and_si512(m1, low32);
        m2 = _mm512_and_si512(m2, low32);
        const __m512i mu1_sq = _mm512_srli_epi64(_mm512_add_epi64(_mm512_mul_epu32(m1, m1), round32), 32);
        const __m512i mu2_sq = _mm512_srli_epi64(_mm512_add_epi64(_mm512_mul_epu32(m2, m2), round32), 32);
        const __m512i mu1_mu2 = _mm512_srli_epi64(_mm512_add_epi64(_mm512_mul_epu32(m1, m2), round32), 32);
        const __m512i v1 = _mm512_sub_epi64(_mm512_srli_epi64(_mm512_add_epi64(q11, round16), 16), mu1_sq);
        const __m512i v2 = _mm512_sub_epi64(_mm512_srli_epi64(_mm512_add_epi64(q22, round16), 16), mu2_sq);
        const __m512i v12 = _mm512_sub_epi64(_mm512_srli_epi64(_mm512_add_epi64(q12, round16), 16), mu1_mu2);
        store32(s1 + j, v1);
        store32(s2 + j, _mm512_max_epi64(wrap32(v2), zero));
        store32(s12 + j, v12);
    }
    return done;
}

}  // namespace iq
#endif
