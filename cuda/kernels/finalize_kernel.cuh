// Second stage of the per-block reductions: per-image and batch means of the partial sums, and
// their decibel forms.
#pragma once

#include "device_compat.cuh"

namespace iq {

// Threads per block of finalize_kernel (its launch bound).
constexpr int FINALIZE_THREADS = 256;

// Block b < batch reduces the slots_per_image partials of image b; block batch reduces all of
// them. Grid: batch + 1 blocks of FINALIZE_THREADS threads. Null outputs are not written; with
// psnr_offset == IQ_NO_DB neither decibel output is.
__global__ void finalize_kernel(const double* partials, int batch, int slots_per_image, double per_image_divisor,
                                double total_divisor, double psnr_offset, double* out_per_image, double* out_mean,
                                double* out_db_per_image, double* out_db_mean);

}  // namespace iq
