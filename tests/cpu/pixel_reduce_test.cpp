// Pixel reduction against a double-precision reference: every op x element type x output mode.
#include <cmath>
#include <cstring>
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

// 8-bit Charbonnier and Huber values are looked up in a table of the 256 values of |x - y|, or
// computed in vectors for part of every block in the vector builds (all Huber values in the AVX-512
// build); the float path computes them one at a time. On
// the same samples the two must agree to the last bit, below and above the length from which the
// table is used, with and without a tail of lanes.
TEST(PixelReduce, EightBitLookedUpValuesEqualFloatValues) {
    std::mt19937_64 rng(iq_test::test_seed());
    const std::int64_t n_max = 65536 + 77;
    std::vector<std::uint8_t> a(n_max), b(n_max);
    for (auto& v : a) v = static_cast<std::uint8_t>(rng());
    for (std::int64_t i = 0; i < n_max; ++i) b[i] = static_cast<std::uint8_t>(i % 5 == 0 ? rng() : a[i] + rng() % 9 - 4);
    const std::vector<float> fa(a.begin(), a.end()), fb(b.begin(), b.end());
    struct row {
        int op;
        double param;
    } rows[] = {{IQ_PIXEL_CHARBONNIER, 0.01}, {IQ_PIXEL_CHARBONNIER, 1e-6}, {IQ_PIXEL_CHARBONNIER, 0.0},
                {IQ_PIXEL_HUBER, 0.37},       {IQ_PIXEL_HUBER, 3.0},        {IQ_PIXEL_HUBER, -2.0},
                // a threshold equal to differences that occur, a signed zero, and one no comparison holds for
                {IQ_PIXEL_HUBER, 4.0},        {IQ_PIXEL_HUBER, -0.0},       {IQ_PIXEL_HUBER, NAN}};
    for (const row& r : rows) {
        for (std::int64_t n : {std::int64_t{1000}, std::int64_t{1024}, std::int64_t{1031}, std::int64_t{1037},
                               std::int64_t{1085}, std::int64_t{4099}, n_max}) {
            const double u8_sum = iq::chunk_sum(r.op, a.data(), b.data(), n, r.param);
            const double f32_sum = iq::chunk_sum(r.op, fa.data(), fb.data(), n, r.param);
            EXPECT_EQ(0, std::memcmp(&u8_sum, &f32_sum, sizeof u8_sum))
                << "op " << r.op << " param " << r.param << " n " << n << ": " << u8_sum << " against " << f32_sum;
        }
    }
}

// Every loop of a chunk (whole blocks, whole lane groups, the tail) must form an element's value
// the same way: one multiply-add fused in one loop and not in another changes the last bits with
// the element's position. Two pairs, alternating every eight elements, are summed at lengths that
// use each loop, and checked against the lanes added by hand from the values single pairs give. The
// squared difference, whose product may be fused into the lane's addition (exact in float inputs), is checked against both
// forms (the pairs are chosen so that the forms differ), and one form must hold at every length.
template <class T>
void check_loops_agree(int dtype, double xa, double xb, double y) {
    const auto xs2 = iq_test::encode(dtype, {xa, xb});
    const auto ys2 = iq_test::encode(dtype, {y, y});
    T pair_x[2], pair_y[2];
    std::memcpy(pair_x, xs2.data(), sizeof pair_x);
    std::memcpy(pair_y, ys2.data(), sizeof pair_y);
    const auto decoded = [](T v) {
        if constexpr (std::is_same<T, std::uint8_t>::value || std::is_same<T, double>::value) {
            return static_cast<double>(v);
        } else {
            return static_cast<double>(iq::to_float(v));
        }
    };
    const double d[2] = {decoded(pair_x[0]) - decoded(pair_y[0]), decoded(pair_x[1]) - decoded(pair_y[1])};
    for (int op = 0; op < 4; ++op) {
        const double param = op == IQ_PIXEL_HUBER ? 0.37 : 0.0123;
        const double v[2] = {iq::chunk_sum(op, &pair_x[0], &pair_y[0], 1, param),
                             iq::chunk_sum(op, &pair_x[1], &pair_y[1], 1, param)};
        int form_seen = -1;
        for (std::int64_t n : {7, 8, 15, 16, 64, 71, 141, 1000, 1029, 4099}) {
            std::vector<T> xs, ys;
            for (std::int64_t i = 0; i < n; ++i) {
                xs.push_back(pair_x[(i / 8) % 2]);
                ys.push_back(pair_y[(i / 8) % 2]);
            }
            const double got = iq::chunk_sum(op, xs.data(), ys.data(), n, param);
            double expected[2];
            for (int fused = 0; fused < 2; ++fused) {
                double lanes[8] = {}, tail = 0;
                const auto add = [&](double acc, std::int64_t i) {
                    const int p = static_cast<int>((i / 8) % 2);
                    return fused && op == IQ_PIXEL_SQUARED ? std::fma(d[p], d[p], acc) : acc + v[p];
                };
                const std::int64_t whole = n - n % 8;
                for (std::int64_t i = 0; i < whole; ++i) lanes[i % 8] = add(lanes[i % 8], i);
                for (std::int64_t i = whole; i < n; ++i) tail = add(tail, i);
                for (int w = 4; w > 0; w /= 2) {
                    for (int k = 0; k < w; ++k) lanes[k] += lanes[k + w];
                }
                expected[fused] = lanes[0] + tail;
            }
            if (op == IQ_PIXEL_SQUARED && n == 16 && dtype == IQ_DTYPE_F64) {
                ASSERT_NE(expected[0], expected[1]) << "the pairs must tell the two forms apart";
            }
            const bool plain = got == expected[0], fused = got == expected[1];
            EXPECT_TRUE(plain || fused) << iq_test::dtype_name(dtype) << " op " << op << " n " << n << ": " << got
                                        << " against " << expected[0] << " / " << expected[1];
            if (plain != fused) {
                const int form = fused ? 1 : 0;
                EXPECT_TRUE(form_seen < 0 || form_seen == form) << iq_test::dtype_name(dtype) << " op " << op << " n " << n;
                form_seen = form;
            }
        }
    }
}

TEST(PixelReduce, EveryLoopFormsTheSameValue) {
    check_loops_agree<std::uint8_t>(IQ_DTYPE_U8, 200, 71, 13);
    check_loops_agree<iq::half_t>(IQ_DTYPE_F16, 1.2345678, 7.654321, 0.1);
    check_loops_agree<iq::bf16_t>(IQ_DTYPE_BF16, 1.2345678, 7.654321, 0.1);
    check_loops_agree<float>(IQ_DTYPE_F32, 1.2345678, 7.654321, 0.1);
    check_loops_agree<double>(IQ_DTYPE_F64, 1.2345678901234, 7.6543210987654, 0.1);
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
