// Element types of the CPU engines and their exact decoding to float (or double).
#pragma once

#include <cstdint>
#include <cstring>

namespace iq {

// IEEE binary16 and bfloat16 samples, stored as their 16-bit patterns.
struct half_t {
    std::uint16_t bits;
};
struct bf16_t {
    std::uint16_t bits;
};

inline float bits_to_float(std::uint32_t u) {
    float f;
    std::memcpy(&f, &u, sizeof f);
    return f;
}

inline std::uint32_t float_to_bits(float f) {
    std::uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

// Exact binary16 decoding in integer and float arithmetic only (no conversion instruction), in a
// branch-free form the compiler can vectorise: normals rebias the exponent, infinities and NaNs
// keep their payload, subnormals are m * 2^-24 (an exact float product).
inline float decode_half(std::uint16_t h) {
    const std::uint32_t sign = (static_cast<std::uint32_t>(h) & 0x8000u) << 16;
    const std::uint32_t em = static_cast<std::uint32_t>(h) & 0x7FFFu;
    const std::uint32_t exponent = em >> 10;
    const std::uint32_t normal = (em << 13) + 0x38000000u;
    const std::uint32_t special = (em << 13) + 0x70000000u;
    const std::uint32_t subnormal = float_to_bits(static_cast<float>(static_cast<std::int32_t>(em)) * 0x1p-24f);
    const std::uint32_t magnitude = exponent == 0 ? subnormal : (exponent == 31 ? special : normal);
    return bits_to_float(magnitude | sign);
}

inline float decode_bf16(std::uint16_t b) { return bits_to_float(static_cast<std::uint32_t>(b) << 16); }

// Sample value as a float: 8-bit exact (0..255), half decoded, bfloat16 shifted, float as is,
// double rounded to nearest.
inline float to_float(std::uint8_t v) { return static_cast<float>(v); }
inline float to_float(half_t v) { return decode_half(v.bits); }
inline float to_float(bf16_t v) { return decode_bf16(v.bits); }
inline float to_float(float v) { return v; }
inline float to_float(double v) { return static_cast<float>(v); }

// True for the element-type codes dispatch_dtype knows.
inline bool known_dtype(int dtype) { return dtype >= 0 && dtype <= 4; }

// Calls f with a null pointer of the element type named by dtype (0..4) and returns true, or
// returns false for any other code. The one switch from a type code to compiled code.
template <class F>
bool dispatch_dtype(int dtype, F&& f) {
    switch (dtype) {
        case 0: f(static_cast<const std::uint8_t*>(nullptr)); return true;
        case 1: f(static_cast<const half_t*>(nullptr)); return true;
        case 2: f(static_cast<const bf16_t*>(nullptr)); return true;
        case 3: f(static_cast<const float*>(nullptr)); return true;
        case 4: f(static_cast<const double*>(nullptr)); return true;
        default: return false;
    }
}

}  // namespace iq
