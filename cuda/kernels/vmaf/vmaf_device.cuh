// Device helpers shared by VMAF's kernels: libvmaf's two mirrorings, integer magnitudes, and the
// block sums of 64-bit integers (wrapping, so their order never matters).
#pragma once

#include "device_compat.cuh"

// Loops over taps, bands and sums have constant trip counts and are unrolled fully.
#if defined(__CUDACC__)
#define IQ_VMAF_UNROLL _Pragma("unroll")
#else
#define IQ_VMAF_UNROLL _Pragma("GCC unroll 17")
#endif

namespace iq {

constexpr int VMAF_THREADS = 256;
// Tiles of the two-pass filters: 32 columns by 8 rows of outputs, one per thread.
constexpr int VMAF_TILE_W = 32;
constexpr int VMAF_TILE_H = 8;

// Mirror without repeating the edge: -1 -> 1, n -> n - 2 (the filters of VIF and motion).
__device__ __forceinline__ int vmaf_reflect(int i, int n) {
    if (i < 0) return -i;
    if (i >= n) return 2 * (n - 1) - i;
    return i;
}

// Mirror repeating the edge: -1 -> 0 ... as ADM's wavelet and masking read: i < 0 -> -i (about
// sample 0), i >= n -> 2n - 1 - i (about the edge).
__device__ __forceinline__ int vmaf_mirror_edge(int i, int n) {
    if (i < 0) return -i;
    if (i >= n) return 2 * n - 1 - i;
    return i;
}

__device__ __forceinline__ int vmaf_abs(int v) { return v < 0 ? -v : v; }
__device__ __forceinline__ long long vmaf_abs64(long long v) { return v < 0 ? -v : v; }

// Sums K per-thread values over the block's VMAF_THREADS threads; the totals are valid in thread 0.
// s_warp: K * (VMAF_THREADS / 32) shared words. Every thread of the block calls it, once.
template <int K>
__device__ __forceinline__ void vmaf_block_sum(unsigned long long (&v)[K], unsigned long long* s_warp) {
    constexpr int WARPS = VMAF_THREADS / 32;
    const int t = static_cast<int>(threadIdx.x);
IQ_VMAF_UNROLL
    for (int k = 0; k < K; ++k) {
        for (int offset = 16; offset > 0; offset >>= 1) v[k] += __shfl_down_sync(0xffffffffu, v[k], offset);
    }
    if ((t & 31) == 0) {
IQ_VMAF_UNROLL
        for (int k = 0; k < K; ++k) s_warp[k * WARPS + (t >> 5)] = v[k];
    }
    __syncthreads();
    if (t == 0) {
IQ_VMAF_UNROLL
        for (int k = 0; k < K; ++k) {
            unsigned long long s = 0;
            for (int w = 0; w < WARPS; ++w) s += s_warp[k * WARPS + w];
            v[k] = s;
        }
    }
}

}  // namespace iq
