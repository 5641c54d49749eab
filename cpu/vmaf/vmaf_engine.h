// VMAF's elementary features of a batch of frames: checks, then each frame's VIF, ADM and motion
// spread over the pool in row bands.
#pragma once

#include "iq.h"

namespace iq {

// Smallest and largest frame sides: below 33 rows or columns the coarsest wavelet scale has
// fewer than three rows or columns, which libvmaf's filters do not cover.
constexpr int VMAF_MIN_SIDE = 33;
constexpr int VMAF_MAX_SIDE = 32768;

// The checks and work of iq_cpu_vmaf_features after its pointer checks.
iq_status vmaf_features_engine(const void* ref, const void* dis, int bit_depth, int frames,
                               int height, int width, const void* prev_ref, const void* next_ref,
                               double adm_gain_limit, double vif_gain_limit, double* features);

}  // namespace iq
