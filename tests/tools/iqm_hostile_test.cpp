// Inputs and surroundings that used to make iqm hang, allocate without bound, lie about success,
// write invalid JSON or load the wrong libraries.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "image_files.h"
#include "tool_harness.h"

namespace iqm_test {
namespace {

constexpr int EXIT_INPUT = 1, EXIT_LIBRARY = 3, EXIT_OUTPUT = 4;

// Runs a shell command line with a time limit (a hang is a failure, not a stuck test run);
// stdout and stderr go to the files the command line names.
int run_shell(const std::string& command_line) {
    const std::string cmd = "timeout -s KILL 10 sh -c " + shell_quote(command_line);
    const int w = std::system(cmd.c_str());
    return WIFEXITED(w) ? WEXITSTATUS(w) : -1;
}

struct pair_files {
    scratch_dir dir;
    pair_files() {
        std::mt19937_64 rng(iq_test::test_seed());
        const test_image t = random_test_image(rng, 32, 24, 3, 8);
        write_png(dir / "a.png", t);
        write_png(dir / "b.png", noisy_copy(rng, t, 0.05));
    }
};

// Opening a FIFO for reading waits for a writer: the type must be checked first, and a device
// is refused as well.
TEST(IqmHostile, NonRegularFilesAreRefusedWithOneLine) {
    const pair_files f;
    const std::string fifo = f.dir / "pipe.png";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    struct nonregular_case {
        std::vector<std::string> args;
        std::string file;
        std::string kind;
    };
    const nonregular_case cases[] = {
        {{f.dir / "a.png", fifo}, fifo, "a FIFO"},
        {{fifo, f.dir / "a.png"}, fifo, "a FIFO"},
        {{f.dir / "a.png", "/dev/zero"}, "/dev/zero", "a character device"},
    };
    for (const nonregular_case& c : cases) {
        SCOPED_TRACE(c.file);
        std::string cmd = "exec " + shell_quote(IQM_EXECUTABLE) + " -m psnr";
        for (const std::string& a : c.args) cmd += " " + shell_quote(a);
        cmd += " </dev/null >" + shell_quote(f.dir / "out") + " 2>" + shell_quote(f.dir / "err");
        EXPECT_EQ(EXIT_INPUT, run_shell(cmd));
        EXPECT_EQ("iqm: " + c.file + ": not a regular file (" + c.kind + ")\n", slurp(f.dir / "err"));
        EXPECT_EQ("", slurp(f.dir / "out"));
    }
}

// The 68-byte file: 32768 x 32768 at 16 bits, refused before its 2 GiB are allocated.
TEST(IqmHostile, ATinyPngDeclaringAHugeImageIsRefusedAtOnce) {
    const pair_files f;
    // Signature, IHDR 32768 x 32768 16-bit gray, an IDAT of a few zero bytes, IEND.
    const std::vector<std::uint8_t> tiny = {
        0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00,
        0x00, 0x80, 0x00, 0x00, 0x00, 0x80, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0xb1, 0x87, 0x20, 0xe0, 0x00,
        0x00, 0x00, 0x0b, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0x60, 0x60, 0x00, 0x00, 0x00, 0x03, 0x00,
        0x01, 0xb8, 0xad, 0x3a, 0x63, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
    ASSERT_EQ(68u, tiny.size());
    write_bytes(f.dir / "tiny.png", tiny);
    // (The in-process reader tests watch the allocations themselves.)
    const std::string cmd = "exec " + shell_quote(IQM_EXECUTABLE) + " " +
                            shell_quote(f.dir / "tiny.png") + " " + shell_quote(f.dir / "tiny.png") + " >" +
                            shell_quote(f.dir / "out") + " 2>" + shell_quote(f.dir / "err");
    EXPECT_EQ(EXIT_INPUT, run_shell(cmd));
    EXPECT_EQ(0u, slurp(f.dir / "err").find("iqm: " + f.dir / "tiny.png" +
                                            ": not enough image data: 32768x32768 needs 2147516416 bytes"))
        << slurp(f.dir / "err");
}

TEST(IqmHostile, ResultsThatCannotBeWrittenAreAnErrorOfTheirOwn) {
    const pair_files f;
    for (const char* format : {"--json", "--csv", "--no-progress", "--help"}) {
        SCOPED_TRACE(format);
        const std::string cmd = shell_quote(IQM_EXECUTABLE) + " -m psnr,ssim " + format + " " + shell_quote(f.dir / "a.png") +
                                " " + shell_quote(f.dir / "b.png") + " >/dev/full 2>" + shell_quote(f.dir / "err");
        EXPECT_EQ(EXIT_OUTPUT, run_shell(cmd));
        EXPECT_EQ("iqm: cannot write the results to standard output: No space left on device\n",
                  slurp(f.dir / "err"));
    }
    const run_result help = run_iqm({"--help"});
    EXPECT_NE(std::string::npos, help.out.find("4 the results could not be written")) << help.out;
}

// File names are bytes. Each byte outside well-formed UTF-8 becomes U+FFFD; valid UTF-8 stays
// as it is. A strict UTF-8 decoder and JSON parser (Python's) must read the output.
TEST(IqmHostile, JsonIsValidUtf8WhateverTheFileNames) {
    const pair_files f;
    struct name_case {
        std::string name;      // bytes of the file name
        std::string expected;  // what the JSON must decode to
    };
    const std::string fffd = "\xEF\xBF\xBD";
    const std::vector<name_case> cases = {
        {"latin1-\xE9t\xE9.png", "latin1-" + fffd + "t" + fffd + ".png"},
        {"stray-\x80\xBF.png", "stray-" + fffd + fffd + ".png"},
        {"overlong-\xC0\xAF.png", "overlong-" + fffd + fffd + ".png"},
        {"surrogate-\xED\xA0\x80.png", "surrogate-" + fffd + fffd + fffd + ".png"},
        {"beyond-\xF4\x90\x80\x80.png", "beyond-" + fffd + fffd + fffd + fffd + ".png"},
        {"cut-\xE2\x82.png", "cut-" + fffd + fffd + ".png"},
        {"valid-\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80.png", "valid-\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80.png"},
        {"quote\"back\\slash\x7F.png", "quote\"back\\slash\x7F.png"},
    };
    std::vector<std::string> args = {"--json", "-m", "psnr", f.dir / "a.png"};
    for (const name_case& c : cases) {
        const std::string path = f.dir / c.name;
        ASSERT_EQ(0, link((f.dir / "b.png").c_str(), path.c_str())) << c.name;
        args.push_back(path);
    }
    const run_result r = run_iqm(args);
    ASSERT_EQ(0, r.status) << r.err;
    write_bytes(f.dir / "out.json", std::vector<std::uint8_t>(r.out.begin(), r.out.end()));
    const std::string cmd = "python3 -c " +
                            shell_quote("import json, sys\n"
                                        "d = json.loads(open(sys.argv[1], 'rb').read().decode('utf-8'))\n"
                                        "for r in d['results']:\n"
                                        "    sys.stdout.buffer.write(r['distorted'].rsplit('/', 1)[1].encode('utf-8', 'surrogatepass') + b'\\n')\n") +
                            " " + shell_quote(f.dir / "out.json") + " >" + shell_quote(f.dir / "names") + " 2>" +
                            shell_quote(f.dir / "err");
    ASSERT_EQ(0, run_shell(cmd)) << slurp(f.dir / "err") << r.out;
    std::string expected;
    for (const name_case& c : cases) expected += c.expected + "\n";
    EXPECT_EQ(expected, slurp(f.dir / "names"));
}

// Outside the build tree (installed, or simply copied), iqm looks beside itself and nowhere
// else: with no libraries there, it must not fall back on the build tree's.
TEST(IqmHostile, OnlyTheBuildTreesOwnBinarySearchesTheBuildTree) {
    scratch_dir prefix;
    const std::string install = shell_quote(IQM_CMAKE_COMMAND) + " --install " + shell_quote(IQM_BUILD_DIR) +
                                " --prefix " + shell_quote(prefix.path().string()) + " >/dev/null";
    ASSERT_EQ(0, std::system(install.c_str()));
    const std::string libdir = prefix / IQM_INSTALL_LIBDIR;
    for (const char* lib : {"libiq_cpu.so", "libiq_cpu_avx2.so", "libiq_cuda.so"}) unlink((libdir + "/" + lib).c_str());
    mkdir((prefix / "elsewhere").c_str(), 0777);
    const std::string copied = prefix / "elsewhere/iqm";
    ASSERT_EQ(0, std::system(("cp " + shell_quote(IQM_EXECUTABLE) + " " + shell_quote(copied)).c_str()));
    const pair_files f;
    struct place_case {
        std::string binary;
        std::string looked_in;
    };
    const place_case cases[] = {
        {prefix / "bin/iqm", prefix / "bin/../" IQM_INSTALL_LIBDIR ", " + prefix / "bin"},
        {copied, prefix / "elsewhere/../" IQM_INSTALL_LIBDIR ", " + prefix / "elsewhere"},
    };
    for (const place_case& c : cases) {
        SCOPED_TRACE(c.binary);
        const std::string cmd = "unset LD_LIBRARY_PATH; exec " + shell_quote(c.binary) + " -m psnr " +
                                shell_quote(f.dir / "a.png") + " " + shell_quote(f.dir / "b.png") + " >" +
                                shell_quote(f.dir / "out") + " 2>" + shell_quote(f.dir / "err");
        EXPECT_EQ(EXIT_LIBRARY, run_shell(cmd)) << slurp(f.dir / "err");
        EXPECT_EQ("iqm: libiq_cpu.so not found (looked in " + c.looked_in + ")\n", slurp(f.dir / "err"));
    }
}

}  // namespace
}  // namespace iqm_test
