// SSIM and CS over a batch of planes: tiles on the pool, per-tile sums folded per plane in order.
#pragma once

#include "iq.h"

namespace iq {

// Checks shape, window and element type (in that order), then fills out_ssim (and out_cs when
// want_cs) with per-plane means and, when map is not null, the per-position SSIM map.
iq_status ssim_engine(const void* x, const void* y, int dtype, int batch, int channels, int height,
                      int width, const float* window, int window_size, double shift, double c1,
                      double c2, float* map, bool want_cs, double* out_ssim, double* out_cs);

}  // namespace iq
