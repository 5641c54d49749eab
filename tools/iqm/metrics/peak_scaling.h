// Metric inputs for peak values far from the samples' own scale. The library takes the constants
// and forms the per-position statistics and their products in float32: from a peak of about 1e12
// SSIM's products of the terms overflow (NaN), with the shift at L / 2 far above the samples the
// moments lose the samples' variation, and a tiny peak's constants underflow. A peak outside
// 2^-28 .. 2^28 is therefore measured scaled: the planes times 2^-e (exact), C1, C2 and the
// gradient constant c times 4^-e, and SSIM's shift at the samples' mid-range; 2^e is the next power
// of two above the peak (below the range: above the larger of the peak and the largest sample).
// The metrics measured so do not change under that scaling. The Python package follows the same rule.
#pragma once

#include "metric_backend.h"
#include "plane_data.h"

namespace iqm {

constexpr double LOWEST_UNSCALED_PEAK = 0x1p-28;
constexpr double HIGHEST_UNSCALED_PEAK = 0x1p28;

// Whether peak L needs the scaling, and its exponent e.
bool peak_exponent(double L, const plane_data& x, const plane_data& y, int* e);
// p times 2^-e, as float.
plane_data scaled_planes(const plane_data& p, int e);

class ssim_inputs {
public:
    // x, y and `direct` (the SSIM arguments for peak L) as they are when L is within the range above;
    // otherwise their scaled counterparts. x and y must outlive this object.
    ssim_inputs(const plane_data& x, const plane_data& y, const ssim_params& direct, double L);
    ssim_inputs(const ssim_inputs&) = delete;
    ssim_inputs& operator=(const ssim_inputs&) = delete;

    const plane_data& x() const { return scaled_ ? xs_ : x_; }
    const plane_data& y() const { return scaled_ ? ys_ : y_; }
    const ssim_params& params() const { return p_; }

private:
    const plane_data& x_;
    const plane_data& y_;
    bool scaled_ = false;
    plane_data xs_, ys_;
    ssim_params p_;
};

}  // namespace iqm
