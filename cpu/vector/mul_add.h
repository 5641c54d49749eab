// Multiply-add as each build rounds it: fused in the AVX2 build, two roundings in the baseline.
#pragma once

#include <cmath>

namespace iq {

// Written out rather than left to contraction, so that which operations fuse is a decision of the
// source and not of the optimiser. The baseline is compiled without contraction, so a * b + c
// stays two operations there. Internal linkage: the tests include headers of this library without
// the build macro, and must not share these definitions with the engine.
#if defined(IQ_CPU_AVX2)
static inline float mul_add(float a, float b, float c) { return std::fma(a, b, c); }
static inline double mul_add(double a, double b, double c) { return std::fma(a, b, c); }
#else
static inline float mul_add(float a, float b, float c) { return a * b + c; }
static inline double mul_add(double a, double b, double c) { return a * b + c; }
#endif

}  // namespace iq
