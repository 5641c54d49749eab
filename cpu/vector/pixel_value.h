// The value of one element pair for each op of pixel reduction, in the arithmetic of its element
// type: half, bfloat16, float and 8-bit samples are decoded to float and the value formed in float
// (widened to double for the sum), double samples are computed in double throughout.
#pragma once

#include <cmath>

#include "mul_add.h"
#include "pixel_reduce.h"
#include "sample_types.h"

namespace iq {

template <class T, int OP>
struct pixel_value;

// Half, bfloat16 and float: decoded to float first.
template <class T>
struct pixel_value<T, IQ_PIXEL_SQUARED> {
    double difference(T a, T b) const { return static_cast<double>(to_float(a)) - static_cast<double>(to_float(b)); }
    double operator()(T a, T b) const {
        const double d = difference(a, b);
        return d * d;
    }
};
template <class T>
struct pixel_value<T, IQ_PIXEL_ABSOLUTE> {
    double operator()(T a, T b) const { return static_cast<double>(std::fabs(to_float(a) - to_float(b))); }
};
// The multiply-adds are written out (mul_add.h): fused in the vector builds, in the same place for
// every element however the compiler vectorises the loop that forms it.
template <class T>
struct pixel_value<T, IQ_PIXEL_CHARBONNIER> {
    float eps;
    double operator()(T a, T b) const {
        const float d = to_float(a) - to_float(b);
        return static_cast<double>(std::sqrt(mul_add(d, d, eps)));
    }
};
template <class T>
struct pixel_value<T, IQ_PIXEL_HUBER> {
    float t;
    double operator()(T a, T b) const {
        const float abs_d = std::fabs(to_float(a) - to_float(b));
        const float m = t < abs_d ? t : abs_d;  // min(|d|, t); a NaN on either side gives |d|
        return static_cast<double>(mul_add(abs_d - m, t, (m * 0.5f) * m));
    }
};

// Double: computed in double throughout, with the multiply-adds written out as in float.
template <>
struct pixel_value<double, IQ_PIXEL_SQUARED> {
    double difference(double a, double b) const { return a - b; }
    double operator()(double a, double b) const {
        const double d = a - b;
        return d * d;
    }
};
template <>
struct pixel_value<double, IQ_PIXEL_ABSOLUTE> {
    double operator()(double a, double b) const { return std::fabs(a - b); }
};
template <>
struct pixel_value<double, IQ_PIXEL_CHARBONNIER> {
    double eps;
    double operator()(double a, double b) const {
        const double d = a - b;
        return std::sqrt(mul_add(d, d, eps));
    }
};
template <>
struct pixel_value<double, IQ_PIXEL_HUBER> {
    double t;
    double operator()(double a, double b) const {
        const double abs_d = std::fabs(a - b);
        const double m = t < abs_d ? t : abs_d;
        return mul_add(abs_d - m, t, (m * 0.5) * m);
    }
};

}  // namespace iq
