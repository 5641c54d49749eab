// Clips: per-frame PSNR of every plane against a double-precision computation from the samples
// and against FFmpeg's psnr filter, for every layout and depth either reader takes, from files
// and from standard input.
#include <cmath>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fed_process.h"
#include "mini_json.h"
#include "test_support.h"
#include "tool_harness.h"
#include "video_files.h"

namespace iqm_test {
namespace {

// Runs iqm on reference and distorted clips of many formats and compares its PSNR with independent
// results. write_pair turns a clip_case into two files and the arguments needed to read them,
// which have to go into each run on a raw clip. psnr_keys then gives the column names in the order
// of the planes, with the average last, and the expected values are indexed the same way. Three of
// the tests draw on CASES, while the one for standard input uses larger clips of its own.
constexpr int FRAMES = 5;

// An empty pix_fmt selects Y4M, where colour and extra shape the header. Otherwise the clip is
// written raw and only pix_fmt and big_endian matter. big_endian has to agree with the name in
// pix_fmt, since the writer follows the flag and the readers follow the name.
struct clip_case {
    const char* name;
    int width, height;
    chroma layout;
    int bits;
    std::string colour;   // Y4M: the colour tag ("" the usual one for layout and bits, "-" none)
    std::string extra;    // Y4M: more header text
    std::string pix_fmt;  // raw: the --pix-fmt name (then the clip is written raw)
    bool big_endian = false;
};

// Odd sides everywhere, so chroma planes need their rounded-up sizes.
const std::vector<clip_case> CASES = {
    {"4:2:0 jpeg siting", 45, 31, chroma::c420, 8, "420jpeg", "", ""},
    {"4:2:0 mpeg2 siting", 45, 31, chroma::c420, 8, "420mpeg2", "", ""},
    {"4:2:0 paldv siting", 45, 31, chroma::c420, 8, "420paldv", "", ""},
    {"4:2:0 bare tag", 45, 31, chroma::c420, 8, "420", "", ""},
    {"no colour tag", 45, 31, chroma::c420, 8, "-", "", ""},
    {"4:1:1", 45, 31, chroma::c411, 8, "411", "", ""},
    {"4:2:2", 45, 31, chroma::c422, 8, "422", "", ""},
    {"4:4:4", 45, 31, chroma::c444, 8, "444", "", ""},
    {"mono", 45, 31, chroma::mono, 8, "mono", "", ""},
    {"4:2:0 10-bit", 45, 31, chroma::c420, 10, "", "", ""},
    {"4:2:0 10-bit by XYSCSS only", 45, 31, chroma::c420, 10, "-", " XYSCSS=420P10", ""},
    {"4:2:2 12-bit", 45, 31, chroma::c422, 12, "", "", ""},
    {"4:4:4 16-bit", 45, 31, chroma::c444, 16, "", "", ""},
    {"mono 16-bit", 45, 31, chroma::mono, 16, "", "", ""},
    {"raw yuv420p", 45, 31, chroma::c420, 8, "", "", "yuv420p"},
    {"raw yuv444p", 45, 31, chroma::c444, 8, "", "", "yuv444p"},
    {"raw gray", 45, 31, chroma::mono, 8, "", "", "gray"},
    {"raw yuv420p10le", 45, 31, chroma::c420, 10, "", "", "yuv420p10le"},
    {"raw yuv422p12be", 45, 31, chroma::c422, 12, "", "", "yuv422p12be", true},
    {"raw gray16le", 45, 31, chroma::mono, 16, "", "", "gray16le"},
};

// format_args stays empty for Y4M, whose header already states size and format.
struct written_pair {
    test_clip ref, dist;
    std::string ref_path, dist_path;
    std::vector<std::string> format_args;  // --size and --pix-fmt for raw clips
};

// Both clips stay in memory beside the files, so expected values come from the samples themselves
// and not from reading the files back.
written_pair write_pair(const clip_case& c, const scratch_dir& dir, int frames = FRAMES) {
    written_pair w;
    w.ref = make_scene(c.width, c.height, c.layout, c.bits, frames);
    w.dist = noisy_clip(w.ref, iq_test::test_seed());
    if (c.pix_fmt.empty()) {
        w.ref_path = dir / "ref.y4m";
        w.dist_path = dir / "dist.y4m";
        std::string ref_text = y4m_stream(w.ref, c.colour), dist_text = y4m_stream(w.dist, c.colour);
        // The Y4M header is the first line, so text inserted before its newline becomes the last
        // header field; extra therefore brings its own leading space, as in " XYSCSS=420P10". One
        // offset serves both streams because clips of equal size and format have headers of equal
        // length.
        const std::size_t eol = ref_text.find('\n');
        ref_text.insert(eol, c.extra);
        dist_text.insert(eol, c.extra);
        write_text(w.ref_path, ref_text);
        write_text(w.dist_path, dist_text);
    } else {
        w.ref_path = dir / "ref.yuv";
        w.dist_path = dir / "dist.yuv";
        write_text(w.ref_path, raw_stream(w.ref, c.big_endian));
        write_text(w.dist_path, raw_stream(w.dist, c.big_endian));
        // Raw video carries no description of itself, so size and format have to be given on the
        // command line, for example --size 45x31 --pix-fmt yuv420p.
        w.format_args = {"--size", std::to_string(c.width) + "x" + std::to_string(c.height), "--pix-fmt",
                         c.pix_fmt};
    }
    return w;
}

// The order matters: index k selects plane k, and index 3 is the average over the planes. Mono has
// no average.
std::vector<std::string> psnr_keys(const test_clip& clip) {
    if (clip.planes() == 1) return {"psnr_y"};
    return {"psnr_y", "psnr_u", "psnr_v", "psnr_avg"};
}

// args is taken by value, so a shared base list stays unchanged when several runs extend it.
std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

TEST(IqmVideoPsnr, EveryFrameAndPlaneEqualsTheSamplesComputedInDouble) {
    for (const clip_case& c : CASES) {
        SCOPED_TRACE(c.name);
        scratch_dir dir;
        const written_pair w = write_pair(c, dir);
        const run_result r = run_iqm(with(w.format_args, {"--csv", "-m", "psnr", w.ref_path, w.dist_path}));
        ASSERT_EQ(0, r.status) << r.err;
        const std::vector<csv_row> rows = parse_csv(r.out);
        ASSERT_EQ(static_cast<std::size_t>(FRAMES), rows.size()) << r.out;
        const std::vector<frame_psnr> want = reference_psnr(w.ref, w.dist);
        const std::vector<std::string> keys = psnr_keys(w.ref);
        for (int f = 0; f < FRAMES; ++f) {
            // A 4:2:0 row has five columns and a mono row two, so a surplus or missing column
            // shows up even if the known ones are right.
            EXPECT_EQ(keys.size() + 1, rows[f].size()) << "columns: frame and one per PSNR";
            EXPECT_EQ(std::to_string(f), rows[f].at("frame"));
            for (std::size_t k = 0; k < keys.size(); ++k)
                EXPECT_NEAR(want[f].psnr[k], csv_number(rows[f], keys[k]), 1e-9) << keys[k] << " frame " << f;
        }
        // The distortion grows from frame to frame, so frames are told apart.
        EXPECT_GT(want[0].psnr[0] - want[FRAMES - 1].psnr[0], 1.0);
    }
}

// The PSNR of the whole clip comes from the MSE of all frames, not from the mean of the dB.
TEST(IqmVideoPsnr, WholeClipPsnrComesFromTheMseOfAllFrames) {
    // Picked by position: 4:2:0 8-bit, 4:2:0 10-bit and mono. Reordering CASES would change what
    // is covered here, and the mono clip is the one that reaches the branch without an average.
    for (const clip_case& c : {CASES[0], CASES[9], CASES[8]}) {
        SCOPED_TRACE(c.name);
        scratch_dir dir;
        const written_pair w = write_pair(c, dir);
        const run_result r = run_iqm(with(w.format_args, {"--json", "-m", "psnr", w.ref_path, w.dist_path}));
        ASSERT_EQ(0, r.status) << r.err;
        const json_value j = parse_json(r.out);
        const double peak2 = w.ref.peak() * w.ref.peak();
        // Errors are summed before the logarithm is taken. Two frames with an MSE of 1 and 100 at
        // peak 255 have 48.13 and 28.13 dB, a mean of 38.13, but their joint MSE of 50.5 gives
        // 31.10 dB.
        double all_se = 0, all_samples = 0;
        for (int p = 0; p < w.ref.planes(); ++p) {
            double se = 0, samples = 0;
            for (int f = 0; f < FRAMES; ++f) {
                const auto& x = w.ref.frames[f][p];
                const auto& y = w.dist.frames[f][p];
                // The samples become double before they are subtracted, because the square of a
                // 16-bit difference, up to 65535 * 65535, does not fit in an int.
                for (std::size_t i = 0; i < x.size(); ++i)
                    se += (double(x[i]) - y[i]) * (double(x[i]) - y[i]);
                samples += static_cast<double>(x.size());
            }
            EXPECT_NEAR(10 * std::log10(peak2 / (se / samples)),
                        j["sequence"][psnr_keys(w.ref)[p]].as_double(), 1e-9);
            // Adding the raw sums weighs planes by size: at 45x31 in 4:2:0 each frame has 1395
            // samples of Y and 368 in each chroma plane.
            all_se += se;
            all_samples += samples;
        }
        if (w.ref.planes() > 1)
            EXPECT_NEAR(10 * std::log10(peak2 / (all_se / all_samples)),
                        j["sequence"]["psnr_avg"].as_double(), 1e-9);
        else
            EXPECT_EQ(0u, j["sequence"].members.count("psnr_avg"));
        EXPECT_EQ(w.ref.peak(), j["data_range"].as_double());
        EXPECT_EQ(w.ref.bits, j["bits"].as_double());
    }
}

// FFmpeg's per-frame metadata: frame index -> {"psnr.y": dB, ...}.
std::vector<std::map<std::string, double>> ffmpeg_psnr(const written_pair& w, const clip_case& c,
                                                       const scratch_dir& dir) {
    // FFmpeg applies options to the input that follows them, so the raw format has to be repeated
    // before each -i.
    auto input = [&](const std::string& path) {
        std::string s;
        if (!c.pix_fmt.empty())
            s = "-f rawvideo -pix_fmt " + c.pix_fmt + " -s " + std::to_string(c.width) + "x" +
                std::to_string(c.height) + " ";
        return s + "-i " + shell_quote(path);
    };
    const std::string meta = dir / "ffmpeg.txt";
    // -nostdin keeps FFmpeg from reading the test's own standard input. The metadata filter writes
    // the scores of each frame to the file, and the null output discards the pictures.
    const std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error " + input(w.dist_path) + " " +
                            input(w.ref_path) + " -lavfi " +
                            shell_quote("psnr,metadata=mode=print:file=" + meta) + " -f null - 2>" +
                            shell_quote(dir / "ffmpeg.err");
    const int status = std::system(cmd.c_str());
    // A fatal assertion is not possible in a function that returns a value. After a failure the
    // caller's check of the frame count ends the test.
    EXPECT_EQ(0, status) << cmd << "\n" << slurp(dir / "ffmpeg.err");
    std::vector<std::map<std::string, double>> frames;
    std::istringstream in(slurp(meta));
    for (std::string line; std::getline(in, line);) {
        // A line starting with "frame:" opens a new entry, and the score lines after it belong to
        // that frame. For example, "lavfi.psnr.psnr.y=41.5" is stored as "psnr.y" with 41.5.
        if (line.rfind("frame:", 0) == 0) frames.emplace_back();
        const std::string prefix = "lavfi.psnr.";
        const std::size_t eq = line.find('=');
        // Score lines before the first frame line are ignored, since there is no entry to put them
        // in yet.
        if (line.rfind(prefix, 0) == 0 && eq != std::string::npos && !frames.empty())
            frames.back()[line.substr(prefix.size(), eq - prefix.size())] =
                std::strtod(line.c_str() + eq + 1, nullptr);
    }
    return frames;
}

// FFmpeg comes from the system's packages (scripts/setup.sh installs it); without it this fails.
TEST(IqmVideoPsnr, EqualsFfmpegsPsnrFilterWithinAHundredthOfADecibel) {
    ASSERT_EQ(0, std::system("ffmpeg -version >/dev/null 2>&1")) << "ffmpeg is missing: run scripts/setup.sh";
    for (const clip_case& c : CASES) {
        SCOPED_TRACE(c.name);
        scratch_dir dir;
        const written_pair w = write_pair(c, dir);
        const run_result r = run_iqm(with(w.format_args, {"--csv", "-m", "psnr", w.ref_path, w.dist_path}));
        ASSERT_EQ(0, r.status) << r.err;
        const std::vector<csv_row> rows = parse_csv(r.out);
        const std::vector<std::map<std::string, double>> theirs = ffmpeg_psnr(w, c, dir);
        ASSERT_EQ(static_cast<std::size_t>(FRAMES), theirs.size());
        ASSERT_EQ(static_cast<std::size_t>(FRAMES), rows.size());
        const std::vector<std::string> keys = psnr_keys(w.ref);
        // Same order as psnr_keys, so one index serves both. For mono only the first name is used.
        const std::vector<std::string> their_keys = {"psnr.y", "psnr.u", "psnr.v", "psnr_avg"};
        for (int f = 0; f < FRAMES; ++f) {
            for (std::size_t k = 0; k < keys.size(); ++k) {
                // Checked first because at() would throw on a missing name and hide which one it
                // was.
                ASSERT_EQ(1u, theirs[f].count(their_keys[k])) << their_keys[k];
                // The comparison of the averages also confirms that both programs weigh the planes
                // alike.
                EXPECT_NEAR(theirs[f].at(their_keys[k]), csv_number(rows[f], keys[k]), 0.01)
                    << keys[k] << " frame " << f;
            }
        }
    }
}

TEST(IqmVideoPsnr, StandardInputGivesTheSameNumbersAsTheFile) {
    // Large enough for MS-SSIM on Y, so every metric runs on the streamed frames.
    const clip_case cases[] = {
        {"y4m 4:2:0", 180, 176, chroma::c420, 8, "", "", ""},
        {"raw yuv422p10le", 180, 176, chroma::c422, 10, "", "", "yuv422p10le"},
    };
    for (const clip_case& c : cases) {
        SCOPED_TRACE(c.name);
        scratch_dir dir;
        const written_pair w = write_pair(c, dir, 3);
        const std::vector<std::string> base =
            with(w.format_args, {"--csv", "-m", "psnr,ssim,ms-ssim,gmsd", "--all-planes"});
        const run_result files = run_iqm(with(base, {w.ref_path, w.dist_path}));
        ASSERT_EQ(0, files.status) << files.err;
        // Without this check, runs that all printed nothing would count as equal below.
        ASSERT_EQ(3u, parse_csv(files.out).size());
        // Through a pipe, as a decoder would feed it, and redirected from the file.
        const std::string dist_bytes = slurp(w.dist_path), ref_bytes = slurp(w.ref_path);
        // The fed process reads from a pipe, which has no size and cannot be rewound, so the tool
        // has to manage with a single forward pass.
        const run_result dist_piped =
            run_iqm_fed(with(base, {w.ref_path, "-"}), [&](int fd) { return write_all(fd, dist_bytes); }).run;
        EXPECT_EQ(0, dist_piped.status) << dist_piped.err;
        EXPECT_EQ(files.out, dist_piped.out);
        // The reference takes the other reader's place on standard input, so both positions are
        // covered.
        const run_result ref_piped =
            run_iqm_fed(with(base, {"-", w.dist_path}), [&](int fd) { return write_all(fd, ref_bytes); }).run;
        EXPECT_EQ(0, ref_piped.status) << ref_piped.err;
        EXPECT_EQ(files.out, ref_piped.out);
        // Here standard input is a regular file, which does have a size and can be rewound, unlike
        // the pipe; the output must still be byte for byte the same.
        const run_result redirected = run_iqm(with(base, {w.ref_path, "-"}), w.dist_path);
        EXPECT_EQ(0, redirected.status) << redirected.err;
        EXPECT_EQ(files.out, redirected.out);
    }
}

}  // namespace
}  // namespace iqm_test
