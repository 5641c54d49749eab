// SSIMULACRA2's three error maps of one channel, summed row by row: 1 - SSIM without the
// luminance denominator, and the two halves of the edge-difference ratio (ringing where the
// distorted image has edges the original lacks, blurring where it lost them); mean and 4-norm.
#pragma once

#include <cmath>
#include <cstddef>

#include "loop_hints.h"

namespace iq {
namespace s2 {

constexpr int MAP_LANES = 8;
constexpr float SSIM_C2 = 0.0009f;

// Per-lane sums of each map and of its fourth power: [map * 2 + power][lane]; a position's lane
// is its column mod MAP_LANES, so the order of every sum is fixed by the image alone.
struct map_sums {
    double v[6][MAP_LANES] = {};
};

// 1 - SSIM at one position, clamped at zero: the SSIM terms and their quotient in float as the
// reference forms them, 1 - q in double.
inline double ssim_error(float mu1, float mu2, float s11, float s22, float s12) {
    const float mu11 = mu1 * mu1, mu22 = mu2 * mu2, mu12 = mu1 * mu2;
    const float dm = mu1 - mu2;
    const float num_m = 1.0f - dm * dm;
    const float num_s = 2.0f * (s12 - mu12) + SSIM_C2;
    const float den_s = ((s11 - mu11) + (s22 - mu22)) + SSIM_C2;
    const double d = 1.0 - static_cast<double>((num_m * num_s) / den_s);
    return d < 0.0 ? 0.0 : d;
}

// The edge-difference ratio minus one, (1 + |b - mu2|) / (1 + |a - mu1|) - 1, in double as
// (|b - mu2| - |a - mu1|) / (1 + |a - mu1|): the difference of the two floats is exact in double,
// so one rounding remains, relative to the result (the reference's form rounds near 1 and then
// subtracts it: the same to within an ulp of the double).
inline double edge_difference(float a, float b, float mu1, float mu2) {
    const double v = std::fabs(a - mu1), u = std::fabs(b - mu2);
    return (u - v) / (1.0 + v);
}

// The maps at one position: the SSIM error and the ringing and blurring halves of the edge
// difference.
struct map_values {
    double ssim, ringing, blurring;
};

inline map_values map_at(float a, float b, float mu1, float mu2, float s11, float s22, float s12) {
    const double e = edge_difference(a, b, mu1, mu2);
    return {ssim_error(mu1, mu2, s11, s22, s12), e < 0.0 ? 0.0 : e, -e < 0.0 ? 0.0 : -e};
}

inline double fourth(double v) {
    const double v2 = v * v;
    return v2 * v2;
}

// One row of the maps added to the sums (the gradient's forward pass sums row by row).
inline void add_map_row(const float* a, const float* b, const float* mu1, const float* mu2,
                        const float* s11, const float* s22, const float* s12, int width, map_sums& sums) {
    int x = 0;
    for (; x + MAP_LANES <= width; x += MAP_LANES) {
        IQ_IVDEP
        for (int l = 0; l < MAP_LANES; ++l) {
            const int i = x + l;
            const map_values m = map_at(a[i], b[i], mu1[i], mu2[i], s11[i], s22[i], s12[i]);
            sums.v[0][l] += m.ssim;
            sums.v[1][l] += fourth(m.ssim);
            sums.v[2][l] += m.ringing;
            sums.v[3][l] += fourth(m.ringing);
            sums.v[4][l] += m.blurring;
            sums.v[5][l] += fourth(m.blurring);
        }
    }
    for (int l = 0; x < width; ++x, ++l) {
        const map_values m = map_at(a[x], b[x], mu1[x], mu2[x], s11[x], s22[x], s12[x]);
        sums.v[0][l] += m.ssim;
        sums.v[1][l] += fourth(m.ssim);
        sums.v[2][l] += m.ringing;
        sums.v[3][l] += fourth(m.ringing);
        sums.v[4][l] += m.blurring;
        sums.v[5][l] += fourth(m.blurring);
    }
}

// The mean and the 4-norm of each map over `positions` positions: norms[power][map].
inline void map_sums_to_norms(const map_sums& sums, double positions, double norms[2][3]) {
    const double per_position = 1.0 / positions;
    for (int m = 0; m < 3; ++m) {
        double s1 = 0.0, s4 = 0.0;
        for (int l = 0; l < MAP_LANES; ++l) {
            s1 += sums.v[2 * m][l];
            s4 += sums.v[2 * m + 1][l];
        }
        norms[0][m] = per_position * s1;
        norms[1][m] = std::sqrt(std::sqrt(per_position * s4));
    }
}

}  // namespace s2
}  // namespace iq
