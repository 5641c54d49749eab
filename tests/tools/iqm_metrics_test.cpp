// iqm's numbers end to end: files the test writes, the tool run as a process, and the same
// metrics from the library called directly (and MS-SSIM from a double-precision reference).
#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "direct_metrics.h"
#include "image_files.h"
#include "tool_harness.h"

namespace iqm_test {
namespace {

struct build_case {
    const char* backend;  // iqm's --backend
    const char* library;  // the file the test loads itself
};

// Both CPU builds where this processor runs them.
std::vector<build_case> runnable_builds() {
    std::vector<build_case> builds = {{"cpu", IQ_CPU_LIBRARY}};
    iq_test::loaded_library base(IQ_CPU_LIBRARY);
    if (base.symbol<int()>("iq_cpu_has_avx2")() == 1) builds.push_back({"cpu-avx2", IQ_CPU_AVX2_LIBRARY});
    return builds;
}

struct format_case {
    const char* name;
    const char* ext;
    int channels;  // in the file, alpha included
    int bits;
    int maxval;
    bool luma;
};

const format_case FORMATS[] = {
    {"png 8-bit gray", "png", 1, 8, 255, false},     {"png 8-bit gray+alpha", "png", 2, 8, 255, false},
    {"png 8-bit rgb", "png", 3, 8, 255, false},      {"png 8-bit rgba", "png", 4, 8, 255, false},
    {"png 16-bit gray", "png", 1, 16, 65535, false}, {"png 16-bit rgb", "png", 3, 16, 65535, false},
    {"png 16-bit rgba", "png", 4, 16, 65535, false}, {"pgm 8-bit", "pgm", 1, 8, 255, false},
    {"ppm 8-bit", "ppm", 3, 8, 255, false},          {"pgm 16-bit", "pgm", 1, 16, 65535, false},
    {"ppm maxval 1023", "ppm", 3, 16, 1023, false},  {"pgm maxval 100", "pgm", 1, 8, 100, false},
    {"jpeg rgb", "jpg", 3, 8, 255, false},           {"jpeg gray", "jpg", 1, 8, 255, false},
    {"png 8-bit rgb, luma", "png", 3, 8, 255, true}, {"png 16-bit rgba, luma", "png", 4, 16, 65535, true},
    {"jpeg rgb, luma", "jpg", 3, 8, 255, true},      {"png 8-bit gray, luma", "png", 1, 8, 255, true},
};

// Writes the image in the case's format and returns the samples the file really holds.
test_image write_case(const format_case& f, const std::string& path, const test_image& t) {
    const std::string ext = f.ext;
    if (ext == "png") {
        write_png(path, t);
    } else if (ext == "jpg") {
        write_jpeg(path, t, 90);
        return read_jpeg(path);
    } else {
        write_pnm(path, t, f.maxval);
    }
    return t;
}

TEST(IqmMetrics, EachMetricEqualsTheLibraryCalledDirectly) {
    const std::uint64_t seed = iq_test::test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    for (const build_case& build : runnable_builds()) {
        cpu_library lib(build.library, 2);
        for (const format_case& f : FORMATS) {
            SCOPED_TRACE(std::string(build.backend) + ", " + f.name);
            std::mt19937_64 rng(seed);
            scratch_dir dir;
            const std::string ref_path = dir / (std::string("ref.") + f.ext);
            const std::string dist_path = dir / (std::string("dist.") + f.ext);
            const test_image ref =
                write_case(f, ref_path, random_test_image(rng, 41, 37, f.channels, f.bits, f.maxval));
            const test_image dist = write_case(f, dist_path, noisy_copy(rng, ref, 0.05, f.maxval));

            std::vector<std::string> args = {
                "--backend", build.backend, "--threads", "2", "--csv", "-m", "psnr,mse,mae,ssim,gmsd",
                ref_path,    dist_path};
            if (f.luma) args.insert(args.begin(), "--luma");
            const run_result r = run_iqm(args);
            ASSERT_EQ(0, r.status) << r.err;
            const std::vector<csv_row> rows = parse_csv(r.out);
            ASSERT_EQ(1u, rows.size()) << r.out;

            const planes x = colour_planes(ref, f.maxval, f.luma), y = colour_planes(dist, f.maxval, f.luma);
            const direct_values want = library_values(lib, x, y, f.maxval);
            EXPECT_EQ(std::to_string(x.count), rows[0].at("channels"));
            EXPECT_EQ(want.psnr, csv_number(rows[0], "psnr"));
            EXPECT_EQ(want.mse, csv_number(rows[0], "mse"));
            EXPECT_EQ(want.mae, csv_number(rows[0], "mae"));
            EXPECT_EQ(want.ssim, csv_number(rows[0], "ssim"));
            EXPECT_EQ(want.gmsd, csv_number(rows[0], "gmsd"));
            // The noise is real: a test of equal numbers must not pass on two perfect scores.
            EXPECT_LT(csv_number(rows[0], "ssim"), 0.99);
        }
    }
}

// The library's float32 statistics against the double reference. The finest scales average
// their per-position rounding over thousands of positions; the coarsest has one or two positions
// (176..200 pixels leave 11..12 at the fifth scale), whose SSIM carries a few 2^-24 of relative
// error, scaled by its weight 0.1333 in the product. Differences seen over seeds and both builds
// stay below 3e-8; 3e-7 leaves a margin of ten.
TEST(IqmMetrics, MsSsimMatchesTheDoublePrecisionFiveScaleFormula) {
    const std::uint64_t seed = iq_test::test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    struct ms_case {
        int width, height, channels, bits;
    };
    const ms_case cases[] = {{192, 180, 3, 8}, {177, 176, 1, 16}, {200, 191, 4, 8}};
    for (const build_case& build : runnable_builds()) {
        for (const ms_case& c : cases) {
            SCOPED_TRACE(std::string(build.backend) + " " + std::to_string(c.width) + "x" +
                         std::to_string(c.height) + " channels " + std::to_string(c.channels) + " bits " +
                         std::to_string(c.bits));
            std::mt19937_64 rng(seed);
            scratch_dir dir;
            const test_image ref = random_test_image(rng, c.width, c.height, c.channels, c.bits);
            const test_image dist = noisy_copy(rng, ref, 0.04);
            write_png(dir / "ref.png", ref);
            write_png(dir / "dist.png", dist);
            const run_result r = run_iqm({"--backend", build.backend, "--csv", "-m", "ms-ssim,ssim",
                                          dir / "ref.png", dir / "dist.png"});
            ASSERT_EQ(0, r.status) << r.err;
            const std::vector<csv_row> rows = parse_csv(r.out);
            ASSERT_EQ(1u, rows.size());

            const double L = c.bits == 16 ? 65535 : 255;
            const planes x = colour_planes(ref, static_cast<int>(L), false),
                         y = colour_planes(dist, static_cast<int>(L), false);
            const std::size_t n = static_cast<std::size_t>(c.width) * c.height;
            double want = 0;
            for (int p = 0; p < x.count; ++p) {
                const std::vector<double> xp(x.values.begin() + p * n, x.values.begin() + (p + 1) * n);
                const std::vector<double> yp(y.values.begin() + p * n, y.values.begin() + (p + 1) * n);
                want += ms_ssim_reference(xp, yp, c.height, c.width, L);
            }
            want /= x.count;
            const double got = csv_number(rows[0], "ms_ssim");
            EXPECT_NEAR(want, got, 3e-7);
            // Multi-scale is not single-scale: the coarse scales see less of the noise.
            EXPECT_GT(got, csv_number(rows[0], "ssim") + 0.01);
        }
    }
}

// --data-range far from the samples. The library takes the constants in float32 and forms the
// products of the SSIM terms there: unscaled, a peak of 1e12 gave NaN and 1e15 an MS-SSIM of 2.01.
// Every peak whose constants fit float32 gives the double-precision SSIM, MS-SSIM and GMSD; one
// whose C2 = (K2 L)^2 (or GMSD's c) does not is refused as a usage error, not measured as NaN.
TEST(IqmMetrics, PeaksFarFromTheSamplesGiveTheDoublePrecisionSsim) {
    const std::uint64_t seed = iq_test::test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    scratch_dir dir;
    const int w = 180, h = 177;
    const test_image ref = random_test_image(rng, w, h, 1, 8);
    const test_image dist = noisy_copy(rng, ref, 0.04);
    write_png(dir / "ref.png", ref);
    write_png(dir / "dist.png", dist);
    const planes x = colour_planes(ref, 255, false), y = colour_planes(dist, 255, false);
    struct peak_case {
        const char* peak;
        double tolerance;  // of SSIM and MS-SSIM against the double reference
    };
    // Up to 2^28 the samples are measured as they are, with the shift at L / 2: where L / 2 lies
    // far above the samples, float32 moments about it carry errors near 2^-24 (L / 2)^2 against
    // C2 = (0.03 L)^2, up to a few 1e-6 (seen: 2.5e-6 of MS-SSIM at 1e8). Beyond, the scaled inputs
    // put the shift at the samples. With C1 and C2 vanishing beside the variances (a peak of 1 or
    // less over 8-bit samples), the coarsest MS-SSIM scale's CS is a ratio of float32 moments of a
    // few positions (seen: 1.7e-6).
    const peak_case cases[] = {{"1e-30", 5e-6}, {"1e-12", 5e-6}, {"1", 5e-6},    {"255", 3e-7},
                               {"1e8", 5e-6},   {"1e12", 3e-7},  {"1e19", 3e-7}, {"3e20", 3e-7}};
    for (const peak_case& c : cases) {
        SCOPED_TRACE(std::string("--data-range ") + c.peak);
        const run_result r = run_iqm({"--csv", "-m", "ssim,ms-ssim,gmsd,psnr", "--data-range", c.peak,
                                      dir / "ref.png", dir / "dist.png"});
        ASSERT_EQ(0, r.status) << r.err;
        const std::vector<csv_row> rows = parse_csv(r.out);
        ASSERT_EQ(1u, rows.size());
        const double L = std::strtod(c.peak, nullptr);
        double ssim = 0, cs = 0;
        ssim_cs_reference(x.values, y.values, h, w, L, &ssim, &cs);
        EXPECT_NEAR(ssim, csv_number(rows[0], "ssim"), c.tolerance);
        EXPECT_NEAR(ms_ssim_reference(x.values, y.values, h, w, L), csv_number(rows[0], "ms_ssim"), c.tolerance);
        EXPECT_NEAR(gmsd_reference(x.values, y.values, h, w, L), csv_number(rows[0], "gmsd"), 1e-6);
    }

    struct refused_case {
        std::vector<std::string> args;
        std::string message;
    };
    const refused_case refused[] = {
        {{"-m", "ssim", "--data-range", "6.2e20"},
         "iqm: --data-range: 6.2e+20 makes SSIM's C2 = (K2 L)^2 = 3.46e+38, beyond float32 (3.4e+38)"},
        {{"--data-range", "1e300"},
         "iqm: --data-range: 1e+300 makes SSIM's C1 = (K1 L)^2 = inf, beyond float32 (3.4e+38)"},
        {{"-m", "psnr,gmsd", "--data-range", "4e20"},
         "iqm: --data-range: 4e+20 makes GMSD's c = 170 (L/255)^2 = 4.18e+38, beyond float32 (3.4e+38) (or set "
         "--gmsd-c)"},
        {{"-m", "gmsd", "--gmsd-c", "1e39"}, "iqm: --gmsd-c: 1e+39 is beyond float32 (3.4e+38)"},
        {{"-m", "ssim", "--k2", "1e35"},
         "iqm: --k2: K2 with a peak of 65535 makes SSIM's C2 = (K2 L)^2 = 4.29e+79, beyond float32 (3.4e+38)"},
    };
    for (const refused_case& c : refused) {
        SCOPED_TRACE(c.message);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {dir / "ref.png", dir / "dist.png"});
        const run_result r = run_iqm(args);
        EXPECT_EQ(2, r.status) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
        ASSERT_FALSE(r.err_lines().empty());
        EXPECT_EQ(c.message, r.err_lines()[0]);
    }
    // GMSD's limit is not SSIM's: without GMSD the same peak is measured.
    const run_result ok = run_iqm({"--csv", "-m", "ssim", "--data-range", "4e20", dir / "ref.png", dir / "dist.png"});
    EXPECT_EQ(0, ok.status) << ok.err;
}

TEST(IqmMetrics, IdenticalImagesScorePerfectly) {
    std::mt19937_64 rng(iq_test::test_seed());
    scratch_dir dir;
    const test_image rgb8 = random_test_image(rng, 180, 176, 3, 8);
    const test_image gray16 = random_test_image(rng, 176, 190, 1, 16);
    write_png(dir / "rgb8.png", rgb8);
    write_png(dir / "gray16.png", gray16);
    write_jpeg(dir / "rgb8.jpg", rgb8, 75);
    write_pnm(dir / "gray16.pgm", gray16, 65535);
    for (const char* name : {"rgb8.png", "gray16.png", "rgb8.jpg", "gray16.pgm"}) {
        SCOPED_TRACE(name);
        for (const char* format : {"--csv", "--json"}) {
            const run_result r = run_iqm({format, dir / name, dir / name});
            ASSERT_EQ(0, r.status) << r.err;
            if (std::string(format) == "--json") {
                EXPECT_NE(std::string::npos, r.out.find("\"psnr\": \"inf\"")) << r.out;
                continue;
            }
            const std::vector<csv_row> rows = parse_csv(r.out);
            ASSERT_EQ(1u, rows.size());
            EXPECT_EQ("inf", rows[0].at("psnr"));
            EXPECT_EQ(0.0, csv_number(rows[0], "mse"));
            EXPECT_EQ(0.0, csv_number(rows[0], "mae"));
            EXPECT_NEAR(1.0, csv_number(rows[0], "ssim"), 1e-6);
            EXPECT_NEAR(1.0, csv_number(rows[0], "ms_ssim"), 1e-6);
            EXPECT_NEAR(0.0, csv_number(rows[0], "gmsd"), 1e-7);
        }
    }
}

// 175 pixels leave 10 at the fifth scale, one short of the window.
TEST(IqmMetrics, TooSmallForMsSsimIsAnErrorOnlyWhenAskedFor) {
    std::mt19937_64 rng(iq_test::test_seed());
    scratch_dir dir;
    write_png(dir / "a.png", random_test_image(rng, 200, 175, 1, 8));
    write_png(dir / "b.png", random_test_image(rng, 200, 175, 1, 8));

    run_result r = run_iqm({"--csv", "-m", "ms-ssim", dir / "a.png", dir / "b.png"});
    EXPECT_EQ(1, r.status);
    ASSERT_EQ(1u, r.err_lines().size()) << r.err;
    EXPECT_EQ("iqm: " + dir / "a.png" +
                  ": 200x175 is too small for MS-SSIM (five scales, window of 11 taps)"
                  ": needs at least 176x176",
              r.err_lines()[0]);

    r = run_iqm({"--csv", dir / "a.png", dir / "b.png"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("too small for MS-SSIM")) << r.err;
    const std::vector<csv_row> rows = parse_csv(r.out);
    ASSERT_EQ(1u, rows.size());
    EXPECT_EQ("", rows[0].at("ms_ssim"));
    EXPECT_FALSE(rows[0].at("ssim").empty());
}

}  // namespace
}  // namespace iqm_test
