// Element conversion in device code: every element type to float exactly as the library
// specifies, through the read-only load path, on the execution layer.
#include <cmath>
#include <cstring>
#include <vector>

#include "element_load.cuh"
#include "launch.h"
#include "sim_test_support.h"

namespace {

template <class T>
__global__ void convert_kernel(const T* in, float* out, int n) {
    const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
    // The last block may reach past the end: 10 elements still launch 64 threads, and threads 10
    // to 63 must not touch either array.
    if (i < n) out[i] = iq::load_as_float(in, i);
}

// Runs one thread per element, rounding up to blocks of 64: 65536 elements give 1024 blocks, 65
// give 2. The input must not be empty, because the layer refuses an empty grid.
template <class T>
std::vector<float> convert(const std::vector<T>& in) {
    std::vector<float> out(in.size(), -1.0f);
    const int n = static_cast<int>(in.size());
    EXPECT_EQ(cudaSuccess, iq::launch_kernel(&convert_kernel<T>, dim3((n + 63) / 64), dim3(64), nullptr, in.data(),
                                             out.data(), n));
    return out;
}

// Comparing bits tells -0 from +0 and keeps NaN payloads, which comparing floats cannot do.
std::uint32_t bits(float f) {
    std::uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

class ElementLoad : public iq_test::SimTest {};

TEST_F(ElementLoad, HalfDecodesExactly) {
    struct half_case {
        std::uint16_t h;
        std::uint32_t f;
    };
    const half_case cases[] = {
        {0x3C00, 0x3F800000u},  // 1
        {0x0001, 0x33800000u},  // 2^-24, smallest subnormal
        {0x03FF, 0x387FC000u},  // 1023 * 2^-24, largest subnormal
        {0x8000, 0x80000000u},  // -0
        {0x7C00, 0x7F800000u},  // +inf
        {0xFC00, 0xFF800000u},  // -inf
        {0x7BFF, 0x477FE000u},  // 65504
        {0x0400, 0x38800000u},  // smallest normal
        {0xC000, 0xC0000000u},  // -2
    };
    std::vector<iq::half_t> in;
    for (const half_case& c : cases) in.push_back(iq::half_t{c.h});
    // Kept out of the table and checked with isnan alone, so no particular NaN bit pattern is
    // required.
    in.push_back(iq::half_t{0x7E00});  // quiet NaN
    const std::vector<float> out = convert(in);
    for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i].f, bits(out[i])) << std::hex << cases[i].h;
    EXPECT_TRUE(std::isnan(out.back()));
}

TEST_F(ElementLoad, EveryHalfMatchesTheScaledInteger) {
    std::vector<iq::half_t> in(65536);
    for (std::uint32_t h = 0; h < 65536; ++h) in[h] = iq::half_t{static_cast<std::uint16_t>(h)};
    const std::vector<float> out = convert(in);
    for (std::uint32_t h = 0; h < 65536; ++h) {
        // Bits 10 to 14 hold the exponent and bits 0 to 9 the mantissa; bit 15 is the sign.
        const int e = (h >> 10) & 31, m = h & 1023;
        if (e == 31) {
            EXPECT_EQ(m == 0, std::isinf(out[h])) << h;
            continue;
        }
        // Normal values add the implicit 1024: 0x3C00 has e = 15 and m = 0, giving 1024 * 2^-10 =
        // 1. Subnormals do not: 0x0001 gives 2^-24.
        const double magnitude = e == 0 ? std::ldexp(m, -24) : std::ldexp(1024 + m, e - 25);
        ASSERT_EQ((h & 0x8000) ? -magnitude : magnitude, static_cast<double>(out[h])) << h;
        // The comparison above accepts +0 for -0, so 0x8000 needs this separate check of the sign.
        ASSERT_EQ((h & 0x8000) != 0, std::signbit(out[h])) << h;
    }
}

TEST_F(ElementLoad, BfloatIsTheUpperHalfOfAFloat) {
    // Subnormal, negative zero and NaN payload bits must all survive: 0x7FC1 has to become exactly
    // 0x7FC10000.
    const std::vector<iq::bf16_t> in = {{0x3F80}, {0xC000}, {0x7F80}, {0x0001}, {0x8000}, {0x7FC1}};
    const std::vector<float> out = convert(in);
    for (std::size_t i = 0; i < in.size(); ++i) EXPECT_EQ(static_cast<std::uint32_t>(in[i].bits) << 16, bits(out[i]));
}

TEST_F(ElementLoad, BytesFloatsAndDoubles) {
    const std::vector<unsigned char> bytes = {0, 1, 128, 255};
    const std::vector<float> b = convert(bytes);
    EXPECT_EQ((std::vector<float>{0.0f, 1.0f, 128.0f, 255.0f}), b);  // never scaled to 0..1
    // 1e-45f is the smallest float subnormal; flushing it to zero anywhere on the path would
    // change its bits.
    const std::vector<float> floats = {-0.0f, 1e-45f, 3.5f, INFINITY};
    const std::vector<float> f = convert(floats);
    for (std::size_t i = 0; i < floats.size(); ++i) EXPECT_EQ(bits(floats[i]), bits(f[i]));
    // Each value exercises the rounding to float: 1 + 2^-30 becomes 1, 1e300 becomes infinity,
    // -1e-300 becomes -0, and 16777217 is a tie that rounds to the even 16777216.
    const std::vector<double> doubles = {0.1, 1.0 + 0x1p-30, 1e300, -1e-300, 16777217.0};
    const std::vector<float> d = convert(doubles);
    for (std::size_t i = 0; i < doubles.size(); ++i) EXPECT_EQ(bits(static_cast<float>(doubles[i])), bits(d[i])) << i;
}

}  // namespace
