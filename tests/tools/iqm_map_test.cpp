// --map: each map PNG is exactly the library's SSIM map through the documented scale and
// palette, comes from the call that gave the mean, and never replaces a file unasked.
#include <sys/stat.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "direct_metrics.h"
#include "image_files.h"
#include "tool_harness.h"

namespace iqm_test {
namespace {

// Runs iqm with --map on generated images and compares the PNG files it writes, pixel for pixel,
// with colours worked out here. The expected side repeats each step on its own: the library is
// called directly for the map values, documented_index() turns a value into a step from 0 to 255,
// documented_palette() gives that step's colour, and overlay_grey() supplies the reference's share
// when the overlay is on. Further tests cover how often the library is called, when existing maps
// are kept, which options are refused, and the maps of the demo.
constexpr int EXIT_USAGE = 2, EXIT_OUTPUT = 4;

// Both the expected colours and the pixels read back are brought into this type, so one comparison
// covers all three components.
struct rgb {
    int r, g, b;
    bool operator==(const rgb& o) const { return r == o.r && g == o.g && b == o.b; }
};

// The documented palette, from Green's cubehelix formula: start 1, rotations -1, hue 1.5,
// gamma 1, fractions 0.10 to 0.92 in 256 steps.
std::vector<rgb> documented_palette() {
    std::vector<rgb> p;
    for (int i = 0; i < 256; ++i) {
        // Brightness runs from 0.10 at step 0 to 0.92 at step 255, about 0.0032 a step.
        const double l = 0.10 + 0.82 * i / 255.0;
        const double a = 1.5 * l * (1 - l) / 2;
        // This is start / 3 + rotations * l with start 1 and rotations -1.
        const double phi = 2 * M_PI * (1.0 / 3 - l);
        const double v[3] = {l + a * (-0.14861 * std::cos(phi) + 1.78277 * std::sin(phi)),
                             l + a * (-0.29227 * std::cos(phi) - 0.90649 * std::sin(phi)),
                             l + a * (1.97294 * std::cos(phi))};
        int q[3];
        // Clamped before scaling, so a component cannot leave 0..255. Step 0 has l = 0.10 and a =
        // 0.0675, which gives 0.2186, 0.0371 and 0.1139, so the darkest colour is 56, 9, 29.
        for (int k = 0; k < 3; ++k) q[k] = static_cast<int>(std::lround(std::fmin(1, std::fmax(0, v[k])) * 255));
        p.push_back({q[0], q[1], q[2]});
    }
    return p;
}

// SSIM 1.0 at the top, 0.5 and below at the bottom, rounded to the nearest of 256 steps.
int documented_index(float v) {
    const double t = (static_cast<double>(v) - 0.5) / 0.5;
    // Written as a negated comparison so that NaN also lands on step 0 and never reaches the cast
    // to int, which is undefined for it.
    if (!(t > 0)) return 0;
    if (t >= 1) return 255;
    // An SSIM of 0.75 gives t = 0.5, and 127.5 + 0.5 floors to step 128.
    return static_cast<int>(std::floor(t * 255 + 0.5));
}

struct decoded_png {
    int width = 0, height = 0;
    std::vector<std::uint8_t> bytes;  // 3 per pixel
    // Rows lie one after another without padding. There is no bounds check, so callers first
    // assert the width and height, which also stops them when a failed read has left both at 0.
    rgb at(int r, int c) const {
        const std::size_t i = 3 * (static_cast<std::size_t>(r) * width + c);
        return {bytes[i], bytes[i + 1], bytes[i + 2]};
    }
};

decoded_png read_png_rgb(const std::string& path) {
    png_image img;
    // libpng's simplified API wants the struct zeroed and its version set before the first call.
    std::memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    decoded_png out;
    if (!png_image_begin_read_from_file(&img, path.c_str())) {
        ADD_FAILURE() << path << ": " << img.message;
        return out;
    }
    // Has to be set between the begin and finish calls: it makes libpng convert whatever the file
    // holds to three bytes a pixel, and PNG_IMAGE_SIZE below depends on it.
    img.format = PNG_FORMAT_RGB;
    out.width = static_cast<int>(img.width);
    out.height = static_cast<int>(img.height);
    out.bytes.resize(PNG_IMAGE_SIZE(img));
    // A row stride of 0 means tightly packed rows, which at() relies on. On failure the image is
    // still returned at full size, but the test is already marked as failed.
    if (!png_image_finish_read(&img, nullptr, out.bytes.data(), 0, nullptr)) ADD_FAILURE() << path << ": " << img.message;
    return out;
}

bool exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

// The last three fields repeat what `extra` tells iqm. They steer the expected side, so the two
// have to be changed together: "--window 7" goes with taps 7.
struct map_case {
    const char* what;
    int channels;  // in the files
    int bits;
    std::vector<std::string> extra;  // more iqm arguments
    bool luma;
    int taps;
    bool overlay;
};

// The library's map, from the same library file iqm was told to use.
std::vector<float> library_map(const planes& x, const planes& y, double L, int taps) {
    cpu_library lib(IQ_CPU_LIBRARY, 1);
    const std::vector<float> window = iq_test::gaussian_window(taps, 1.5);
    // The window has to lie wholly inside the image, so the map is taps - 1 smaller each way: 61
    // by 47 pixels with 11 taps give 51 by 37. The sizes are unsigned, so taps must not exceed
    // either side by more than the 1 added back.
    const std::size_t oh = x.height - taps + 1, ow = x.width - taps + 1;
    std::vector<float> map(static_cast<std::size_t>(x.count) * oh * ow);
    std::vector<double> means(static_cast<std::size_t>(x.count));
    // The two stabilising constants scale with the sample range: for L = 255 they are 2.55 squared
    // = 6.5025 and 7.65 squared = 58.5225. EXPECT is used because ASSERT cannot return from a
    // function that yields a value. The means are filled in but not needed here.
    EXPECT_EQ(IQ_OK, lib.ssim(x.data(), y.data(), x.dtype, x.count, 1, x.height, x.width, window.data(), taps, L / 2,
                              (0.01 * L) * (0.01 * L), (0.03 * L) * (0.03 * L), map.data(), means.data()));
    return map;
}

// The reference's grey on 0..255 as the overlay uses it.
int overlay_grey(const test_image& t, int r, int c, int maxval) {
    // Adding maxval / 2 rounds to nearest: 32768 of 65535 becomes 8388607 / 65535, which is 128.
    // At 8 bits the sample comes back unchanged.
    auto s8 = [&](int ch) { return (t.at(r, c, ch) * 255 + maxval / 2) / maxval; };
    if (t.channels < 3) return s8(0);
    // The weights add up to 1000, so white stays 255, and the 500 rounds to nearest in integer
    // arithmetic.
    return (299 * s8(0) + 587 * s8(1) + 114 * s8(2) + 500) / 1000;
}

TEST(IqmMap, EveryPixelIsTheLibrarysMapThroughTheDocumentedScale) {
    const std::vector<rgb> palette = documented_palette();
    // clang-format off
    const map_case cases[] = {
        {"gray 8-bit", 1, 8, {}, false, 11, false},
        {"rgb 8-bit", 3, 8, {}, false, 11, false},
        {"rgb 8-bit, luma", 3, 8, {"--luma"}, true, 11, false},
        {"rgb 16-bit, 7 taps", 3, 16, {"--window", "7"}, false, 7, false},
        {"rgb 8-bit over the reference", 3, 8, {"--map-overlay"}, false, 11, true},
        {"gray 16-bit over the reference, 5 taps", 1, 16, {"--map-overlay", "--window", "5"}, false, 5, true},
    };
    // clang-format on
    std::mt19937_64 rng(iq_test::test_seed());
    for (const map_case& c : cases) {
        SCOPED_TRACE(c.what);
        scratch_dir dir;
        const int maxval = c.bits == 16 ? 65535 : 255;
        const test_image ref = random_test_image(rng, 61, 47, c.channels, c.bits);
        // No noise on the left, growing noise to the right: the map spans the whole scale.
        test_image dist = ref;
        std::normal_distribution<double> n(0, 1);
        for (int r = 0; r < ref.height; ++r)
            for (int col = 0; col < ref.width; ++col)
                for (int ch = 0; ch < ref.channels; ++ch) {
                    std::uint16_t& s = dist.samples[(static_cast<std::size_t>(r) * ref.width + col) * ref.channels + ch];
                    // Up to column 25 the factor is 0 and the images agree, giving SSIM 1.0 where
                    // the window sees nothing else. At the last column, 60, it is 35 / 36, a
                    // deviation of about 0.29 of the full range.
                    const double v = s + n(rng) * maxval * 0.3 * std::fmax(0, col - 25) / (ref.width - 25);
                    s = static_cast<std::uint16_t>(std::lround(std::fmin(maxval, std::fmax(0, v))));
                }
        write_png(dir / "ref.png", ref);
        write_png(dir / "dist.png", dist);
        // The CPU backend is forced because the expected map comes from the CPU library, and a
        // tiny difference in a float could move a pixel to the next step.
        std::vector<std::string> args = {"--backend", "cpu", "-m", "ssim", "--map", dir / "maps"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        args.push_back(dir / "ref.png");
        args.push_back(dir / "dist.png");
        const run_result r = run_iqm(args);
        ASSERT_EQ(0, r.status) << r.err;

        const planes x = colour_planes(ref, maxval, c.luma), y = colour_planes(dist, maxval, c.luma);
        const std::vector<float> map = library_map(x, y, maxval, c.taps);
        const int oh = ref.height - c.taps + 1, ow = ref.width - c.taps + 1;
        // One plane, from a gray file or --luma, gives a name without a channel suffix; three
        // planes give one file each.
        const std::vector<std::string> names =
            x.count == 1 ? std::vector<std::string>{"dist-ssim.png"}
                         : std::vector<std::string>{"dist-ssim-r.png", "dist-ssim-g.png", "dist-ssim-b.png"};
        // Counts steps over all planes of the case, for the coverage checks after the loop.
        std::vector<int> seen(256, 0);
        for (int p = 0; p < x.count; ++p) {
            SCOPED_TRACE(names[p]);
            const decoded_png png = read_png_rgb(dir / ("maps/" + names[p]));
            ASSERT_EQ(ow, png.width);
            ASSERT_EQ(oh, png.height);
            int wrong = 0;
            for (int row = 0; row < oh; ++row) {
                for (int col = 0; col < ow; ++col) {
                    // Planes follow each other in the map, each of oh * ow values, so the stride
                    // is the reduced map size and not the image's.
                    const int idx = documented_index(map[(static_cast<std::size_t>(p) * oh + row) * ow + col]);
                    ++seen[idx];
                    rgb want = palette[idx];
                    if (c.overlay) {
                        // A map pixel belongs to the centre of its window: with 11 taps, map pixel
                        // 0,0 sits over reference pixel 5,5.
                        const int g = overlay_grey(ref, row + (c.taps - 1) / 2, col + (c.taps - 1) / 2, maxval);
                        // Three parts map colour to two parts grey, with 2 added to round the
                        // division by 5: colour 56 over grey 100 gives 370 / 5 = 74.
                        want = {(3 * want.r + 2 * g + 2) / 5, (3 * want.g + 2 * g + 2) / 5, (3 * want.b + 2 * g + 2) / 5};
                    }
                    // The count rises for each wrong pixel, but only the first three are
                    // described, so a broken map does not flood the log.
                    if (!(png.at(row, col) == want) && ++wrong <= 3) {
                        ADD_FAILURE() << "at " << row << "," << col << ": index " << idx << ", got " << png.at(row, col).r
                                      << " " << png.at(row, col).g << " " << png.at(row, col).b;
                    }
                }
            }
            EXPECT_EQ(0, wrong);
        }
        // The noise ramp reaches both ends of the scale and much between.
        EXPECT_GT(seen[255], 0);
        EXPECT_GT(seen[0], 0);
        int used = 0;
        for (int s : seen) used += s > 0;
        // Without a good spread of steps, the comparison above could pass while testing little of
        // the palette.
        EXPECT_GT(used, 100);
    }
}

// -m ssimulacra2: per XYB channel the sum of the library's three first-scale maps, drawn as
// 1 - error on the same scale, full size (plain and over the reference); identical images give
// the lightest colour everywhere; no SSIM map unless ssim is measured too.
TEST(IqmMap, Ssimulacra2MapsAreTheLibrarysSummedMapsOnTheScale) {
    const std::vector<rgb> palette = documented_palette();
    std::mt19937_64 rng(iq_test::test_seed());
    const test_image ref = random_test_image(rng, 53, 37, 3, 8);
    test_image dist = ref;
    std::normal_distribution<double> n(0, 1);
    for (int r = 0; r < ref.height; ++r)
        for (int col = 0; col < ref.width; ++col)
            for (int ch = 0; ch < 3; ++ch) {
                std::uint16_t& s = dist.samples[(static_cast<std::size_t>(r) * ref.width + col) * 3 + ch];
                const double v = s + n(rng) * 255 * 0.4 * std::fmax(0, col - 20) / (ref.width - 20);
                s = static_cast<std::uint16_t>(std::lround(std::fmin(255, std::fmax(0, v))));
            }
    const planes x = colour_planes(ref, 255, false), y = colour_planes(dist, 255, false);
    const std::size_t np = static_cast<std::size_t>(ref.height) * ref.width;
    iq_test::loaded_library lib(IQ_CPU_LIBRARY);
    // The type comes from the header's declaration, so the call is checked against the real
    // signature.
    auto maps_of = lib.symbol<decltype(iq_cpu_ssimulacra2_maps)>("iq_cpu_ssimulacra2_maps");
    for (const bool same : {false, true}) {
        for (const bool overlay : {false, true}) {
            SCOPED_TRACE(std::string(same ? "identical" : "noise ramp") + (overlay ? ", over the reference" : ""));
            scratch_dir dir;
            write_png(dir / "ref.png", ref);
            write_png(dir / "dist.png", same ? ref : dist);
            // psnr is measured as well but ssim is not, so no SSIM map may appear.
            std::vector<std::string> args = {"--backend", "cpu", "-m", "psnr,ssimulacra2", "--map", dir / "maps"};
            if (overlay) args.push_back("--map-overlay");
            args.push_back(dir / "ref.png");
            args.push_back(dir / "dist.png");
            const run_result r = run_iqm(args);
            ASSERT_EQ(0, r.status) << r.err;
            EXPECT_FALSE(exists(dir / "maps/dist-ssim-r.png"));
            // Three channels of three maps each, all at full image size.
            std::vector<float> maps(9 * np);
            ASSERT_EQ(IQ_OK, maps_of(x.data(), same ? x.data() : y.data(), x.dtype, 1, ref.height, ref.width, maps.data()));
            std::vector<int> seen(256, 0);
            const char* const names[] = {"dist-ssimulacra2-x.png", "dist-ssimulacra2-y.png", "dist-ssimulacra2-b.png"};
            for (int c = 0; c < 3; ++c) {
                SCOPED_TRACE(names[c]);
                const decoded_png png = read_png_rgb(dir / (std::string("maps/") + names[c]));
                ASSERT_EQ(ref.width, png.width);
                ASSERT_EQ(ref.height, png.height);
                int wrong = 0;
                for (int row = 0; row < ref.height; ++row) {
                    for (int col = 0; col < ref.width; ++col) {
                        const std::size_t i = static_cast<std::size_t>(row) * ref.width + col;
                        // Points to the first of this channel's three maps; the other two follow
                        // np and 2 * np values later.
                        const float* m = maps.data() + 3 * static_cast<std::size_t>(c) * np;
                        // Float addition is not associative, so the order matters: another
                        // grouping could push a pixel over the edge of a step.
                        const float error = (m[i] + m[np + i]) + m[2 * np + i];
                        // No error gives 1.0 and step 255; a sum of 0.5 or more gives step 0.
                        const int idx = documented_index(1.0f - error);
                        ++seen[idx];
                        rgb want = palette[idx];
                        if (overlay) {
                            // These maps are full size, so unlike the SSIM overlay no window
                            // offset is needed.
                            const int g = overlay_grey(ref, row, col, 255);
                            want = {(3 * want.r + 2 * g + 2) / 5, (3 * want.g + 2 * g + 2) / 5, (3 * want.b + 2 * g + 2) / 5};
                        }
                        if (!(png.at(row, col) == want) && ++wrong <= 3) ADD_FAILURE() << "at " << row << "," << col;
                    }
                }
                EXPECT_EQ(0, wrong);
            }
            if (same) {
                // Identical images have no error, so all 3 * 53 * 37 = 5883 pixels take the
                // lightest step.
                EXPECT_EQ(static_cast<int>(3 * np), seen[255]);
            } else {
                int used = 0;
                for (int v : seen) used += v > 0;
                EXPECT_GT(seen[255], 0);
                EXPECT_GT(used, 30);
            }
        }
    }
}

// What the help text promises of the palette: 256 distinct colours whose brightness rises with
// SSIM, dark at 0.5, light at 1.0.
TEST(IqmMap, TheDocumentedPaletteReadsDarkToLight) {
    const std::vector<rgb> p = documented_palette();
    // Under these weights the cosine and sine terms of the palette cancel, so before rounding
    // brightness is just 255 * l.
    auto luma = [](const rgb& c) { return 0.30 * c.r + 0.59 * c.g + 0.11 * c.b; };
    for (int i = 1; i < 256; ++i) {
        EXPECT_FALSE(p[i] == p[i - 1]) << i;
        // Brightness rises by 0.82 a step, but rounding can shift each of the two colours by up to
        // 0.5, so neighbours may dip by 0.18. Over the 8 steps compared below the rise is 6.56,
        // which rounding cannot hide.
        EXPECT_GT(luma(p[i]), luma(p[i - 1]) - 0.6) << i;  // rounding of each component only
        if (i >= 8) {
            EXPECT_GT(luma(p[i]), luma(p[i - 8])) << i;
        }
    }
    EXPECT_LT(luma(p[0]), 40);
    EXPECT_GT(luma(p[255]), 220);
}

// A stand-in library counts its SSIM calls and answers each with the count: two pairs measured
// with maps must read 1 and 2, one call each, and the maps must be the stand-in's all-1.0 map.
TEST(IqmMap, TheMapComesFromTheCallThatGaveTheMean) {
    scratch_dir dir;
    std::mt19937_64 rng(iq_test::test_seed());
    const test_image t = random_test_image(rng, 30, 20, 1, 8);
    write_png(dir / "ref.png", t);
    write_png(dir / "a.png", noisy_copy(rng, t, 0.1));
    write_png(dir / "b.png", noisy_copy(rng, t, 0.1));
    const run_result r = run_iqm({"--lib-dir", std::string(IQM_FAKE_LIBRARIES) + "/count_ssim", "--csv", "-m", "ssim",
                                  "--map", dir / "maps", dir / "ref.png", dir / "a.png", dir / "b.png"});
    ASSERT_EQ(0, r.status) << r.err;
    const std::vector<csv_row> rows = parse_csv(r.out);
    ASSERT_EQ(2u, rows.size());
    EXPECT_EQ(1.0, csv_number(rows[0], "ssim"));
    // A separate library call to draw the first pair's map would make this 3 instead of 2.
    EXPECT_EQ(2.0, csv_number(rows[1], "ssim"));
    const rgb top = documented_palette()[255];
    for (const char* name : {"a-ssim.png", "b-ssim.png"}) {
        const decoded_png png = read_png_rgb(dir / (std::string("maps/") + name));
        // The default window has 11 taps, so 30 by 20 pixels give a map of 20 by 10.
        ASSERT_EQ(20, png.width);
        ASSERT_EQ(10, png.height);
        for (int row = 0; row < png.height; ++row)
            for (int col = 0; col < png.width; ++col) ASSERT_TRUE(png.at(row, col) == top) << name;
    }
}

TEST(IqmMap, ExistingFilesAreKeptUnlessForced) {
    scratch_dir dir;
    std::mt19937_64 rng(iq_test::test_seed());
    const test_image t = random_test_image(rng, 30, 20, 1, 8);
    // Two folders hold a distorted file of the same name. The map's name is built from the file
    // name alone, so both lead to x-ssim.png.
    mkdir((dir / "one").c_str(), 0777);
    mkdir((dir / "two").c_str(), 0777);
    write_png(dir / "ref.png", t);
    write_png(dir / "one/x.png", noisy_copy(rng, t, 0.02));
    // Much noisier than the file in the other folder, so the two maps differ and a replaced file
    // can be told from a kept one.
    write_png(dir / "two/x.png", noisy_copy(rng, t, 0.3));
    const std::string map = dir / "maps/x-ssim.png";
    const std::vector<std::string> base = {"-m", "ssim", "--map", dir / "maps", dir / "ref.png"};
    auto with = [&](std::vector<std::string> extra) {
        std::vector<std::string> a = base;
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    };

    ASSERT_EQ(0, run_iqm(with({dir / "one/x.png"})).status);
    // Kept as the reference for the later comparisons, which need iqm to write the same bytes for
    // the same input.
    const std::vector<std::uint8_t> first = read_bytes(map);

    // The same name again, without --force: refused, file untouched, the table still printed.
    run_result r = run_iqm(with({dir / "two/x.png"}));
    EXPECT_EQ(EXIT_OUTPUT, r.status);
    // The whole of stderr is compared, so any additional warning would fail here too.
    EXPECT_EQ("iqm: " + map + ": exists; --force replaces it\n", r.err);
    EXPECT_NE(std::string::npos, r.out.find("two/x.png"));
    EXPECT_EQ(first, read_bytes(map));

    r = run_iqm(with({"--force", dir / "two/x.png"}));
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_NE(first, read_bytes(map));

    // Two distorted files of one name in one run: the second map would replace the first.
    r = run_iqm(with({"--force", dir / "one/x.png", dir / "two/x.png"}));
    EXPECT_EQ(EXIT_OUTPUT, r.status);
    EXPECT_EQ("iqm: " + map + ": already written for an earlier pair of this run (same file name)\n", r.err);
    EXPECT_EQ(first, read_bytes(map));
}

TEST(IqmMap, OptionsThatCannotWork) {
    struct usage_case {
        std::vector<std::string> args;
        std::string message;
    };
    // The test creates none of the files named here, so the options have to be refused before any
    // input is opened.
    const usage_case cases[] = {
        {{"--map", "m", "-m", "psnr", "a.png", "b.png"}, "iqm: --map draws the SSIM and SSIMULACRA2 maps: include ssim or ssimulacra2 in --metrics"},
        {{"--map-overlay", "a.png", "b.png"}, "iqm: --map-overlay needs --map DIR"},
        {{"--plot", "chart.pdf", "a.png", "b.png"}, "iqm: --plot: the file name must end in .svg or .png, got 'chart.pdf'"},
        {{"--demo", "--map", "m"}, "iqm: --map and --plot measure files; the demo writes its maps with --demo-out DIR"},
    };
    for (const usage_case& c : cases) {
        const run_result r = run_iqm(c.args);
        EXPECT_EQ(EXIT_USAGE, r.status);
        // Position 0 means stderr begins with the message; more text may follow it.
        EXPECT_EQ(0u, r.err.find(c.message)) << r.err;
    }
}

TEST(IqmMap, TheDemoWritesTheMapsOfItsDistortions) {
    scratch_dir dir;
    const run_result r = run_iqm({"--demo-out", dir / "demo", "-m", "ssim"});
    ASSERT_EQ(0, r.status) << r.err;
    for (const char* d : {"blur", "noise", "jpeg-q10"}) {
        for (const char* ch : {"r", "g", "b"}) {
            const decoded_png png = read_png_rgb(dir / ("demo/" + std::string(d) + "-ssim-" + ch + ".png"));
            // 374 is a side of 384 less the 10 pixels lost to the 11-tap window.
            EXPECT_EQ(374, png.width) << d;
            EXPECT_EQ(374, png.height) << d;
        }
    }
    // The reference is not measured against itself, so it gets no map.
    EXPECT_FALSE(exists(dir / "demo/reference-ssim-r.png"));
}

}  // namespace
}  // namespace iqm_test
