// Host launcher of finalize_kernel, shared by the operations that reduce through it.
#pragma once

#include "iq.h"
#include "kernels/device_compat.cuh"

namespace iq {

// Launches finalize_kernel on batch + 1 blocks on stream (on the current device, which the
// caller's device guard has selected) and returns 0 or the negated runtime error of the launch.
iq_status launch_finalize(const double* partials, int batch, int slots_per_image, double per_image_divisor,
                          double total_divisor, double psnr_offset, double* out_per_image, double* out_mean,
                          double* out_db_per_image, double* out_db_mean, cudaStream_t stream);

}  // namespace iq
