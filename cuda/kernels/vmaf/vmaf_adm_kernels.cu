// ADM's kernels in libvmaf's fixed point: the four-tap Daubechies wavelet of each scale, the
// reference energy with the decoupling of the distorted bands, and the contrast masking, each
// with the CPU build's shifts, rounding and clamping (cpu/vmaf/vmaf_adm.cpp). Scale 0's bands
// are 16-bit, the coarser scales' 32-bit. Energy and masking round each row's sum before adding
// rows, so one block takes one band row.
#include <cstdint>
#include <type_traits>

#include "launch.h"
#include "vmaf_device.cuh"
#include "vmaf_launch.h"

namespace iq {

namespace {

__device__ __forceinline__ int adm_lo(int k) {
    constexpr int LO[4] = {15826, 27411, 7345, -4240};
    return LO[k];
}
__device__ __forceinline__ int adm_hi(int k) {
    constexpr int HI[4] = {-4240, -7345, 27411, -15826};
    return HI[k];
}
constexpr int LO_SUM = 46342;

// Band planes as the kernels take them.
template <class B>
struct bands {
    B* a;
    B* v;
    B* h;
    B* d;
};

template <class B>
struct scale_planes {
    B* ref[3];  // h, v, d
    B* dis[3];
    B* flt[3];
};

template <class B>
bands<B> typed(const vmaf_adm_bands& b) {
    return {static_cast<B*>(b.a), static_cast<B*>(b.v), static_cast<B*>(b.h), static_cast<B*>(b.d)};
}

template <class B>
scale_planes<B> typed(const vmaf_adm_planes& p) {
    return {{static_cast<B*>(p.ref.h), static_cast<B*>(p.ref.v), static_cast<B*>(p.ref.d)},
            {static_cast<B*>(p.dis.h), static_cast<B*>(p.dis.v), static_cast<B*>(p.dis.d)},
            {static_cast<B*>(p.flt[0]), static_cast<B*>(p.flt[1]), static_cast<B*>(p.flt[2])}};
}

}  // namespace

// Scale 0's wavelet: each thread one position of the four bands of the plane blockIdx.z selects,
// from the 4 x 4 samples it reads. The vertical pass centres the samples on zero in 32-bit
// wrapping arithmetic and shifts them to 16-bit range, as libvmaf does.
template <class T>
__global__ void __launch_bounds__(VMAF_THREADS)
vmaf_adm_dwt0_kernel(const T* __restrict__ ref, const T* __restrict__ dis, int w, int h, int bit_depth,
                     bands<short> ref_out, bands<short> dis_out) {
    const T* __restrict__ src = blockIdx.z == 0 ? ref : dis;
    const bands<short> out = blockIdx.z == 0 ? ref_out : dis_out;
    const int ow = (w + 1) / 2, oh = (h + 1) / 2;
    const int t = static_cast<int>(threadIdx.x);
    const int j = static_cast<int>(blockIdx.x) * VMAF_TILE_W + t % VMAF_TILE_W;
    const int i = static_cast<int>(blockIdx.y) * VMAF_TILE_H + t / VMAF_TILE_W;
    if (i >= oh || j >= ow) return;
    const int round_v = 1 << (bit_depth - 1);
    int rows[4];
IQ_VMAF_UNROLL
    for (int k = 0; k < 4; ++k) rows[k] = vmaf_mirror_edge(2 * i - 1 + k, h) * w;
    int al = 0, ah = 0, gl = 0, gh = 0;
IQ_VMAF_UNROLL
    for (int kc = 0; kc < 4; ++kc) {
        const int col = vmaf_mirror_edge(2 * j - 1 + kc, w);
        unsigned l = 0, g = 0;
IQ_VMAF_UNROLL
        for (int k = 0; k < 4; ++k) {
            const int s = static_cast<int>(src[rows[k] + col]);
            l += static_cast<unsigned>(adm_lo(k) * s);
            g += static_cast<unsigned>(adm_hi(k) * s);
        }
        l -= static_cast<unsigned>(LO_SUM * round_v);
        const int lo = static_cast<short>(static_cast<int>(l + static_cast<unsigned>(round_v)) >> bit_depth);
        const int hi = static_cast<short>(static_cast<int>(g + static_cast<unsigned>(round_v)) >> bit_depth);
        al += adm_lo(kc) * lo;
        ah += adm_hi(kc) * lo;
        gl += adm_lo(kc) * hi;
        gh += adm_hi(kc) * hi;
    }
    const int at = i * ow + j;
    out.a[at] = static_cast<short>((al + 32768) >> 16);
    out.v[at] = static_cast<short>((ah + 32768) >> 16);
    out.h[at] = static_cast<short>((gl + 32768) >> 16);
    out.d[at] = static_cast<short>((gh + 32768) >> 16);
}

// The wavelet of scales 1..3 from the approximation band of the scale above (A: short for scale
// 1, int after), in 64-bit sums with the scale's shifts.
template <class A>
__global__ void __launch_bounds__(VMAF_THREADS)
vmaf_adm_dwt_kernel(const A* __restrict__ ref, const A* __restrict__ dis, int w, int h, long long round_v, int shift_v,
                    long long round_h, int shift_h, bands<int> ref_out, bands<int> dis_out) {
    const A* __restrict__ src = blockIdx.z == 0 ? ref : dis;
    const bands<int> out = blockIdx.z == 0 ? ref_out : dis_out;
    const int ow = (w + 1) / 2, oh = (h + 1) / 2;
    const int t = static_cast<int>(threadIdx.x);
    const int j = static_cast<int>(blockIdx.x) * VMAF_TILE_W + t % VMAF_TILE_W;
    const int i = static_cast<int>(blockIdx.y) * VMAF_TILE_H + t / VMAF_TILE_W;
    if (i >= oh || j >= ow) return;
    int rows[4];
IQ_VMAF_UNROLL
    for (int k = 0; k < 4; ++k) rows[k] = vmaf_mirror_edge(2 * i - 1 + k, h) * w;
    long long al = 0, ah = 0, gl = 0, gh = 0;
IQ_VMAF_UNROLL
    for (int kc = 0; kc < 4; ++kc) {
        const int col = vmaf_mirror_edge(2 * j - 1 + kc, w);
        long long l = 0, g = 0;
IQ_VMAF_UNROLL
        for (int k = 0; k < 4; ++k) {
            const long long s = src[rows[k] + col];
            l += adm_lo(k) * s;
            g += adm_hi(k) * s;
        }
        const long long lo = static_cast<int>((l + round_v) >> shift_v);
        const long long hi = static_cast<int>((g + round_v) >> shift_v);
        al += adm_lo(kc) * lo;
        ah += adm_hi(kc) * lo;
        gl += adm_lo(kc) * hi;
        gh += adm_hi(kc) * hi;
    }
    const int at = i * ow + j;
    out.a[at] = static_cast<int>((al + round_h) >> shift_h);
    out.v[at] = static_cast<int>((ah + round_h) >> shift_h);
    out.h[at] = static_cast<int>((gl + round_h) >> shift_h);
    out.d[at] = static_cast<int>((gh + round_h) >> shift_h);
}

namespace {

// Whether the distorted (th, tv) lies within one degree of the reference (oh, ov), in libvmaf's
// float-then-double steps.
__device__ __forceinline__ bool within_one_degree(long long oh, long long ov, long long th, long long tv,
                                                  double cos_sq) {
    const double dot = __ddiv_rn(static_cast<double>(static_cast<float>(oh * th + ov * tv)), 4096.0);
    const double o_mag = __ddiv_rn(static_cast<double>(static_cast<float>(oh * oh + ov * ov)), 4096.0);
    const double t_mag = __ddiv_rn(static_cast<double>(static_cast<float>(th * th + tv * tv)), 4096.0);
    return dot >= 0.0 && __dmul_rn(dot, dot) >= __dmul_rn(__dmul_rn(o_mag, t_mag), cos_sq);
}

// t / o in Q15 clamped to [0, 1] (o = 0 gives 1), through 2^30 / o as libvmaf's table holds it;
// 32-bit bands round a divisor of 2^15 or more to its top 15 bits first.
__device__ __forceinline__ long long ratio16(int o, int t) {
    if (o == 0) return 32768;
    const long long k = (static_cast<long long>(1073741824 / o) * t + 16384) >> 15;
    return k < 0 ? 0 : (k > 32768 ? 32768 : k);
}

__device__ __forceinline__ long long ratio32(int o, int t) {
    if (o == 0) return 32768;
    const unsigned mag = static_cast<unsigned>(vmaf_abs(o));
    const long long sign = o < 0 ? -1 : 1;
    int shift = 0;
    unsigned top = mag;
    if (mag >= 32768) {
        shift = 17 - __clz(static_cast<int>(mag));
        top = (mag + (1u << (shift - 1))) >> shift;
    }
    const long long k = ((static_cast<long long>(1073741824 / static_cast<int>(top)) * t) * sign +
                         (1ll << (14 + shift))) >> (15 + shift);
    return k < 0 ? 0 : (k > 32768 ? 32768 : k);
}

template <class B>
__device__ __forceinline__ B restore(long long k, B o, B t, bool aligned, double gain_limit) {
    const auto rst = static_cast<B>((k * o + 16384) >> 15);
    if (!aligned || k == 0 || o == 0) return rst;
    const double gained = __dmul_rn(static_cast<double>(rst), gain_limit);
    const double target = static_cast<double>(t);
    if (o > 0) return static_cast<B>(target < gained ? target : gained);
    return static_cast<B>(gained < target ? target : gained);
}

}  // namespace

// Energy, then decoupling, of band row blockIdx.x: the cubed reference detail over the score
// region (the row's sum rounded and shifted, to partials[b * h + row]; 0 outside it), then over
// the input region the restored detail replaces the distorted bands, the contrast-weighted
// impairment the reference bands, and its masking contribution goes to flt.
template <class B>
__global__ void __launch_bounds__(VMAF_THREADS)
vmaf_adm_decouple_kernel(scale_planes<B> p, int w, int h, vmaf_adm_params c, double gain_limit,
                         unsigned long long* __restrict__ partials) {
    constexpr bool FINE = std::is_same<B, short>::value;
    __shared__ unsigned long long s_warp[3 * (VMAF_THREADS / 32)];
    const int i = static_cast<int>(blockIdx.x);
    const int t = static_cast<int>(threadIdx.x);
    const bool score_row = i >= c.score[0] && i < c.score[1];
    const bool input_row = i >= c.input[0] && i < c.input[1];
    unsigned long long inner[3] = {0, 0, 0};
    if (input_row) {
        for (int j = c.input[2] + t; j < c.input[3]; j += VMAF_THREADS) {
            const int at = i * w + j;
            const B o[3] = {p.ref[0][at], p.ref[1][at], p.ref[2][at]};
            const B td[3] = {p.dis[0][at], p.dis[1][at], p.dis[2][at]};
            if (score_row && j >= c.score[2] && j < c.score[3]) {
IQ_VMAF_UNROLL
                for (int b = 0; b < 3; ++b) {
                    if constexpr (FINE) {
                        const auto v = static_cast<unsigned long long>(static_cast<unsigned short>(vmaf_abs(o[b])));
                        inner[b] += v * v * v;
                    } else {
                        const auto v = static_cast<unsigned long long>(static_cast<unsigned>(vmaf_abs(o[b])));
                        inner[b] += ((((v * v) + c.energy_sq_add) >> c.energy_sq) * v + c.energy_cube_add) >> c.energy_cube;
                    }
                }
            }
            const bool aligned = within_one_degree(o[0], o[1], td[0], td[1], c.cos_1deg_sq);
IQ_VMAF_UNROLL
            for (int b = 0; b < 3; ++b) {
                const long long k = FINE ? ratio16(o[b], td[b]) : ratio32(o[b], td[b]);
                const B rst = restore<B>(k, o[b], td[b], aligned, gain_limit);
                p.dis[b][at] = rst;
                const auto add = static_cast<B>(td[b] - rst);
                if constexpr (FINE) {
                    const int shift = b == 2 ? 17 : 15;
                    const int round = b == 2 ? 65535 : 16384;
                    const auto cw = static_cast<short>((static_cast<int>(c.weight[b]) * add + round) >> shift);
                    p.ref[b][at] = cw;
                    p.flt[b][at] = static_cast<short>((4369 * vmaf_abs(static_cast<int>(cw)) + 2048) >> 12);
                } else {
                    const auto cw = static_cast<int>((c.weight[b] * static_cast<long long>(add) + (1 << 27)) >> 28);
                    p.ref[b][at] = cw;
                    // libvmaf's rounding constant here is 2^31 stored in an int32: -2^31.
                    p.flt[b][at] = static_cast<int>((143165577ll * vmaf_abs(cw) - 2147483648ll) >> 32);
                }
            }
        }
    }
    vmaf_block_sum<3>(inner, s_warp);
    if (t == 0) {
IQ_VMAF_UNROLL
        for (int b = 0; b < 3; ++b) {
            partials[b * h + i] = score_row ? (inner[b] + c.energy_row_add) >> c.energy_row : 0ull;
        }
    }
}

// Contrast masking of band row blockIdx.x of the score region: each position's restored detail
// weighted, less the masking threshold of its 3 x 3 neighbourhood (mirrored at the edges), cubed;
// the row's sum rounded and shifted to partials[b * h + row] (0 outside the region).
template <class B>
__global__ void __launch_bounds__(VMAF_THREADS)
vmaf_adm_mask_kernel(scale_planes<B> p, int w, int h, vmaf_adm_params c, unsigned long long* __restrict__ partials) {
    constexpr bool FINE = std::is_same<B, short>::value;
    __shared__ unsigned long long s_warp[3 * (VMAF_THREADS / 32)];
    const int i = static_cast<int>(blockIdx.x);
    const int t = static_cast<int>(threadIdx.x);
    const int r0 = max(c.score[0], 0), r1 = min(c.score[1], h);
    const int c0 = max(c.score[2], 0), c1 = min(c.score[3], w);
    const bool active = i >= r0 && i < r1;
    long long inner[3] = {0, 0, 0};
    if (active) {
        int rows[3];
IQ_VMAF_UNROLL
        for (int k = 0; k < 3; ++k) rows[k] = vmaf_mirror_edge(i - 1 + k, h) * w;
        for (int j = c0 + t; j < c1; j += VMAF_THREADS) {
            const int cols[3] = {vmaf_mirror_edge(j - 1, w), j, vmaf_mirror_edge(j + 1, w)};
            int thr = 0;
IQ_VMAF_UNROLL
            for (int b = 0; b < 3; ++b) {
                const B* f = p.flt[b];
                int sum = 0;
IQ_VMAF_UNROLL
                for (int y = 0; y < 3; ++y) {
                    sum += f[rows[y] + cols[0]] + f[rows[y] + cols[2]];
                    if (y != 1) sum += f[rows[y] + cols[1]];
                }
                const int cw = p.ref[b][rows[1] + j];
                if constexpr (FINE) {
                    sum += static_cast<short>((8738 * vmaf_abs(cw) + 2048) >> 12);
                } else {
                    sum += static_cast<int>((286331153ll * vmaf_abs(cw) - 2147483648ll) >> 32);
                }
                thr += sum;
            }
            const int at = rows[1] + j;
IQ_VMAF_UNROLL
            for (int b = 0; b < 3; ++b) {
                int x, x_sq;
                if constexpr (FINE) {
                    x = static_cast<int>(p.dis[b][at]) * static_cast<int>(c.weight[b]);
                    const int sub = b == 2 ? 12 : 10;
                    x = vmaf_abs(x) - static_cast<int>(static_cast<unsigned>(thr) << sub);
                    x = x < 0 ? 0 : x;
                    const int sq = b == 2 ? 30 : 29;
                    x_sq = static_cast<int>((static_cast<long long>(x) * x + (1ll << (sq - 1))) >> sq);
                } else {
                    x = static_cast<int>((static_cast<long long>(p.dis[b][at]) * c.weight[b] + (1 << 27)) >> 28);
                    x = vmaf_abs(x) - thr;
                    x = x < 0 ? 0 : x;
                    x_sq = static_cast<int>((static_cast<long long>(x) * x + 536870912) >> 30);
                }
                const long long add_cube = c.mask_cube[b] > 0 ? 1ll << (c.mask_cube[b] - 1) : 0;
                inner[b] += (static_cast<long long>(x_sq) * x + add_cube) >> c.mask_cube[b];
            }
        }
    }
    unsigned long long v[3] = {static_cast<unsigned long long>(inner[0]), static_cast<unsigned long long>(inner[1]),
                               static_cast<unsigned long long>(inner[2])};
    vmaf_block_sum<3>(v, s_warp);
    if (t == 0) {
        const long long add_row = c.mask_row > 0 ? 1ll << (c.mask_row - 1) : 0;
IQ_VMAF_UNROLL
        for (int b = 0; b < 3; ++b) {
            partials[b * h + i] =
                active ? static_cast<unsigned long long>((static_cast<long long>(v[b]) + add_row) >> c.mask_row) : 0ull;
        }
    }
}

namespace {

dim3 band_grid(int width, int height) {
    const int ow = (width + 1) / 2, oh = (height + 1) / 2;
    return dim3(static_cast<unsigned>((ow + VMAF_TILE_W - 1) / VMAF_TILE_W),
                static_cast<unsigned>((oh + VMAF_TILE_H - 1) / VMAF_TILE_H), 2);
}

}  // namespace

cudaError_t launch_vmaf_adm_dwt(int scale, const void* ref, const void* dis, int bit_depth, int width, int height,
                                const vmaf_adm_bands& ref_out, const vmaf_adm_bands& dis_out, cudaStream_t stream) {
    const dim3 grid = band_grid(width, height);
    if (scale == 0) {
        if (bit_depth == 8) {
            return launch_kernel(&vmaf_adm_dwt0_kernel<unsigned char>, grid, dim3(VMAF_THREADS), stream,
                                 static_cast<const unsigned char*>(ref), static_cast<const unsigned char*>(dis), width,
                                 height, bit_depth, typed<short>(ref_out), typed<short>(dis_out));
        }
        return launch_kernel(&vmaf_adm_dwt0_kernel<std::uint16_t>, grid, dim3(VMAF_THREADS), stream,
                             static_cast<const std::uint16_t*>(ref), static_cast<const std::uint16_t*>(dis), width,
                             height, bit_depth, typed<short>(ref_out), typed<short>(dis_out));
    }
    // Scale 1 keeps its vertical sums unshifted, 2 and 3 shift them by 16; the horizontal pass
    // shifts by 15, at scale 2 by 16.
    const long long round_v = scale == 1 ? 0 : 32768;
    const int shift_v = scale == 1 ? 0 : 16;
    const long long round_h = scale == 2 ? 32768 : 16384;
    const int shift_h = scale == 2 ? 16 : 15;
    if (scale == 1) {
        return launch_kernel(&vmaf_adm_dwt_kernel<short>, grid, dim3(VMAF_THREADS), stream,
                             static_cast<const short*>(ref), static_cast<const short*>(dis), width, height, round_v,
                             shift_v, round_h, shift_h, typed<int>(ref_out), typed<int>(dis_out));
    }
    return launch_kernel(&vmaf_adm_dwt_kernel<int>, grid, dim3(VMAF_THREADS), stream, static_cast<const int*>(ref),
                         static_cast<const int*>(dis), width, height, round_v, shift_v, round_h, shift_h,
                         typed<int>(ref_out), typed<int>(dis_out));
}

cudaError_t launch_vmaf_adm_decouple(int scale, const vmaf_adm_planes& p, int width, int height,
                                     const vmaf_adm_params& c, double gain_limit, unsigned long long* partials,
                                     cudaStream_t stream) {
    const dim3 grid(static_cast<unsigned>(height));
    if (scale == 0) {
        return launch_kernel(&vmaf_adm_decouple_kernel<short>, grid, dim3(VMAF_THREADS), stream, typed<short>(p), width,
                             height, c, gain_limit, partials);
    }
    return launch_kernel(&vmaf_adm_decouple_kernel<int>, grid, dim3(VMAF_THREADS), stream, typed<int>(p), width,
                         height, c, gain_limit, partials);
}

cudaError_t launch_vmaf_adm_mask(int scale, const vmaf_adm_planes& p, int width, int height,
                                 const vmaf_adm_params& c, unsigned long long* partials, cudaStream_t stream) {
    const dim3 grid(static_cast<unsigned>(height));
    if (scale == 0) {
        return launch_kernel(&vmaf_adm_mask_kernel<short>, grid, dim3(VMAF_THREADS), stream, typed<short>(p), width,
                             height, c, partials);
    }
    return launch_kernel(&vmaf_adm_mask_kernel<int>, grid, dim3(VMAF_THREADS), stream, typed<int>(p), width, height,
                         c, partials);
}

}  // namespace iq
