// Fixed-order block reductions of per-thread double sums: warp shuffles, then one shared double
// per warp added by thread 0 in warp order, so the result never depends on scheduling.
#pragma once

#include "device_compat.cuh"

namespace iq {

constexpr unsigned FULL_WARP = 0xffffffffu;

__device__ __forceinline__ double warp_sum(double v) {
    for (int offset = 16; offset > 0; offset >>= 1) v += __shfl_down_sync(FULL_WARP, v, offset);
    return v;
}

// Sum of v over a one-dimensional or (32 x n) block of THREADS threads; valid in thread 0 only.
// s_warp holds at least THREADS / 32 doubles. Every thread of the block must call it.
template <int THREADS>
__device__ __forceinline__ double block_sum(double v, double* s_warp, int thread) {
    static_assert(THREADS % 32 == 0 && THREADS <= 1024, "whole warps only");
    v = warp_sum(v);
    if ((thread & 31) == 0) s_warp[thread >> 5] = v;
    __syncthreads();
    double total = 0.0;
    if (thread == 0) {
        total = s_warp[0];
        for (int w = 1; w < THREADS / 32; ++w) total += s_warp[w];
    }
    return total;
}

// Two sums side by side (GMS values and their squares). s_warp holds 64 doubles: the per-warp
// sums of a in the first 32, those of b in the second 32. Valid in thread 0 only.
template <int THREADS>
__device__ __forceinline__ void block_sum2(double& a, double& b, double* s_warp, int thread) {
    static_assert(THREADS % 32 == 0 && THREADS <= 1024, "whole warps only");
    for (int offset = 16; offset > 0; offset >>= 1) {
        a += __shfl_down_sync(FULL_WARP, a, offset);
        b += __shfl_down_sync(FULL_WARP, b, offset);
    }
    if ((thread & 31) == 0) {
        s_warp[thread >> 5] = a;
        s_warp[32 + (thread >> 5)] = b;
    }
    __syncthreads();
    if (thread == 0) {
        a = s_warp[0];
        b = s_warp[32];
        for (int w = 1; w < THREADS / 32; ++w) {
            a += s_warp[w];
            b += s_warp[32 + w];
        }
    }
}

}  // namespace iq
