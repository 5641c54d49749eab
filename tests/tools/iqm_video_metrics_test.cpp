// Clips: SSIM, GMSD and MAE of each plane equal the library called directly at the clip's own
// peak; MS-SSIM of Y matches the double-precision formula; the summary figures follow from the
// per-frame values.
#include <algorithm>
#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "direct_metrics.h"
#include "mini_json.h"
#include "tool_harness.h"
#include "video_files.h"

namespace iqm_test {
namespace {

// A clip pair held twice: as samples in memory, from which the tests work out the expected
// figures, and as the two Y4M files that iqm reads. The two forms must stay in step, so a test
// that changes frames in memory has to write both files again before it runs iqm.
struct written_clips {
    test_clip ref, dist;
    std::string ref_path, dist_path;
};

// Makes the reference scene, derives the distorted clip from it by adding noise, and writes both.
// The file names are fixed, so a folder holds one pair at a time; tests that loop over layouts
// make a new scratch_dir for each.
written_clips write_clips(const scratch_dir& dir, int width, int height, chroma layout, int bits,
                          int frames) {
    written_clips w;
    w.ref = make_scene(width, height, layout, bits, frames);
    // The noise depends on the test seed, so no expected score can be written down as a constant;
    // the tests compute theirs from w.ref and w.dist.
    w.dist = noisy_clip(w.ref, iq_test::test_seed());
    w.ref_path = dir / "ref.y4m";
    w.dist_path = dir / "dist.y4m";
    write_text(w.ref_path, y4m_stream(w.ref));
    write_text(w.dist_path, y4m_stream(w.dist));
    return w;
}

// One plane of one frame as iqm hands it to the library: 8-bit as 8-bit, deeper as float.
planes plane_of(const test_clip& clip, int frame, int p) {
    // Fills values with every sample as it stands, for the double-precision reference formula, and
    // either u8 or f32 with the same samples in the type that dtype names for the library.
    planes out;
    out.count = 1;
    out.width = clip.plane_width(p);
    out.height = clip.plane_height(p);
    // Samples deeper than 8 bits become floats without rescaling: 1023 turns into 1023.0f, not
    // 1.0f. Callers must therefore scale the metric constants to the clip's peak. A float holds
    // every 16-bit integer exactly, so the conversion loses nothing.
    out.dtype = clip.bits > 8 ? IQ_DTYPE_F32 : IQ_DTYPE_U8;
    for (std::uint16_t s : clip.frames[frame][p]) {
        out.values.push_back(s);
        if (out.dtype == IQ_DTYPE_U8)
            out.u8.push_back(static_cast<std::uint8_t>(s));
        else
            out.f32.push_back(static_cast<float>(s));
    }
    return out;
}

// One sample layout and depth to run a test with; name is there to identify the case in a failure
// message.
struct layout_case {
    const char* name;
    chroma layout;
    int bits;
};

// The expected scores come from calling the library on each plane by itself and are compared with
// EXPECT_EQ. That passes only if iqm hands over the same sample type and constants and prints its
// numbers with enough digits to read back as the same double.
TEST(IqmVideoMetrics, EachPlaneEqualsTheLibraryCalledDirectlyAtTheClipsPeak) {
    // Together the cases cover both sample types of plane_of, three chroma layouts whose planes
    // differ in size, and a clip with a single plane.
    const layout_case cases[] = {{"4:2:0 8-bit", chroma::c420, 8},
                                 {"4:2:2 10-bit", chroma::c422, 10},
                                 {"4:4:4 16-bit", chroma::c444, 16},
                                 {"mono 12-bit", chroma::mono, 12}};
    cpu_library lib(IQ_CPU_LIBRARY, 2);
    const std::vector<float> window = iq_test::gaussian_window(11, 1.5);
    for (const layout_case& c : cases) {
        SCOPED_TRACE(c.name);
        scratch_dir dir;
        // The odd height makes 4:2:0 chroma round up: 64x49 luma goes with 32x25 chroma planes, so
        // a height halved downwards would give other scores.
        const written_clips w = write_clips(dir, 64, 49, c.layout, c.bits, 3);
        const double L = w.ref.peak();
        // The backend is pinned because the expected values come from the CPU library; exact
        // equality could not be asked of a different implementation.
        const run_result r = run_iqm(
            {"--backend", "cpu", "--csv", "-m", "ssim,gmsd,mae", "--all-planes", w.ref_path, w.dist_path});
        ASSERT_EQ(0, r.status) << r.err;
        const std::vector<csv_row> rows = parse_csv(r.out);
        ASSERT_EQ(3u, rows.size());
        const int planes_n = w.ref.planes();
        const char* keys[] = {"y", "u", "v"};
        for (int f = 0; f < 3; ++f) {
            double weighted[3] = {0, 0, 0}, samples = 0;
            for (int p = 0; p < planes_n; ++p) {
                const planes x = plane_of(w.ref, f, p), y = plane_of(w.dist, f, p);
                double ssim = 0, gmsd = 0, gms = 0, mae = 0;
                // The two stabilising constants grow with the square of the peak. With L = 255
                // they are 2.55 squared = 6.5025 and 7.65 squared = 58.5225; leaving them at these
                // values for a deeper clip would change the score.
                ASSERT_EQ(IQ_OK,
                          lib.ssim(x.data(), y.data(), x.dtype, 1, 1, x.height, x.width, window.data(), 11,
                                   L / 2, (0.01 * L) * (0.01 * L), (0.03 * L) * (0.03 * L), nullptr, &ssim));
                // The constant 170 belongs to a peak of 255 and is scaled by the square of L /
                // 255, so a peak of 1023 gives about 2736. The call also fills gms, but just the
                // deviation in gmsd is compared.
                ASSERT_EQ(IQ_OK, lib.gmsd(x.data(), y.data(), x.dtype, 1, 1, x.height, x.width,
                                          170.0 * (L / 255) * (L / 255), 0.0, 1, &gms, &gmsd));
                // The plane is passed as one flat run of height times width samples, since an
                // absolute difference needs no neighbours. The result is in sample units and so
                // grows with the bit depth.
                ASSERT_EQ(IQ_OK, lib.pixel_reduce(x.data(), y.data(), x.dtype, 1,
                                                  static_cast<int64_t>(x.height) * x.width, IQ_PIXEL_ABSOLUTE,
                                                  0, IQ_NO_DB, 0, &mae));
                const std::string k = keys[p];
                EXPECT_EQ(ssim, csv_number(rows[f], "ssim_" + k)) << "frame " << f;
                EXPECT_EQ(gmsd, csv_number(rows[f], "gmsd_" + k)) << "frame " << f;
                EXPECT_EQ(mae, csv_number(rows[f], "mae_" + k)) << "frame " << f;
                // Each plane counts in the average by its number of samples. For the 64x49 4:2:0
                // clip, Y has 3136 and U and V have 800 each, so Y carries 3136 / 4736, about 66
                // percent; in 4:4:4 each plane carries a third.
                const double n = static_cast<double>(x.height) * x.width;
                weighted[0] += ssim * n;
                weighted[1] += gmsd * n;
                weighted[2] += mae * n;
                samples += n;
            }
            // A mono clip has nothing to average, so its row must hold exactly frame, ssim_y,
            // gmsd_y and mae_y, and the checks of the avg columns are skipped.
            if (planes_n == 1) {
                EXPECT_EQ(4u, rows[f].size()) << "frame and one column per metric, no average";
                continue;
            }
            // Unlike the plane scores, the averages are summed again here and may differ in the
            // last bits, hence a tolerance. It is wider for MAE, whose values are in sample units
            // rather than near 0 to 1.
            EXPECT_NEAR(weighted[0] / samples, csv_number(rows[f], "ssim_avg"), 1e-15);
            EXPECT_NEAR(weighted[1] / samples, csv_number(rows[f], "gmsd_avg"), 1e-15);
            EXPECT_NEAR(weighted[2] / samples, csv_number(rows[f], "mae_avg"), 1e-12);
        }
        // Without --all-planes, the structural metrics cover Y only; MAE still every plane.
        const run_result luma =
            run_iqm({"--backend", "cpu", "--csv", "-m", "ssim,gmsd,mae", w.ref_path, w.dist_path});
        ASSERT_EQ(0, luma.status) << luma.err;
        const std::vector<csv_row> luma_rows = parse_csv(luma.out);
        // Leaving out the chroma planes must not alter the Y score.
        EXPECT_EQ(rows[1].at("ssim_y"), luma_rows[1].at("ssim_y"));
        EXPECT_EQ(0u, luma_rows[1].count("ssim_u"));
        EXPECT_EQ(0u, luma_rows[1].count("gmsd_avg"));
        // The MAE average stays even without --all-planes, because MAE still covers several
        // planes, except in a mono clip.
        EXPECT_EQ(planes_n > 1 ? 1u : 0u, luma_rows[1].count("mae_avg"));
    }
}

// Frames are measured side by side, a whole frame per thread; whatever order they finish in,
// each row holds its own frame's values and the whole-clip figures are those of one thread.
TEST(IqmVideoMetrics, FramesMeasuredSideBySideKeepTheirOrder) {
    scratch_dir dir;
    // With 12 frames, even the run with 8 threads has more frames than threads, so some thread has
    // to take a second frame while others may still be busy.
    const written_clips w = write_clips(dir, 96, 80, chroma::c420, 8, 12);
    cpu_library lib(IQ_CPU_LIBRARY, 1);
    const std::vector<float> window = iq_test::gaussian_window(11, 1.5);
    const double L = w.ref.peak();
    // Holds the CSV and the JSON output of the first pass, joined. The list below must keep "1" in
    // front, since whichever run comes first becomes the yardstick for the rest.
    std::string single_thread_csv;
    for (const char* threads : {"1", "3", "8"}) {
        SCOPED_TRACE(std::string("threads ") + threads);
        const run_result r = run_iqm({"--backend", "cpu", "-t", threads, "--csv", "-m", "psnr,ssim", w.ref_path,
                                      w.dist_path});
        ASSERT_EQ(0, r.status) << r.err;
        const std::vector<csv_row> rows = parse_csv(r.out);
        ASSERT_EQ(12u, rows.size());
        for (int f = 0; f < 12; ++f) {
            const planes x = plane_of(w.ref, f, 0), y = plane_of(w.dist, f, 0);
            double ssim = 0;
            ASSERT_EQ(IQ_OK, lib.ssim(x.data(), y.data(), x.dtype, 1, 1, x.height, x.width, window.data(), 11,
                                      L / 2, (0.01 * L) * (0.01 * L), (0.03 * L) * (0.03 * L), nullptr, &ssim));
            EXPECT_EQ(f, csv_number(rows[f], "frame"));
            // Compared with the SSIM of this very frame, so a row that received another frame's
            // score fails even when its frame number is right.
            EXPECT_EQ(ssim, csv_number(rows[f], "ssim_y")) << "frame " << f;
        }
        // A second run in JSON brings in the whole-clip summaries, which the CSV rows do not hold.
        const run_result whole = run_iqm({"--backend", "cpu", "-t", threads, "--json", "-m", "psnr,ssim",
                                          w.ref_path, w.dist_path});
        ASSERT_EQ(0, whole.status) << whole.err;
        if (single_thread_csv.empty()) {
            single_thread_csv = r.out + whole.out;
        } else {
            // The text is compared as a whole, so summaries have to be added up in the same order
            // for any thread count, and nothing that varies between runs, such as a time or the
            // number of threads, may appear in this output.
            EXPECT_EQ(single_thread_csv, r.out + whole.out);
        }
    }
}

// The expected value comes from ms_ssim_reference, a separate computation and not a library call,
// so the scores are compared within 3e-7 instead of exactly.
TEST(IqmVideoMetrics, MsSsimOfLumaMatchesTheDoublePrecisionFormula) {
    for (const layout_case& c :
         {layout_case{"4:2:0 8-bit", chroma::c420, 8}, layout_case{"mono 10-bit", chroma::mono, 10}}) {
        SCOPED_TRACE(c.name);
        scratch_dir dir;
        // Just above the 176x176 that iqm demands for MS-SSIM: four halvings take 176 to 11, the
        // width of the window. The odd 177 also makes the first halving uneven.
        const written_clips w = write_clips(dir, 180, 177, c.layout, c.bits, 2);
        const run_result r = run_iqm({"--csv", "-m", "ms-ssim", w.ref_path, w.dist_path});
        ASSERT_EQ(0, r.status) << r.err;
        const std::vector<csv_row> rows = parse_csv(r.out);
        ASSERT_EQ(2u, rows.size());
        for (int f = 0; f < 2; ++f) {
            const planes x = plane_of(w.ref, f, 0), y = plane_of(w.dist, f, 0);
            const double want = ms_ssim_reference(x.values, y.values, x.height, x.width, w.ref.peak());
            EXPECT_NEAR(want, csv_number(rows[f], "ms_ssim_y"), 3e-7) << "frame " << f;
            // Makes sure the noise really lowers the score; with values close to 1, a wrong result
            // could fall within the tolerance.
            EXPECT_LT(want, 0.999);
        }
    }
}

// The default metrics of a clip together, every column of the CSV and every per-frame series of
// the JSON against the library called directly (MS-SSIM against the double-precision formula,
// far closer than any other metric's value): one column filled from another cannot pass.
TEST(IqmVideoMetrics, EveryColumnOfAMultiMetricRunEqualsTheLibrary) {
    scratch_dir dir;
    const int frames = 2;
    const written_clips w = write_clips(dir, 180, 177, chroma::c420, 8, frames);
    const double L = w.ref.peak();
    cpu_library lib(IQ_CPU_LIBRARY, 1);
    const std::vector<float> window = iq_test::gaussian_window(11, 1.5);
    // Shared by both runs, so that they differ in nothing but the output format and their values
    // can be compared exactly.
    const std::vector<std::string> args = {"--backend", "cpu", "-m", "psnr,ssim,ms-ssim,gmsd", w.ref_path, w.dist_path};
    std::vector<std::string> csv_args = {"--csv"}, json_args = {"--json"};
    csv_args.insert(csv_args.end(), args.begin(), args.end());
    json_args.insert(json_args.end(), args.begin(), args.end());
    const run_result csv = run_iqm(csv_args), json = run_iqm(json_args);
    ASSERT_EQ(0, csv.status) << csv.err;
    ASSERT_EQ(0, json.status) << json.err;
    const std::vector<csv_row> rows = parse_csv(csv.out);
    ASSERT_EQ(static_cast<std::size_t>(frames), rows.size());
    const json_value per_frame = json_parser(json.out).parse()["per_frame"];
    // PSNR covers all three planes and their average, while the structural metrics cover Y alone
    // because --all-planes is not given. A CSV row therefore has these 7 columns plus frame.
    const std::vector<std::string> columns = {"psnr_y", "psnr_u", "psnr_v", "psnr_avg", "ssim_y", "ms_ssim_y", "gmsd_y"};
    EXPECT_EQ(columns.size() + 1, rows[0].size()) << "frame and the columns above, no more";
    EXPECT_EQ(columns.size(), per_frame.members.size());
    const char* keys[] = {"y", "u", "v"};
    for (int f = 0; f < frames; ++f) {
        SCOPED_TRACE("frame " + std::to_string(f));
        std::map<std::string, double> want;
        double mse_sum = 0, samples = 0;
        for (int p = 0; p < 3; ++p) {
            const planes x = plane_of(w.ref, f, p), y = plane_of(w.dist, f, p);
            const double n = static_cast<double>(x.height) * x.width;
            double mse = 0;
            // Returns the plain mean squared error, which the next statement turns into decibels.
            // With L = 255, an error of 1 gives 48.13 dB.
            ASSERT_EQ(IQ_OK, lib.pixel_reduce(x.data(), y.data(), x.dtype, 1, static_cast<int64_t>(n), IQ_PIXEL_SQUARED,
                                              0, IQ_NO_DB, 0, &mse));
            want[std::string("psnr_") + keys[p]] = 20 * std::log10(L) - 10 * std::log10(mse);
            // Multiplying by the sample count turns the mean back into a sum of squared errors,
            // which can be added across planes of different size.
            mse_sum += mse * n;
            samples += n;
            // The structural metrics below are expected for Y alone, so U and V end here.
            if (p > 0) continue;
            double ssim = 0, gms = 0, gmsd = 0;
            ASSERT_EQ(IQ_OK, lib.ssim(x.data(), y.data(), x.dtype, 1, 1, x.height, x.width, window.data(), 11, L / 2,
                                      (0.01 * L) * (0.01 * L), (0.03 * L) * (0.03 * L), nullptr, &ssim));
            ASSERT_EQ(IQ_OK, lib.gmsd(x.data(), y.data(), x.dtype, 1, 1, x.height, x.width,
                                      170.0 * (L / 255) * (L / 255), 0.0, 1, &gms, &gmsd));
            want["ssim_y"] = ssim;
            want["gmsd_y"] = gmsd;
            want["ms_ssim_y"] = ms_ssim_reference(x.values, y.values, x.height, x.width, L);
        }
        // The average PSNR comes from the pooled error, not from the planes' decibels. With L =
        // 255 and errors of 1, 4 and 4 on planes of 31860, 8010 and 8010 samples, the pooled error
        // is 2.004 and the result 45.11 dB; the plain mean of the three decibel figures would be
        // 44.12.
        want["psnr_avg"] = 20 * std::log10(L) - 10 * std::log10(mse_sum / samples);
        // The measures differ enough that a column taken from another cannot pass.
        EXPECT_GT(want["ms_ssim_y"], want["ssim_y"] + 0.01);
        for (const std::string& c : columns) {
            SCOPED_TRACE(c);
            // MS-SSIM is held against a separate formula and gets the widest margin. The average
            // PSNR gathers rounding from three planes, and the remaining columns differ by little
            // more than the last digits.
            const double tolerance = c == "ms_ssim_y" ? 3e-7 : c == "psnr_avg" ? 1e-12 : 1e-13;
            // The lookup in want creates a 0 for an unknown key, so a name added to columns also
            // needs its expected value set above, or it is compared with 0.
            EXPECT_NEAR(want[c], csv_number(rows[static_cast<std::size_t>(f)], c), tolerance);
            EXPECT_EQ(csv_number(rows[static_cast<std::size_t>(f)], c),
                      per_frame[c][static_cast<std::size_t>(f)].as_double())
                << "JSON and CSV differ";
        }
    }
}

// Mean, harmonic mean, extremes with their frames and linearly interpolated percentiles.
struct pooled {
    double mean, harmonic, min, max, p5, p95;
    int min_frame, max_frame;
};

double interpolated(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    const double pos = p * static_cast<double>(v.size() - 1);
    const std::size_t lo = static_cast<std::size_t>(pos);
    return lo + 1 < v.size() ? v[lo] + (v[lo + 1] - v[lo]) * (pos - static_cast<double>(lo)) : v[lo];
}

// Works out the summary independently of iqm from one series in frame order; the position in v is
// the frame number. The series must not be empty.
pooled pool(const std::vector<double>& v) {
    pooled p{};
    double sum = 0, inverse = 0;
    for (double x : v) {
        sum += x;
        // The harmonic mean is the count divided by this sum. An infinite value adds 0 to it, and
        // a value of 0 makes it infinite, which brings the harmonic mean down to 0.
        inverse += 1 / x;
    }
    p.mean = sum / static_cast<double>(v.size());
    p.harmonic = static_cast<double>(v.size()) / inverse;
    // On a tie, min_element and max_element both give the first position, so the lowest frame
    // number is expected.
    p.min_frame = static_cast<int>(std::min_element(v.begin(), v.end()) - v.begin());
    p.max_frame = static_cast<int>(std::max_element(v.begin(), v.end()) - v.begin());
    p.min = v[static_cast<std::size_t>(p.min_frame)];
    p.max = v[static_cast<std::size_t>(p.max_frame)];
    p.p5 = interpolated(v, 0.05);
    p.p95 = interpolated(v, 0.95);
    return p;
}

TEST(IqmVideoMetrics, SummaryFiguresFollowFromTheFrames) {
    scratch_dir dir;
    // Frames in an order that is not sorted by quality: the noise grows, then the scene changes.
    written_clips w = write_clips(dir, 48, 40, chroma::c420, 8, 7);
    // Both clips are swapped alike, so each distorted frame still faces its own reference and
    // merely the order of the scores changes. Extremes at the two ends of the clip could otherwise
    // hide a wrong frame number.
    std::swap(w.dist.frames[1], w.dist.frames[5]);
    std::swap(w.ref.frames[1], w.ref.frames[5]);
    // write_clips has already stored the unswapped order, so both files are replaced here.
    write_text(w.ref_path, y4m_stream(w.ref));
    write_text(w.dist_path, y4m_stream(w.dist));
    const run_result r = run_iqm({"--json", "-m", "psnr,gmsd", w.ref_path, w.dist_path});
    ASSERT_EQ(0, r.status) << r.err;
    const json_value j = parse_json(r.out);
    EXPECT_EQ(7, j["frames"].as_double());
    std::vector<std::string> keys;
    for (const auto& kv : j["per_frame"].members) keys.push_back(kv.first);
    // The expected names are in alphabetical order, not in the order of -m, which names psnr
    // first.
    EXPECT_EQ((std::vector<std::string>{"gmsd_y", "psnr_avg", "psnr_u", "psnr_v", "psnr_y"}), keys);
    for (const std::string& key : keys) {
        SCOPED_TRACE(key);
        std::vector<double> v;
        for (const json_value& x : j["per_frame"][key].items) v.push_back(x.as_double());
        ASSERT_EQ(7u, v.size());
        // Built from the per-frame values that iqm printed itself, so this checks that the summary
        // agrees with the frames, not that the scores are right.
        const pooled want = pool(v);
        const json_value& s = j["summary"][key];
        // The margin scales with the value, because the series range from decibels in the tens to
        // small GMSD fractions.
        EXPECT_NEAR(want.mean, s["mean"].as_double(), 1e-12 * std::fabs(want.mean));
        EXPECT_NEAR(want.harmonic, s["harmonic_mean"].as_double(), 1e-12 * std::fabs(want.harmonic));
        // An extreme is one of the printed values, not a computed one, so it must match exactly.
        EXPECT_EQ(want.min, s["min"].as_double());
        EXPECT_EQ(want.max, s["max"].as_double());
        EXPECT_EQ(want.min_frame, s["min_frame"].as_double());
        EXPECT_EQ(want.max_frame, s["max_frame"].as_double());
        EXPECT_NEAR(want.p5, s["p5"].as_double(), 1e-12 * std::fabs(want.p5));
        EXPECT_NEAR(want.p95, s["p95"].as_double(), 1e-12 * std::fabs(want.p95));
        // Shows that the percentiles are interpolated and not simply the extremes: with 7 frames,
        // p5 lies 0.3 of the way up from the lowest score.
        EXPECT_LT(want.min, want.p5);
        EXPECT_LT(want.p95, want.max);
    }
    // The table's worst frame is the lowest PSNR and the highest GMSD; --per-frame adds a row per frame.
    const pooled psnr = pool([&] {
        std::vector<double> v;
        for (const json_value& x : j["per_frame"]["psnr_y"].items) v.push_back(x.as_double());
        return v;
    }());
    const run_result table = run_iqm({"--per-frame", "-m", "psnr,gmsd", w.ref_path, w.dist_path});
    ASSERT_EQ(0, table.status) << table.err;
    std::istringstream lines(table.out);
    int frame_rows = 0;
    std::string psnr_line, gmsd_line;
    for (std::string line; std::getline(lines, line);) {
        // Per-frame rows are recognised by the frame number they start with; the summary lines
        // start with the name of a metric.
        if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) ++frame_rows;
        if (line.rfind("PSNR Y dB ", 0) == 0) psnr_line = line;
        if (line.rfind("GMSD Y ", 0) == 0) gmsd_line = line;
    }
    EXPECT_EQ(7, frame_rows) << table.out;
    // The worst frame is the last thing on the line. Taking two characters, the space and one
    // digit, works while frame numbers stay below 10, so a longer clip would need a different
    // check.
    EXPECT_EQ(" " + std::to_string(psnr.min_frame), psnr_line.substr(psnr_line.size() - 2)) << psnr_line;
    // For GMSD a higher value is worse, so the table has to point to max_frame, which the loop
    // above has already checked against the frames.
    EXPECT_EQ(" " + std::to_string(static_cast<int>(j["summary"]["gmsd_y"]["max_frame"].as_double())),
              gmsd_line.substr(gmsd_line.size() - 2))
        << gmsd_line;
}

TEST(IqmVideoMetrics, IdenticalClipsScorePerfectly) {
    scratch_dir dir;
    const written_clips w = write_clips(dir, 48, 40, chroma::c422, 10, 3);
    // The same file is given as both clips, so the squared error is 0 in each plane and PSNR is
    // infinite.
    const run_result r = run_iqm({"--json", "-m", "psnr,ssim,gmsd", w.ref_path, w.ref_path});
    ASSERT_EQ(0, r.status) << r.err;
    const json_value j = parse_json(r.out);
    for (const char* key : {"psnr_y", "psnr_u", "psnr_v", "psnr_avg"}) {
        // JSON has no number for infinity, so the value is compared as the text "inf".
        EXPECT_EQ("inf", j["per_frame"][key][0].text) << key;
        EXPECT_EQ("inf", j["summary"][key]["harmonic_mean"].text) << key;
        EXPECT_EQ("inf", j["sequence"][key].text) << key;
    }
    // SSIM is a quotient of rounded sums and may miss 1 by a hair, while the GMSD of equal planes
    // has to be exactly 0.
    EXPECT_NEAR(1.0, j["summary"]["ssim_y"]["min"].as_double(), 1e-6);
    EXPECT_EQ(0.0, j["summary"]["gmsd_y"]["max"].as_double());
    // The harmonic mean of zeros must come out as 0, and not as an error or "nan" from dividing by
    // zero.
    EXPECT_EQ(0.0, j["summary"]["gmsd_y"]["harmonic_mean"].as_double());
}

// Python's XML parser lists every text of the chart and counts the plotted points.
const char* const SVG_TEXTS = R"(
import sys, xml.etree.ElementTree as ET
ns = '{http://www.w3.org/2000/svg}'
root = ET.parse(sys.argv[1]).getroot()
for t in root.iter(ns + 'text'):
    print('text', t.text or '')
print('dots', sum(1 for c in root.iter(ns + 'circle') if c.get('fill') != 'none'))
)";

TEST(IqmVideoMetrics, PlotChartsEverySeriesFrameByFrame) {
    scratch_dir dir;
    // The noise grows with the frame; with frames 4 and 6 swapped, frame 4 is the worst.
    written_clips w = write_clips(dir, 48, 40, chroma::c420, 8, 7);
    std::swap(w.dist.frames[4], w.dist.frames[6]);
    std::swap(w.ref.frames[4], w.ref.frames[6]);
    write_text(w.ref_path, y4m_stream(w.ref));
    write_text(w.dist_path, y4m_stream(w.dist));
    const std::string svg = dir / "clip.svg";
    const run_result r = run_iqm({"--csv", "-m", "psnr,gmsd", "--plot", svg, w.ref_path, w.dist_path});
    ASSERT_EQ(0, r.status) << r.err;
    write_text(dir / "texts.py", SVG_TEXTS);
    // Needs python3 on the path. The script prints one "text ..." line for each label in document
    // order and a final "dots" line, and the checks below search that output.
    ASSERT_EQ(0, std::system(("python3 " + shell_quote(dir / "texts.py") + " " + shell_quote(svg) + " >" +
                              shell_quote(dir / "texts.txt"))
                                 .c_str()));
    const std::string texts = slurp(dir / "texts.txt");
    const std::vector<csv_row> rows = parse_csv(r.out);
    ASSERT_EQ(7u, rows.size());
    // Ties a chart heading to its CSV column and says which direction is worse, so that the
    // expected worst frame can be found from the CSV of the same run.
    struct panel {
        const char* heading;
        const char* column;
        bool higher_is_better;
    };
    const panel panels[] = {{"PSNR Y dB (higher is better)", "psnr_y", true},
                            {"PSNR U dB (higher is better)", "psnr_u", true},
                            {"PSNR V dB (higher is better)", "psnr_v", true},
                            {"PSNR avg dB (higher is better)", "psnr_avg", true},
                            {"GMSD Y (lower is better)", "gmsd_y", false}};
    for (const panel& p : panels) {
        SCOPED_TRACE(p.column);
        int worst_frame = 0;
        for (int f = 1; f < 7; ++f) {
            const double v = csv_number(rows[f], p.column), w0 = csv_number(rows[worst_frame], p.column);
            // The strict comparison keeps the earliest frame on a tie.
            if (p.higher_is_better ? v < w0 : v > w0) worst_frame = f;
        }
        // Confirms that the swap above had its effect; a worst frame at the very end of the clip
        // would be a weaker test of the label.
        if (std::string(p.column) == "psnr_y") {
            EXPECT_EQ(4, worst_frame);
        }
        // The line break at the end makes the whole line match, not just the beginning of a longer
        // label.
        const std::size_t at = texts.find(std::string("text ") + p.heading + "\n");
        ASSERT_NE(std::string::npos, at) << texts;
        // The panel's worst-frame label comes after its heading and before the next one.
        const std::size_t worst = texts.find("text worst: ", at);
        ASSERT_NE(std::string::npos, worst) << texts;
        // The opening bracket ends the frame number, so that frame 4 cannot match a label for
        // frame 40.
        const std::string label = "text worst: frame " + std::to_string(worst_frame) + " (";
        EXPECT_EQ(0u, texts.compare(worst, label.size(), label)) << texts.substr(worst, 40);
    }
    // Frames are numbered from 0 along the axis, as in the CSV: 0 to 6, no 7.
    EXPECT_NE(std::string::npos, texts.find("text 0\n")) << texts;
    EXPECT_NE(std::string::npos, texts.find("text 6\n")) << texts;
    EXPECT_EQ(std::string::npos, texts.find("text 7\n")) << texts;
    // Five panels with 7 frames each make 35 filled points; circles with fill "none" are left out
    // of the count by the script.
    EXPECT_NE(std::string::npos, texts.find("dots 35\n")) << texts;
}

}  // namespace
}  // namespace iqm_test
