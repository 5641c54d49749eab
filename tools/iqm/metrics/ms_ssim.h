// Multi-scale SSIM of every plane, from the library, with the catalog's scale weights.
#pragma once

#include <vector>

#include "metric_backend.h"
#include "plane_data.h"

namespace iqm {

// The exponent of each scale, finest first, as the catalog gives them (the default of MS-SSIM's
// weights); their count is the number of scales.
const std::vector<double>& ms_ssim_weights();

// Smallest side that leaves a whole window at the last scale: window_size * 16 for five scales.
int ms_ssim_min_side(int window_size);

// MS-SSIM of every plane (iq_cpu_ms_ssim): the product over the scales of CS^w (all but the
// last) and SSIM^w (last), each term clamped at 0 first; the same window and constants at every
// scale, 2x2 averaging between scales.
std::vector<double> ms_ssim(metric_backend& lib, const plane_data& x, const plane_data& y,
                            const ssim_params& p);

}  // namespace iqm
