// SSIMULACRA2's error maps over one strip of ROW_LANES columns, row by row, in the build's
// vectors: the SSIM and edge terms in float, the map values, their sums and fourth powers in
// double, as ssim_error and edge_difference form them. Column x of the strip adds to lane x mod MAP_LANES, columns 0..7 before 8..15, the
// order every build keeps, so the sums are the same bits in all of them.
#pragma once

#include "float_vector.h"
#include "ssimulacra2_blur.h"
#include "ssimulacra2_maps.h"

namespace iq {
namespace s2 {

#if defined(IQ_CPU_AVX512)
using dvec = __m512d;
constexpr int DW = 8;
inline dvec dzero() { return _mm512_setzero_pd(); }
inline dvec dadd(dvec a, dvec b) { return _mm512_add_pd(a, b); }
inline dvec dmul(dvec a, dvec b) { return _mm512_mul_pd(a, b); }
inline void dstore(double* p, dvec v) { _mm512_storeu_pd(p, v); }
inline dvec dsub(dvec a, dvec b) { return _mm512_sub_pd(a, b); }
inline dvec ddiv(dvec a, dvec b) { return _mm512_div_pd(a, b); }
inline dvec dmax0(dvec v) { return _mm512_max_pd(_mm512_setzero_pd(), v); }
inline dvec dset1(double v) { return _mm512_set1_pd(v); }
// The float vector's lanes as doubles, DW at a time.
inline void to_doubles(__m512 v, dvec out[2]) {
    out[0] = _mm512_cvtps_pd(_mm512_castps512_ps256(v));
    out[1] = _mm512_cvtps_pd(_mm512_extractf32x8_ps(v, 1));
}
inline __m512 fabs_v(__m512 v) { return _mm512_abs_ps(v); }
inline __m512 fand(__m512 a, __m512 b) { return _mm512_and_ps(a, b); }
inline __m512 fandnot(__m512 a, __m512 b) { return _mm512_andnot_ps(a, b); }
inline __m512 f_or(__m512 a, __m512 b) { return _mm512_or_ps(a, b); }
#elif defined(IQ_CPU_AVX2)
using dvec = __m256d;
constexpr int DW = 4;
inline dvec dzero() { return _mm256_setzero_pd(); }
inline dvec dadd(dvec a, dvec b) { return _mm256_add_pd(a, b); }
inline dvec dmul(dvec a, dvec b) { return _mm256_mul_pd(a, b); }
inline void dstore(double* p, dvec v) { _mm256_storeu_pd(p, v); }
inline dvec dsub(dvec a, dvec b) { return _mm256_sub_pd(a, b); }
inline dvec ddiv(dvec a, dvec b) { return _mm256_div_pd(a, b); }
inline dvec dmax0(dvec v) { return _mm256_max_pd(_mm256_setzero_pd(), v); }
inline dvec dset1(double v) { return _mm256_set1_pd(v); }
inline void to_doubles(__m256 v, dvec out[2]) {
    out[0] = _mm256_cvtps_pd(_mm256_castps256_ps128(v));
    out[1] = _mm256_cvtps_pd(_mm256_extractf128_ps(v, 1));
}
inline __m256 fabs_v(__m256 v) { return _mm256_andnot_ps(_mm256_set1_ps(-0.0f), v); }
inline __m256 fand(__m256 a, __m256 b) { return _mm256_and_ps(a, b); }
inline __m256 fandnot(__m256 a, __m256 b) { return _mm256_andnot_ps(a, b); }
inline __m256 f_or(__m256 a, __m256 b) { return _mm256_or_ps(a, b); }
#else
using dvec = __m128d;
constexpr int DW = 2;
inline dvec dzero() { return _mm_setzero_pd(); }
inline dvec dadd(dvec a, dvec b) { return _mm_add_pd(a, b); }
inline dvec dmul(dvec a, dvec b) { return _mm_mul_pd(a, b); }
inline void dstore(double* p, dvec v) { _mm_storeu_pd(p, v); }
inline dvec dsub(dvec a, dvec b) { return _mm_sub_pd(a, b); }
inline dvec ddiv(dvec a, dvec b) { return _mm_div_pd(a, b); }
inline dvec dmax0(dvec v) { return _mm_max_pd(_mm_setzero_pd(), v); }
inline dvec dset1(double v) { return _mm_set1_pd(v); }
inline void to_doubles(__m128 v, dvec out[2]) {
    out[0] = _mm_cvtps_pd(v);
    out[1] = _mm_cvtps_pd(_mm_movehl_ps(v, v));
}
inline __m128 fabs_v(__m128 v) { return _mm_andnot_ps(_mm_set1_ps(-0.0f), v); }
inline __m128 fand(__m128 a, __m128 b) { return _mm_and_ps(a, b); }
inline __m128 fandnot(__m128 a, __m128 b) { return _mm_andnot_ps(a, b); }
inline __m128 f_or(__m128 a, __m128 b) { return _mm_or_ps(a, b); }
#endif

// The strip's map sums, begun at zero: acc[map * 2 + power][k] holds lanes k * DW .. k * DW + DW - 1.
class strip_map_sums {
public:
    static constexpr int W = fvec::WIDTH, V = ROW_LANES / W, DV = MAP_LANES / DW;
    static_assert(ROW_LANES % W == 0 && W == 2 * DW && MAP_LANES % DW == 0, "a float vector's halves fill whole lanes");

    strip_map_sums() {
        for (auto& row : acc_) {
            for (dvec& v : row) v = dzero();
        }
    }

    // One row of the strip: the XYB samples a, b and the blurred mu1, mu2, s11, s22, s12; only
    // the columns whose keep lanes are all ones count (the others add zero). The SSIM quotient q
    // and the edge terms u = |b - mu2|, v = |a - mu1| in float as the reference forms them, then
    // in double 1 - q and (u - v) / (1 + v), the reference's (1 + u) / (1 + v) - 1 to within an
    // ulp of the double.
    void add_row(const float* a, const float* b, const float* mu1, const float* mu2, const float* s11, const float* s22,
                 const float* s12, const float* keep) {
        using fvec::vf;
        const vf one = fvec::set1(1.0f), two = fvec::set1(2.0f), c2 = fvec::set1(SSIM_C2);
        const dvec d_one = dset1(1.0);
        for (int v = 0; v < V; ++v) {
            const int o = v * W;
            const vf m1 = fvec::load(mu1 + o), m2 = fvec::load(mu2 + o);
            const vf mu11 = fvec::mul(m1, m1), mu22 = fvec::mul(m2, m2), mu12 = fvec::mul(m1, m2);
            const vf dm = fvec::sub(m1, m2);
            const vf num_m = fvec::sub(one, fvec::mul(dm, dm));
            const vf num_s = fvec::add(fvec::mul(two, fvec::sub(fvec::load(s12 + o), mu12)), c2);
            const vf den_s = fvec::add(fvec::add(fvec::sub(fvec::load(s11 + o), mu11), fvec::sub(fvec::load(s22 + o), mu22)), c2);
            const vf mask = fvec::load(keep + o);
            // Columns past the image: q = 1, u = v = 0, so every map is zero there.
            const vf q = f_or(fand(fvec::div(fvec::mul(num_m, num_s), den_s), mask), fandnot(mask, one));
            const vf ev = fand(fabs_v(fvec::sub(fvec::load(a + o), m1)), mask);
            const vf eu = fand(fabs_v(fvec::sub(fvec::load(b + o), m2)), mask);
            dvec qd[2], ud[2], vd[2];
            to_doubles(q, qd);
            to_doubles(eu, ud);
            to_doubles(ev, vd);
            for (int h = 0; h < 2; ++h) {
                const int k = ((o + h * (W / 2)) % MAP_LANES) / DW;
                const dvec e = ddiv(dsub(ud[h], vd[h]), dadd(d_one, vd[h]));
                add(0, k, dmax0(dsub(d_one, qd[h])));
                add(2, k, dmax0(e));
                add(4, k, dmax0(dsub(dzero(), e)));
            }
        }
    }

    // Adds the strip's sums to the channel's.
    void add_to(map_sums& sums) const {
        for (int m = 0; m < 6; ++m) {
            double lanes[MAP_LANES];
            for (int k = 0; k < DV; ++k) dstore(lanes + k * DW, acc_[m][k]);
            for (int l = 0; l < MAP_LANES; ++l) sums.v[m][l] += lanes[l];
        }
    }

private:
    // A value of map m and its fourth power onto lanes k * DW ..
    void add(int m, int k, dvec x) {
        const dvec sq = dmul(x, x);
        acc_[m][k] = dadd(acc_[m][k], x);
        acc_[m + 1][k] = dadd(acc_[m + 1][k], dmul(sq, sq));
    }

    dvec acc_[6][DV];
};

}  // namespace s2
}  // namespace iq
