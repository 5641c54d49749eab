// iq_cpu_ms_ssim from the loaded libraries: bit for bit the composition iqm and the Python package
// form from iq_cpu_ssim_cs (2 x 2 averages in double rounded to float, max(term, 0)^w per scale),
// within float rounding of a plain double reference, and its checks and status texts.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "cpu_builds.h"
#include "iq.h"
#include "loaded_library.h"
#include "ssim_reference.h"
#include "test_support.h"

namespace {

using iq_test::loaded_library;

// One weight per scale, finest first. The function reference always uses all five, while composed
// takes its weights as an argument so that it can also check a shorter list.
const std::vector<double> WEIGHTS = {0.0448, 0.2856, 0.3001, 0.2363, 0.1333};

// 2 x 2 block averages of planes held as doubles (exact for every element type), rounded to float.
std::vector<double> downsample(const std::vector<double>& v, int planes, int height, int width) {
    // Truncating division drops an odd last row or column, so 53 rows become 26 and row 52 is not
    // read.
    const int h2 = height / 2, w2 = width / 2;
    std::vector<double> out(static_cast<std::size_t>(planes) * h2 * w2);
    for (int p = 0; p < planes; ++p) {
        const double* s = v.data() + static_cast<std::size_t>(p) * height * width;
        for (int r = 0; r < h2; ++r) {
            for (int c = 0; c < w2; ++c) {
                const double* a = s + static_cast<std::size_t>(2 * r) * width + 2 * c;
                const double sum = (a[0] + a[1]) + (a[width] + a[width + 1]);
                // The average is rounded to float and stored back in a double. Every scale after
                // the first thus starts from values a float can hold, and composed can later
                // narrow them without changing them.
                out[(static_cast<std::size_t>(p) * h2 + r) * w2 + c] = static_cast<float>(sum * 0.25);
            }
        }
    }
    return out;
}

// The hosts' composition: iq_cpu_ssim_cs at every scale, scale 0 in the input's element type and
// the others in float32.
std::vector<double> composed(const loaded_library& lib, const iq_test::typed_images& x, const iq_test::typed_images& y,
                             int planes, int height, int width, const std::vector<float>& window, double shift,
                             double c1, double c2, const std::vector<double>& weights) {
    auto ssim_cs = lib.symbol<decltype(iq_cpu_ssim_cs)>("iq_cpu_ssim_cs");
    const int k = static_cast<int>(window.size());
    // The products start at 1, the neutral value for multiplication. xv and yv are copies because
    // each scale overwrites them, while the encoded images must stay intact for the caller.
    std::vector<double> result(planes, 1.0), s(planes), cs(planes), xv = x.values, yv = y.values;
    for (std::size_t scale = 0; scale < weights.size(); ++scale) {
        // Scale 0 passes the encoded samples with their own dtype, so the library's reading of
        // that element type is part of what is compared.
        if (scale == 0) {
            EXPECT_EQ(IQ_OK, ssim_cs(x.data(), y.data(), x.dtype, planes, 1, height, width, window.data(), k, shift, c1,
                                     c2, s.data(), cs.data()));
        } else {
            // This narrowing is exact, since downsample has already rounded every value to float.
            const std::vector<float> xf(xv.begin(), xv.end()), yf(yv.begin(), yv.end());
            EXPECT_EQ(IQ_OK, ssim_cs(xf.data(), yf.data(), IQ_DTYPE_F32, planes, 1, height, width, window.data(), k,
                                     shift, c1, c2, s.data(), cs.data()));
        }
        const bool last = scale + 1 == weights.size();
        // Only the last scale uses SSIM, and the earlier ones use CS. Clamping at 0 keeps a
        // negative term from turning the fractional power into NaN, and makes that plane's score
        // 0.
        for (int p = 0; p < planes; ++p) result[p] *= std::pow(std::max(last ? s[p] : cs[p], 0.0), weights[scale]);
        // Both images are averaged with the sizes of the scale just scored, so height and width
        // may be halved only afterwards.
        xv = downsample(xv, planes, height, width);
        yv = downsample(yv, planes, height, width);
        height /= 2;
        width /= 2;
    }
    return result;
}

// MS-SSIM in double from the plain SSIM reference, on the same float-rounded pyramid.
std::vector<double> reference(std::vector<double> xv, std::vector<double> yv, int planes, int height, int width,
                              const std::vector<float>& window, double shift, double c1, double c2) {
    const iq_test::ssim_params q(window, shift, c1, c2);
    std::vector<double> result(planes, 1.0);
    // The loop runs over the fixed five weights, so its result can be compared only with a
    // five-scale call.
    for (std::size_t scale = 0; scale < WEIGHTS.size(); ++scale) {
        // One call covers all planes of the scale and returns a separate SSIM and CS for each,
        // which the loop below folds into that plane's product.
        const iq_test::ssim_result_ref r =
            iq_test::reference_ssim(xv, yv, {planes, height, width, static_cast<int>(window.size())}, q);
        const bool last = scale + 1 == WEIGHTS.size();
        for (int p = 0; p < planes; ++p)
            result[p] *= std::pow(std::max(last ? r.plane_ssim[p] : r.plane_cs[p], 0.0), WEIGHTS[scale]);
        xv = downsample(xv, planes, height, width);
        yv = downsample(yv, planes, height, width);
        height /= 2;
        width /= 2;
    }
    return result;
}

class MsSsimLibrary : public ::testing::TestWithParam<iq_test::cpu_build> {};

// Odd sizes (rows and columns dropped on the way down), windows of 3 to 11, every element type,
// several planes per call.
TEST_P(MsSsimLibrary, EqualsTheComposedScalesBitForBitAndTheDoubleReference) {
    IQ_SKIP_UNLESS_RUNS_HERE(GetParam());
    loaded_library lib(GetParam().path);
    auto ms_ssim = lib.symbol<decltype(iq_cpu_ms_ssim)>("iq_cpu_ms_ssim");
    std::mt19937_64 rng(iq_test::test_seed());
    struct shape {
        int planes, height, width, win;
    };
    // In each shape the smaller side shrinks to exactly the window size at the fifth scale: 53 to
    // 3, 176 to 11, 80 to 5 and 112 to 7. A larger window or a smaller image would no longer fit
    // there.
    for (const shape s : {shape{3, 53, 67, 3}, shape{2, 176, 181, 11}, shape{4, 97, 80, 5}, shape{1, 112, 112, 7}}) {
        const std::vector<float> window = iq_test::gaussian_window(s.win, 1.5);
        // The loop relies on the dtype codes running without gaps from 0 to IQ_DTYPE_F64. A type
        // numbered after that one would not be covered.
        for (int dtype = 0; dtype <= IQ_DTYPE_F64; ++dtype) {
            SCOPED_TRACE(std::string(GetParam().name) + " " + iq_test::dtype_name(dtype) + " " +
                         std::to_string(s.planes) + "x" + std::to_string(s.height) + "x" + std::to_string(s.width) +
                         " win " + std::to_string(s.win));
            const double hi = dtype == IQ_DTYPE_U8 ? 255.0 : 1.0;
            const auto a = iq_test::random_image(rng, s.planes, s.height, s.width, 0.0, hi);
            const iq_test::typed_images x = iq_test::encode(dtype, a);
            const iq_test::typed_images y = iq_test::encode(dtype, iq_test::distort(rng, a, 0.1, 0.0, hi));
            // The shift scales with the data range and the constants with its square. For 8-bit
            // images this gives 127.5, 6.5025 and 58.5225, the literals used in the next test.
            const double shift = hi / 2, c1 = 1e-4 * hi * hi, c2 = 9e-4 * hi * hi;
            std::vector<double> out(s.planes, -7.0);
            ASSERT_EQ(IQ_OK, ms_ssim(x.data(), y.data(), dtype, s.planes, 1, s.height, s.width, window.data(), s.win,
                                     shift, c1, c2, WEIGHTS.data(), 5, out.data()));
            const std::vector<double> want =
                composed(lib, x, y, s.planes, s.height, s.width, window, shift, c1, c2, WEIGHTS);
            // The reference starts from x.values and y.values, not from the image a, which has not
            // been through the encoding.
            const std::vector<double> ref = reference(x.values, y.values, s.planes, s.height, s.width, window, shift, c1, c2);
            for (int p = 0; p < s.planes; ++p) {
                // Comparing the bytes plane by plane demands identical bits and still lets a
                // failure name its plane and print both values.
                EXPECT_EQ(0, std::memcmp(&out[p], &want[p], sizeof(double))) << "plane " << p << ": " << out[p]
                                                                              << " composed " << want[p];
                // The plain double reference rounds differently from the library, so here only
                // closeness can be asked for.
                EXPECT_NEAR(ref[p], out[p], 2e-5) << "plane " << p;
            }
            // The same planes as one image of several channels, and with fewer scales.
            std::vector<double> as_channels(s.planes);
            ASSERT_EQ(IQ_OK, ms_ssim(x.data(), y.data(), dtype, 1, s.planes, s.height, s.width, window.data(), s.win,
                                     shift, c1, c2, WEIGHTS.data(), 5, as_channels.data()));
            EXPECT_EQ(0, std::memcmp(as_channels.data(), out.data(), out.size() * sizeof(double)));
            // With three weights the third scale becomes the last, so it now contributes SSIM
            // where the five-scale call used CS. The weights are not renormalised and sum to
            // 0.6305.
            const std::vector<double> three(WEIGHTS.begin(), WEIGHTS.begin() + 3);
            // This call overwrites out, so every comparison with the five-scale scores has to come
            // before it.
            ASSERT_EQ(IQ_OK, ms_ssim(x.data(), y.data(), dtype, s.planes, 1, s.height, s.width, window.data(), s.win,
                                     shift, c1, c2, three.data(), 3, out.data()));
            const std::vector<double> want3 = composed(lib, x, y, s.planes, s.height, s.width, window, shift, c1, c2, three);
            EXPECT_EQ(0, std::memcmp(out.data(), want3.data(), out.size() * sizeof(double)));
        }
    }
}

// Identical inputs give exactly 1; checks in their order, each leaving the output untouched.
TEST_P(MsSsimLibrary, IdenticalInputsAndTheCheckOrder) {
    IQ_SKIP_UNLESS_RUNS_HERE(GetParam());
    loaded_library lib(GetParam().path);
    auto ms_ssim = lib.symbol<decltype(iq_cpu_ms_ssim)>("iq_cpu_ms_ssim");
    std::mt19937_64 rng(iq_test::test_seed());
    const std::vector<float> w = iq_test::gaussian_window(7, 1.5);
    const iq_test::typed_images x = iq_test::encode(IQ_DTYPE_U8, iq_test::random_image(rng, 2, 112, 120));
    std::vector<double> out(2, -7.0);
    ASSERT_EQ(IQ_OK, ms_ssim(x.data(), x.data(), 0, 2, 1, 112, 120, w.data(), 7, 127.5, 6.5025, 58.5225, WEIGHTS.data(),
                             5, out.data()));
    // Exact equality is possible because a term of exactly 1 stays 1 under any power, so it does
    // not matter that the weights sum to 1.0001.
    EXPECT_EQ(out[0], 1.0);
    EXPECT_EQ(out[1], 1.0);
    // Rows with two faults fix the order of the checks: batch 0 is reported ahead of window 12,
    // and window 12 ahead of zero scales. The size limit is tight, as 112 rows leave 7 at the
    // fifth scale for a window of 7 and 111 leave 6.
    struct check {
        const char* what;
        iq_status want;
        const void* x;
        int dtype, batch, height, width, win, scales;
        const double* weights;
    } checks[] = {
        {"x null", IQ_ERR_ARGUMENT, nullptr, 0, 2, 112, 120, 7, 5, WEIGHTS.data()},
        {"weights null", IQ_ERR_ARGUMENT, x.data(), 0, 2, 112, 120, 7, 5, nullptr},
        {"batch 0 before the window", IQ_ERR_SHAPE, x.data(), 0, 0, 112, 120, 12, 5, WEIGHTS.data()},
        {"window 12 before the scales", IQ_ERR_WINDOW, x.data(), 0, 2, 112, 120, 12, 0, WEIGHTS.data()},
        {"no scales", IQ_ERR_ARGUMENT, x.data(), 0, 2, 112, 120, 7, 0, WEIGHTS.data()},
        {"17 scales", IQ_ERR_ARGUMENT, x.data(), 0, 2, 112, 120, 7, 17, WEIGHTS.data()},
        {"111 rows: 6 at the fifth scale", IQ_ERR_SHAPE, x.data(), 0, 2, 111, 120, 7, 5, WEIGHTS.data()},
        {"dtype last", IQ_ERR_DTYPE, x.data(), 9, 2, 112, 120, 7, 5, WEIGHTS.data()},
    };
    for (const check& c : checks) {
        // The -7 values are set anew for each row, so a rejected call that wrote a score would be
        // caught in its own row.
        std::vector<double> o(2, -7.0);
        EXPECT_EQ(c.want, ms_ssim(c.x, x.data(), c.dtype, c.batch, 1, c.height, c.width, w.data(), c.win, 127.5, 6.5025,
                                  58.5225, c.weights, c.scales, o.data()))
            << c.what;
        EXPECT_TRUE(o[0] == -7.0 && o[1] == -7.0) << c.what;
    }
    auto text = lib.symbol<decltype(iq_cpu_status_text)>("iq_cpu_status_text");
    // The position in this array is the numeric status code, so reordering the codes or inserting
    // one in the middle breaks the test.
    const char* const texts[] = {"ok", "unsupported dtype", "unsupported shape", "unsupported window size",
                                 "unknown pixel op", "invalid argument", "internal error", "no CUDA device"};
    for (int s = 0; s < 8; ++s) EXPECT_STREQ(texts[s], text(s)) << s;
    // Codes outside the table, above it or negative, must give the same text as code 6.
    EXPECT_STREQ("internal error", text(8));
    EXPECT_STREQ("internal error", text(-2));
}

// Each build's name is used as the test suffix and so has to be unique among the builds.
INSTANTIATE_TEST_SUITE_P(CpuBuilds, MsSsimLibrary, ::testing::ValuesIn(iq_test::cpu_builds()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
