// Which library iqm loads: the processor query decides, --backend overrides, the revision and
// the exports are checked, --threads sizes the pool, and an install finds its own libraries.
#include <sys/stat.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "image_files.h"
#include "loaded_library.h"
#include "tool_harness.h"

namespace iqm_test {
namespace {

// Holds a 32x24 colour image, a.png, and a noisy copy of it, b.png. The folder is a member, so
// each test keeps its own pair for as long as the object lives.
struct image_pair {
    scratch_dir dir;
    image_pair() {
        std::mt19937_64 rng(iq_test::test_seed());
        const test_image t = random_test_image(rng, 32, 24, 3, 8);
        write_png(dir / "a.png", t);
        write_png(dir / "b.png", noisy_copy(rng, t, 0.05));
    }
    // The list is taken by value, so the caller's options are not changed, and the two paths go
    // last: a.png is the reference and b.png the distorted file.
    std::vector<std::string> with(std::vector<std::string> args) const {
        args.push_back(dir / "a.png");
        args.push_back(dir / "b.png");
        return args;
    }
};

std::string fake(const std::string& name) { return std::string(IQM_FAKE_LIBRARIES) + "/" + name; }

// The query is called in the baseline library, so no AVX build has to be opened to find out
// whether it could run. Any answer other than exactly 1 counts as no.
bool processor_has(const char* query) {
    iq_test::loaded_library base(IQ_CPU_LIBRARY);
    return base.symbol<int()>(query)() == 1;
}

// This runs against the real libraries, so what is expected depends on the machine: the same query
// functions are asked first and their answers select the branch.
TEST(IqmLibrary, TheProcessorQueryChoosesTheBuild) {
    const image_pair images;
    const bool avx2 = processor_has("iq_cpu_has_avx2");
    const bool avx512 = processor_has("iq_cpu_has_avx512");
    const run_result r = run_iqm(images.with({"--verbose", "-m", "mae"}));
    ASSERT_EQ(0, r.status) << r.err;
    // The widest build wins: AVX-512 first, then AVX2, then the baseline. The space and bracket
    // after the name matter, since iq_cpu alone is also the beginning of the other two names.
    const std::string want = avx512 ? "iqm: library iq_cpu_avx512 (" + std::string(IQ_CPU_AVX512_LIBRARY)
                             : avx2 ? "iqm: library iq_cpu_avx2 (" + std::string(IQ_CPU_AVX2_LIBRARY)
                                    : "iqm: library iq_cpu (" + std::string(IQ_CPU_LIBRARY);
    EXPECT_NE(std::string::npos, r.err.find(want)) << r.err;
    EXPECT_NE(std::string::npos, r.err.find(avx2 ? "AVX2+FMA: yes" : "AVX2+FMA: no")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find(avx512 ? "AVX-512: yes" : "AVX-512: no")) << r.err;

    // An explicit request is not replaced by a narrower build: on a processor without AVX-512 it
    // ends with status 3 and says what is lacking.
    const run_result widest = run_iqm(images.with({"--verbose", "--backend", "cpu-avx512", "-m", "mae"}));
    if (avx512) {
        ASSERT_EQ(0, widest.status) << widest.err;
        EXPECT_NE(std::string::npos, widest.err.find("iqm: library iq_cpu_avx512 (")) << widest.err;
    } else {
        EXPECT_EQ(3, widest.status);
        EXPECT_NE(std::string::npos, widest.err.find("lacks AVX-512")) << widest.err;
    }

    // The baseline may be requested on any processor, so this run has no failing branch, and on a
    // wide machine it shows that the override beats the query.
    const run_result base = run_iqm(images.with({"--verbose", "--backend", "cpu", "-m", "mae"}));
    ASSERT_EQ(0, base.status) << base.err;
    EXPECT_NE(std::string::npos, base.err.find("iqm: library iq_cpu (" + std::string(IQ_CPU_LIBRARY)))
        << base.err;

    const run_result fast = run_iqm(images.with({"--verbose", "--backend", "cpu-avx2", "-m", "mae"}));
    if (avx2) {
        ASSERT_EQ(0, fast.status) << fast.err;
        EXPECT_NE(std::string::npos, fast.err.find("iqm: library iq_cpu_avx2 (")) << fast.err;
    } else {
        EXPECT_EQ(3, fast.status);
        EXPECT_NE(std::string::npos, fast.err.find("lacks AVX2")) << fast.err;
    }
}

// The fake libraries answer the processor query as told and write their own id as every value:
// 1 for the baseline file, 2 for the AVX2 file, 3 for the AVX-512 file.
TEST(IqmLibrary, ChoiceFollowsTheQueryAndTheOverride) {
    // The fakes make every branch reachable on any machine. Since each writes its id as the
    // result, the measured value proves which library really computed, not just which one was
    // named in the message.
    const image_pair images;
    struct choice_case {
        const char* dir;
        const char* backend;
        int status;
        double value;         // the id of the library that computed, when status is 0
        const char* message;  // stderr must hold this
    };
    // With auto, a missing wide library means falling back to the next one, with a note; named
    // explicitly, the same missing file is an error. A library of the wrong revision is an error
    // even with auto, but avx2_abi2 with cpu succeeds because the bad file is not the one chosen.
    const choice_case cases[] = {
        {"avx2_yes", "auto", 0, 2, "library iq_cpu_avx2 ("},
        {"avx2_yes", "cpu", 0, 1, "library iq_cpu ("},
        {"avx2_yes", "cpu-avx2", 0, 2, "library iq_cpu_avx2 ("},
        {"avx2_no", "auto", 0, 1, "library iq_cpu ("},
        {"avx2_no", "cpu-avx2", 3, 0,
         "iqm: --backend cpu-avx2: this processor lacks AVX2 or FMA (iq_cpu_has_avx2 returned 0)"},
        {"avx2_missing", "auto", 0, 1, "libiq_cpu_avx2.so not found beside"},
        {"avx2_missing", "cpu-avx2", 3, 0, "iqm: libiq_cpu_avx2.so not found (looked in "},
        {"abi2", "auto", 3, 0, "/abi2/libiq_cpu.so: interface revision 2, iqm needs 1"},
        {"avx2_abi2", "auto", 3, 0, "/avx2_abi2/libiq_cpu_avx2.so: interface revision 2, iqm needs 1"},
        {"avx2_abi2", "cpu", 0, 1, "library iq_cpu ("},
        {"avx2_yes", "cpu-avx512", 3, 0,
         "iqm: --backend cpu-avx512: this processor lacks AVX-512 (iq_cpu_has_avx512 returned 0)"},
        {"avx512_yes", "auto", 0, 3, "library iq_cpu_avx512 ("},
        {"avx512_yes", "cpu-avx512", 0, 3, "library iq_cpu_avx512 ("},
        {"avx512_yes", "cpu-avx2", 0, 2, "library iq_cpu_avx2 ("},
        {"avx512_yes", "cpu", 0, 1, "library iq_cpu ("},
        {"avx512_no", "auto", 0, 2, "library iq_cpu_avx2 ("},
        {"avx512_no", "cpu-avx512", 3, 0, "lacks AVX-512 (iq_cpu_has_avx512 returned 0)"},
        {"avx512_missing", "auto", 0, 2, "libiq_cpu_avx512.so not found beside"},
        {"avx512_missing", "cpu-avx512", 3, 0, "iqm: libiq_cpu_avx512.so not found (looked in "},
        {"no_ssim_cs", "auto", 3, 0, "/no_ssim_cs/libiq_cpu.so: missing export iq_cpu_ssim_cs"},
    };
    for (const choice_case& c : cases) {
        SCOPED_TRACE(std::string(c.dir) + " " + c.backend);
        const run_result r = run_iqm(images.with(
            {"--lib-dir", fake(c.dir), "--backend", c.backend, "--verbose", "--csv", "-m", "mae,ssim"}));
        // EXPECT rather than ASSERT lets the remaining rows of the table run after one has failed;
        // the trace above names the row.
        EXPECT_EQ(c.status, r.status) << r.err;
        EXPECT_NE(std::string::npos, r.err.find(c.message)) << r.err;
        if (c.status == 0) {
            const csv_row row = parse_csv(r.out).at(0);
            // Two metrics are checked because they come from separate exports: both have to carry
            // the same id.
            EXPECT_EQ(c.value, csv_number(row, "mae"));
            EXPECT_EQ(c.value, csv_number(row, "ssim"));
        } else {
            // Even with --verbose a failed choice prints a single line, so the reason is not
            // buried among other messages.
            EXPECT_EQ(1u, r.err_lines().size()) << r.err;
        }
    }
}

// iqm measures on the CPU builds only: the GPU library takes device buffers, which iqm does not
// make, so no option may promise it.
TEST(IqmLibrary, OffersOnlyTheBackendsItCanUse) {
    // An unknown backend is a usage error, status 2, unlike the status 3 given when a known
    // backend cannot be loaded or run here.
    const image_pair images;
    const run_result r = run_iqm(images.with({"--backend", "cuda"}));
    EXPECT_EQ(2, r.status);
    EXPECT_EQ(0u, r.err.find("iqm: --backend: expected auto, cpu, cpu-avx2 or cpu-avx512, got 'cuda'")) << r.err;
    const run_result help = run_iqm({"--help"});
    ASSERT_EQ(0, help.status);
    // The search is case-sensitive, so both spellings are looked for.
    EXPECT_EQ(std::string::npos, help.out.find("cuda")) << help.out;
    EXPECT_EQ(std::string::npos, help.out.find("CUDA")) << help.out;
}

// The pool is sized once, on first use, so the request must come first: on this machine the
// default would be the processor count.
TEST(IqmLibrary, ThreadsSizeThePoolBeforeFirstUse) {
    const image_pair images;
    // Several odd counts are tried because a processor count could happen to equal one of them,
    // but not all three.
    for (const char* n : {"1", "3", "5"}) {
        const run_result r = run_iqm(images.with({"--verbose", "--threads", n, "-m", "psnr"}));
        ASSERT_EQ(0, r.status) << r.err;
        // The comma before the number and the one after the word pin the whole count: for 3 the
        // text is ", 3 threads,", which 13 threads would not match. A count of 1 takes the
        // singular.
        EXPECT_NE(std::string::npos,
                  r.err.find(std::string(", ") + n + (n[0] == '1' ? " thread," : " threads,")))
            << r.err;
    }
}

// Installed, iqm looks in ../lib before anything else, so the libraries beside it are the ones
// it uses, not the build tree's.
TEST(IqmLibrary, AnInstalledToolLoadsTheInstalledLibraries) {
    // The build is installed into a scratch folder, so the test neither needs rights to a system
    // folder nor meets an earlier installation.
    scratch_dir prefix;
    const std::string cmd = std::string(shell_quote(IQM_CMAKE_COMMAND)) + " --install " +
                            shell_quote(IQM_BUILD_DIR) + " --prefix " + shell_quote(prefix.path().string()) +
                            " >/dev/null";
    ASSERT_EQ(0, std::system(cmd.c_str()));
    const image_pair images;
    const std::string installed_iqm = prefix / "bin/iqm";
    // Checked on its own so that a program the install step left out is not mistaken for one that
    // runs and fails.
    ASSERT_EQ(0, access(installed_iqm.c_str(), X_OK));
    // The installed copy is started by its full path. Its stderr goes to a file because that is
    // where --verbose names the library; the table itself is not needed.
    std::string run = shell_quote(installed_iqm) + " --verbose -m psnr " + shell_quote(images.dir / "a.png") +
                      " " + shell_quote(images.dir / "b.png") + " 2>" + shell_quote(prefix / "err.txt") +
                      " >/dev/null";
    ASSERT_EQ(0, std::system(run.c_str()));
    const std::string err = slurp(prefix / "err.txt");
    // The path is expected unsimplified, with /bin/../ in it, which shows that it was built from
    // the program's own folder. It stops at libiq_cpu, so any of the CPU builds is accepted.
    EXPECT_NE(std::string::npos,
              err.find("(" + prefix.path().string() + "/bin/../" + IQM_INSTALL_LIBDIR + "/libiq_cpu"))
        << err;
}

}  // namespace
}  // namespace iqm_test
