// Pixel reduction against a double-precision reference: every op x element type x output mode.
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "pixel_reduce.h"
#include "sample_types.h"
#include "test_support.h"

namespace {

using iq_test::guarded_buffer;

double reference_value(int op, double a, double b, double param) {
    const double d = a - b;
    switch (op) {
        case IQ_PIXEL_SQUARED: return d * d;
        case IQ_PIXEL_ABSOLUTE: return std::fabs(d);
        case IQ_PIXEL_CHARBONNIER: return std::sqrt(d * d + param);
        default: {
            const double ad = std::fabs(d);
            return ad < param ? ad * ad / 2 : param * ad - param * param / 2;
        }
    }
}

struct pixel_case {
    int dtype;
    int op;
    std::int64_t batch;
    std::int64_t elements;
};

class PixelReduceValues : public ::testing::TestWithParam<pixel_case> {};

TEST_P(PixelReduceValues, MatchDoubleReference) {
    const pixel_case pc = GetParam();
    const std::uint64_t seed = iq_test::test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed) + " dtype " + iq_test::dtype_name(pc.dtype));
    std::mt19937_64 rng(seed + pc.dtype * 131 + pc.op * 7 + pc.elements);
    const std::size_t n = static_cast<std::size_t>(pc.batch * pc.elements);
    std::uniform_real_distribution<double> u(0.0, 255.0);
    std::vector<double> a(n), b(n);
    for (std::size_t i = 0; i < n; ++i) {
        a[i] = u(rng);
        b[i] = std::fmin(255.0, std::fmax(0.0, a[i] + 30.0 * (u(rng) / 255.0 - 0.5)));
    }
    const auto x = iq_test::encode(pc.dtype, a);
    const auto y = iq_test::encode(pc.dtype, b);
    const double param = pc.op == IQ_PIXEL_HUBER ? 4.0 : 0.5;  // both exact in float

    std::vector<double> ref_sum(pc.batch, 0.0);
    for (std::int64_t i = 0; i < pc.batch; ++i) {
        for (std::int64_t k = 0; k < pc.elements; ++k) {
            const std::size_t j = static_cast<std::size_t>(i * pc.elements + k);
            ref_sum[i] += reference_value(pc.op, x.values[j], y.values[j], param);
        }
    }
    // Float ops (|d| and Charbonnier/Huber in float, all but double) carry a relative error of a
    // few float ulps per element; the sums are double.
    const bool float_values = pc.dtype != IQ_DTYPE_F64 && pc.op != IQ_PIXEL_SQUARED &&
                              !(pc.dtype == IQ_DTYPE_U8 && pc.op == IQ_PIXEL_ABSOLUTE);
    const double rel = float_values ? 4e-7 : 1e-12;

    const double psnr_offset = 20 * std::log10(255.0);
    for (int per_image = 0; per_image <= 1; ++per_image) {
        for (double offset : {IQ_NO_DB, psnr_offset}) {
            const std::size_t outs = per_image ? pc.batch : 1;
            guarded_buffer<double> out(outs);
            ASSERT_EQ(IQ_OK, iq_cpu_pixel_reduce(x.data(), y.data(), pc.dtype, pc.batch, pc.elements, pc.op,
                                                 param, offset, per_image, out.data()));
            ASSERT_TRUE(out.intact());
            for (std::size_t i = 0; i < outs; ++i) {
                double total = 0;
                for (double s : ref_sum) total += s;
                const double mean = per_image ? ref_sum[i] / pc.elements : total / (pc.batch * pc.elements);
                if (offset == IQ_NO_DB) {
                    EXPECT_NEAR(out[i], mean, rel * mean + 1e-300) << "image " << i;
                } else {
                    EXPECT_NEAR(out[i], offset - 10 * std::log10(mean), 10 * rel + 1e-12) << "image " << i;
                }
            }
        }
    }
}

std::vector<pixel_case> pixel_cases() {
    std::vector<pixel_case> cases;
    for (int dtype = 0; dtype < 5; ++dtype) {
        for (int op = 0; op < 4; ++op) {
            cases.push_back({dtype, op, 1, 1});
            cases.push_back({dtype, op, 3, 1001});
            cases.push_back({dtype, op, 2, 200003});  // several chunks per image
            cases.push_back({dtype, op, 70, 33});     // heap slots and sums
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(AllOps, PixelReduceValues, ::testing::ValuesIn(pixel_cases()),
                         [](const ::testing::TestParamInfo<pixel_case>& info) {
                             const pixel_case& c = info.param;
                             return std::string(iq_test::dtype_name(c.dtype)) + "_op" + std::to_string(c.op) + "_b" +
                                    std::to_string(c.batch) + "_n" + std::to_string(c.elements);
                         });

TEST(PixelReduce, CheckOrderAndUntouchedOutputs) {
    const float v[4] = {1, 2, 3, 4};
    struct row {
        const void* x;
        std::int64_t batch, elements;
        int op, dtype;
        iq_status expected;
    } rows[] = {
        {nullptr, 0, 1, 0, 0, IQ_ERR_ARGUMENT},  // null before shape
        {v, 0, 4, 9, 9, IQ_ERR_SHAPE},           // shape before op
        {v, 1, 0, 9, 9, IQ_ERR_SHAPE},
        {v, 1, INT64_MAX / 2, 0, 3, IQ_ERR_SHAPE},  // not addressable
        {v, 1, 4, 7, 9, IQ_ERR_PIXEL_OP},       // op before dtype
        {v, 1, 4, -1, 3, IQ_ERR_PIXEL_OP},
        {v, 1, 4, 4, 3, IQ_ERR_PIXEL_OP},
        {v, 1, 4, 0, 5, IQ_ERR_DTYPE},
        {v, 1, 4, 0, -1, IQ_ERR_DTYPE},
    };
    for (const row& r : rows) {
        guarded_buffer<double> out(4);
        EXPECT_EQ(r.expected, iq_cpu_pixel_reduce(r.x, v, r.dtype, r.batch, r.elements, r.op, 0.0, IQ_NO_DB, 1,
                                                  out.data()));
        EXPECT_TRUE(out.untouched());
    }
    EXPECT_EQ(IQ_ERR_ARGUMENT, iq_cpu_pixel_reduce(v, v, 3, 1, 4, 0, 0.0, IQ_NO_DB, 1, nullptr));
    EXPECT_EQ(IQ_ERR_ARGUMENT, iq_cpu_pixel_reduce(v, nullptr, 3, 1, 4, 0, 0.0, IQ_NO_DB, 1, nullptr));
}

TEST(PixelReduce, DecibelSwitchAndSpecialMeans) {
    const std::uint8_t a[4] = {10, 20, 30, 40};
    const std::uint8_t b[4] = {11, 19, 31, 39};  // |d| = 1 everywhere
    const double peak_db = 20 * std::log10(255.0);
    double out = 0;
    ASSERT_EQ(IQ_OK, iq_cpu_pixel_reduce(a, b, 0, 1, 4, 0, 0, peak_db, 0, &out));
    EXPECT_EQ(out, peak_db);  // mean 1 gives the offset itself
    ASSERT_EQ(IQ_OK, iq_cpu_pixel_reduce(a, a, 0, 1, 4, 0, 0, peak_db, 0, &out));
    EXPECT_EQ(out, std::numeric_limits<double>::infinity());
    ASSERT_EQ(IQ_OK, iq_cpu_pixel_reduce(a, b, 0, 1, 4, 1, 0, std::nan(""), 0, &out));
    EXPECT_EQ(out, 1.0);  // NaN offset: plain mean
    ASSERT_EQ(IQ_OK, iq_cpu_pixel_reduce(a, b, 0, 1, 4, 1, 0, -1e299, 0, &out));
    EXPECT_EQ(out, -1e299);  // -1e299 is not the switch: decibels of mean 1
}

TEST(PixelReduce, HuberAndCharbonnierWorkedValues) {
    const float a[3] = {0.5f, 3.0f, -3.0f};
    const float z[3] = {0, 0, 0};
    double out[3];
    ASSERT_EQ(IQ_OK, iq_cpu_pixel_reduce(a, z, 3, 3, 1, IQ_PIXEL_HUBER, 1.0, IQ_NO_DB, 1, out));
    EXPECT_EQ(out[0], 0.125);
    EXPECT_EQ(out[1], 2.5);
    EXPECT_EQ(out[2], 2.5);
    ASSERT_EQ(IQ_OK, iq_cpu_pixel_reduce(a, z, 3, 3, 1, IQ_PIXEL_CHARBONNIER, 0.0, IQ_NO_DB, 1, out));
    EXPECT_EQ(out[0], 0.5);
    EXPECT_EQ(out[1], 3.0);
    EXPECT_EQ(out[2], 3.0);
}

TEST(PixelReduce, NonFiniteValuesPropagate) {
    const float a[2] = {1.0f, std::numeric_limits<float>::quiet_NaN()};
    const float b[2] = {0.0f, 0.0f};
    double out[2];
    ASSERT_EQ(IQ_OK, iq_cpu_pixel_reduce(a, b, 3, 2, 1, IQ_PIXEL_SQUARED, 0, IQ_NO_DB, 1, out));
    EXPECT_EQ(out[0], 1.0);
    EXPECT_TRUE(std::isnan(out[1]));
}

// 8-bit squared and absolute sums are exact integers, far beyond 32 bits.
TEST(PixelReduce, ExactEightBitSumsBeyond32Bits) {
    for (std::int64_t n : {std::int64_t{300000}, std::int64_t{0x20000 * 3 + 31}, std::int64_t{70000 * 1000 + 17}}) {
        std::vector<std::uint8_t> a(static_cast<std::size_t>(n), 255), b(static_cast<std::size_t>(n), 0);
        EXPECT_EQ(iq::u8_squared_sum(a.data(), b.data(), n), static_cast<std::uint64_t>(n) * 65025u);
        EXPECT_EQ(iq::u8_absolute_sum(b.data(), a.data(), n), static_cast<std::uint64_t>(n) * 255u);
    }
    // Mixed values at sizes around the block and vector boundaries, against a plain loop.
    std::mt19937_64 rng(iq_test::test_seed());
    for (std::int64_t n : {1, 31, 32, 33, 63, 64, 65, 127, 128, 129, 191, 0x20000 - 1, 0x20000, 0x20000 + 1,
                           0x20000 * 2 + 45}) {
        std::vector<std::uint8_t> a(static_cast<std::size_t>(n)), b(static_cast<std::size_t>(n));
        for (auto& v : a) v = static_cast<std::uint8_t>(rng());
        for (auto& v : b) v = static_cast<std::uint8_t>(rng());
        std::uint64_t sq = 0, ab = 0;
        for (std::int64_t i = 0; i < n; ++i) {
            const std::int64_t d = static_cast<std::int64_t>(a[i]) - b[i];
            sq += static_cast<std::uint64_t>(d * d);
            ab += static_cast<std::uint64_t>(d < 0 ? -d : d);
        }
        EXPECT_EQ(iq::u8_squared_sum(a.data(), b.data(), n), sq) << n;
        EXPECT_EQ(iq::u8_absolute_sum(a.data(), b.data(), n), ab) << n;
    }
}

TEST(PixelReduce, ChunkingFollowsPoolSize) {
    struct row {
        std::int64_t elements;
        int threads;
        std::int64_t length, per_image;
    } rows[] = {
        {1000000, 8, 125000, 8}, {100000, 8, 65536, 2}, {50000, 8, 65536, 1},
        {300000, 4, 75000, 4},   {300001, 4, 75001, 4}, {1, 1, 65536, 1},
    };
    for (const row& r : rows) {
        const iq::pixel_chunking c = iq::pixel_chunks(r.elements, r.threads);
        EXPECT_EQ(c.length, r.length) << r.elements;
        EXPECT_EQ(c.per_image, r.per_image) << r.elements;
    }
}

TEST(PixelReduce, BatchOf65EqualsSeparateCalls) {
    std::mt19937_64 rng(iq_test::test_seed());
    std::vector<float> a(65 * 10), b(65 * 10);
    for (auto& v : a) v = static_cast<float>(rng() % 1000) / 7.0f;
    for (auto& v : b) v = static_cast<float>(rng() % 1000) / 7.0f;
    std::vector<double> all(65), part(65);
    ASSERT_EQ(IQ_OK, iq_cpu_pixel_reduce(a.data(), b.data(), 3, 65, 10, 0, 0, IQ_NO_DB, 1, all.data()));
    for (int start : {0, 64}) {
        const int count = start == 0 ? 64 : 1;
        ASSERT_EQ(IQ_OK, iq_cpu_pixel_reduce(a.data() + start * 10, b.data() + start * 10, 3, count, 10, 0, 0,
                                             IQ_NO_DB, 1, part.data() + start));
    }
    for (int i = 0; i < 65; ++i) EXPECT_EQ(all[i], part[i]) << i;
}

TEST(SampleDecoding, HalfAndBfloat16Table) {
    struct row {
        std::uint16_t bits;
        float value;
    } halves[] = {
        {0x3C00, 1.0f}, {0x0001, 0x1p-24f}, {0x03FF, 1023 * 0x1p-24f}, {0x7BFF, 65504.0f},
        {0x7C00, INFINITY}, {0xFC00, -INFINITY}, {0xC000, -2.0f}, {0x0400, 0x1p-14f},
    };
    for (const row& r : halves) EXPECT_EQ(iq::decode_half(r.bits), r.value) << std::hex << r.bits;
    EXPECT_EQ(iq::float_to_bits(iq::decode_half(0x8000)), 0x80000000u);  // negative zero
    EXPECT_EQ(iq::float_to_bits(iq::decode_half(0x7E00)), 0x7FC00000u);  // quiet NaN, payload kept
    EXPECT_EQ(iq::float_to_bits(iq::decode_half(0x7C01)), 0x7F802000u);  // signalling payload kept
    // Every half value decodes exactly.
    for (std::uint32_t h = 0; h < 0x10000; ++h) {
        const double want = iq_test::half_bits_value(static_cast<std::uint16_t>(h));
        const float got = iq::decode_half(static_cast<std::uint16_t>(h));
        if (std::isnan(want)) {
            ASSERT_TRUE(std::isnan(got)) << h;
        } else {
            ASSERT_EQ(static_cast<double>(got), want) << h;
            ASSERT_EQ(std::signbit(got), std::signbit(want)) << h;
        }
    }
    EXPECT_EQ(iq::decode_bf16(0x3F80), 1.0f);
    EXPECT_EQ(iq::decode_bf16(0xC000), -2.0f);
    EXPECT_EQ(iq::decode_bf16(0x7F80), INFINITY);
    EXPECT_EQ(iq::to_float(std::uint8_t{255}), 255.0f);
}

}  // namespace
