// Hand-written AVX-512 VIF filters of 16-bit planes: taps times samples fit 32 bits, so every
// 64-bit term of the second moments is a 32x32-bit multiplication (vpmuludq) of the tap-weighted
// sample by a sample, where compiled code multiplies full 64-bit lanes. Compiles to nothing
// outside the AVX-512 build.
#if defined(IQ_CPU_AVX512)
#include "vmaf_vif_wide_avx512.h"

#include "vector_intrinsics.h"

namespace iq {

// 16 positions a step: the samples widened to 32-bit lanes once, the 64-bit sums of the even and
// the odd positions apart (see the horizontal pass below).
int vmaf_vif_wide_vertical_avx512(const std::uint16_t* const* ref, const std::uint16_t* const* dis, int count,
                                  const std::uint32_t* taps, int w, int mu_shift, int sq_shift, std::uint32_t* mu1,
                                  std::uint32_t* mu2, std::uint32_t* xx, std::uint32_t* yy, std::uint32_t* xy) {
    const int half = count / 2;
    const __m512i mu_round = _mm512_set1_epi32(1 << (mu_shift - 1));
    const __m512i sq_round = _mm512_set1_epi64(sq_shift > 0 ? std::int64_t{1} << (sq_shift - 1) : 0);
    const __m128i mu_count = _mm_cvtsi32_si128(mu_shift);
    const __m128i sq_count = _mm_cvtsi32_si128(sq_shift);
    const auto odd_lanes = static_cast<__mmask16>(0xAAAA);
    const auto load = [](const std::uint16_t* p) {
        return _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
    };
    const auto high = [](__m512i v) { return _mm512_srli_epi64(v, 32); };
    const int done = w / 16 * 16;
    for (int j = 0; j < done; j += 16) {
        const __m512i rc = load(ref[half] + j);
        const __m512i dc = load(dis[half] + j);
        const __m512i tc = _mm512_set1_epi32(static_cast<int>(taps[half]));
        // Means in 32-bit lanes (below 2^32 as in the scalar code); moments even and odd.
        __m512i a1 = _mm512_mullo_epi32(tc, rc);
        __m512i a2 = _mm512_mullo_epi32(tc, dc);
        __m512i e11 = _mm512_mul_epu32(a1, rc), o11 = _mm512_mul_epu32(high(a1), high(rc));
        __m512i e22 = _mm512_mul_epu32(a2, dc), o22 = _mm512_mul_epu32(high(a2), high(dc));
        __m512i e12 = _mm512_mul_epu32(a1, dc), o12 = _mm512_mul_epu32(high(a1), high(dc));
        for (int k = 0; k < half; ++k) {
            const __m512i t = _mm512_set1_epi32(static_cast<int>(taps[k]));
            const __m512i ra = load(ref[k] + j), rb = load(ref[count - 1 - k] + j);
            const __m512i da = load(dis[k] + j), db = load(dis[count - 1 - k] + j);
            const __m512i tra = _mm512_mullo_epi32(t, ra), trb = _mm512_mullo_epi32(t, rb);
            const __m512i tda = _mm512_mullo_epi32(t, da), tdb = _mm512_mullo_epi32(t, db);
            a1 = _mm512_add_epi32(a1, _mm512_add_epi32(tra, trb));
            a2 = _mm512_add_epi32(a2, _mm512_add_epi32(tda, tdb));
            e11 = _mm512_add_epi64(e11, _mm512_add_epi64(_mm512_mul_epu32(tra, ra), _mm512_mul_epu32(trb, rb)));
            o11 = _mm512_add_epi64(o11, _mm512_add_epi64(_mm512_mul_epu32(high(tra), high(ra)),
                                                         _mm512_mul_epu32(high(trb), high(rb))));
            e22 = _mm512_add_epi64(e22, _mm512_add_epi64(_mm512_mul_epu32(tda, da), _mm512_mul_epu32(tdb, db)));
            o22 = _mm512_add_epi64(o22, _mm512_add_epi64(_mm512_mul_epu32(high(tda), high(da)),
                                                         _mm512_mul_epu32(high(tdb), high(db))));
            e12 = _mm512_add_epi64(e12, _mm512_add_epi64(_mm512_mul_epu32(tra, da), _mm512_mul_epu32(trb, db)));
            o12 = _mm512_add_epi64(o12, _mm512_add_epi64(_mm512_mul_epu32(high(tra), high(da)),
                                                         _mm512_mul_epu32(high(trb), high(db))));
        }
        const auto moment = [&](__m512i e, __m512i o) {
            e = _mm512_srl_epi64(_mm512_add_epi64(e, sq_round), sq_count);
            o = _mm512_srl_epi64(_mm512_add_epi64(o, sq_round), sq_count);
            return _mm512_mask_blend_epi32(odd_lanes, e, _mm512_slli_epi64(o, 32));
        };
        _mm512_storeu_si512(xx + j, moment(e11, o11));
        _mm512_storeu_si512(yy + j, moment(e22, o22));
        _mm512_storeu_si512(xy + j, moment(e12, o12));
        _mm512_storeu_si512(mu1 + j, _mm512_srl_epi32(_mm512_add_epi32(a1, mu_round), mu_count));
        _mm512_storeu_si512(mu2 + j, _mm512_srl_epi32(_mm512_add_epi32(a2, mu_round), mu_count));
    }
    return done;
}

// 16 positions a step, as two vectors of 64-bit lanes: the even positions (a 32x32-bit product
// reads the low half of each lane) and the odd ones (the high half shifted down), so no load is
// widened by a shuffle; the results are interleaved back into order.
int vmaf_vif_wide_horizontal_avx512(const std::uint32_t* mu1, const std::uint32_t* mu2, const std::uint32_t* xx,
                                    const std::uint32_t* yy, const std::uint32_t* xy, int count,
                                    const std::uint32_t* taps, int w, std::int32_t* s1, std::int32_t* s2,
                                    std::int32_t* s12) {
    const int half = count / 2;
    const __m512i round32 = _mm512_set1_epi64(std::int64_t{1} << 31);
    const __m512i round16 = _mm512_set1_epi64(32768);
    const __m512i zero = _mm512_setzero_si512();
    const auto odd_lanes = static_cast<__mmask16>(0xAAAA);
    const auto load = [](const std::uint32_t* p) { return _mm512_loadu_si512(p); };
    const int done = w / 16 * 16;
    for (int j = 0; j < done; j += 16) {
        const __m512i tc = _mm512_set1_epi64(taps[half]);
        // The means' sums below 2^32, as in the scalar 32-bit arithmetic: 16 lanes of 32 bits.
        const __m512i tc32 = _mm512_set1_epi32(static_cast<int>(taps[half]));
        __m512i m1 = _mm512_mullo_epi32(tc32, load(mu1 + j));
        __m512i m2 = _mm512_mullo_epi32(tc32, load(mu2 + j));
        __m512i v[3] = {load(xx + j), load(yy + j), load(xy + j)};
        __m512i even[3], odd[3];
        for (int m = 0; m < 3; ++m) {
            even[m] = _mm512_mul_epu32(tc, v[m]);
            odd[m] = _mm512_mul_epu32(tc, _mm512_srli_epi64(v[m], 32));
        }
        for (int k = 0; k < half; ++k) {
            const __m512i t = _mm512_set1_epi64(taps[k]);
            const __m512i t32 = _mm512_set1_epi32(static_cast<int>(taps[k]));
            const int a = j - half + k;
            const int b = j + half - k;
            m1 = _mm512_add_epi32(m1, _mm512_mullo_epi32(t32, _mm512_add_epi32(load(mu1 + a), load(mu1 + b))));
            m2 = _mm512_add_epi32(m2, _mm512_mullo_epi32(t32, _mm512_add_epi32(load(mu2 + a), load(mu2 + b))));
            const std::uint32_t* const planes[3] = {xx, yy, xy};
            for (int m = 0; m < 3; ++m) {
                const __m512i pa = load(planes[m] + a), pb = load(planes[m] + b);
                even[m] = _mm512_add_epi64(even[m], _mm512_add_epi64(_mm512_mul_epu32(t, pa), _mm512_mul_epu32(t, pb)));
                odd[m] = _mm512_add_epi64(odd[m], _mm512_add_epi64(_mm512_mul_epu32(t, _mm512_srli_epi64(pa, 32)),
                                                                   _mm512_mul_epu32(t, _mm512_srli_epi64(pb, 32))));
            }
        }
        // (m * n + 2^31) >> 32 of the even and the odd lanes.
        const auto product = [&](__m512i m, __m512i n, bool high) {
            if (high) {
                m = _mm512_srli_epi64(m, 32);
                n = _mm512_srli_epi64(n, 32);
            }
            return _mm512_srli_epi64(_mm512_add_epi64(_mm512_mul_epu32(m, n), round32), 32);
        };
        const __m512i mean_sq[3][2] = {{product(m1, m1, false), product(m1, m1, true)},
                                       {product(m2, m2, false), product(m2, m2, true)},
                                       {product(m1, m2, false), product(m1, m2, true)}};
        __m512i result[3];
        for (int m = 0; m < 3; ++m) {
            __m512i e = _mm512_sub_epi64(_mm512_srli_epi64(_mm512_add_epi64(even[m], round16), 16), mean_sq[m][0]);
            __m512i o = _mm512_sub_epi64(_mm512_srli_epi64(_mm512_add_epi64(odd[m], round16), 16), mean_sq[m][1]);
            result[m] = _mm512_mask_blend_epi32(odd_lanes, e, _mm512_slli_epi64(o, 32));
        }
        _mm512_storeu_si512(s1 + j, result[0]);
        _mm512_storeu_si512(s2 + j, _mm512_max_epi32(result[1], zero));
        _mm512_storeu_si512(s12 + j, result[2]);
    }
    return done;
}

}  // namespace iq
#endif
