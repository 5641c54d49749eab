// Motion's kernel, the blurred absolute difference of two reference frames summed per tile in
// libvmaf's fixed point (the 5-tap filter vertically, rounded to 16-bit range, then
// horizontally), and the fixed-order sums of every quantity's partials.
#include <cstdint>

#include "launch.h"
#include "vmaf_device.cuh"
#include "vmaf_launch.h"

namespace iq {

namespace {

constexpr int MOTION_APRON = 2;
constexpr int MOTION_COLS = VMAF_TILE_W + 2 * MOTION_APRON;

__device__ __forceinline__ long long motion_tap(int k) {
    constexpr long long T[5] = {3571, 16004, 26386, 16004, 3571};
    return T[k];
}

}  // namespace

template <class T>
__global__ void __launch_bounds__(VMAF_THREADS)
vmaf_motion_kernel(const T* __restrict__ a, const T* __restrict__ b, int w, int h, int bit_depth,
                   unsigned long long* __restrict__ partials) {
    __shared__ int s_row[VMAF_TILE_H][MOTION_COLS];
    __shared__ unsigned long long s_warp[VMAF_THREADS / 32];
    // Offsets of the rows the tile reads, y0 - 2 ..< y0 + VMAF_TILE_H + 2, mirrored once.
    __shared__ int s_rows[VMAF_TILE_H + 2 * MOTION_APRON];
    const int t = static_cast<int>(threadIdx.x);
    const int x0 = static_cast<int>(blockIdx.x) * VMAF_TILE_W;
    const int y0 = static_cast<int>(blockIdx.y) * VMAF_TILE_H;
    const long long v_round = 1ll << (bit_depth - 1);
    if (t < VMAF_TILE_H + 2 * MOTION_APRON) {
        const int y = y0 - MOTION_APRON + t;
        if (y <= h - 1 + MOTION_APRON) s_rows[t] = vmaf_reflect(y, h) * w;
    }
    __syncthreads();
    for (int e = t; e < VMAF_TILE_H * MOTION_COLS; e += VMAF_THREADS) {
        const int r = e / MOTION_COLS, c = e % MOTION_COLS;
        const int i = y0 + r, j = x0 - MOTION_APRON + c;
        if (i >= h || j < -MOTION_APRON || j > w - 1 + MOTION_APRON) continue;
        const int col = vmaf_reflect(j, w);
        long long acc = 0;
IQ_VMAF_UNROLL
        for (int k = 0; k < 5; ++k) {
            const int at = s_rows[r + k] + col;
            acc += motion_tap(k) * (static_cast<long long>(a[at]) - static_cast<long long>(b[at]));
        }
        s_row[r][c] = static_cast<int>((acc + v_round) >> bit_depth);
    }
    __syncthreads();
    unsigned long long sad[1] = {0};
    const int tx = t % VMAF_TILE_W, ty = t / VMAF_TILE_W;
    if (x0 + tx < w && y0 + ty < h) {
        long long acc = 0;
IQ_VMAF_UNROLL
        for (int k = 0; k < 5; ++k) acc += motion_tap(k) * s_row[ty][tx + k];
        sad[0] = static_cast<unsigned long long>(vmaf_abs64((acc + 32768) >> 16));
    }
    vmaf_block_sum<1>(sad, s_warp);
    if (t == 0) partials[blockIdx.y * gridDim.x + blockIdx.x] = sad[0];
}

// totals[q] = the wrapping sum of partials[offset[q] ..< offset[q] + count[q]], one block per q.
__global__ void __launch_bounds__(VMAF_THREADS)
vmaf_sum_kernel(const unsigned long long* __restrict__ partials, vmaf_sum_plan plan,
                unsigned long long* __restrict__ totals) {
    __shared__ unsigned long long s_warp[VMAF_THREADS / 32];
    const int q = static_cast<int>(blockIdx.x);
    const int t = static_cast<int>(threadIdx.x);
    const unsigned long long* p = partials + plan.offset[q];
    unsigned long long s[1] = {0};
    for (int k = t; k < plan.count[q]; k += VMAF_THREADS) s[0] += p[k];
    vmaf_block_sum<1>(s, s_warp);
    if (t == 0) totals[q] = s[0];
}

cudaError_t launch_vmaf_motion(const void* a, const void* b, int bit_depth, int width, int height,
                               unsigned long long* partials, cudaStream_t stream) {
    const dim3 grid(static_cast<unsigned>((width + VMAF_TILE_W - 1) / VMAF_TILE_W),
                    static_cast<unsigned>((height + VMAF_TILE_H - 1) / VMAF_TILE_H));
    if (bit_depth == 8) {
        return launch_kernel(&vmaf_motion_kernel<unsigned char>, grid, dim3(VMAF_THREADS), stream,
                             static_cast<const unsigned char*>(a), static_cast<const unsigned char*>(b), width, height,
                             bit_depth, partials);
    }
    return launch_kernel(&vmaf_motion_kernel<std::uint16_t>, grid, dim3(VMAF_THREADS), stream,
                         static_cast<const std::uint16_t*>(a), static_cast<const std::uint16_t*>(b), width, height,
                         bit_depth, partials);
}

cudaError_t launch_vmaf_sums(const unsigned long long* partials, const vmaf_sum_plan& plan,
                             unsigned long long* totals, cudaStream_t stream) {
    return launch_kernel(&vmaf_sum_kernel, dim3(VMAF_TOTALS), dim3(VMAF_THREADS), stream, partials, plan, totals);
}

}  // namespace iq
