// The single-rounding multiply-add SSIMULACRA2 needs in every build, so that all three builds
// round its colour transform and recursive blur exactly as the reference tool does.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

namespace iq {
namespace s2 {

// a * b + c rounded once. The vector builds have the instruction (loops of it vectorise); the
// baseline forms it exactly in double: the product of two floats is exact there, the sum is
// rounded to odd (the double nearer zero with its last bit set when inexact), and rounding that
// to float then gives the correctly rounded result. Internal linkage: the tests include this
// header without the build macros.
#if defined(IQ_CPU_AVX2)
static inline float fused(float a, float b, float c) { return std::fma(a, b, c); }
#else
static inline float fused(float a, float b, float c) {
    const double p = static_cast<double>(a) * static_cast<double>(b);
    const double cd = static_cast<double>(c);
    double s = p + cd;
    const double bp = s - p;
    const double err = (p - (s - bp)) + (cd - bp);
    if (err != 0.0) {
        std::uint64_t bits;
        std::memcpy(&bits, &s, sizeof bits);
        if ((bits & 1u) == 0) {
            bits = ((err > 0.0) == (s > 0.0)) ? bits + 1 : bits - 1;
            std::memcpy(&s, &bits, sizeof s);
        }
    }
    return static_cast<float>(s);
}
#endif

}  // namespace s2
}  // namespace iq
