// Host side shared by iq_cuda_ssimulacra2 and its gradient: the shape checks and scales, and the
// forward pass over every scale up to the norms, on one stream.
#pragma once

#include "device_compat.cuh"
#include "iq.h"

namespace iq {
namespace s2h {

constexpr int SCALES = 6;
constexpr int MIN_SIZE = 8;
constexpr int TERMS = 108;

struct scales_info {
    int count;
    int w[SCALES], h[SCALES];
    long long plane(int s) const { return static_cast<long long>(w[s]) * h[s]; }
};

// batch < 1, a side below 8, or batch * 15 * height * width >= 2^31 (the kernels' 32-bit
// indices) -> IQ_ERR_SHAPE; otherwise the scales: the first, and each further one whose
// predecessor is at least 8 x 8.
iq_status shape_of(int batch, int height, int width, scales_info* s);

// Floats taken in doubles, rounded up so that every region starts on a double.
inline long long float_slots(long long floats) { return (floats + 1) / 2; }

// The norms of every scale into norms (108 per pair). lin[s] (s >= 1) receives scale s's linear
// planes when not null, and must be not null where scale s + 1 is made from it. xyb[s]: scale s's
// XYB values (6 floats per pixel per pair; every scale may share one buffer), sig[s] (null: not
// kept) its blurred signals (5 per channel); rows: 15 floats per pixel of the first scale per
// pair; colsums: 18 * width doubles per pair.
cudaError_t forward_norms(const void* x, const void* y, int dtype, int batch, const scales_info& s,
                          float* const lin[SCALES], float* const xyb[SCALES], float* const sig[SCALES], float* rows,
                          double* colsums, double* norms, cudaStream_t stream);

}  // namespace s2h
}  // namespace iq
