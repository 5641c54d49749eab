// GMSD: the export against a double-precision reference, the row loaders' rounding, the exact
// per-position arithmetic of each build, special inputs, and the order of argument checks.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "gmsd_tile.h"
#include "iq.h"
#include "sample_types.h"
#include "test_support.h"

namespace {

using iq_test::guarded_buffer;
using iq_test::typed_images;

// Constants for 0..255 data: c = 0.0026 * 255^2 as usual for GMSD, and a small e2.
constexpr double C_255 = 170.0;
constexpr double E2 = 1.0;

struct gmsd_out {
    std::vector<double> mean, deviation;
};

// Plain double-precision GMSD from the decoded sample values: 2 x 2 average when downsampling,
// Prewitt gradients divided by 3, then the population deviation of the GMS values of all
// channels of an image (two passes: mean first, then squared deviations).
gmsd_out reference_gmsd(const std::vector<double>& x, const std::vector<double>& y, int batch,
                        int channels, int height, int width, bool downsample, double c, double e2) {
    const int gh = downsample ? height / 2 : height;
    const int gw = downsample ? width / 2 : width;
    const auto grid = [&](const std::vector<double>& v, std::size_t plane) {
        std::vector<double> g(static_cast<std::size_t>(gh) * gw);
        const double* p = v.data() + plane * height * width;
        for (int r = 0; r < gh; ++r) {
            for (int q = 0; q < gw; ++q) {
                g[r * gw + q] = downsample ? (p[2 * r * width + 2 * q] + p[2 * r * width + 2 * q + 1] +
                                              p[(2 * r + 1) * width + 2 * q] + p[(2 * r + 1) * width + 2 * q + 1]) / 4
                                           : p[r * width + q];
            }
        }
        return g;
    };
    const auto squared_magnitude = [&](const std::vector<double>& g, int i, int j) {
        const auto p = [&](int r, int s) { return g[(i + r) * gw + j + s]; };
        double h = 0, v = 0;
        for (int k = 0; k < 3; ++k) {
            h += p(k, 0) - p(k, 2);
            v += p(0, k) - p(2, k);
        }
        h /= 3;
        v /= 3;
        return h * h + v * v + e2;
    };
    gmsd_out out;
    for (int n = 0; n < batch; ++n) {
        std::vector<double> values;
        for (int ch = 0; ch < channels; ++ch) {
            const std::size_t plane = static_cast<std::size_t>(n) * channels + ch;
            const std::vector<double> gx = grid(x, plane), gy = grid(y, plane);
            for (int i = 0; i + 2 < gh; ++i) {
                for (int j = 0; j + 2 < gw; ++j) {
                    const double mx = std::sqrt(squared_magnitude(gx, i, j));
                    const double my = std::sqrt(squared_magnitude(gy, i, j));
                    values.push_back((2 * mx * my + c) / (mx * mx + my * my + c));
                }
            }
        }
        double mean = 0;
        for (double g : values) mean += g;
        mean /= static_cast<double>(values.size());
        double var = 0;
        for (double g : values) var += (g - mean) * (g - mean);
        out.mean.push_back(mean);
        out.deviation.push_back(std::sqrt(var / static_cast<double>(values.size())));
    }
    return out;
}

struct gmsd_case {
    int batch, channels, height, width, downsample;
};

// Runs the export into guard-banded outputs; checks the guards and the status.
gmsd_out run_gmsd(const typed_images& x, const typed_images& y, const gmsd_case& k, double c, double e2) {
    guarded_buffer<double> mean(k.batch), deviation(k.batch);
    const int status = iq_cpu_gmsd(x.data(), y.data(), x.dtype, k.batch, k.channels, k.height, k.width,
                                   c, e2, k.downsample, mean.data(), deviation.data());
    EXPECT_EQ(status, IQ_OK);
    EXPECT_TRUE(mean.intact());
    EXPECT_TRUE(deviation.intact());
    return {{mean.data(), mean.data() + k.batch}, {deviation.data(), deviation.data() + k.batch}};
}

::testing::AssertionResult same_bits(double a, double b) {
    if (std::memcmp(&a, &b, sizeof a) == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << a << " and " << b << " differ in their bits";
}

// Shapes around the 64 x 256 tile: output grids of 1 x 1, 64 x 256 (one tile), 65 x 300 (two row
// and two column bands), 1 x 2 from 7 x 9 downsampled, 63 x 256 from 130 x 516 downsampled, and
// odd full-size sizes whose last row and column the downsampling drops.
const gmsd_case REFERENCE_CASES[] = {
    {1, 1, 3, 3, 0},     {2, 3, 3, 3, 0},     {2, 3, 66, 258, 0}, {1, 2, 67, 302, 0},
    {2, 3, 67, 302, 0},  {3, 1, 5, 40, 0},    {1, 1, 7, 9, 1},    {2, 3, 7, 9, 1},
    {1, 2, 132, 516, 1}, {2, 3, 135, 605, 1}, {1, 1, 130, 516, 1}, {2, 1, 133, 11, 1},
};

// The export against the double reference. Tolerance, from float rounding at worst: a Prewitt
// sum of values up to 255 takes three differences (half an ulp of 255, 7.6e-6, each) and two
// additions below 765 (3.1e-5 each), so it is off by at most ~8.5e-5 and a magnitude by a third
// of that; with c = 170 in the denominator GMS moves by at most ~0.08 per unit of either
// magnitude, ~4.5e-6 for both, plus a few roundings of the quotient near 1 (6e-8 each). Double
// input rounded to float and the float 2 x 2 average add less. 1e-5 bounds a value's error, hence
// the mean's and the deviation's (whose error is at most the largest error of a value). Typical
// errors are far smaller (about 1e-7 at most on these inputs).
TEST(GmsdTest, MatchesDoubleReference) {
    const std::uint64_t seed = iq_test::test_seed();
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    constexpr double TOLERANCE = 1e-5;
    for (const gmsd_case& k : REFERENCE_CASES) {
        std::mt19937_64 rng(seed + static_cast<std::uint64_t>(k.height * 1000 + k.width));
        const std::size_t planes = static_cast<std::size_t>(k.batch) * k.channels;
        const std::vector<double> base = iq_test::random_image(rng, planes, k.height, k.width);
        const std::vector<double> other = iq_test::distort(rng, base, 0.05);
        for (int dtype = IQ_DTYPE_U8; dtype <= IQ_DTYPE_F64; ++dtype) {
            SCOPED_TRACE(::testing::Message() << iq_test::dtype_name(dtype) << " batch " << k.batch
                                              << " channels " << k.channels << " " << k.height << "x"
                                              << k.width << " downsample " << k.downsample);
            const typed_images x = iq_test::encode(dtype, base), y = iq_test::encode(dtype, other);
            const gmsd_out got = run_gmsd(x, y, k, C_255, E2);
            const gmsd_out want = reference_gmsd(x.values, y.values, k.batch, k.channels, k.height,
                                                 k.width, k.downsample != 0, C_255, E2);
            for (int n = 0; n < k.batch; ++n) {
                EXPECT_NEAR(got.mean[n], want.mean[n], TOLERANCE) << "image " << n;
                EXPECT_NEAR(got.deviation[n], want.deviation[n], TOLERANCE) << "image " << n;
                // Over many positions the distortion must give a deviation well away from 0, or
                // the comparison would be weak.
                if (k.height > 10 && k.width > 10) {
                    EXPECT_GT(want.deviation[n], 1e-3) << "image " << n;
                }
            }
        }
    }
}

// Images that differ in one channel only: each image pools its own channels, so the images of a
// batch must not mix (an image with identical channels stays exactly at mean 1).
TEST(GmsdTest, ImagesPoolOnlyTheirOwnPlanes) {
    std::mt19937_64 rng(iq_test::test_seed());
    const gmsd_case k{3, 2, 20, 30, 0};
    const std::vector<double> base = iq_test::random_image(rng, 6, k.height, k.width);
    std::vector<double> other = base;
    const std::size_t plane = static_cast<std::size_t>(k.height) * k.width;
    const std::vector<double> noisy = iq_test::distort(rng, base, 0.1);
    for (std::size_t i = 3 * plane; i < 4 * plane; ++i) other[i] = noisy[i];  // image 1, channel 1
    const gmsd_out got = run_gmsd(iq_test::encode(IQ_DTYPE_F32, base), iq_test::encode(IQ_DTYPE_F32, other), k,
                                  C_255, E2);
    EXPECT_EQ(got.mean[0], 1.0);
    EXPECT_EQ(got.mean[2], 1.0);
    EXPECT_LT(got.mean[1], 1.0);
    EXPECT_GT(got.deviation[1], 0.0);
}

// One ring row of a 2 x 2 average of the block a00 a01 / a10 a11, loaded as both images.
template <class T>
float average_of_block(int dtype, double a00, double a01, double a10, double a11) {
    const typed_images x = iq_test::encode(dtype, {a00, a01, a10, a11});
    float rx = -1.0f, ry = -1.0f;
    iq::load_row_down(reinterpret_cast<const T*>(x.data()), reinterpret_cast<const T*>(x.data()), 0, 2,
                      1, &rx, &ry);
    EXPECT_TRUE(rx == ry || (std::isnan(rx) && std::isnan(ry))) << "the same block";
    return rx;
}

// With a00 = 1, a01 = a10 = 2^-24, a11 = -1 the float sum depends on the order: one element at a
// time, 1 + 2^-24 rounds back to 1 twice and the block sums to 0; pairwise,
// (1 + 2^-24) + (2^-24 - 1) = 1 - (1 - 2^-24) = 2^-24. Half adds one element at a time.
TEST(GmsdTest, DownsampleAdditionOrderByType) {
    const double tiny = std::ldexp(1.0, -24);
    const float pairwise = std::ldexp(1.0f, -26);
    EXPECT_EQ(average_of_block<iq::half_t>(IQ_DTYPE_F16, 1.0, tiny, tiny, -1.0), 0.0f);
    EXPECT_EQ(average_of_block<iq::bf16_t>(IQ_DTYPE_BF16, 1.0, tiny, tiny, -1.0), pairwise);
    EXPECT_EQ(average_of_block<float>(IQ_DTYPE_F32, 1.0, tiny, tiny, -1.0), pairwise);
    EXPECT_EQ(average_of_block<double>(IQ_DTYPE_F64, 1.0, tiny, tiny, -1.0), pairwise);
    EXPECT_EQ(average_of_block<std::uint8_t>(IQ_DTYPE_U8, 10, 11, 12, 13), 11.5f);
    // Double elements are rounded to float before they are added: 1 + 2^-30 becomes 1, so the
    // block is exactly (1 + 1) + (1 + 1).
    EXPECT_EQ(average_of_block<double>(IQ_DTYPE_F64, 1.0 + std::ldexp(1.0, -30), 1.0, 1.0, 1.0), 1.0f);
}

TEST(GmsdTest, LoadRowConvertsEachType) {
    const std::vector<double> values = {0.0, 255.0, 1.0 + std::ldexp(1.0, -30), -2.0, 0.1};
    const float want[] = {0.0f, 255.0f, 1.0f, -2.0f, 0.1f};
    const auto check = [&](auto tag, int dtype, int count) {
        using T = decltype(tag);
        SCOPED_TRACE(iq_test::dtype_name(dtype));
        const typed_images x = iq_test::encode(dtype, values);
        float rx[5], ry[5];
        iq::load_row(reinterpret_cast<const T*>(x.data()), reinterpret_cast<const T*>(x.data()), 1, count - 1,
                     rx, ry);
        for (int j = 0; j + 1 < count; ++j) {
            EXPECT_EQ(rx[j], static_cast<float>(x.values[j + 1])) << j;
            EXPECT_EQ(ry[j], rx[j]) << j;
        }
    };
    check(std::uint8_t{}, IQ_DTYPE_U8, 2);  // 0 and 255 only
    check(iq::half_t{}, IQ_DTYPE_F16, 5);
    check(iq::bf16_t{}, IQ_DTYPE_BF16, 5);
    check(float{}, IQ_DTYPE_F32, 5);
    check(double{}, IQ_DTYPE_F64, 5);
    // The double path rounds to nearest float, not by truncation.
    const typed_images d = iq_test::encode(IQ_DTYPE_F64, values);
    float r[5], unused[5];
    iq::load_row(reinterpret_cast<const double*>(d.data()), reinterpret_cast<const double*>(d.data()), 0, 5, r,
                 unused);
    for (int j = 0; j < 5; ++j) EXPECT_EQ(r[j], want[j]) << j;
}

// The per-position formula in float, as each build rounds it: Prewitt sums in their fixed order,
// m^2 = (Gv^2 + Gh^2) * k9 + e2, numerator 2 * sqrt(m2x * m2y) + c. The AVX2 build fuses
// Gh * Gh + Gv^2, the scaling by k9 with e2, and the doubling with c.
float model_gms(const float* px, const float* py, float c, float e2, bool fused) {
    const auto madd = [fused](float a, float b, float d) { return fused ? std::fma(a, b, d) : a * b + d; };
    const auto m2 = [&](const float* p) {
        const float* t = p;
        const float* m = p + 3;
        const float* b = p + 6;
        const float gv = ((t[1] - b[1]) + (t[0] - b[0])) + (t[2] - b[2]);
        const float gh = ((m[0] - m[2]) + (t[0] - t[2])) + (b[0] - b[2]);
        return madd(madd(gh, gh, gv * gv), iq::GMSD_K9, e2);
    };
    const float mx = m2(px), my = m2(py);
    return madd(2.0f, std::sqrt(mx * my), c) / ((mx + my) + c);
}

TEST(GmsdTest, ScaleConstantIsSquareOfFloatThird) {
    EXPECT_EQ(iq::float_to_bits(iq::GMSD_K9), 0x3DE38E3Au);
    const float third = 1.0f / 3.0f;
    EXPECT_EQ(iq::GMSD_K9, third * third);
}

// One output position (3 x 3 planes) gives S = GMS and Q = GMS^2 exactly, so the tile's float
// arithmetic can be compared bit for bit with the model of this build. The model of the other
// build must disagree somewhere, or the comparison could not tell the builds apart.
TEST(GmsdTest, PerPositionArithmeticIsExactlyThisBuilds) {
    const std::uint64_t seed = iq_test::test_seed();
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<float> value(0.0f, 1.0f);
    const bool fused = iq::gmsd_fuses_multiply_add();
    SCOPED_TRACE(fused ? "fused build" : "baseline build");
    int other_build_differs = 0;
    const iq::plane_tile tile{0, 0, 1, 0, 1};
    for (int trial = 0; trial < 4000; ++trial) {
        float x[9], y[9];
        const float scale = std::ldexp(1.0f, static_cast<int>(rng() % 16) - 4);
        for (int i = 0; i < 9; ++i) {
            x[i] = value(rng) * scale;
            y[i] = value(rng) * scale;
        }
        const float c = value(rng) * scale * scale * 0.01f, e2 = value(rng) * scale * 0.01f;
        const iq::gmsd_sums sums = iq::gmsd_tile<float, false>(x, y, 3, 3, 1, 1, c, e2, tile);
        const double want = model_gms(x, y, c, e2, fused);
        ASSERT_TRUE(same_bits(sums.sum, want)) << "trial " << trial;
        ASSERT_TRUE(same_bits(sums.sumsq, want * want)) << "trial " << trial;
        other_build_differs += model_gms(x, y, c, e2, !fused) != static_cast<float>(want);
    }
    EXPECT_GT(other_build_differs, 0);
}

// Double input is rounded to float as it is read: the same values pre-rounded and passed as float
// give the same bits.
TEST(GmsdTest, DoubleInputEqualsItsFloatRounding) {
    std::mt19937_64 rng(iq_test::test_seed());
    std::uniform_real_distribution<double> jitter(-0.5, 0.5);
    for (const gmsd_case& k : {gmsd_case{2, 2, 67, 302, 0}, gmsd_case{2, 2, 135, 605, 1}}) {
        SCOPED_TRACE(::testing::Message() << k.height << "x" << k.width << " downsample " << k.downsample);
        const std::size_t planes = static_cast<std::size_t>(k.batch) * k.channels;
        std::vector<double> a = iq_test::random_image(rng, planes, k.height, k.width);
        std::vector<double> b = iq_test::distort(rng, a, 0.05);
        for (double& v : a) v += jitter(rng) * 1e-3;  // bits beyond float precision
        for (double& v : b) v += jitter(rng) * 1e-3;
        std::vector<double> a_rounded(a.size()), b_rounded(b.size());
        for (std::size_t i = 0; i < a.size(); ++i) {
            a_rounded[i] = static_cast<float>(a[i]);
            b_rounded[i] = static_cast<float>(b[i]);
        }
        const gmsd_out from_double =
            run_gmsd(iq_test::encode(IQ_DTYPE_F64, a), iq_test::encode(IQ_DTYPE_F64, b), k, C_255, E2);
        const gmsd_out from_float = run_gmsd(iq_test::encode(IQ_DTYPE_F32, a_rounded),
                                             iq_test::encode(IQ_DTYPE_F32, b_rounded), k, C_255, E2);
        for (int n = 0; n < k.batch; ++n) {
            EXPECT_TRUE(same_bits(from_double.mean[n], from_float.mean[n])) << n;
            EXPECT_TRUE(same_bits(from_double.deviation[n], from_float.deviation[n])) << n;
        }
    }
}

// Identical inputs: every GMS value is exactly 1 (the root of a float square is the value
// itself), so the mean is 1 and the deviation 0 with no rounding at all.
TEST(GmsdTest, IdenticalImagesGiveMeanOneDeviationZero) {
    std::mt19937_64 rng(iq_test::test_seed());
    for (const gmsd_case& k : {gmsd_case{2, 3, 67, 302, 0}, gmsd_case{2, 3, 135, 605, 1}}) {
        const std::vector<double> v = iq_test::random_image(rng, 6, k.height, k.width);
        for (int dtype = IQ_DTYPE_U8; dtype <= IQ_DTYPE_F64; ++dtype) {
            SCOPED_TRACE(::testing::Message() << iq_test::dtype_name(dtype) << " downsample " << k.downsample);
            const typed_images x = iq_test::encode(dtype, v);
            const gmsd_out got = run_gmsd(x, x, k, C_255, 0.0);
            for (int n = 0; n < k.batch; ++n) {
                EXPECT_EQ(got.mean[n], 1.0) << n;
                EXPECT_EQ(got.deviation[n], 0.0) << n;
            }
        }
    }
}

// Flat planes of different values: no gradient anywhere, m^2 = e2 in both images, so GMS is 1
// even with c = 0. With c = 0 and e2 = 0 each position is 0 / 0 and the NaN reaches the result.
TEST(GmsdTest, FlatPlanes) {
    const gmsd_case k{2, 2, 12, 300, 0};
    const std::size_t n = 4u * k.height * k.width;
    for (int dtype = IQ_DTYPE_U8; dtype <= IQ_DTYPE_F64; ++dtype) {
        SCOPED_TRACE(iq_test::dtype_name(dtype));
        const typed_images x = iq_test::encode(dtype, std::vector<double>(n, 10.0));
        const typed_images y = iq_test::encode(dtype, std::vector<double>(n, 200.0));
        for (int downsample = 0; downsample <= 1; ++downsample) {
            gmsd_case kd = k;
            kd.downsample = downsample;
            const gmsd_out got = run_gmsd(x, y, kd, 0.0, 0.5);
            EXPECT_EQ(got.mean[0], 1.0);
            EXPECT_EQ(got.deviation[1], 0.0);
            const gmsd_out nan = run_gmsd(x, y, kd, 0.0, 0.0);
            EXPECT_TRUE(std::isnan(nan.mean[1]));
            EXPECT_TRUE(std::isnan(nan.deviation[0]));
        }
    }
}

// Each rejected call returns the first failing check's status and writes nothing.
TEST(GmsdTest, CheckOrderLeavesOutputsUntouched) {
    struct rejected {
        const char* what;
        bool null_x, null_y, null_mean, null_deviation;
        int dtype, batch, channels, height, width, downsample;
        int status;
    };
    const int big = std::numeric_limits<int>::max();
    const rejected cases[] = {
        {"null x before bad shape and dtype", true, false, false, false, 9, 0, 1, 8, 8, 0, IQ_ERR_ARGUMENT},
        {"null y", false, true, false, false, 3, 1, 1, 8, 8, 0, IQ_ERR_ARGUMENT},
        {"null gms_mean", false, false, true, false, 3, 1, 1, 8, 8, 0, IQ_ERR_ARGUMENT},
        {"null gmsd", false, false, false, true, 3, 1, 1, 8, 8, 0, IQ_ERR_ARGUMENT},
        {"batch 0 before dtype", false, false, false, false, 9, 0, 1, 8, 8, 0, IQ_ERR_SHAPE},
        {"channels -1", false, false, false, false, 3, 1, -1, 8, 8, 0, IQ_ERR_SHAPE},
        {"height 0", false, false, false, false, 3, 1, 1, 0, 8, 0, IQ_ERR_SHAPE},
        {"width 0", false, false, false, false, 3, 1, 1, 8, 0, 0, IQ_ERR_SHAPE},
        {"height 2", false, false, false, false, 3, 1, 1, 2, 8, 0, IQ_ERR_SHAPE},
        {"width 2", false, false, false, false, 3, 1, 1, 8, 2, 0, IQ_ERR_SHAPE},
        {"height 5 halves to 2", false, false, false, false, 3, 1, 1, 5, 100, 1, IQ_ERR_SHAPE},
        {"width 5 halves to 2 before dtype", false, false, false, false, -1, 1, 1, 8, 5, 1, IQ_ERR_SHAPE},
        {"plane count beyond 32 bits", false, false, false, false, 9, 65536, 65536, 3, 3, 0, IQ_ERR_SHAPE},
        {"element offsets beyond 64 bits", false, false, false, false, 9, 1, 1, big, big, 0, IQ_ERR_SHAPE},
        {"elements beyond 64 bits over the batch", false, false, false, false, 3, 8, 8, 1 << 28, 1 << 28, 1,
         IQ_ERR_SHAPE},
        {"dtype 5", false, false, false, false, 5, 2, 1, 8, 8, 0, IQ_ERR_DTYPE},
        {"dtype -1", false, false, false, false, -1, 2, 1, 8, 8, 1, IQ_ERR_DTYPE},
    };
    const std::vector<float> image(64, 1.0f);
    for (const rejected& r : cases) {
        SCOPED_TRACE(r.what);
        guarded_buffer<double> mean(2), deviation(2);
        const int status = iq_cpu_gmsd(r.null_x ? nullptr : image.data(), r.null_y ? nullptr : image.data(),
                                       r.dtype, r.batch, r.channels, r.height, r.width, C_255, E2, r.downsample,
                                       r.null_mean ? nullptr : mean.data(),
                                       r.null_deviation ? nullptr : deviation.data());
        EXPECT_EQ(status, r.status);
        EXPECT_TRUE(mean.untouched());
        EXPECT_TRUE(deviation.untouched());
    }
}

// The boundary cases that pass: height 5 proceeds without downsampling, and the smallest grids.
TEST(GmsdTest, SmallestAcceptedShapes) {
    const gmsd_case accepted[] = {{1, 1, 5, 100, 0}, {1, 1, 3, 3, 0}, {1, 1, 6, 6, 1}, {1, 1, 7, 7, 1}};
    for (const gmsd_case& k : accepted) {
        SCOPED_TRACE(::testing::Message() << k.height << "x" << k.width << " downsample " << k.downsample);
        const std::vector<double> v(static_cast<std::size_t>(k.height) * k.width, 3.0);
        const typed_images x = iq_test::encode(IQ_DTYPE_F32, v);
        const gmsd_out got = run_gmsd(x, x, k, C_255, E2);
        EXPECT_EQ(got.mean[0], 1.0);
    }
}

}  // namespace
