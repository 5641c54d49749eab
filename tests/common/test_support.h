// Shared test helpers: seeded inputs, guard-banded outputs, element encoding.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "iq.h"

namespace iq_test {

// Seed for a test's random data: fixed by default, IQ_TEST_SEED overrides it. Tests print it
// with SCOPED_TRACE so a failure can be replayed.
inline std::uint64_t test_seed() {
    const char* s = std::getenv("IQ_TEST_SEED");
    return s ? std::strtoull(s, nullptr, 10) : 20261215u;
}

// An output array with canary elements on both sides. intact() checks the canaries; untouched()
// checks that the payload still holds the fill value (bit for bit).
template <class T>
class guarded_buffer {
public:
    static constexpr std::size_t GUARD = 16;
    explicit guarded_buffer(std::size_t n, T fill = sentinel()) : n_(n), fill_(fill), data_(n + 2 * GUARD, fill) {
        for (std::size_t i = 0; i < GUARD; ++i) data_[i] = data_[GUARD + n + i] = canary();
    }
    T* data() { return data_.data() + GUARD; }
    const T* data() const { return data_.data() + GUARD; }
    T& operator[](std::size_t i) { return data()[i]; }
    const T& operator[](std::size_t i) const { return data()[i]; }
    std::size_t size() const { return n_; }
    bool intact() const {
        for (std::size_t i = 0; i < GUARD; ++i) {
            if (!same_bits(data_[i], canary()) || !same_bits(data_[GUARD + n_ + i], canary())) return false;
        }
        return true;
    }
    bool untouched() const {
        if (!intact()) return false;
        for (std::size_t i = 0; i < n_; ++i) {
            if (!same_bits(data()[i], fill_)) return false;
        }
        return true;
    }
    static T sentinel() { return static_cast<T>(-12345.25); }
    static T canary() { return static_cast<T>(-98765.5); }

private:
    static bool same_bits(T a, T b) { return std::memcmp(&a, &b, sizeof(T)) == 0; }
    std::size_t n_;
    T fill_;
    std::vector<T> data_;
};

// Encoding of a float into the storage of each element type (for building inputs).
inline std::uint16_t float_to_half_bits(float f) {
    // Round to nearest even; handles normals, subnormals, infinities and NaN.
    std::uint32_t u;
    std::memcpy(&u, &f, 4);
    const std::uint32_t sign = (u >> 16) & 0x8000u;
    std::uint32_t mag = u & 0x7FFFFFFFu;
    if (mag >= 0x7F800000u) return static_cast<std::uint16_t>(sign | 0x7C00u | (mag > 0x7F800000u ? 0x200u : 0u));
    if (mag >= 0x477FF000u) return static_cast<std::uint16_t>(sign | 0x7C00u);  // overflow to infinity
    if (mag < 0x38800000u) {  // subnormal half
        float a;
        std::memcpy(&a, &mag, 4);
        const float scaled = a * 16777216.0f;  // / 2^-24
        return static_cast<std::uint16_t>(sign | static_cast<std::uint32_t>(std::nearbyint(scaled)));
    }
    const std::uint32_t rounded = mag + 0xFFFu + ((mag >> 13) & 1u);
    return static_cast<std::uint16_t>(sign | ((rounded - 0x38000000u) >> 13));
}

inline std::uint16_t float_to_bf16_bits(float f) {
    std::uint32_t u;
    std::memcpy(&u, &f, 4);
    if ((u & 0x7FFFFFFFu) > 0x7F800000u) return static_cast<std::uint16_t>((u >> 16) | 0x40u);
    return static_cast<std::uint16_t>((u + 0x7FFFu + ((u >> 16) & 1u)) >> 16);
}

// Exact value of a stored element, as the library decodes it (reference side, written
// independently of the library: half via ldexp).
inline double half_bits_value(std::uint16_t h) {
    const int s = h >> 15, e = (h >> 10) & 31, m = h & 1023;
    double v;
    if (e == 0) v = std::ldexp(static_cast<double>(m), -24);
    else if (e == 31) v = m ? std::nan("") : INFINITY;
    else v = std::ldexp(1024.0 + m, e - 25);
    return s ? -v : v;
}
inline double bf16_bits_value(std::uint16_t b) {
    const std::uint32_t u = static_cast<std::uint32_t>(b) << 16;
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

// A batch of samples of one element type, stored as bytes, with the decoded values beside it.
struct typed_images {
    int dtype;
    std::vector<unsigned char> bytes;
    std::vector<double> values;  // what the library computes with (float-rounded for f64 where noted)
    const void* data() const { return bytes.data(); }
};

inline int dtype_size(int dtype) {
    static const int sizes[] = {1, 2, 2, 4, 8};
    return sizes[dtype];
}

inline const char* dtype_name(int dtype) {
    static const char* names[] = {"u8", "f16", "bf16", "f32", "f64"};
    return dtype >= 0 && dtype < 5 ? names[dtype] : "?";
}

// Encodes values (already in range for 8-bit) into the element type and records the exact stored
// value of each element. Kept out of line: GCC 12.2 at -O2, inlining it into a caller that passes a
// braced list of constants, vectorises the float32 case and records the doubles as given instead of
// their float values (the stored bytes stay right).
__attribute__((noinline)) inline typed_images encode(int dtype, const std::vector<double>& v) {
    typed_images t{dtype, std::vector<unsigned char>(v.size() * dtype_size(dtype)), std::vector<double>(v.size())};
    for (std::size_t i = 0; i < v.size(); ++i) {
        unsigned char* p = t.bytes.data() + i * dtype_size(dtype);
        switch (dtype) {
            case IQ_DTYPE_U8: {
                const double c = std::fmin(255.0, std::fmax(0.0, std::nearbyint(v[i])));
                *p = static_cast<unsigned char>(c);
                t.values[i] = c;
                break;
            }
            case IQ_DTYPE_F16: {
                const std::uint16_t h = float_to_half_bits(static_cast<float>(v[i]));
                std::memcpy(p, &h, 2);
                t.values[i] = half_bits_value(h);
                break;
            }
            case IQ_DTYPE_BF16: {
                const std::uint16_t h = float_to_bf16_bits(static_cast<float>(v[i]));
                std::memcpy(p, &h, 2);
                t.values[i] = bf16_bits_value(h);
                break;
            }
            case IQ_DTYPE_F32: {
                const float f = static_cast<float>(v[i]);
                std::memcpy(p, &f, 4);
                t.values[i] = f;
                break;
            }
            default: {
                std::memcpy(p, &v[i], 8);
                t.values[i] = v[i];
                break;
            }
        }
    }
    return t;
}

// Smooth random images in [lo, hi]: a sum of a few random waves plus noise, so that windows see
// structure rather than white noise.
inline std::vector<double> random_image(std::mt19937_64& rng, std::size_t planes, int height, int width,
                                        double lo = 0.0, double hi = 255.0, double noise = 0.15) {
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<double> out(planes * static_cast<std::size_t>(height) * width);
    for (std::size_t p = 0; p < planes; ++p) {
        const double fx = 0.05 + 0.3 * u(rng), fy = 0.05 + 0.3 * u(rng), ph = 6.28 * u(rng);
        for (int r = 0; r < height; ++r) {
            for (int c = 0; c < width; ++c) {
                const double wave = 0.5 + 0.25 * std::sin(fx * c + ph) + 0.2 * std::cos(fy * r + 0.7 * ph);
                const double t = (1.0 - noise) * wave + noise * u(rng);
                out[(p * height + r) * width + c] = lo + (hi - lo) * std::fmin(1.0, std::fmax(0.0, t));
            }
        }
    }
    return out;
}

// A distorted copy: blend with noise.
inline std::vector<double> distort(std::mt19937_64& rng, const std::vector<double>& v, double amount,
                                   double lo = 0.0, double hi = 255.0) {
    std::normal_distribution<double> n(0.0, 1.0);
    std::vector<double> out(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
        out[i] = std::fmin(hi, std::fmax(lo, v[i] + amount * (hi - lo) * n(rng)));
    }
    return out;
}

// Sampled Gaussian window normalised to sum 1.
inline std::vector<float> gaussian_window(int size, double sigma) {
    std::vector<double> w(size);
    double s = 0;
    for (int i = 0; i < size; ++i) {
        const double d = i - (size - 1) / 2.0;
        w[i] = std::exp(-d * d / (2 * sigma * sigma));
        s += w[i];
    }
    std::vector<float> out(size);
    for (int i = 0; i < size; ++i) out[i] = static_cast<float>(w[i] / s);
    return out;
}

}  // namespace iq_test
