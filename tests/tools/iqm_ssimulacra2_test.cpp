// iqm -m ssimulacra2 end to end: the library called directly on the same sR'G'B' samples, and the
// reference tool's stored scores for the committed corpus pairs.
#include <cmath>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "image_files.h"
#include "iq.h"
#include "loaded_library.h"
#include "tool_harness.h"
#include "video_files.h"

namespace iqm_test {
namespace {

// The three sR'G'B' planes iqm hands to the library: 8-bit samples of peak 255 unscaled, others
// as float v * (1.0f / maxval); gray repeated in all three planes.
struct srgb {
    // Tells data() which of the two vectors is filled; the other stays empty.
    int dtype = IQ_DTYPE_U8;
    std::vector<std::uint8_t> u8;
    std::vector<float> f32;
    // The cast gives both arms of the conditional one pointer type. The pointer is good only while
    // this object lives and its vectors do not grow.
    const void* data() const { return dtype == IQ_DTYPE_U8 ? static_cast<const void*>(u8.data()) : f32.data(); }
};

// Builds the planes one after another, each row by row. Two channels count as gray and four as
// RGB, so an alpha channel is never read. Scaling multiplies by a float reciprocal instead of
// dividing, because the two can differ in the last bit and the callers compare scores exactly.
srgb srgb_planes(const test_image& t, int maxval) {
    const int colours = t.channels >= 3 ? 3 : 1;
    srgb p;
    // The peak decides, not the sample depth: the "ppm maxval 100" case has 8-bit samples but
    // still goes through the scaled float path.
    p.dtype = maxval == 255 ? IQ_DTYPE_U8 : IQ_DTYPE_F32;
    const float scale = 1.0f / static_cast<float>(maxval);
    for (int ch = 0; ch < 3; ++ch) {
        for (int r = 0; r < t.height; ++r) {
            for (int c = 0; c < t.width; ++c) {
                const std::uint16_t v = t.at(r, c, colours == 3 ? ch : 0);
                if (p.dtype == IQ_DTYPE_U8)
                    p.u8.push_back(static_cast<std::uint8_t>(v));
                else
                    p.f32.push_back(static_cast<float>(v) * scale);
            }
        }
    }
    return p;
}

// Both images must have the same dtype and size, since only x's dtype and one height and width are
// passed on. The score starts as NaN, which equals nothing, so a call that writes no result cannot
// pass a later comparison either.
double library_score(const char* path, const srgb& x, const srgb& y, int height, int width) {
    iq_test::loaded_library lib(path);
    auto f = lib.symbol<decltype(iq_cpu_ssimulacra2)>("iq_cpu_ssimulacra2");
    double score = NAN;
    EXPECT_EQ(IQ_OK, f(x.data(), y.data(), x.dtype, 1, height, width, &score, nullptr));
    return score;
}

// maxval stands apart from bits because PNM files may declare a peak below what their depth can
// hold, such as 1023 in 16-bit samples.
struct format_case {
    const char* name;
    const char* ext;
    int channels;
    int bits;
    int maxval;
};

// No row has an alpha channel: srgb_planes would drop it, while this metric blends it, which the
// alpha test below covers.
const format_case FORMATS[] = {
    {"png 8-bit rgb", "png", 3, 8, 255},      {"png 8-bit gray", "png", 1, 8, 255},
    {"png 16-bit rgb", "png", 3, 16, 65535},  {"png 16-bit gray", "png", 1, 16, 65535},
    {"ppm 8-bit", "ppm", 3, 8, 255},          {"pgm maxval 1023", "pgm", 1, 16, 1023},
    {"ppm maxval 100", "ppm", 3, 8, 100},     {"jpeg rgb", "jpg", 3, 8, 255},
};

TEST(IqmSsimulacra2, EqualsTheLibraryCalledDirectly) {
    const std::uint64_t seed = iq_test::test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    for (const format_case& f : FORMATS) {
        SCOPED_TRACE(f.name);
        // Reseeding for every format makes each case independent of those before it, so the traced
        // seed reproduces it alone.
        std::mt19937_64 rng(seed);
        scratch_dir dir;
        const std::string ref_path = dir / (std::string("ref.") + f.ext);
        const std::string dist_path = dir / (std::string("dist.") + f.ext);
        test_image ref = random_test_image(rng, 37, 29, f.channels, f.bits, f.maxval);
        test_image dist = noisy_copy(rng, ref, 0.04, f.maxval);
        if (std::string(f.ext) == "png") {
            write_png(ref_path, ref);
            write_png(dist_path, dist);
        } else if (std::string(f.ext) == "jpg") {
            // JPEG is lossy, so the samples that were written are not the ones iqm decodes. Both
            // images are replaced by what the files really hold before the library sees them; the
            // lower quality of the distorted file adds to its noise.
            write_jpeg(ref_path, ref, 90);
            write_jpeg(dist_path, dist, 60);
            ref = read_jpeg(ref_path);
            dist = read_jpeg(dist_path);
        } else {
            write_pnm(ref_path, ref, f.maxval);
            write_pnm(dist_path, dist, f.maxval);
        }
        const run_result r = run_iqm({"--backend", "cpu", "-t", "2", "--csv", "-m", "ssimulacra2", ref_path, dist_path});
        ASSERT_EQ(0, r.status) << r.err;
        const std::vector<csv_row> rows = parse_csv(r.out);
        ASSERT_EQ(1u, rows.size()) << r.out;
        const double want = library_score(IQ_CPU_LIBRARY, srgb_planes(ref, f.maxval), srgb_planes(dist, f.maxval),
                                          ref.height, ref.width);
        // Exact equality also requires the CSV to print enough digits for the double to survive
        // the trip through text.
        EXPECT_EQ(want, csv_number(rows[0], "ssimulacra2"));
        EXPECT_LT(want, 95.0);  // a real distortion, not two perfect scores
    }
}

// One row of the score table: id names the distorted file, original the suffix of its "orig_"
// counterpart.
struct reference_row {
    std::string id, original;
    int bits = 0;
    double score = NAN;
};

// The committed pairs of tests/ssimulacra2/reference_scores.tsv.
std::vector<reference_row> committed_pairs() {
    // A file that cannot be opened yields no lines and so an empty result; the caller's minimum
    // row count turns that into a failure.
    std::ifstream in(std::string(IQM_SSIMULACRA2_DIR) + "/reference_scores.tsv");
    std::vector<reference_row> rows;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> f;
        std::istringstream fields(line);
        for (std::string s; std::getline(fields, s, '\t');) f.push_back(s);
        // Rows that are short or whose fifth field is not exactly "1" are dropped here, before
        // std::stoi and std::stod, which throw on text that is not a number.
        if (f.size() < 8 || f[4] != "1") continue;
        rows.push_back({f[0], f[5], std::stoi(f[3]), std::stod(f[7])});
    }
    return rows;
}

TEST(IqmSsimulacra2, ImagePairsScoreAsTheReferenceTool) {
    const std::vector<reference_row> rows = committed_pairs();
    // Without this floor the loop below would pass on very few rows. With 100 rows, a step of 7
    // visits indices 0, 7, ... 98, which is 15 runs.
    ASSERT_GE(rows.size(), 100u);
    const std::string pairs = std::string(IQM_SSIMULACRA2_DIR) + "/pairs/";
    // Every few pairs, both sample depths: each run is a process.
    int eight = 0, sixteen = 0;
    for (std::size_t i = 0; i < rows.size(); i += 7) {
        const reference_row& row = rows[i];
        SCOPED_TRACE(row.id);
        (row.bits == 16 ? sixteen : eight)++;
        const run_result r = run_iqm({"--backend", "cpu-avx2", "--csv", "-m", "ssimulacra2",
                                      pairs + "orig_" + row.original + ".png", pairs + row.id + ".png"});
        ASSERT_EQ(0, r.status) << r.err;
        const std::vector<csv_row> out = parse_csv(r.out);
        ASSERT_EQ(1u, out.size());
        // The reference prints 8 decimals; the library agrees to them.
        EXPECT_NEAR(row.score, csv_number(out[0], "ssimulacra2"), 1e-7);
    }
    // Guards the sampling itself: if the table's order or size changed so that the step of 7
    // landed on almost one depth only, these counts would show it.
    EXPECT_GT(eight, 5);
    EXPECT_GT(sixteen, 1);
}

// Pairs with alpha (RGBA, gray + alpha, and either side opaque): the reference tool blends them
// over gray (0.1 and 0.9, the lower score, when the original has alpha; 0.5 otherwise).
TEST(IqmSsimulacra2, AlphaIsBlendedAsTheReferenceToolBlendsIt) {
    const std::string dir = std::string(IQM_SSIMULACRA2_DIR) + "/alpha/";
    std::ifstream in(dir + "reference_scores.tsv");
    int cases = 0;
    for (std::string line; std::getline(in, line);) {
        std::istringstream f(line);
        std::string a, b, score;
        // The third read takes the rest of the line, and std::stod later uses just its leading
        // number. Lines with fewer than three fields, blank ones included, are skipped without
        // counting.
        if (!std::getline(f, a, '\t') || !std::getline(f, b, '\t') || !std::getline(f, score)) continue;
        SCOPED_TRACE(a + " " + b);
        ++cases;
        // PSNR is asked for in the same run, so blending done for SSIMULACRA2 that leaked into the
        // samples of other metrics would show below.
        const run_result r = run_iqm({"--csv", "-m", "ssimulacra2,psnr", dir + a, dir + b});
        ASSERT_EQ(0, r.status) << r.err;
        const std::vector<csv_row> rows = parse_csv(r.out);
        ASSERT_EQ(1u, rows.size());
        EXPECT_NEAR(std::stod(score), csv_number(rows[0], "ssimulacra2"), 1e-7);
        // The other metrics still ignore alpha: the colour samples of both files are the same
        // whichever carries alpha.
        const run_result opaque = run_iqm({"--csv", "-m", "psnr", dir + "rgb_orig.png", dir + "rgb_dist.png"});
        // Only pairs whose first file name starts with 'r' are compared with the rgb pair's PSNR;
        // any other pair is checked on its SSIMULACRA2 score alone.
        if (a[0] == 'r') {
            EXPECT_EQ(csv_number(parse_csv(opaque.out)[0], "psnr"), csv_number(rows[0], "psnr"));
        }
    }
    // Catches a missing table or lines that no longer split into three fields, either of which
    // would otherwise pass with nothing measured.
    EXPECT_EQ(4, cases);
}

// The planes and the library's scratch count in the memory a pair needs: refused from the
// header when they do not fit, measured when they do.
TEST(IqmSsimulacra2, APairTooLargeForTheMemoryLeftIsRefusedBeforeDecoding) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer's shadow memory does not run under an address-space limit";
#endif
    scratch_dir dir;
    const int side = 6000;
    std::string pgm = "P5\n" + std::to_string(side) + " " + std::to_string(side) + "\n255\n";
    pgm.resize(pgm.size() + static_cast<std::size_t>(side) * side, '\x20');
    // The temporary stream closes at the end of this statement, so all 36,000,000 samples are on
    // disk before the tool starts.
    std::ofstream(dir / "big.pgm", std::ios::binary) << pgm;
    // ulimit -v counts in KiB, so 600 becomes 614400. With && the tool does not run if the limit
    // cannot be set, and exec puts it in the shell's place, so the status seen is its own.
    auto run_limited = [&](int mib) {
        const std::string cmd = "ulimit -v " + std::to_string(mib * 1024) + " && exec " + shell_quote(IQM_EXECUTABLE) +
                                " -t 2 -m ssimulacra2 " + shell_quote(dir / "big.pgm") + " " +
                                shell_quote(dir / "big.pgm") + " >" + shell_quote(dir / "out.txt") + " 2>" +
                                shell_quote(dir / "err.txt");
        // A process ended by a signal gives -1, which matches neither expected status, so a crash
        // is not taken for a refusal.
        const int w = std::system(cmd.c_str());
        return std::make_pair(WIFEXITED(w) ? WEXITSTATUS(w) : -1, slurp(dir / "err.txt") + slurp(dir / "out.txt"));
    };
    // The two limits lie on either side of the 720 MB in the message. Checking that text as well
    // as the status tells a refusal by estimate from an allocation that merely failed.
    const auto refused = run_limited(600);
    EXPECT_EQ(1, refused.first) << refused.second;
    EXPECT_NE(std::string::npos, refused.second.find("measuring it takes about 720 MB")) << refused.second;
    // The same file is passed as both images, which is why a perfect 100.000 is expected.
    const auto measured = run_limited(1000);
    EXPECT_EQ(0, measured.first) << measured.second;
    EXPECT_NE(std::string::npos, measured.second.find("100.000")) << measured.second;
}

TEST(IqmSsimulacra2, TooSmallImagesAreRefusedWithTheMetricsNeed) {
    scratch_dir dir;
    // A fixed seed is enough, as the outcome depends on the size alone. One side below 8 must
    // suffice for the refusal: the width is 7, the height 30.
    std::mt19937_64 rng(1);
    const test_image ref = random_test_image(rng, 7, 30, 3, 8);
    write_png(dir / "a.png", ref);
    write_png(dir / "b.png", noisy_copy(rng, ref, 0.05));
    const run_result r = run_iqm({"-m", "ssimulacra2", dir / "a.png", dir / "b.png"});
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.err.find("7x30 is too small for SSIMULACRA2: needs at least 8x8")) << r.err;
}

// R'G'B' of one frame from the plain formulas in double: Kr, Kb of the matrix, luma and
// chroma normalised to 0..1 and -0.5..0.5, the inverse of Y' = Kr R' + Kg G' + Kb B',
// Cb = (B' - Y') / (2 (1 - Kb)), Cr = (R' - Y') / (2 (1 - Kr)); each chroma sample over the
// luma positions it covers; clipped to 0..1.
std::vector<float> reference_rgb(const test_clip& clip, std::size_t f, double kr, double kb, bool full) {
    const int w = clip.width, h = clip.height;
    // s carries the 8-bit code values to the clip's depth. At 10 bits it is 4, so limited-range
    // black is 64, the luma span 876 and neutral chroma 512; a luma sample of 940 gives (940 - 64)
    // / 876 = 1.
    const double peak = clip.peak(), s = std::ldexp(1.0, clip.bits - 8);
    const double kg = 1 - kr - kb;
    // Whole planes in the order R, G, B, the layout srgb_planes also produces, so the result can
    // be assigned to srgb::f32.
    std::vector<float> out(3 * static_cast<std::size_t>(w) * h);
    // Horizontal and vertical chroma steps. Gray clips fall through to 1 but never use them.
    const int sx = clip.layout == chroma::c411 ? 4 : clip.layout == chroma::c420 || clip.layout == chroma::c422 ? 2 : 1;
    const int sy = clip.layout == chroma::c420 ? 2 : 1;
    for (int r = 0; r < h; ++r) {
        for (int c = 0; c < w; ++c) {
            const double yv = clip.frames[f][0][static_cast<std::size_t>(r) * w + c];
            const double y = full ? yv / peak : (yv - 16 * s) / (219 * s);
            // Zero chroma is neutral, so a gray clip gets R = G = B = y from the same formulas.
            double cb = 0, cr = 0;
            if (clip.planes() == 3) {
                // Integer division repeats each chroma sample without interpolation. Odd sizes
                // need chroma rows rounded up: in the 37-wide 4:1:1 case, luma column 36 reads
                // chroma column 9, the tenth sample.
                const std::size_t j = static_cast<std::size_t>(r / sy) * clip.plane_width(1) + c / sx;
                // Full-range chroma is centred on (peak + 1) / 2, which is 128 at 8 bits and not
                // 127.5. In limited range 240 gives (240 - 128) / 224 = 0.5.
                cb = full ? (clip.frames[f][1][j] - (peak + 1) / 2) / peak : (clip.frames[f][1][j] - 128 * s) / (224 * s);
                cr = full ? (clip.frames[f][2][j] - (peak + 1) / 2) / peak : (clip.frames[f][2][j] - 128 * s) / (224 * s);
            }
            // Green comes from solving the luma equation once R and B are known, which is why it
            // divides by kg. With BT.601, R is y + 1.402 cr and B is y + 1.772 cb.
            const double rgb[3] = {y + 2 * (1 - kr) * cr, y - 2 * (kb * (1 - kb) * cb + kr * (1 - kr) * cr) / kg,
                                   y + 2 * (1 - kb) * cb};
            for (int k = 0; k < 3; ++k) {
                // Clipping happens in double and the single rounding to float comes last; the
                // exact comparison of scores depends on these floats.
                out[(static_cast<std::size_t>(k) * h + r) * w + c] =
                    static_cast<float>(std::fmin(1.0, std::fmax(0.0, rgb[k])));
            }
        }
    }
    return out;
}

// kr, kb and full state the interpretation expected of the tool; they are never passed to it. A
// wrong default or an ignored option therefore shows up as a different score.
struct clip_case {
    const char* name;
    chroma layout;
    int bits, width, height;
    std::vector<std::string> options;
    std::string colour_tag;  // appended to the Y4M colour space
    double kr, kb;
    bool full;
};

TEST(IqmSsimulacra2, ClipFramesAreTheLibrarysScoreOfTheirRgb) {
    // Rows without options test the defaults: the 1030-wide clip expects BT.709 though it is only
    // 9 high, the smaller ones BT.601. The row with both a full-range tag and --range limited
    // expects the option to win.
    const clip_case cases[] = {
        {"4:2:0 SD: BT.601 limited", chroma::c420, 8, 40, 30, {}, "", 0.299, 0.114, false},
        {"4:2:0 10-bit wider than 1024: BT.709", chroma::c420, 10, 1030, 9, {}, "", 0.2126, 0.0722, false},
        {"4:4:4 odd, --matrix bt2020 --range full", chroma::c444, 8, 33, 17, {"--matrix", "bt2020", "--range", "full"}, "",
         0.2627, 0.0593, true},
        {"4:2:2 tagged full range", chroma::c422, 8, 35, 12, {}, " XCOLORRANGE=FULL", 0.299, 0.114, true},
        {"4:2:0 odd sizes, tag overridden", chroma::c420, 8, 27, 13, {"--range", "limited", "--matrix", "bt709"},
         " XCOLORRANGE=FULL", 0.2126, 0.0722, false},
        {"4:1:1", chroma::c411, 8, 37, 10, {}, "", 0.299, 0.114, false},
        {"gray", chroma::mono, 8, 20, 20, {}, "", 0.299, 0.114, false},
    };
    for (const clip_case& k : cases) {
        SCOPED_TRACE(k.name);
        scratch_dir dir;
        const test_clip a = make_scene(k.width, k.height, k.layout, k.bits, 3);
        const test_clip b = noisy_clip(a, 5);
        // The tag brings its own leading space, so it joins the colour space as a separate header
        // parameter.
        const std::string colour = y4m_colour(a) + k.colour_tag;
        write_text(dir / "a.y4m", y4m_stream(a, colour));
        write_text(dir / "b.y4m", y4m_stream(b, colour));
        std::vector<std::string> args = {"--backend", "cpu", "-t", "2", "--csv", "-m", "ssimulacra2"};
        args.insert(args.end(), k.options.begin(), k.options.end());
        args.push_back(dir / "a.y4m");
        args.push_back(dir / "b.y4m");
        const run_result r = run_iqm(args);
        ASSERT_EQ(0, r.status) << r.err;
        const std::vector<csv_row> rows = parse_csv(r.out);
        ASSERT_EQ(3u, rows.size()) << r.out;
        for (std::size_t f = 0; f < 3; ++f) {
            srgb x, y;
            // Float even for 8-bit clips, because conversion from Y'CbCr leaves fractional values.
            x.dtype = y.dtype = IQ_DTYPE_F32;
            x.f32 = reference_rgb(a, f, k.kr, k.kb, k.full);
            y.f32 = reference_rgb(b, f, k.kr, k.kb, k.full);
            const double want = library_score(IQ_CPU_LIBRARY, x, y, k.height, k.width);
            EXPECT_EQ(want, csv_number(rows[f], "ssimulacra2")) << "frame " << f;
            // Identical frames would score 100, so this shows that the added noise reached the
            // measurement.
            EXPECT_LT(want, 98.0);
        }
    }
}

// The test creates neither clip, so the message must come from checking the option values, not
// from reading the inputs. args[0] is the option's own name, which the error has to repeat.
TEST(IqmSsimulacra2, BadColourOptionsAreUsageErrors) {
    for (const auto& args : {std::vector<std::string>{"--matrix", "bt470", "a.y4m", "b.y4m"},
                             std::vector<std::string>{"--range", "tv", "a.y4m", "b.y4m"}}) {
        const run_result r = run_iqm(args);
        EXPECT_EQ(2, r.status);
        EXPECT_NE(std::string::npos, r.err.find(args[0] + ": expected")) << r.err;
    }
}

}  // namespace
}  // namespace iqm_test
