// GMSD over a batch of images: tiles on the pool, per-tile sums folded per image in order.
#pragma once

#include "iq.h"

namespace iq {

// Checks shape and element type (pointers are checked by the export), then fills gms_mean and
// gmsd with one value per image.
iq_status gmsd_engine(const void* x, const void* y, int dtype, int batch, int channels, int height,
                      int width, double c, double e2, int downsample, double* gms_mean,
                      double* gmsd);

}  // namespace iq
