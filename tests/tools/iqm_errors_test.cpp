// Every way an input can fail: the one-line message naming the file, the exit status, and no
// crash on damaged PNG and JPEG files.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "image_files.h"
#include "tool_harness.h"

namespace iqm_test {
namespace {

// Runs the iqm executable on good and broken inputs and checks its exit status, standard error and
// standard output. An error_fixture writes the input files into a scratch folder, and the tests
// pass their paths to iqm, either from tables of cases or as generated batches of damaged copies.
// The memory test builds its own large image and goes through a shell so that it can set a limit.
// These constants are the exit statuses the tests expect for a bad input, a bad command line and a
// library that cannot be used.
constexpr int EXIT_INPUT = 1, EXIT_USAGE = 2, EXIT_LIBRARY = 3;

// A literal passed here becomes a std::string first and so ends at its first zero byte; content
// with zero bytes needs a string built with an explicit length.
std::vector<std::uint8_t> bytes_of(const std::string& s) {
    return std::vector<std::uint8_t>(s.begin(), s.end());
}

// A folder with a good reference and everything the error table needs.
struct error_fixture {
    scratch_dir dir;
    error_fixture() {
        // All images draw from this one generator in turn, so adding or reordering the calls below
        // changes the content of every later image for the same seed.
        std::mt19937_64 rng(iq_test::test_seed());
        const test_image rgb = random_test_image(rng, 40, 30, 3, 8);
        write_png(dir / "ref.png", rgb);
        write_jpeg(dir / "ref.jpg", rgb, 85);
        // Same size and depth as ref.png but with a fourth channel, so it serves as a valid
        // partner wherever a case must fail for another reason than its images.
        write_png(dir / "rgba.png", random_test_image(rng, 40, 30, 4, 8));
        // One row taller than the reference, which is enough for a size mismatch.
        write_png(dir / "small.png", random_test_image(rng, 40, 31, 3, 8));
        write_png(dir / "gray.png", random_test_image(rng, 40, 30, 1, 8));
        write_png(dir / "deep.png", random_test_image(rng, 40, 30, 3, 16));
        // Stored in 16-bit samples like deep.png but with a maxval of 1023, so the two differ in
        // range and not in width.
        write_pnm(dir / "max1023.ppm", random_test_image(rng, 40, 30, 3, 16, 1023), 1023);
        // Both tiny images are 8x8, below the 11 taps of the SSIM window, and match each other, so
        // the size check between the pair passes.
        write_png(dir / "tiny.png", random_test_image(rng, 8, 8, 3, 8));
        write_png(dir / "tiny2.png", random_test_image(rng, 8, 8, 3, 8));
        const std::vector<std::uint8_t> png = read_bytes(dir / "ref.png");
        const std::vector<std::uint8_t> jpg = read_bytes(dir / "ref.jpg");
        write_bytes(dir / "empty.png", {});
        // The 8-byte signature, the chunk length and type (4 bytes each) and the width (4 bytes)
        // make 20, so the cut falls inside the header chunk, before the height.
        write_bytes(dir / "cut-header.png", std::vector<std::uint8_t>(png.begin(), png.begin() + 20));
        write_bytes(dir / "cut-data.png",
                    std::vector<std::uint8_t>(png.begin(), png.begin() + png.size() / 2));
        // The closing IEND chunk is 12 bytes: length, type and checksum of 4 bytes each, with no
        // data. All pixels are still there, yet the file must be refused.
        write_bytes(dir / "no-end.png", std::vector<std::uint8_t>(png.begin(), png.end() - 12));
        std::vector<std::uint8_t> flipped = png;
        // Changes a single bit and keeps the length, so the file is damaged without being
        // truncated.
        flipped[png.size() / 2] ^= 0x40;
        write_bytes(dir / "bad-crc.png", flipped);
        write_bytes(dir / "cut-header.jpg", std::vector<std::uint8_t>(jpg.begin(), jpg.begin() + 100));
        write_bytes(dir / "cut-data.jpg",
                    std::vector<std::uint8_t>(jpg.begin(), jpg.begin() + jpg.size() * 2 / 3));
        write_bytes(dir / "image.gif", bytes_of("GIF89a\x01\x00\x01\x00"));
        write_bytes(dir / "ascii.pgm", bytes_of("P2\n2 2\n255\n0 1 2 3\n"));
        // 40 x 30 gray needs 1200 sample bytes and only 3 follow, the two numbers the message must
        // quote.
        write_bytes(dir / "cut.pgm", bytes_of("P5\n40 30\n255\nabc"));
        // The header alone must be refused: 70000 is above 65535, and no samples follow.
        write_bytes(dir / "maxval.pgm", bytes_of("P5\n2 2\n70000\n"));
        // The samples are 16 and 128; the second is above the declared maxval of 100.
        write_bytes(dir / "over.pgm", bytes_of("P5\n2 1\n100\n\x10\x80"));
        // No samples follow the header, yet the expected message is about the size and not about
        // truncation, so the size limit has to be checked first.
        write_bytes(dir / "huge.pgm", bytes_of("P5\n100000 100000\n255\n"));
        // The folder has to exist before the file is written into it. That file has the library's
        // name but is plain text, so it is found and then fails to load, unlike the case where
        // nothing is found.
        mkdir((dir / "not-a-library").c_str(), 0777);
        write_bytes(dir / "not-a-library/libiq_cpu.so", bytes_of("not a shared library"));
    }
};

// One row of the table. The expected text is matched as a prefix of the first line, so a message
// may stop where the rest depends on another library, as in "corrupt PNG (".
struct error_case {
    const char* what;
    std::vector<std::string> args;  // "@name" stands for the fixture folder's file name
    int status;
    std::string file;     // the file the message must start with ("" for none)
    std::string message;  // text that must follow
};

TEST(IqmErrors, EachFailureGivesOneLineNamingTheFileAndTheReason) {
    error_fixture fx;
    // Left empty, this folder serves two cases: a directory given as an image, and a library
    // folder without a library.
    const std::string lib_dir = fx.dir / "no-libraries";
    mkdir(lib_dir.c_str(), 0777);
    // clang-format off
    const std::vector<error_case> cases = {
        {"missing reference", {"@nothing.png", "@ref.png"}, EXIT_INPUT, "nothing.png", ": cannot open: No such file or directory"},
        {"missing distorted", {"@ref.png", "@nothing.png"}, EXIT_INPUT, "nothing.png", ": cannot open: No such file or directory"},
        {"folder as image", {"@ref.png", "@no-libraries"}, EXIT_INPUT, "no-libraries", ": is a directory, not an image file"},
        {"empty file", {"@ref.png", "@empty.png"}, EXIT_INPUT, "empty.png", ": empty file"},
        {"other format", {"@ref.png", "@image.gif"}, EXIT_INPUT, "image.gif", ": unsupported format (not PNG, JPEG or binary PGM/PPM)"},
        {"ascii pnm", {"@ref.png", "@ascii.pgm"}, EXIT_INPUT, "ascii.pgm", ": unsupported PNM variant P2 (only binary P5/P6)"},
        {"png cut in the header", {"@ref.png", "@cut-header.png"}, EXIT_INPUT, "cut-header.png", ": corrupt PNG (file is truncated)"},
        {"png cut in the data", {"@ref.png", "@cut-data.png"}, EXIT_INPUT, "cut-data.png", ": corrupt PNG (file is truncated)"},
        {"png without its end", {"@ref.png", "@no-end.png"}, EXIT_INPUT, "no-end.png", ": corrupt PNG (file is truncated)"},
        {"png with a damaged chunk", {"@ref.png", "@bad-crc.png"}, EXIT_INPUT, "bad-crc.png", ": corrupt PNG ("},
        {"jpeg cut in the header", {"@ref.png", "@cut-header.jpg"}, EXIT_INPUT, "cut-header.jpg", ": corrupt JPEG ("},
        {"jpeg cut in the data", {"@ref.png", "@cut-data.jpg"}, EXIT_INPUT, "cut-data.jpg", ": corrupt JPEG (Premature end of JPEG file)"},
        {"pnm cut", {"@ref.png", "@cut.pgm"}, EXIT_INPUT, "cut.pgm", ": truncated PGM (3 of 1200 sample bytes)"},
        {"pnm maxval", {"@ref.png", "@maxval.pgm"}, EXIT_INPUT, "maxval.pgm", ": corrupt PNM header (maxval 70000 outside 1..65535)"},
        {"pnm sample over maxval", {"@ref.png", "@over.pgm"}, EXIT_INPUT, "over.pgm", ": corrupt PGM (sample 128 above maxval 100)"},
        {"pnm absurd size", {"@ref.png", "@huge.pgm"}, EXIT_INPUT, "huge.pgm", ": image too large (100000x100000)"},
        {"size", {"@ref.png", "@small.png"}, EXIT_INPUT, "small.png", ": size mismatch: 40x31, the reference " + fx.dir / "ref.png" + " is 40x30"},
        {"channels", {"@ref.png", "@gray.png"}, EXIT_INPUT, "gray.png", ": channel mismatch: 1 channel, the reference " + fx.dir / "ref.png" + " has 3 (--luma compares the luma of both)"},
        {"bit depth", {"@ref.png", "@deep.png"}, EXIT_INPUT, "deep.png", ": sample depth mismatch: 16-bit, the reference " + fx.dir / "ref.png" + " is 8-bit"},
        {"pnm maxval", {"@deep.png", "@max1023.ppm"}, EXIT_INPUT, "max1023.ppm", ": sample depth mismatch: 16-bit (maxval 1023), the reference " + fx.dir / "deep.png" + " is 16-bit"},
        {"too small for SSIM", {"-m", "ssim", "@tiny.png", "@tiny2.png"}, EXIT_INPUT, "tiny.png", ": 8x8 is too small for SSIM (window of 11 taps): needs at least 11x11"},
        {"no library", {"--lib-dir", "@no-libraries", "@ref.png", "@rgba.png"}, EXIT_LIBRARY, "", "libiq_cpu.so not found (looked in " + lib_dir + ")"},
        {"not a library", {"--lib-dir", "@not-a-library", "@ref.png", "@rgba.png"}, EXIT_LIBRARY, "not-a-library/libiq_cpu.so", ": cannot load ("},
        {"unknown option", {"--fast", "@ref.png", "@rgba.png"}, EXIT_USAGE, "", "unknown option --fast"},
        {"one image", {"@ref.png"}, EXIT_USAGE, "", "need a reference and at least one distorted image, or two folders"},
        {"bad thread count", {"--threads", "0", "@ref.png", "@rgba.png"}, EXIT_USAGE, "", "--threads: expected a whole number from 1 to 4096, got '0'"},
        {"bad metric", {"-m", "psnr,vif", "@ref.png", "@rgba.png"}, EXIT_USAGE, "", "-m: unknown metric 'vif' (psnr, mse, mae, ssim, ms-ssim, gmsd, vmaf, vmaf-neg, "},
        {"two formats", {"--json", "--csv", "@ref.png", "@rgba.png"}, EXIT_USAGE, "", "--json and --csv exclude each other"},
    };
    // clang-format on
    for (const error_case& c : cases) {
        // Names the row in any failure, since all rows share the same checks.
        SCOPED_TRACE(c.what);
        std::vector<std::string> args;
        // "@ref.png" becomes the path of ref.png in the scratch folder; options such as "-m" pass
        // unchanged.
        for (const std::string& a : c.args) args.push_back(a[0] == '@' ? fx.dir / a.substr(1) : a);
        const run_result r = run_iqm(args);
        EXPECT_EQ(c.status, r.status) << r.err;
        const std::vector<std::string> lines = r.err_lines();
        // Stops the test here when nothing was printed, because lines[0] is read below.
        ASSERT_GE(lines.size(), 1u);
        // A usage error prints a second line after the message; every other failure prints exactly
        // one.
        EXPECT_EQ(c.status == EXIT_USAGE ? 2u : 1u, lines.size()) << r.err;
        // The slash joins folder and name before the plus signs apply, so the full path stands
        // between "iqm: " and the message.
        const std::string want = "iqm: " + (c.file.empty() ? "" : fx.dir / c.file) + c.message;
        EXPECT_EQ(0u, lines[0].find(want)) << lines[0] << "\nwanted: " << want;
        // A failed run must leave standard output empty.
        EXPECT_EQ("", r.out);
    }
}

// No byte of a file name or argument reaches the terminal as a control character: a newline would
// split the one line of a message, an escape sequence would act on the terminal. Messages, the
// table and the clip table show them escaped (\n, \xHH; a backslash doubled); CSV and JSON
// carry the names as they are, quoted and escaped by their own rules.
TEST(IqmErrors, ControlCharactersInNamesAreEscapedInEveryMessage) {
    error_fixture fx;
    // A hex escape in a literal runs on as long as hex digits follow. Here "[" ends \x1b and the
    // closing quote ends \x9b; a digit or a letter from a to f placed right after either would
    // alter the byte.
    const std::string odd = "a\nb\x1b[2J\\c\x9b";  // newline, ESC, a backslash, a stray C1 byte
    const std::string shown = "a\\nb\\x1b[2J\\\\c\\x9b";
    write_bytes(fx.dir / (odd + ".png"), read_bytes(fx.dir / "small.png"));
    // The header gives a width but no height, so the clip is refused with a message that has to
    // print its name.
    write_bytes(fx.dir / (odd + ".y4m"), bytes_of("YUV4MPEG2 W45\n"));
    // A copy of the reference, so that measuring it succeeds and its name reaches the table and
    // the CSV.
    write_bytes(fx.dir / (odd + "-ok.png"), read_bytes(fx.dir / "ref.png"));
    struct escape_case {
        const char* what;
        std::vector<std::string> args;
        int status;
        std::string line;  // the first line of standard error
    };
    // The first three rows put the odd bytes in a file name, the last in an option's value, which
    // is echoed by a different message.
    const escape_case cases[] = {
        {"missing file", {fx.dir / "ref.png", fx.dir / (odd + "-none.png")}, EXIT_INPUT,
         "iqm: " + fx.dir / (shown + "-none.png") + ": cannot open: No such file or directory"},
        {"size mismatch", {fx.dir / "ref.png", fx.dir / (odd + ".png")}, EXIT_INPUT,
         "iqm: " + fx.dir / (shown + ".png") + ": size mismatch: 40x31, the reference " + fx.dir / "ref.png" +
             " is 40x30"},
        {"bad clip header", {fx.dir / (odd + ".y4m"), fx.dir / (odd + ".y4m")}, EXIT_INPUT,
         "iqm: " + fx.dir / (shown + ".y4m") + ": bad Y4M header: no height (H)"},
        {"usage", {"--threads", "2\x1b", fx.dir / "ref.png", fx.dir / "ref.png"}, EXIT_USAGE,
         "iqm: --threads: expected a whole number from 1 to 4096, got '2\\x1b'"},
    };
    for (const escape_case& c : cases) {
        SCOPED_TRACE(c.what);
        const run_result r = run_iqm(c.args);
        EXPECT_EQ(c.status, r.status) << r.err;
        const std::vector<std::string> lines = r.err_lines();
        // An unescaped newline in the name would add a line and fail here, before lines[0] is
        // read.
        ASSERT_EQ(c.status == EXIT_USAGE ? 2u : 1u, lines.size()) << r.err;
        EXPECT_EQ(0u, lines[0].find(c.line)) << lines[0] << "\nwanted: " << c.line;
        for (char ch : r.err) {
            // Plain char may be signed, which would make 0x9b negative and upset the comparisons
            // below.
            const unsigned char u = static_cast<unsigned char>(ch);
            // Only newlines and printable ASCII (0x20 to 0x7E) pass, so the path of the scratch
            // folder must be plain ASCII too.
            EXPECT_TRUE(ch == '\n' || (u >= 0x20 && u != 0x7F && u < 0x80)) << "raw byte " << int(u) << " in " << r.err;
        }
    }
    const run_result table = run_iqm({"-m", "psnr", fx.dir / "ref.png", fx.dir / (odd + "-ok.png")});
    ASSERT_EQ(0, table.status) << table.err;
    // The space at the end of the searched text makes sure that the name ends there.
    EXPECT_NE(std::string::npos, table.out.find(shown + "-ok.png ")) << table.out;
    // Exactly two lines of output; a raw newline in the name would make a third.
    EXPECT_EQ(2, std::count(table.out.begin(), table.out.end(), '\n')) << table.out;
    EXPECT_EQ(std::string::npos, table.out.find('\x1b')) << table.out;
    const run_result csv = run_iqm({"--csv", "-m", "psnr", fx.dir / "ref.png", fx.dir / (odd + "-ok.png")});
    ASSERT_EQ(0, csv.status) << csv.err;
    // The raw name, newline included, must stand between quotes as one field.
    EXPECT_NE(std::string::npos, csv.out.find(",\"" + fx.dir / (odd + "-ok.png") + "\",")) << csv.out;
}

// An image that measuring would need more memory for than iqm has is refused from its header,
// before it is decoded, in one line naming the file (here under an address-space limit, which
// iqm counts with the memory the system and its cgroup report available); within the limit the
// same pair is measured.
TEST(IqmErrors, AnImageTooLargeForTheMemoryLeftIsRefusedBeforeDecoding) {
#if defined(__SANITIZE_ADDRESS__)
    // Skipping returns from the test, so nothing below runs in such a build.
    GTEST_SKIP() << "AddressSanitizer reserves terabytes of address space for its shadow memory: no process "
                    "of this build runs under an address-space limit (the release build runs this test)";
#endif
    scratch_dir dir;
    const int side = 6000;  // 36 MB of samples; measuring a pair of them holds 144 MB
    std::string pgm = "P5\n" + std::to_string(side) + " " + std::to_string(side) + "\n255\n";
    // Pads the file with every sample the header promises, so a refusal cannot be due to
    // truncation. The cast makes the product a size_t before it is added.
    pgm.resize(pgm.size() + static_cast<std::size_t>(side) * side, '\x20');
    write_bytes(dir / "big.pgm", bytes_of(pgm));
    // Gives back the test's own 36 MB copy, which would otherwise be held while iqm runs and
    // judges the memory available.
    pgm.clear();
    pgm.shrink_to_fit();
    // Runs iqm under an address-space limit given in KiB. The limit is set in the shell that
    // std::system starts, so the test process keeps its own, and exec puts iqm in that shell's
    // place with the limit still in force.
    auto run_limited = [&](int kib) {
        const std::string cmd = "ulimit -v " + std::to_string(kib) + " && exec " + shell_quote(IQM_EXECUTABLE) +
                                " -t 1 -m psnr " + shell_quote(dir / "big.pgm") + " " + shell_quote(dir / "big.pgm") +
                                " >" + shell_quote(dir / "out.txt") + " 2>" + shell_quote(dir / "err.txt");
        const int w = std::system(cmd.c_str());
        run_result r;
        // The status is set only after a normal exit; a run ended by a signal leaves it at its
        // default.
        if (WIFEXITED(w)) r.status = WEXITSTATUS(w);
        r.out = slurp(dir / "out.txt");
        r.err = slurp(dir / "err.txt");
        return r;
    };
    // 100 * 1024 KiB is about 105 MB, below the 144 MB that measuring the pair takes.
    const run_result refused = run_limited(100 * 1024);
    EXPECT_EQ(EXIT_INPUT, refused.status) << refused.err;
    EXPECT_EQ("", refused.out);
    ASSERT_EQ(1u, refused.err_lines().size()) << refused.err;
    // Ends just before the amount available, which depends on the machine; the next check looks
    // for the words that follow the number.
    const std::string want = "iqm: " + dir / "big.pgm" + ": 6000x6000, gray of 8 bits: measuring it takes about 144 MB, more than the ";
    EXPECT_EQ(0u, refused.err_lines()[0].find(want)) << refused.err_lines()[0] << "\nwanted: " << want;
    EXPECT_NE(std::string::npos, refused.err_lines()[0].find(" MB available to iqm")) << refused.err;
    // 1 GiB leaves ample room for the 144 MB, so the same command now has to succeed.
    const run_result measured = run_limited(1024 * 1024);
    EXPECT_EQ(0, measured.status) << measured.err;
    // Both arguments are the same file, so the squared error is 0 and the PSNR infinite.
    EXPECT_NE(std::string::npos, measured.out.find("inf")) << measured.out;
}

// The two files hold unrelated random colours, so no value is compared. The exit status shows that
// four channels against three is accepted, whereas gray against three channels is a mismatch.
TEST(IqmErrors, RgbaWithAlphaIgnoredMatchesItsColourChannels) {
    error_fixture fx;
    const run_result r = run_iqm({"-m", "mae", fx.dir / "ref.png", fx.dir / "rgba.png"});
    EXPECT_EQ(0, r.status) << r.err;
}

// Damaged copies of a valid PNG and JPEG: every truncation must be reported as corrupt, and
// random byte damage may decode or not but must never crash. One run measures them all.
TEST(IqmErrors, DamagedFilesNeverCrashTheTool) {
    // Traced with every failure, so that a run with random damage can be repeated.
    const std::uint64_t seed = iq_test::test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    error_fixture fx;
    std::mt19937_64 rng(seed);
    for (const char* ext : {"png", "jpg"}) {
        SCOPED_TRACE(ext);
        const std::string ref = fx.dir / (std::string("ref.") + ext);
        const std::vector<std::uint8_t> good = read_bytes(ref);
        std::vector<std::string> cut_files, damaged_files;
        // k stops short of both ends: 0 would give an empty file, which has a message of its own,
        // and 48 the whole valid file. A file of 4800 bytes is cut to 100, 200 and so on up to
        // 4700.
        for (std::size_t k = 1; k < 48; ++k) {
            // Multiplying before dividing keeps the cuts evenly spread; size / 48 * k would lose
            // the remainder.
            const std::size_t len = good.size() * k / 48;
            const std::string path = fx.dir / ("cut" + std::to_string(k) + "." + ext);
            write_bytes(path, std::vector<std::uint8_t>(good.begin(), good.begin() + len));
            cut_files.push_back(path);
        }
        for (int k = 0; k < 48; ++k) {
            std::vector<std::uint8_t> bad = good;
            // From 1 to 8 changes per file. Each one XORs a byte with 1 to 255, never 0, so a
            // single change cannot leave its byte as it was.
            const int flips = 1 + static_cast<int>(rng() % 8);
            for (int f = 0; f < flips; ++f)
                bad[rng() % bad.size()] ^= static_cast<std::uint8_t>(1 + rng() % 255);
            const std::string path = fx.dir / ("damaged" + std::to_string(k) + "." + ext);
            write_bytes(path, bad);
            damaged_files.push_back(path);
        }
        // One reference followed by all the cut files, so a single process has to carry on after
        // each refused file.
        std::vector<std::string> args = {"-m", "psnr,ssim", ref};
        args.insert(args.end(), cut_files.begin(), cut_files.end());
        run_result r = run_iqm(args);
        // Zero means that no signal ended the process, which is how a crash would show.
        EXPECT_EQ(0, r.signal);
        EXPECT_EQ(EXIT_INPUT, r.status);
        const std::vector<std::string> lines = r.err_lines();
        // One line per cut file; the loop below then pairs lines[i] with cut_files[i], so it also
        // checks that messages come in argument order.
        ASSERT_EQ(cut_files.size(), lines.size()) << r.err;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            EXPECT_EQ(0u,
                      lines[i].find("iqm: " + cut_files[i] + ": corrupt " + (ext[0] == 'p' ? "PNG" : "JPEG")))
                << lines[i];
        }

        args = {"-m", "psnr,ssim", ref};
        args.insert(args.end(), damaged_files.begin(), damaged_files.end());
        r = run_iqm(args);
        EXPECT_EQ(0, r.signal);
        // Random damage may hit bytes that do not matter, so a run with no refusal is as
        // acceptable as one with some.
        EXPECT_TRUE(r.status == 0 || r.status == EXIT_INPUT) << r.status;
        // The number of lines is left open here; each one printed must still be a message naming a
        // damaged file.
        for (const std::string& line : r.err_lines())
            EXPECT_EQ(0u, line.find("iqm: " + fx.dir / "damaged")) << line;
    }
}

}  // namespace
}  // namespace iqm_test
