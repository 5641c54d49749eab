// Per-element error values of the four pixel ops, in float or double, with the fused forms the
// device uses written out so that every build rounds them the same way.
#pragma once

#include "device_compat.cuh"

namespace iq {

__device__ __forceinline__ float abs_of(float v) { return fabsf(v); }
__device__ __forceinline__ double abs_of(double v) { return fabs(v); }
__device__ __forceinline__ float sqrt_of(float v) { return sqrtf(v); }
__device__ __forceinline__ double sqrt_of(double v) { return sqrt(v); }
__device__ __forceinline__ float fma_of(float a, float b, float c) { return fmaf(a, b, c); }
__device__ __forceinline__ double fma_of(double a, double b, double c) { return fma(a, b, c); }

// f(d) of op OP in the compute type R (float, or double for double input); p is the op's
// parameter in the same type. Charbonnier and Huber each end in one fused multiply-add, so the
// Huber value is a^2/2 below the threshold and p*a - p^2/2 above it without a branch on the sum.
template <int OP, class R>
__device__ __forceinline__ R pixel_value(R d, R p) {
    if constexpr (OP == 0) {
        return d * d;
    } else if constexpr (OP == 1) {
        return abs_of(d);
    } else if constexpr (OP == 2) {
        return sqrt_of(fma_of(d, d, p));
    } else {
        const R a = abs_of(d);
        const R q = a < p ? a : p;
        return fma_of(q, q * R(0.5), (a - q) * p);
    }
}

}  // namespace iq
