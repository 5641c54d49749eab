// SSIM's inputs for peak values far from the samples' own scale. The library takes the constants
// and forms the per-position statistics and their products in float32: from a peak of about 1e12
// the products of the terms overflow (SSIM NaN), and with the shift at L / 2 far above the samples
// the moments lose the samples' variation. A peak above 2^28 (or one below 2^-28 over samples that
// are all below it too) is therefore measured scaled: the planes times 2^-e (exact), where 2^e is
// the next power of two above the peak (or the largest sample), C1 and C2 times 4^-e, and the
// shift the samples' mid-range. SSIM does not change under that scaling; above 2^28 it is the
// Python package's rule.
#pragma once

#include "metric_backend.h"
#include "plane_data.h"

namespace iqm {

constexpr double LOWEST_UNSCALED_PEAK = 0x1p-28;
constexpr double HIGHEST_UNSCALED_PEAK = 0x1p28;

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
