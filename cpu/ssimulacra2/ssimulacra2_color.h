// SSIMULACRA2's per-pixel arithmetic: sRGB decoding, linear RGB to the metric's positive XYB,
// and the 2x2 box average of the pyramid, each rounded operation by operation as the reference
// tool rounds it (near-lossless scores depend on the last bit of every sample).
#pragma once

#include <cstdint>
#include <cstring>

#include "ssimulacra2_fused.h"

namespace iq {
namespace s2 {

inline float from_bits(std::uint32_t u) {
    float f;
    std::memcpy(&f, &u, sizeof f);
    return f;
}
inline std::uint32_t to_bits(float f) {
    std::uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

// 8-bit samples enter as v times the float nearest 1/255 (so 255 gives exactly 1).
constexpr float INV_255 = 0x1.010102p-8f;

// sRGB decoding: linear below the threshold, above it a rational approximation of
// ((v + 0.055) / 1.055)^2.4 of degree 4/4 in Horner form (error about 1e-7); odd in v.
constexpr float SRGB_THRESHOLD = 0.04045f;
constexpr float SRGB_LOW_SLOPE = 1.0f / 12.92f;
constexpr float SRGB_P[5] = {2.200248328e-04f, 1.043637593e-02f, 1.624820318e-01f, 7.961564959e-01f,
                             8.210152774e-01f};
constexpr float SRGB_Q[5] = {2.631846970e-01f, 1.076976492e+00f, 4.987528350e-01f, -5.512498495e-02f,
                             6.521209011e-03f};

inline float srgb_to_linear(float v) {
    const std::uint32_t sign = to_bits(v) & 0x80000000u;
    const float a = from_bits(to_bits(v) & 0x7FFFFFFFu);
    float p = SRGB_P[4], q = SRGB_Q[4];
    for (int i = 3; i >= 0; --i) {
        p = fused(p, a, SRGB_P[i]);
        q = fused(q, a, SRGB_Q[i]);
    }
    const float magnitude = a > SRGB_THRESHOLD ? p / q : a * SRGB_LOW_SLOPE;
    return from_bits(to_bits(magnitude) | sign);
}

// Opsin absorbance: rows of the mixing matrix (each sums to one) and the bias of every row.
constexpr float M00 = 0.30f, M02 = 0.078f, M01 = 1.0f - M02 - M00;
constexpr float M10 = 0.23f, M12 = 0.078f, M11 = 1.0f - M12 - M10;
constexpr float M20 = 0.24342268924547819f, M21 = 0.20476744424496821f, M22 = 1.0f - M20 - M21;
constexpr float OPSIN_BIAS = 0.0037930732552754493f;
// -cbrt(OPSIN_BIAS) rounded to float: the cube-root response of the bias is taken back out.
constexpr float NEG_CBRT_BIAS = -0x1.3f64eap-3f;

// cbrt(x) + add for x >= 0: an exponent estimate of x^(-1/3) from the bits, three Newton steps
// on r = x^(-1/3), a fourth in the corrected form, and x * r^2 (about 6 ulp).
inline float cube_root_add(float x, float add) {
    constexpr float THIRD = 1.0f / 3, FOUR_THIRDS = 4.0f / 3;
    const float x_third = THIRD * x;
    const std::uint32_t bits = to_bits(x);
    const std::uint32_t estimate = bits == 0 ? 0u : 0x54800000u - (bits >> 23) * 0x002AAAAAu;
    float r = from_bits(estimate);
    for (int i = 0; i < 3; ++i) {
        const float r2 = r * r;
        r = fused(-x_third, r2 * r2, FOUR_THIRDS * r);
    }
    float r2 = r * r;
    r = fused(THIRD, fused(-x, r2 * r2, r), r);
    r2 = r * r;
    return fused(r2, x, add);
}

// Linear RGB to X, Y, B shifted and scaled to roughly 0..1, B taken relative to Y.
struct xyb_value {
    float x, y, b;
};

inline float opsin_mix(float m0, float m1, float m2, float r, float g, float b) {
    const float v = fused(m0, r, fused(m1, g, fused(m2, b, OPSIN_BIAS)));
    return (to_bits(v) & 0x80000000u) != 0 ? 0.0f : v;  // negative zero becomes zero too
}

// The components from the cube-root responses l, m, s of the three rows.
inline float positive_x(float l, float m) {
    const float x14 = (0.5f * (l - m)) * 14.0f;  // two roundings: the reference does not fuse these
    return x14 + 0.42f;
}
inline float positive_y(float l, float m) { return 0.5f * (l + m) + 0.01f; }
inline float positive_b(float l, float m, float s) { return (s - 0.5f * (l + m)) + 0.55f; }

inline xyb_value linear_to_positive_xyb(float r, float g, float b) {
    const float l = cube_root_add(opsin_mix(M00, M01, M02, r, g, b), NEG_CBRT_BIAS);
    const float m = cube_root_add(opsin_mix(M10, M11, M12, r, g, b), NEG_CBRT_BIAS);
    const float s = cube_root_add(opsin_mix(M20, M21, M22, r, g, b), NEG_CBRT_BIAS);
    return {positive_x(l, m), positive_y(l, m), positive_b(l, m, s)};
}

// 2x2 box average in the order the reference adds (row by row), then scaled.
inline float box_average(float a00, float a01, float a10, float a11) {
    return (((a00 + a01) + a10) + a11) * 0.25f;
}

}  // namespace s2
}  // namespace iq
