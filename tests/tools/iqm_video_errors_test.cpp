// Clips that cannot be measured: one line naming the file (and the frame where one is at fault),
// exit status 1; usage mistakes exit 2. Memory stays bounded by a few frames, whatever a header
// claims and however long the clip.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fed_process.h"
#include "frame_budget.h"
#include "machine_limits.h"
#include "tool_harness.h"
#include "video_files.h"

namespace iqm_test {
namespace {

constexpr int EXIT_INPUT = 1, EXIT_USAGE = 2;

std::string header(const std::string& params) { return "YUV4MPEG2 " + params + "\n"; }

// A folder with a good 3-frame reference and everything the error table needs.
struct video_error_fixture {
    scratch_dir dir;
    test_clip ref = make_scene(45, 31, chroma::c420, 8, 3);
    std::string frame0;  // "FRAME\n" and the payload of one frame
    video_error_fixture() {
        frame0 = "FRAME\n" + frame_bytes(ref, 0);
        const std::string good = y4m_stream(ref);
        write_text(dir / "ref.y4m", good);
        write_text(dir / "ref.yuv", raw_stream(ref));
        const std::string frames = good.substr(good.find('\n') + 1);
        auto with_header = [&](const std::string& params) { return header(params) + frames; };
        write_text(dir / "no-width.y4m", with_header("H31 C420jpeg"));
        write_text(dir / "no-height.y4m", with_header("W45 C420jpeg"));
        write_text(dir / "zero-width.y4m", with_header("W0 H31"));
        write_text(dir / "bad-width.y4m", with_header("W4x5 H31"));
        write_text(dir / "huge-width.y4m", with_header("W70000 H31"));
        write_text(dir / "unknown-colour.y4m", with_header("W45 H31 C420foo"));
        write_text(dir / "empty-colour.y4m", with_header("W45 H31 C"));
        write_text(dir / "alpha.y4m", with_header("W45 H31 C444alpha"));
        write_text(dir / "unknown-xyscss.y4m", with_header("W45 H31 XYSCSS=RGB"));
        write_text(dir / "not-y4m.y4m", "P5\n45 31\n255\n" + frames);
        write_text(dir / "empty.y4m", "");
        write_text(dir / "header-cut.y4m", "YUV4MPEG2 W45 H31");
        write_text(dir / "header-long.y4m", "YUV4MPEG2 W45 H31 X" + std::string(5000, 'x') + "\n" + frames);
        write_text(dir / "frames-none.y4m", header("W45 H31 C420jpeg"));
        std::string bad_frame = good;
        bad_frame.replace(bad_frame.find("FRAME", bad_frame.find("FRAME") + 1), 5, "FRAMX");
        write_text(dir / "bad-frame.y4m", bad_frame);
        write_text(dir / "cut-last.y4m", good.substr(0, good.size() - 100));
        write_text(dir / "cut-frame-header.y4m", good.substr(0, good.rfind("FRAME") + 3));
        write_text(dir / "frame-header-long.y4m",
                   good.substr(0, good.rfind("FRAME")) + "FRAME " + std::string(5000, 'x'));
        write_text(dir / "short.y4m", good.substr(0, good.rfind("FRAME")));
        write_text(dir / "long.y4m", good + frame0);
        write_text(dir / "wider.y4m", y4m_stream(make_scene(46, 31, chroma::c420, 8, 3)));
        write_text(dir / "444.y4m", y4m_stream(make_scene(45, 31, chroma::c444, 8, 3)));
        write_text(dir / "deep.y4m", y4m_stream(make_scene(45, 31, chroma::c420, 10, 3)));
        write_text(dir / "cut-last.yuv", raw_stream(ref).substr(0, raw_stream(ref).size() - 7));
        mkdir((dir / "folder.y4m").c_str(), 0777);
    }
};

struct error_case {
    const char* what;
    std::vector<std::string> args;  // "@name" stands for a file of the fixture folder
    int status;
    std::string file;     // the file the message must start with ("" for none)
    std::string message;  // text that must follow it
};

TEST(IqmVideoErrors, EachFailureIsOneLineNamingTheFileAndFrame) {
    video_error_fixture fx;
    // clang-format off
    const std::vector<error_case> cases = {
        {"missing file", {"@ref.y4m", "@nothing.y4m"}, EXIT_INPUT, "nothing.y4m", ": cannot open: No such file or directory"},
        {"folder", {"@ref.y4m", "@folder.y4m"}, EXIT_INPUT, "folder.y4m", ": is a directory, not a video file"},
        {"no width", {"@ref.y4m", "@no-width.y4m"}, EXIT_INPUT, "no-width.y4m", ": bad Y4M header: no width (W)"},
        {"no height", {"@no-height.y4m", "@ref.y4m"}, EXIT_INPUT, "no-height.y4m", ": bad Y4M header: no height (H)"},
        {"zero width", {"@ref.y4m", "@zero-width.y4m"}, EXIT_INPUT, "zero-width.y4m", ": bad Y4M header: width 0"},
        {"width not a number", {"@ref.y4m", "@bad-width.y4m"}, EXIT_INPUT, "bad-width.y4m", ": bad Y4M header: W is not a number: 'W4x5'"},
        {"width too large", {"@ref.y4m", "@huge-width.y4m"}, EXIT_INPUT, "huge-width.y4m", ": bad Y4M header: width larger than 65536"},
        {"unknown colour space", {"@ref.y4m", "@unknown-colour.y4m"}, EXIT_INPUT, "unknown-colour.y4m", ": unknown Y4M colour space C420foo"},
        {"empty colour space", {"@ref.y4m", "@empty-colour.y4m"}, EXIT_INPUT, "empty-colour.y4m", ": unknown Y4M colour space C"},
        {"alpha plane", {"@ref.y4m", "@alpha.y4m"}, EXIT_INPUT, "alpha.y4m", ": unsupported Y4M colour space C444alpha (alpha plane)"},
        {"unknown XYSCSS", {"@ref.y4m", "@unknown-xyscss.y4m"}, EXIT_INPUT, "unknown-xyscss.y4m", ": unknown Y4M colour space XYSCSS=RGB"},
        {"no Y4M signature", {"@ref.y4m", "@not-y4m.y4m"}, EXIT_INPUT, "not-y4m.y4m", ": bad Y4M header: does not start with YUV4MPEG2"},
        {"empty file", {"@ref.y4m", "@empty.y4m"}, EXIT_INPUT, "empty.y4m", ": empty file"},
        {"header cut short", {"@ref.y4m", "@header-cut.y4m"}, EXIT_INPUT, "header-cut.y4m", ": bad Y4M header: the stream ends inside it"},
        {"header without end", {"@ref.y4m", "@header-long.y4m"}, EXIT_INPUT, "header-long.y4m", ": bad Y4M header: no end of line within 4096 bytes"},
        {"bad frame header", {"@ref.y4m", "@bad-frame.y4m"}, EXIT_INPUT, "bad-frame.y4m", ": frame 1: bad frame header 'FRAMX' (expected FRAME)"},
        {"truncated last frame", {"@ref.y4m", "@cut-last.y4m"}, EXIT_INPUT, "cut-last.y4m", ": frame 2: cut short: the stream ends after 2031 of the frame's 2131 bytes"},
        {"truncated reference", {"@cut-last.y4m", "@ref.y4m"}, EXIT_INPUT, "cut-last.y4m", ": frame 2: cut short: the stream ends after 2031 of the frame's 2131 bytes"},
        {"cut inside a frame header", {"@ref.y4m", "@cut-frame-header.y4m"}, EXIT_INPUT, "cut-frame-header.y4m", ": frame 2: the stream ends inside the frame header"},
        {"frame header without end", {"@ref.y4m", "@frame-header-long.y4m"}, EXIT_INPUT, "frame-header-long.y4m", ": frame 2: frame header has no end of line within 4096 bytes"},
        {"fewer frames", {"@ref.y4m", "@short.y4m"}, EXIT_INPUT, "short.y4m", ": frame count mismatch: ends after 2 frames, @ref.y4m has more"},
        {"more frames", {"@ref.y4m", "@long.y4m"}, EXIT_INPUT, "ref.y4m", ": frame count mismatch: ends after 3 frames, @long.y4m has more"},
        {"no frames", {"@frames-none.y4m", "@frames-none.y4m"}, EXIT_INPUT, "frames-none.y4m", ": no frames"},
        {"size mismatch", {"@ref.y4m", "@wider.y4m"}, EXIT_INPUT, "wider.y4m", ": format mismatch: 46x31 4:2:0 8-bit, the reference @ref.y4m is 45x31 4:2:0 8-bit"},
        {"subsampling mismatch", {"@ref.y4m", "@444.y4m"}, EXIT_INPUT, "444.y4m", ": format mismatch: 45x31 4:4:4 8-bit, the reference @ref.y4m is 45x31 4:2:0 8-bit"},
        {"depth mismatch", {"@ref.y4m", "@deep.y4m"}, EXIT_INPUT, "deep.y4m", ": format mismatch: 45x31 4:2:0 10-bit, the reference @ref.y4m is 45x31 4:2:0 8-bit"},
        {"raw size from the option differs", {"--size", "44x31", "@ref.y4m", "@ref.yuv"}, EXIT_INPUT, "ref.yuv", ": format mismatch: 44x31 4:2:0 8-bit, the reference @ref.y4m is 45x31 4:2:0 8-bit"},
        {"raw depth from the option differs", {"--pix-fmt", "yuv420p10le", "@ref.y4m", "@ref.yuv"}, EXIT_INPUT, "ref.yuv", ": format mismatch: 45x31 4:2:0 10-bit, the reference @ref.y4m is 45x31 4:2:0 8-bit"},
        {"raw without a size", {"@ref.yuv", "@cut-last.yuv"}, EXIT_INPUT, "ref.yuv", ": raw video needs --size WIDTHxHEIGHT (and --pix-fmt unless yuv420p)"},
        {"raw truncated last frame", {"--size", "45x31", "@ref.yuv", "@cut-last.yuv"}, EXIT_INPUT, "cut-last.yuv", ": frame 2: cut short: the stream ends after 2124 of the frame's 2131 bytes"},
        {"both from standard input", {"-", "-"}, EXIT_USAGE, "", "only one of the two clips can come from standard input"},
        {"three clips", {"@ref.y4m", "@ref.y4m", "@ref.y4m"}, EXIT_USAGE, "", "clips are compared one pair at a time: iqm REFERENCE DISTORTED"},
        {"luma of a clip", {"--luma", "@ref.y4m", "@ref.y4m"}, EXIT_USAGE, "", "--luma is for RGB images; clips are measured plane by plane (see --all-planes)"},
        {"size without x", {"--size", "45", "@ref.yuv", "@ref.yuv"}, EXIT_USAGE, "", "--size: expected WIDTHxHEIGHT, got '45'"},
        {"size zero", {"--size", "0x31", "@ref.yuv", "@ref.yuv"}, EXIT_USAGE, "", "--size: sides must be 1 to 65536, got '0x31'"},
        {"unknown pixel format", {"--pix-fmt", "rgb24", "@ref.yuv", "@ref.yuv"}, EXIT_USAGE, "", "--pix-fmt: unknown pixel format 'rgb24'"},
        {"deep format without byte order", {"--pix-fmt", "yuv420p10", "@ref.yuv", "@ref.yuv"}, EXIT_USAGE, "", "--pix-fmt: unknown pixel format 'yuv420p10'"},
        {"MS-SSIM named for a small clip", {"-m", "ms-ssim", "@ref.y4m", "@ref.y4m"}, EXIT_INPUT, "ref.y4m", ": 45x31 is too small: MS-SSIM needs planes of at least 176x176"},
    };
    // clang-format on
    const std::string prefix = fx.dir.path().string() + "/";
    auto expand = [&](std::string s) {
        for (std::size_t at; (at = s.find('@')) != std::string::npos;) s.replace(at, 1, prefix);
        return s;
    };
    for (const error_case& c : cases) {
        SCOPED_TRACE(c.what);
        // Metrics the small clips can take, so that no note comes before the message.
        std::vector<std::string> args = {"-m", "psnr,ssim"};
        for (const std::string& a : c.args) args.push_back(expand(a));
        const run_result r = run_iqm(args);
        EXPECT_EQ(c.status, r.status) << r.err;
        EXPECT_EQ(0, r.signal);
        EXPECT_TRUE(r.out.empty()) << r.out;
        const std::vector<std::string> lines = r.err_lines();
        const std::string expected = "iqm: " + (c.file.empty() ? "" : prefix + c.file) + expand(c.message);
        ASSERT_GE(lines.size(), 1u);
        EXPECT_EQ(0u, lines[0].rfind(expected, 0)) << lines[0] << "\nexpected it to start with\n" << expected;
        // Usage errors add the pointer to --help; everything else is one line.
        EXPECT_EQ(c.status == EXIT_USAGE ? 2u : 1u, lines.size()) << r.err;
    }
}

// Peak resident memory of iqm measuring a tiny clip: what the tool and its libraries cost before
// any frame (about 8 MB in a release build, far more under the sanitizers). The memory checks
// below bound what a run holds beyond it.
long baseline_rss_kb(const scratch_dir& dir) {
    write_text(dir / "tiny.y4m", header("W16 H16 C444p16") + "FRAME\n" + std::string(16 * 16 * 3 * 2, '\x10'));
    const fed_result r = run_iqm_fed({"-m", "psnr,ssim", dir / "tiny.y4m", dir / "tiny.y4m"}, nullptr);
    EXPECT_EQ(0, r.run.status) << r.run.err;
    return r.max_rss_kb;
}

// A header may claim a frame far larger than the file: memory follows the bytes that arrive.
TEST(IqmVideoErrors, AHugeClaimedFrameAllocatesOnlyWhatTheFileSupplies) {
    scratch_dir dir;
    // 16384 x 16384 4:4:4 16-bit: 1.5 GiB per frame, of which the file holds 1000 bytes. (Large
    // enough to see, small enough not to hurt the machine should the reader allocate it.)
    write_text(dir / "huge.y4m", header("W16384 H16384 C444p16") + "FRAME\n" + std::string(1000, '\x10'));
    const fed_result r = run_iqm_fed({"-m", "psnr", dir / "huge.y4m", dir / "huge.y4m"}, nullptr);
    EXPECT_EQ(EXIT_INPUT, r.run.status) << r.run.err;
    EXPECT_NE(
        std::string::npos,
        r.run.err.find(
            "huge.y4m: frame 0: cut short: the stream ends after 1000 of the frame's 1610612736 bytes"))
        << r.run.err;
    EXPECT_GT(r.max_rss_kb, 0) << "iqm's memory was never read";
    EXPECT_LT(r.max_rss_kb - baseline_rss_kb(dir), 100 * 1024) << "resident memory beyond a tiny clip's, KiB";
}

// The frame threads a run reports on its --verbose library line ("..., 15 threads, ...").
int reported_threads(const std::string& err) {
    const std::size_t at = err.find(" thread");
    if (at == std::string::npos) return 0;
    const std::size_t from = err.rfind(' ', at - 1) + 1;
    return std::atoi(err.substr(from, at - from).c_str());
}

// A long 1080p clip, streamed through a pipe and a named pipe (so no file size is known; the reader
// fills frame buffers) or read from a mapped file (the frames are measured in place; the pages of
// each frame leave memory once it is measured, whatever order the threads finish in), holds the
// frames in flight: (threads + 2) frame pairs, with every measuring thread's scratch. Checked with
// two threads, where a reader running ahead without bound would hold ten times as much, and with
// the default, whose thread count must keep that within the frame budget.
TEST(IqmVideoErrors, A1080pClipHoldsOnlyTheFramesInFlight) {
    scratch_dir dir;
    const long baseline = baseline_rss_kb(dir);
    test_clip clip = make_scene(1920, 1080, chroma::c420, 8, 2);
    const std::string head = "YUV4MPEG2 W1920 H1080 F25:1 C420jpeg\n";
    const std::string frames[2] = {"FRAME\n" + frame_bytes(clip, 0), "FRAME\n" + frame_bytes(clip, 1)};
    constexpr int FRAMES = 40;  // 124 MB of frames per clip
    {
        std::string file = head;
        for (int f = 0; f < FRAMES; ++f) file += frames[f % 2];
        write_text(dir / "clip.y4m", file);
    }
    auto feed = [&](int fd) {
        if (!write_all(fd, head)) return false;
        for (int f = 0; f < FRAMES; ++f) {
            if (!write_all(fd, frames[f % 2])) return false;
        }
        return true;
    };
    iqm::video_format format;
    format.width = 1920;
    format.height = 1080;
    struct memory_case {
        const char* what;
        bool streamed;
        const char* metrics;
        std::vector<std::string> threads;  // -t, or nothing for the default
    };
    const memory_case cases[] = {
        {"streamed, 2 threads", true, "psnr,ssim", {"-t", "2"}},
        {"streamed, default threads", true, "psnr,ssim", {}},
        {"mapped, 2 threads", false, "psnr,ssim", {"-t", "2"}},
        {"mapped, default threads", false, "psnr,ssim", {}},
        {"mapped, default threads, MS-SSIM", false, "psnr,ms-ssim", {}},
    };
    for (const memory_case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = {"-v", "--csv", "-m", c.metrics};
        args.insert(args.end(), c.threads.begin(), c.threads.end());
        fed_result r;
        if (c.streamed) {
            const std::string fifo = dir / "reference.y4m";
            args.insert(args.end(), {fifo, "-"});
            r = run_iqm_fed(args, feed, fifo, feed);
            ::unlink(fifo.c_str());
        } else {
            args.insert(args.end(), {dir / "clip.y4m", dir / "clip.y4m"});
            r = run_iqm_fed(args, nullptr);
        }
        ASSERT_EQ(0, r.run.status) << r.run.err;
        EXPECT_EQ(static_cast<std::size_t>(FRAMES), parse_csv(r.run.out).size());
        EXPECT_EQ("inf", parse_csv(r.run.out).back().at("psnr_y"));
        const int threads = reported_threads(r.run.err);
        ASSERT_GT(threads, 0) << r.run.err;
        if (!c.threads.empty()) {
            EXPECT_EQ(std::atoi(c.threads[1].c_str()), threads);
        }
        const iqm::frame_memory m = iqm::frame_memory_of(format, std::string(c.metrics).find("ms-ssim") != std::string::npos);
        const std::uint64_t held = static_cast<std::uint64_t>(threads + iqm::SPARE_FRAME_PAIRS) * m.pair +
                                   static_cast<std::uint64_t>(threads) * m.scratch;
        if (c.threads.empty()) {
            EXPECT_LE(threads, iqm::usable_processors());
            EXPECT_TRUE(threads == 1 || held <= iqm::FRAME_BUDGET_BYTES) << threads << " threads hold " << held;
        }
        // Beyond the frames: each thread's stack and allocator arena, and under the sanitizers
        // their bookkeeping of the buffers.
        const long allowed = static_cast<long>(held / 1024 * 9 / 8) + 16 * 1024 + threads * 512;
        EXPECT_GT(r.max_rss_kb, 0) << "iqm's memory was never read";
        const long beyond = r.max_rss_kb - baseline;
        EXPECT_LT(beyond, allowed) << "resident memory beyond a tiny clip's, KiB, " << threads << " threads";
        std::cout << c.what << ": " << threads << " threads, peak resident memory " << r.max_rss_kb / 1024
                  << " MiB, " << beyond / 1024 << " MiB beyond a tiny clip's, at most " << allowed / 1024
                  << " MiB allowed\n";
    }
}

// Runs iqm through the shell with `redirections` (e.g. "<&-" to close standard input) after the
// arguments; standard output and error are captured unless the redirections name them.
run_result run_iqm_shell(const std::vector<std::string>& args, const std::string& redirections,
                         const scratch_dir& dir) {
    std::string cmd = "exec " + shell_quote(IQM_EXECUTABLE);
    for (const std::string& a : args) cmd += " " + shell_quote(a);
    if (redirections.find(">&-") == std::string::npos) cmd += " >" + shell_quote(dir / "out.txt");
    cmd += " 2>" + shell_quote(dir / "err.txt") + " " + redirections;
    const int w = std::system(cmd.c_str());
    run_result r;
    if (WIFEXITED(w)) r.status = WEXITSTATUS(w);
    r.out = slurp(dir / "out.txt");
    r.err = slurp(dir / "err.txt");
    std::remove((dir / "out.txt").c_str());
    return r;
}

// With standard input closed, the first file iqm opens would take descriptor 0: "-" would then
// read the reference itself and report a perfect match. It is refused instead, in one line. What
// holds a closed descriptor's place behaves as closed: with standard output closed the results are
// still reported unwritten (exit 4), and a map written meanwhile is the one written otherwise.
TEST(IqmVideoErrors, ClosedStandardStreamsAreNeverTakenForFiles) {
    scratch_dir dir;
    write_text(dir / "ref.y4m", y4m_stream(make_scene(64, 48, chroma::c420, 8, 2)));
    const run_result r = run_iqm_shell({"--csv", "-m", "psnr,ssim", dir / "ref.y4m", "-"}, "<&-", dir);
    EXPECT_EQ(EXIT_INPUT, r.status) << r.out << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
    ASSERT_EQ(1u, r.err_lines().size()) << r.err;
    EXPECT_EQ("iqm: standard input: is closed; \"-\" reads a clip from standard input", r.err_lines()[0]);
    // Standard input open on the same file gives the perfect match the closed one must not.
    const run_result open_input =
        run_iqm_shell({"--csv", "-m", "psnr", dir / "ref.y4m", "-"}, "<" + shell_quote(dir / "ref.y4m"), dir);
    EXPECT_EQ(0, open_input.status) << open_input.err;
    EXPECT_EQ("inf", parse_csv(open_input.out).at(0).at("psnr_y"));

    const run_result demo = run_iqm({"--demo-out", dir / "demo"});
    ASSERT_EQ(0, demo.status) << demo.err;
    const std::vector<std::string> map_args = {"--csv", "-m", "ssim", "--map", dir / "maps",
                                               dir / "demo/reference.png", dir / "demo/blur.png"};
    const run_result closed_out = run_iqm_shell(map_args, ">&-", dir);
    EXPECT_EQ(4, closed_out.status) << closed_out.err;
    const std::string map = slurp(dir / "maps/blur-ssim-r.png");
    fs::remove_all(dir / "maps");
    const run_result open_out = run_iqm_shell(map_args, "", dir);
    ASSERT_EQ(0, open_out.status) << open_out.err;
    EXPECT_FALSE(map.empty());
    EXPECT_TRUE(map == slurp(dir / "maps/blur-ssim-r.png")) << "the map written with standard output closed differs";
}

// A clip file that shrinks while iqm has it mapped (an encoder writing the same path again, say)
// would end the run with SIGBUS where a frame touches what the file no longer holds. The run stops
// instead with the one-line error naming the file, and no value measured from the zeros is kept.
// The distorted clip comes through a pipe, so that the reference file is cut while iqm is known to
// be part-way through: in the Y4M clip, the reader meets the cut at the header of a later frame; in
// the raw one, the last frame has been handed out whole before the cut, and only measuring it reads
// past the end.
TEST(IqmVideoErrors, AClipFileThatShrinksMidRunIsReportedNotACrash) {
    const test_clip clip = make_scene(352, 288, chroma::c420, 8, 4);
    const std::size_t frame = frame_bytes(clip, 0).size();
    struct shrink_case {
        const char* what;
        std::string stream;
        std::vector<std::string> args;  // before the two clips
        std::size_t fed_before_cut;     // bytes of the distorted clip written before the reference is cut
        std::size_t kept;               // bytes of the reference left
    };
    const std::string y4m = y4m_stream(clip);
    const std::size_t y4m_header = y4m.find('\n') + 1;
    // Both far more than a pipe holds: once written, iqm has read the reference that far.
    const shrink_case cases[] = {
        {"y4m", y4m, {}, y4m_header + 2 * (6 + frame), y4m_header},
        {"raw", raw_stream(clip), {"--size", "352x288"}, 3 * frame + frame / 2, 0},
    };
    for (const shrink_case& c : cases) {
        SCOPED_TRACE(c.what);
        scratch_dir dir;
        const std::string ref = dir / (std::string("ref.") + (c.args.empty() ? "y4m" : "yuv"));
        write_text(ref, c.stream);
        std::vector<std::string> args = {"--csv", "-m", "psnr"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.insert(args.end(), {ref, "-"});
        const fed_result r = run_iqm_fed(args, [&](int fd) {
            if (!write_all(fd, c.stream.substr(0, c.fed_before_cut))) return false;
            if (::truncate(ref.c_str(), static_cast<off_t>(c.kept)) != 0) ADD_FAILURE() << "truncate failed";
            return write_all(fd, c.stream.substr(c.fed_before_cut));
        });
        EXPECT_EQ(0, r.run.signal) << "iqm ended by signal " << r.run.signal;
        EXPECT_EQ(EXIT_INPUT, r.run.status) << r.run.err;
        EXPECT_TRUE(r.run.out.empty()) << r.run.out;
        const std::vector<std::string> lines = r.run.err_lines();
        ASSERT_EQ(1u, lines.size()) << r.run.err;
        EXPECT_EQ(0u, lines[0].rfind("iqm: " + ref + ": frame ", 0)) << lines[0];
        EXPECT_NE(std::string::npos, lines[0].find(": the file shrank while it was being read")) << lines[0];
    }
}

}  // namespace
}  // namespace iqm_test
