// SSIMULACRA2's per-pixel arithmetic in device code: sRGB decoding, linear RGB to positive XYB,
// the 2 x 2 box average, the recursive Gaussian's coefficients and the three error maps, each
// rounded operation by operation as the CPU builds round them (single-rounding multiply-adds
// spelled out; nothing is contracted in either build of the kernels).
#pragma once

#include "device_compat.cuh"
#include "ssimulacra2_color.h"  // the colour constants, shared with the CPU builds

// Fixed-count loops fully unrolled (GCC's pragma in the build on the host execution layer).
#if defined(__CUDACC__)
#define IQ_S2_UNROLL _Pragma("unroll")
#else
#define IQ_S2_UNROLL _Pragma("GCC unroll 16")
#endif

namespace iq {
namespace s2d {

constexpr int SCALES = 6;
constexpr int TERMS = 108;
constexpr int MIN_SIZE = 8;
// Radius N of the recursive Gaussian: output n reads inputs n - N - 1 and n + N - 1.
constexpr int RADIUS = 5;
// The blurred signals of one channel: mu1, mu2, sigma11, sigma22, sigma12 before the blur.
constexpr int SIGNALS = 5;
// Per-column sums of each map and of its fourth power: [map * 2 + power].
constexpr int SUMS = 6;

__device__ __forceinline__ float fused(float a, float b, float c) { return __fmaf_rn(a, b, c); }

__device__ __forceinline__ float srgb_to_linear(float v) {
    constexpr float p0 = s2::SRGB_P[0], p1 = s2::SRGB_P[1], p2 = s2::SRGB_P[2], p3 = s2::SRGB_P[3],
                    p4 = s2::SRGB_P[4];
    constexpr float q0 = s2::SRGB_Q[0], q1 = s2::SRGB_Q[1], q2 = s2::SRGB_Q[2], q3 = s2::SRGB_Q[3],
                    q4 = s2::SRGB_Q[4];
    constexpr float threshold = s2::SRGB_THRESHOLD, low_slope = s2::SRGB_LOW_SLOPE;
    const unsigned int sign = __float_as_uint(v) & 0x80000000u;
    const float a = __uint_as_float(__float_as_uint(v) & 0x7FFFFFFFu);
    float p = fused(p4, a, p3), q = fused(q4, a, q3);
    p = fused(p, a, p2);
    q = fused(q, a, q2);
    p = fused(p, a, p1);
    q = fused(q, a, q1);
    p = fused(p, a, p0);
    q = fused(q, a, q0);
    const float magnitude = a > threshold ? p / q : a * low_slope;
    return __uint_as_float(__float_as_uint(magnitude) | sign);
}

// cbrt(x) + add for x >= 0, as the CPU forms it: an exponent estimate of x^(-1/3), three Newton
// steps, a fourth in the corrected form, and x * r^2.
__device__ __forceinline__ float cube_root_add(float x, float add) {
    constexpr float third = 1.0f / 3, four_thirds = 4.0f / 3;
    const float x_third = third * x;
    const unsigned int bits = __float_as_uint(x);
    const unsigned int estimate = bits == 0 ? 0u : 0x54800000u - (bits >> 23) * 0x002AAAAAu;
    float r = __uint_as_float(estimate);
IQ_S2_UNROLL
    for (int i = 0; i < 3; ++i) {
        const float r2 = r * r;
        r = fused(-x_third, r2 * r2, four_thirds * r);
    }
    float r2 = r * r;
    r = fused(third, fused(-x, r2 * r2, r), r);
    r2 = r * r;
    return fused(r2, x, add);
}

__device__ __forceinline__ float opsin_mix(float m0, float m1, float m2, float r, float g, float b) {
    const float v = fused(m0, r, fused(m1, g, fused(m2, b, s2::OPSIN_BIAS)));
    return (__float_as_uint(v) & 0x80000000u) != 0 ? 0.0f : v;  // negative zero becomes zero too
}

struct xyb3 {
    float x, y, b;
};

__device__ __forceinline__ xyb3 linear_to_positive_xyb(float r, float g, float b) {
    using namespace s2;
    const float l = cube_root_add(opsin_mix(M00, M01, M02, r, g, b), NEG_CBRT_BIAS);
    const float m = cube_root_add(opsin_mix(M10, M11, M12, r, g, b), NEG_CBRT_BIAS);
    const float s = cube_root_add(opsin_mix(M20, M21, M22, r, g, b), NEG_CBRT_BIAS);
    const float x14 = (0.5f * (l - m)) * 14.0f;
    return {x14 + 0.42f, 0.5f * (l + m) + 0.01f, (s - 0.5f * (l + m)) + 0.55f};
}

// 2x2 box average in the order of the CPU builds (row by row), then scaled.
__device__ __forceinline__ float box_average(float a00, float a01, float a10, float a11) {
    return (((a00 + a01) + a10) + a11) * 0.25f;
}

// The recursive Gaussian's coefficients (sigma 1.5, sections k = 1, 3, 5) as floats: the same
// values as the CPU builds' table (the agreement tests compare every stage's results).
// n2: weight of the input pair; d1: -2 cos(omega_k); the mul_* sets weigh inputs and previous
// outputs in the row pass's four-output unrolling.
struct blur_table {
    float n2[3], d1[3], mul_in[3][4], mul_prev[3][4], mul_prev2[3][4];
};
constexpr blur_table BLUR = {
    {0x1.c4fa84p-5f, -0x1.e1fd7ap-5f, 0x1.a8894ap-7f},
    {-0x1.e6f0e2p+0f, -0x1.2cf23p+0f, -0x1.1a6264p-53f},
    {{0x1.c4fa84p-5f, 0x1.aecee8p-4f, 0x1.287a74p-3f, 0x1.5c87fap-3f},
     {-0x1.e1fd7ap-5f, -0x1.1b4e84p-4f, -0x1.70352cp-6f, 0x1.5e2fb4p-5f},
     {0x1.a8894ap-7f, 0x1.d44a64p-60f, -0x1.a8894ap-7f, -0x1.d44a64p-59f}},
    {{0x1.e6f0e2p+0f, 0x1.4f1bbcp+1f, 0x1.89f188p+1f, 0x1.9e377ap+1f},
     {0x1.2cf23p+0f, 0x1.87221ap-2f, -0x1.73fd62p-1f, -0x1.3c6ef4p+0f},
     {0x1.1a6264p-53f, -0x1p+0f, -0x1.1a6264p-52f, 0x1p+0f}},
    {{-0x1p+0f, -0x1.e6f0e2p+0f, -0x1.4f1bbcp+1f, -0x1.89f188p+1f},
     {-0x1p+0f, -0x1.2cf23p+0f, -0x1.87221ap-2f, 0x1.73fd62p-1f},
     {-0x1p+0f, -0x1.1a6264p-53f, 0x1p+0f, 0x1.1a6264p-52f}},
};

constexpr float SSIM_C2 = 0.0009f;

// The three maps at one position: 1 - SSIM without the luminance denominator (SSIM terms in
// float), ringing and blurring (the edge ratio in double), each clamped at zero.
struct maps3 {
    double ssim, ringing, blurring;
};

__device__ __forceinline__ maps3 map_at(float a, float b, float mu1, float mu2, float s11, float s22, float s12) {
    const float mu11 = mu1 * mu1, mu22 = mu2 * mu2, mu12 = mu1 * mu2;
    const float dm = mu1 - mu2;
    const float num_m = 1.0f - dm * dm;
    const float num_s = 2.0f * (s12 - mu12) + SSIM_C2;
    const float den_s = ((s11 - mu11) + (s22 - mu22)) + SSIM_C2;
    const double d = 1.0 - static_cast<double>((num_m * num_s) / den_s);
    const double e = (1.0 + static_cast<double>(fabsf(b - mu2))) / (1.0 + static_cast<double>(fabsf(a - mu1))) - 1.0;
    return {d < 0.0 ? 0.0 : d, e < 0.0 ? 0.0 : e, -e < 0.0 ? 0.0 : -e};
}

}  // namespace s2d
}  // namespace iq

// Blocks of 256 threads the launch bounds ask to keep resident: half of the multiprocessor's
// threads (3 on sm_86/sm_87/sm_89, 4 on the other sm_80+, 2 on sm_75).
#if defined(__CUDA_ARCH__) && (__CUDA_ARCH__ == 860 || __CUDA_ARCH__ == 870 || __CUDA_ARCH__ == 890)
#define IQ_S2_MIN_BLOCKS 3
#elif defined(__CUDA_ARCH__) && __CUDA_ARCH__ >= 800
#define IQ_S2_MIN_BLOCKS 4
#else
#define IQ_S2_MIN_BLOCKS 2
#endif
