// Plain double sums in frame order; infinities (identical frames give infinite PSNR) are kept.
#include "frame_stats.h"

#include <algorithm>
#include <cmath>

namespace iqm {

// Sorts its own copy, so the caller's frame order survives. values must hold at least one entry
// and no NaN, which pool_series makes sure of before it calls.
double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    // For 11 values and p = 0.05 the position is 0.5, halfway between the two smallest.
    const double pos = p * static_cast<double>(values.size() - 1);
    const std::size_t lo = static_cast<std::size_t>(std::floor(pos));
    const std::size_t hi = std::min(lo + 1, values.size() - 1);
    const double frac = pos - static_cast<double>(lo);
    // Returning early also keeps infinities intact: inf - inf and inf * 0 would both give NaN.
    if (frac == 0 || values[lo] == values[hi]) return values[lo];
    return values[lo] + (values[hi] - values[lo]) * frac;
}

double harmonic_mean_plus_one(const std::vector<double>& values) {
    double sum = 0;
    // The values 0 and 1 sum to 1.5, and 2 / 1.5 - 1 gives 0.333.
    for (double v : values) sum += 1.0 / (v + 1.0);
    return static_cast<double>(values.size()) / sum - 1.0;
}

pooled_series pool_series(const std::vector<double>& values) {
    pooled_series s;
    const std::size_t n = values.size();
    bool any_nan = false, any_negative = false, any_zero = false;
    double sum = 0, inverse_sum = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double v = values[i];
        if (std::isnan(v)) {
            any_nan = true;
            continue;
        }
        sum += v;
        if (v < 0) any_negative = true;
        if (v == 0) any_zero = true;
        if (v > 0) inverse_sum += 1 / v;
        // A frame of -1 means no value yet, and the strict comparison keeps the earliest of equal
        // frames.
        if (s.min_frame < 0 || v < s.min) {
            s.min = v;
            s.min_frame = static_cast<std::int64_t>(i);
        }
        if (s.max_frame < 0 || v > s.max) {
            s.max = v;
            s.max_frame = static_cast<std::int64_t>(i);
        }
    }
    if (n == 0 || any_nan) {
        const double nan = std::nan("");
        s.mean = s.harmonic_mean = s.min = s.max = s.p5 = s.p95 = nan;
        s.min_frame = s.max_frame = -1;
        return s;
    }
    s.mean = sum / static_cast<double>(n);
    // The values 2 and 6 give 2 / (1/2 + 1/6) = 3.
    s.harmonic_mean = any_negative ? std::nan("") : any_zero ? 0.0 : static_cast<double>(n) / inverse_sum;
    s.p5 = percentile(values, 0.05);
    s.p95 = percentile(values, 0.95);
    return s;
}

}  // namespace iqm
