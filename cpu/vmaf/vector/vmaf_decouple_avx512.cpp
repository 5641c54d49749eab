// Hand-written AVX-512 decoupling of VMAF's finest ADM scale: the angle test in double, the
// detail ratio from the reciprocal table by gathers, the rest in 32-bit lanes, every step the
// integer or rounding of the scalar code. Compiles to nothing outside the AVX-512 build.
#if defined(IQ_CPU_AVX512)
#include "vmaf_decouple_avx512.h"

#include "vector_intrinsics.h"

namespace iq {
namespace {

inline __m512i load16(const std::int16_t* p) {
    return _mm512_cvtepi16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}

// Narrowing keeps the low 16 bits of a lane without saturating, so a lane holding 32768 is stored
// as -32768.
inline void store16(std::int16_t* p, __m512i v) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), _mm512_cvtepi32_epi16(v));
}

// (int16_t) of 32-bit lanes.
inline __m512i wrap16(__m512i v) { return _mm512_srai_epi32(_mm512_slli_epi32(v, 16), 16); }

// a * b + c * d of eight lanes, exact in double, rounded to float, back in double and over 4096.
inline __m512d dot_over_4096(__m256i a, __m256i b, __m256i c, __m256i d) {
    // Two products of 16-bit inputs sum to at most 2^31, far inside a double's 53 bits, so the
    // later conversion to float is the one rounding step. The scaling by 1/4096 is a power of two
    // and adds no error.
    const __m512d s = _mm512_add_pd(_mm512_mul_pd(_mm512_cvtepi32_pd(a), _mm512_cvtepi32_pd(b)),
                                    _mm512_mul_pd(_mm512_cvtepi32_pd(c), _mm512_cvtepi32_pd(d)));
    return _mm512_mul_pd(_mm512_cvtps_pd(_mm512_cvtpd_ps(s)), _mm512_set1_pd(1.0 / 4096.0));
}

// Whether (th, tv) lies within one degree of (oh, ov), for eight lanes.
inline __mmask8 aligned8(__m256i oh, __m256i ov, __m256i th, __m256i tv, __m512d cos_sq) {
    const __m512d dot = dot_over_4096(oh, th, ov, tv);
    const __m512d o_mag = dot_over_4096(oh, oh, ov, ov);
    const __m512d t_mag = dot_over_4096(th, th, tv, tv);
    // The comparison below works on squares, which lose the sign: without this test a vector
    // pointing the opposite way would pass. A zero vector gives 0 >= 0 in both tests and so counts
    // as aligned.
    const __mmask8 positive = _mm512_cmp_pd_mask(dot, _mm512_setzero_pd(), _CMP_GE_OQ);
    // Compares dot^2 with |o|^2 * |t|^2 * cos_sq, which needs no square root or division.
    const __mmask8 close = _mm512_cmp_pd_mask(_mm512_mul_pd(dot, dot),
                                              _mm512_mul_pd(_mm512_mul_pd(o_mag, t_mag), cos_sq), _CMP_GE_OQ);
    return static_cast<__mmask8>(positive & close);
}

// (r * t + 2^14) >> 15 of sixteen lanes in 64 bits; the results fit 32 bits.
inline __m512i ratio_q15(__m512i r, __m512i t) {
    const __m512i round = _mm512_set1_epi64(16384);
    // The multiply reads the low 32 bits of each 64-bit lane as signed, so this covers the even
    // lanes. The odd ones are shifted down first, and a logical shift will do because the upper
    // half is ignored.
    const __m512i even = _mm512_srai_epi64(_mm512_add_epi64(_mm512_mul_epi32(r, t), round), 15);
    const __m512i odd = _mm512_srai_epi64(
        _mm512_add_epi64(_mm512_mul_epi32(_mm512_srli_epi64(r, 32), _mm512_srli_epi64(t, 32)), round), 15);
    // Mask 0xAAAA takes the odd 32-bit lanes from the products moved back up and leaves the even
    // results in place.
    return _mm512_mask_blend_epi32(static_cast<__mmask16>(0xAAAA), even, _mm512_slli_epi64(odd, 32));
}

// Eight 32-bit values sign-extended to 64-bit lanes, and back (keeping the low 32 bits).
inline __m512i load32(const std::int32_t* p) {
    return _mm512_cvtepi32_epi64(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}

inline void store32(std::int32_t* p, __m512i v) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), _mm512_cvtepi64_epi32(v));
}

// (int32_t) of 64-bit lanes.
inline __m512i wrap32(__m512i v) { return _mm512_srai_epi64(_mm512_slli_epi64(v, 32), 32); }

// A 64-bit integer sum rounded to float, back in double and over 4096.
inline __m512d sum_over_4096(__m512i s) {
    // The conversion goes straight from 64-bit integer to float. Passing through double would
    // round large sums twice and could change the last bit.
    return _mm512_mul_pd(_mm512_cvtps_pd(_mm512_cvtepi64_ps(s)), _mm512_set1_pd(1.0 / 4096.0));
}

// The test of aligned8 for 32-bit coefficients held sign-extended in 64-bit lanes. The products
// are formed as integers because a double could not hold all of them exactly.
inline __mmask8 aligned_wide(__m512i oh, __m512i ov, __m512i th, __m512i tv, __m512d cos_sq) {
    const __m512d dot = sum_over_4096(_mm512_add_epi64(_mm512_mul_epi32(oh, th), _mm512_mul_epi32(ov, tv)));
    const __m512d o_mag = sum_over_4096(_mm512_add_epi64(_mm512_mul_epi32(oh, oh), _mm512_mul_epi32(ov, ov)));
    const __m512d t_mag = sum_over_4096(_mm512_add_epi64(_mm512_mul_epi32(th, th), _mm512_mul_epi32(tv, tv)));
    const __mmask8 positive = _mm512_cmp_pd_mask(dot, _mm512_setzero_pd(), _CMP_GE_OQ);
    const __mmask8 close = _mm512_cmp_pd_mask(_mm512_mul_pd(dot, dot),
                                              _mm512_mul_pd(_mm512_mul_pd(o_mag, t_mag), cos_sq), _CMP_GE_OQ);
    return static_cast<__mmask8>(positive & close);
}

// t / o in Q15 clamped to [0, 1] (o = 0 gives 1), a divisor of 2^15 or more rounded to its top 15
// bits before the reciprocal table is read.
inline __m512i ratio_wide(__m256i o32, __m512i o, __m512i t, const std::int32_t* recip) {
    const __m512i zero = _mm512_setzero_si512();
    const __m512i one = _mm512_set1_epi64(1);
    // The absolute value of -2^31 keeps the bit pattern 0x80000000, which the unsigned widening
    // below reads correctly as 2^31.
    const __m256i mag32 = _mm256_abs_epi32(o32);
    const __m512i mag = _mm512_cvtepu32_epi64(mag32);
    const __mmask8 big = _mm512_cmpge_epu64_mask(mag, _mm512_set1_epi64(32768));
    // floor(log2(mag)) - 14, exact from the double's exponent.
    const __m512i exponent = _mm512_cvttpd_epi64(_mm512_getexp_pd(_mm512_cvtepu32_pd(mag32)));
    // Lanes below 32768 get shift 0 and half 0, which also discards the meaningless exponent of a
    // zero divisor. For mag = 100000 the exponent is 16, so shift = 2, half = 2 and top = 100002
    // >> 2 = 25000.
    const __m512i shift = _mm512_maskz_sub_epi64(big, exponent, _mm512_set1_epi64(14));
    const __m512i half = _mm512_maskz_sllv_epi64(big, one, _mm512_sub_epi64(shift, one));
    const __m512i top = _mm512_srlv_epi64(_mm512_add_epi64(mag, half), shift);
    // Entry 32768 of the table stands for divisor 0, and magnitudes index upwards from there.
    // Rounding can carry top to 32768 (mag = 65535 gives 65536 >> 1), so the table must be
    // readable up to index 65536.
    const __m512i r = _mm512_cvtepi32_epi64(
        _mm512_i64gather_epi32(_mm512_add_epi64(top, _mm512_set1_epi64(32768)), recip, 4));
    __m512i p = _mm512_mullo_epi64(r, t);
    // The look-up used the magnitude, so the divisor's sign is put back here, before rounding,
    // because the rounding shift is not symmetric about zero.
    p = _mm512_mask_sub_epi64(p, _mm512_cmplt_epi64_mask(o, zero), zero, p);
    // The divisor was reduced by 2^shift, so the quotient is shifted that much further: with shift
    // = 2 it adds 2^16 and shifts by 17.
    const __m512i round = _mm512_sllv_epi64(one, _mm512_add_epi64(shift, _mm512_set1_epi64(14)));
    const __m512i k = _mm512_srav_epi64(_mm512_add_epi64(p, round), _mm512_add_epi64(shift, _mm512_set1_epi64(15)));
    const __m512i one_q15 = _mm512_set1_epi64(32768);
    return _mm512_mask_blend_epi64(_mm512_cmpeq_epi64_mask(o, zero),
                                   _mm512_min_epi64(_mm512_max_epi64(k, zero), one_q15), one_q15);
}

}  // namespace

// Rewrites o and t in place and fills flt for the first n / 8 * 8 positions. The return value is
// that count, leaving the remainder to the caller.
int vmaf_decouple_coarse_avx512(std::int32_t* const o[3], std::int32_t* const t[3], std::int32_t* const flt[3],
                                int n, std::int64_t gain, const std::int32_t* recip, double cos_sq,
                                const std::uint32_t fixed[3]) {
    const __m512d cos_v = _mm512_set1_pd(cos_sq);
    const __m512i zero = _mm512_setzero_si512();
    const __m512i gain_v = _mm512_set1_epi64(gain);
    const int done = n / 8 * 8;
    for (int j = 0; j < done; j += 8) {
        // Bands 0 and 1 decide the angle for all three bands, so they are read before the band
        // loop overwrites them.
        const __m512i oh = load32(o[0] + j);
        const __m512i ov = load32(o[1] + j);
        const __m512i th = load32(t[0] + j);
        const __m512i tv = load32(t[1] + j);
        const __mmask8 aligned = aligned_wide(oh, ov, th, tv, cos_v);
        for (int b = 0; b < 3; ++b) {
            const __m256i o32 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(o[b] + j));
            const __m512i ob = _mm512_cvtepi32_epi64(o32);
            const __m512i tb = b == 0 ? th : b == 1 ? tv : load32(t[2] + j);
            const __m512i k = ratio_wide(o32, ob, tb, recip);
            // k is at most 32768, so rst never exceeds ob in magnitude: k = 16384 and ob = 1000
            // give 16400384 >> 15 = 500.
            const __m512i rst = wrap32(_mm512_srai_epi64(_mm512_add_epi64(_mm512_mul_epi32(k, ob), _mm512_set1_epi64(16384)), 15));
            const __m512i gained = _mm512_mullo_epi64(rst, gain_v);
            const __mmask8 o_positive = _mm512_cmpgt_epi64_mask(ob, zero);
            // The gained value may not pass tb. With ob = 1000, tb = 1200 and rst = 1000, a gain
            // of 100 yields 1200 and a gain of 1 yields 1000.
            const __m512i capped = _mm512_mask_blend_epi64(o_positive, _mm512_max_epi64(gained, tb),
                                                           _mm512_min_epi64(gained, tb));
            const __mmask8 use = static_cast<__mmask8>(aligned & _mm512_cmpneq_epi64_mask(k, zero) &
                                                       ~_mm512_cmpeq_epi64_mask(ob, zero));
            const __m512i restored = _mm512_mask_blend_epi64(use, rst, capped);
            const __m512i add = wrap32(_mm512_sub_epi64(tb, restored));
            // The weight is an unsigned 32-bit value in units of 2^-28. It is zero-extended and
            // multiplied in full 64-bit lanes, since a signed 32-bit multiply would misread
            // weights from 2^31 up.
            const __m512i c = wrap32(_mm512_srai_epi64(
                _mm512_add_epi64(_mm512_mullo_epi64(_mm512_set1_epi64(fixed[b]), add), _mm512_set1_epi64(1 << 27)), 28));
            // libvmaf's rounding constant here is 2^31 stored in an int32: -2^31.
            const __m512i f = wrap32(_mm512_srai_epi64(
                _mm512_sub_epi64(_mm512_mul_epi32(_mm512_set1_epi64(143165577), wrap32(_mm512_abs_epi64(c))),
                                 _mm512_set1_epi64(2147483648LL)),
                32));
            store32(t[b] + j, restored);
            store32(o[b] + j, c);
            // With this rounding a zero c stores -1 here, not 0.
            store32(flt[b] + j, f);
        }
    }
    return done;
}

// The 16-bit counterpart, sixteen positions a step: n = 37 returns 32 and leaves five to the
// caller.
int vmaf_decouple_fine_avx512(std::int16_t* const o[3], std::int16_t* const t[3], std::int16_t* const flt[3],
                              int n, std::int32_t gain, const std::int32_t* recip, double cos_sq) {
    const __m512d cos_v = _mm512_set1_pd(cos_sq);
    const __m512i zero = _mm512_setzero_si512();
    const __m512i one_q15 = _mm512_set1_epi32(32768);
    const __m512i bias = _mm512_set1_epi32(32768);
    const __m512i half_q15 = _mm512_set1_epi32(16384);
    const __m512i gain_v = _mm512_set1_epi32(gain);
    const std::int32_t FACTOR[3] = {36453, 36453, 49417};
    const std::int32_t ROUND[3] = {16384, 16384, 65535};
    const int done = n / 16 * 16;
    for (int j = 0; j < done; j += 16) {
        const __m512i oh = load16(o[0] + j);
        const __m512i ov = load16(o[1] + j);
        const __m512i th = load16(t[0] + j);
        const __m512i tv = load16(t[1] + j);
        // Eight doubles fill a vector, so the angle test runs once per half, and the two masks are
        // joined with the upper half in bits 8 to 15.
        const __mmask8 lo = aligned8(_mm512_castsi512_si256(oh), _mm512_castsi512_si256(ov),
                                     _mm512_castsi512_si256(th), _mm512_castsi512_si256(tv), cos_v);
        const __mmask8 hi = aligned8(_mm512_extracti64x4_epi64(oh, 1), _mm512_extracti64x4_epi64(ov, 1),
                                     _mm512_extracti64x4_epi64(th, 1), _mm512_extracti64x4_epi64(tv, 1), cos_v);
        const auto aligned = static_cast<__mmask16>(static_cast<unsigned>(lo) | (static_cast<unsigned>(hi) << 8));
        for (int b = 0; b < 3; ++b) {
            const __m512i ob = b == 0 ? oh : b == 1 ? ov : load16(o[2] + j);
            const __m512i tb = b == 0 ? th : b == 1 ? tv : load16(t[2] + j);
            // Indices run from 0 for -32768 to 65535 for 32767. The table entry must carry the
            // divisor's sign, as no step here restores it.
            const __m512i r = _mm512_i32gather_epi32(_mm512_add_epi32(ob, bias), recip, 4);
            const __m512i q = ratio_q15(r, tb);
            const __mmask16 o_zero = _mm512_cmpeq_epi32_mask(ob, zero);
            const __m512i k = _mm512_mask_blend_epi32(o_zero, _mm512_min_epi32(_mm512_max_epi32(q, zero), one_q15), one_q15);
            const __m512i rst = _mm512_srai_epi32(_mm512_add_epi32(_mm512_mullo_epi32(k, ob), half_q15), 15);
            // This product stays in 32 bits: |rst| is at most 32768, so a gain up to 65535 fits.
            const __m512i gained = _mm512_mullo_epi32(rst, gain_v);
            const __mmask16 o_positive = _mm512_cmpgt_epi32_mask(ob, zero);
            const __m512i capped = _mm512_mask_blend_epi32(o_positive, _mm512_max_epi32(gained, tb),
                                                           _mm512_min_epi32(gained, tb));
            const __mmask16 use = static_cast<__mmask16>(aligned & _mm512_cmpneq_epi32_mask(k, zero) & ~o_zero);
            const __m512i restored = _mm512_mask_blend_epi32(use, rst, capped);
            const __m512i add = wrap16(_mm512_sub_epi32(tb, restored));
            // Wrapping add to 16 bits first bounds the product at 49417 * 32768 = 1619296256,
            // inside 32 bits. For add = 100, bands 0 and 1 give 111 and band 2 gives 38.
            const __m512i c = wrap16(_mm512_srai_epi32(
                _mm512_add_epi32(_mm512_mullo_epi32(_mm512_set1_epi32(FACTOR[b]), add), _mm512_set1_epi32(ROUND[b])),
                b == 2 ? 17 : 15));
            // For c = -111 this is (484959 + 2048) >> 12 = 118. From |c| = 30720 the quotient
            // reaches 32768 and wraps negative.
            const __m512i f = wrap16(_mm512_srai_epi32(
                _mm512_add_epi32(_mm512_mullo_epi32(_mm512_set1_epi32(4369), _mm512_abs_epi32(c)), _mm512_set1_epi32(2048)),
                12));
            // Stored last, once restored, c and f have been formed from the old ob and tb.
            store16(t[b] + j, restored);
            store16(o[b] + j, c);
            store16(flt[b] + j, f);
        }
    }
    return done;
}

}  // namespace iq
#endif
