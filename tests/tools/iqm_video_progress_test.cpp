// The progress line of clip and folder runs: drawn on a terminal (items done of the total, and the
// rate of frames or the name of the pair) and wiped before the report; never written into a pipe
// or file.
#include <sys/stat.h>

#include <random>
#include <string>

#include <gtest/gtest.h>

#include "image_files.h"
#include "tool_harness.h"
#include "video_files.h"

namespace iqm_test {
namespace {

// Runs a shell command line under script(1), which gives it a terminal; returns what the
// terminal showed.
std::string on_a_terminal(const std::string& command, const scratch_dir& dir) {
    const std::string out = dir / "terminal.txt";
    const std::string cmd =
        "script -qec " + shell_quote(command) + " /dev/null >" + shell_quote(out) + " 2>&1";
    EXPECT_EQ(0, std::system(cmd.c_str())) << cmd;
    return slurp(out);
}

TEST(IqmVideoProgress, ATerminalShowsFramesOfTheTotalAndTheRate) {
    scratch_dir dir;
    const test_clip ref = make_scene(48, 40, chroma::c420, 8, 9);
    write_text(dir / "ref.y4m", y4m_stream(ref));
    write_text(dir / "dist.y4m", y4m_stream(noisy_clip(ref, 7)));
    const std::string iqm = shell_quote(IQM_EXECUTABLE) + " -m psnr ";
    const std::string files = shell_quote(dir / "ref.y4m") + " " + shell_quote(dir / "dist.y4m");

    const std::string shown = on_a_terminal(iqm + files, dir);
    // The first frame is drawn at once: a bar, "1/9 frames" (9 from the file size) and a rate;
    // the line is wiped before the report.
    EXPECT_NE(std::string::npos, shown.find("[")) << shown;
    EXPECT_NE(std::string::npos, shown.find("/9 frames  ")) << shown;
    EXPECT_NE(std::string::npos, shown.find(" fps\r\033[K")) << shown;
    EXPECT_LT(shown.find(" fps\r\033[K"), shown.find("reference  ")) << shown;

    // From pipes the total is unknown: frames and rate only.
    const std::string piped =
        on_a_terminal("bash -c " + shell_quote("cat " + shell_quote(dir / "dist.y4m") + " | " + iqm +
                                               "<(cat " + shell_quote(dir / "ref.y4m") + ") -"),
                      dir);
    EXPECT_NE(std::string::npos, piped.find("\033[K1 frame  ")) << piped;
    EXPECT_EQ(std::string::npos, piped.find("/9 frames")) << piped;

    // --no-progress, or standard error not a terminal: no progress line at all.
    EXPECT_EQ(std::string::npos, on_a_terminal(iqm + "--no-progress " + files, dir).find("fps"))
        << "--no-progress";
    EXPECT_EQ(std::string::npos, on_a_terminal(iqm + files + " 2>/dev/null", dir).find("fps"))
        << "stderr redirected";
    const run_result r = run_iqm({"-m", "psnr", dir / "ref.y4m", dir / "dist.y4m"});
    EXPECT_EQ("", r.err);
}

TEST(IqmVideoProgress, AFolderRunShowsPairsDoneAndTheLastPairsName) {
    scratch_dir dir;
    std::mt19937_64 rng(3);
    mkdir((dir / "ref").c_str(), 0777);
    mkdir((dir / "dist").c_str(), 0777);
    for (const char* name : {"a.png", "b.png", "c.png"}) {
        const test_image t = random_test_image(rng, 24, 20, 1, 8);
        write_png(dir / (std::string("ref/") + name), t);
        write_png(dir / (std::string("dist/") + name), noisy_copy(rng, t, 4));
    }
    const std::string iqm = shell_quote(IQM_EXECUTABLE) + " -m psnr ";
    const std::string folders = shell_quote(dir / "ref") + " " + shell_quote(dir / "dist");
    const std::string shown = on_a_terminal(iqm + folders, dir);
    EXPECT_NE(std::string::npos, shown.find("] 1/3 a.png")) << shown;
    EXPECT_NE(std::string::npos, shown.find("[##############################] 3/3 c.png\r\033[K")) << shown;
    EXPECT_LT(shown.find("3/3 c.png"), shown.find("PSNR dB")) << shown;
    EXPECT_EQ(std::string::npos, on_a_terminal(iqm + "--no-progress " + folders, dir).find("1/3")) << shown;
}

}  // namespace
}  // namespace iqm_test
