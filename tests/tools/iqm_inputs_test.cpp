// How iqm pairs its inputs and prints results: several files against one reference, folders
// paired by name, the three output formats, and the demo.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "image_files.h"
#include "mini_json.h"
#include "tool_harness.h"

namespace iqm_test {
namespace {

// Images whose MAE against the base is exactly k: every sample raised by k.
test_image base_image(std::uint64_t salt) {
    // A fresh generator on each call makes the image depend on the test seed and the salt alone,
    // not on how many images were drawn before. The MAE equals k exactly as long as no raised
    // sample passes 255; the largest shift in these tests is 3.
    std::mt19937_64 rng(iq_test::test_seed() + salt);
    test_image t = random_test_image(rng, 24, 20, 3, 8, 240);
    return t;
}

// The reference comes first on the command line and each later file is measured against it. The
// shift in each file doubles as its identity, so a swapped row shows up in the numbers as well as
// in the paths.
TEST(IqmInputs, OneReferenceAgainstSeveralFilesInOrder) {
    scratch_dir dir;
    const test_image ref = base_image(0);
    write_png(dir / "ref.png", ref);
    // The order is neither alphabetical (one, three, two) nor by shift (1, 2, 3), so a tool that
    // sorted its arguments would give different rows.
    const std::vector<std::string> names = {"three.png", "one.ppm", "two.png"};
    const int shifts[] = {3, 1, 2};
    write_png(dir / names[0], shifted_copy(ref, shifts[0]));
    // One PPM among the PNGs: files of different formats can be compared in one run.
    write_pnm(dir / names[1], shifted_copy(ref, shifts[1]), 255);
    write_png(dir / names[2], shifted_copy(ref, shifts[2]));

    const run_result r =
        run_iqm({"--csv", "-m", "mae", dir / "ref.png", dir / names[0], dir / names[1], dir / names[2]});
    // The output is worth parsing only if the run succeeded, so this check ends the test early and
    // shows what iqm wrote to stderr.
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ("", r.err);
    const std::vector<csv_row> rows = parse_csv(r.out);
    ASSERT_EQ(3u, rows.size());
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(dir / "ref.png", rows[i].at("reference"));
        EXPECT_EQ(dir / names[i], rows[i].at("distorted"));
        // Exact equality holds because each of the 24 * 20 * 3 = 1440 samples differs by the same
        // whole number: for a shift of 3 the sum is 4320, and 4320 / 1440 is 3.
        EXPECT_EQ(shifts[i], csv_number(rows[i], "mae"));
    }
}

// Three different base images are used, so a wrong pairing gives an MAE of unrelated noise instead
// of the small shift expected for that name.
TEST(IqmInputs, FoldersArePairedByFileName) {
    scratch_dir dir;
    mkdir((dir / "ref").c_str(), 0777);
    mkdir((dir / "dist").c_str(), 0777);
    // a and b pair by name (listed in the other order on purpose: b is written first), c.ppm
    // pairs with c.png by stem, d and e have no partner, the hidden and text files are ignored.
    const test_image a = base_image(1), b = base_image(2), c = base_image(3);
    write_png(dir / "dist/b.png", shifted_copy(b, 2));
    write_png(dir / "dist/a.png", shifted_copy(a, 1));
    write_png(dir / "dist/c.png", shifted_copy(c, 3));
    // The files without a partner are readable images with the content of a, so it is their names
    // alone that keep them out of the results.
    write_png(dir / "dist/e.png", a);
    // A valid image under a hidden name: it would be reported as unpaired if the folder scan
    // picked it up.
    write_png(dir / "dist/.hidden.png", a);
    write_png(dir / "ref/a.png", a);
    write_png(dir / "ref/b.png", b);
    write_pnm(dir / "ref/c.ppm", c, 255);
    write_png(dir / "ref/d.png", a);
    write_bytes(dir / "ref/notes.txt", {'h', 'i'});

    const run_result r = run_iqm({"--csv", "-m", "mae", dir / "ref", dir / "dist"});
    ASSERT_EQ(0, r.status) << r.err;
    const std::vector<csv_row> rows = parse_csv(r.out);
    // The loop below indexes three rows, so a wrong count must stop the test here.
    ASSERT_EQ(3u, rows.size()) << r.out;
    const char* refs[] = {"ref/a.png", "ref/b.png", "ref/c.ppm"};
    const char* dists[] = {"dist/a.png", "dist/b.png", "dist/c.png"};
    // Rows are expected in name order, whatever order the files were written in. The shifts were
    // given in that same order, a 1, b 2 and c 3, so row i must read i + 1.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(dir / refs[i], rows[i].at("reference"));
        EXPECT_EQ(dir / dists[i], rows[i].at("distorted"));
        EXPECT_EQ(i + 1, csv_number(rows[i], "mae"));
    }
    // The unpaired files are named, as notes; they do not fail the run.
    EXPECT_NE(std::string::npos, r.err.find("d.png: no file of that name")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("e.png: no file of that name")) << r.err;
    // Ignored means silent: the hidden file and the text file get no row and no note either,
    // unlike d and e.
    EXPECT_EQ(std::string::npos, r.err.find("hidden")) << r.err;
    EXPECT_EQ(std::string::npos, r.err.find("notes.txt")) << r.err;
    // Not a terminal: no progress bar.
    EXPECT_EQ(std::string::npos, r.err.find('\r'));
}

// One broken file in the middle of a folder must cost its own row and the exit status, but neither
// the pair before it nor the pair after it.
TEST(IqmInputs, AFailedPairIsReportedAndTheOthersStillMeasured) {
    scratch_dir dir;
    mkdir((dir / "ref").c_str(), 0777);
    mkdir((dir / "dist").c_str(), 0777);
    const test_image a = base_image(1);
    // The / binds tighter than the +, so the folder path is built first and the slash and name are
    // appended to it as text.
    for (const char* n : {"a.png", "b.png", "c.png"}) write_png(dir / "ref" + "/" + n, a);
    write_png(dir / "dist/a.png", shifted_copy(a, 1));
    // The full eight-byte PNG signature and then two zero bytes: enough to be recognised as a PNG,
    // but it ends inside the first chunk's length field. The error is therefore about a corrupt
    // PNG, not an unknown format.
    write_bytes(dir / "dist/b.png", {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0});
    write_png(dir / "dist/c.png", shifted_copy(a, 3));

    const run_result r = run_iqm({"--csv", "-m", "mae", dir / "ref", dir / "dist"});
    EXPECT_EQ(1, r.status);
    // One line for one bad file: the failure must not be repeated in a summary or followed by
    // other notes.
    ASSERT_EQ(1u, r.err_lines().size()) << r.err;
    // A position of 0 means that stderr begins with this text, so the program name and the full
    // path have to come first.
    EXPECT_EQ(0u, r.err_lines()[0].find("iqm: " + dir / "dist/b.png" + ": corrupt PNG")) << r.err;
    const std::vector<csv_row> rows = parse_csv(r.out);
    ASSERT_EQ(2u, rows.size());
    // The shifts 1 and 3 show which pairs survived: had c been dropped instead of b, the second
    // value could not be 3.
    EXPECT_EQ(1.0, csv_number(rows[0], "mae"));
    EXPECT_EQ(3.0, csv_number(rows[1], "mae"));
}

// A folder run is judged like a clip: each metric pooled over the pairs (mean, harmonic mean, worst,
// 5th/95th percentile and the worst pair), in the table and in JSON; a run of files is not.
TEST(IqmInputs, FolderRunsSummariseEachMetricOverThePairs) {
    scratch_dir dir;
    mkdir((dir / "ref").c_str(), 0777);
    mkdir((dir / "dist").c_str(), 0777);
    const test_image a = base_image(1);
    const std::vector<std::pair<const char*, int>> pairs = {{"a.png", 1}, {"b.png", 3}, {"c.png", 2}, {"d.png", 5}};
    for (const auto& p : pairs) {
        write_png(dir / "ref" + "/" + p.first, a);
        write_png(dir / "dist" + "/" + p.first, shifted_copy(a, p.second));
    }
    const run_result j = run_iqm({"--json", "-m", "mae,ssim", dir / "ref", dir / "dist"});
    ASSERT_EQ(0, j.status) << j.err;
    const json_value doc = parse_json(j.out);
    const json_value& mae = doc["summary"]["mae"];
    EXPECT_EQ(2.75, mae["mean"].as_double());
    EXPECT_DOUBLE_EQ(4 / (1 + 1 / 3.0 + 1 / 2.0 + 1 / 5.0), mae["harmonic_mean"].as_double());
    EXPECT_EQ(1.0, mae["min"].as_double());
    EXPECT_EQ(0.0, mae["min_pair"].as_double());
    EXPECT_EQ(5.0, mae["max"].as_double());
    EXPECT_EQ(3.0, mae["max_pair"].as_double());
    EXPECT_DOUBLE_EQ(1.15, mae["p5"].as_double());  // sorted 1 2 3 5 at 0.15 and 2.85
    EXPECT_DOUBLE_EQ(4.7, mae["p95"].as_double());
    double ssim_sum = 0;
    for (std::size_t i = 0; i < pairs.size(); ++i) ssim_sum += doc["results"][i]["ssim"].as_double();
    EXPECT_DOUBLE_EQ(ssim_sum / 4, doc["summary"]["ssim"]["mean"].as_double());

    const run_result t = run_iqm({"-m", "mae", dir / "ref", dir / "dist"});
    ASSERT_EQ(0, t.status) << t.err;
    EXPECT_NE(std::string::npos, t.out.find("worst pair")) << t.out;
    EXPECT_NE(std::string::npos, t.out.find("2.750")) << t.out;
    EXPECT_NE(std::string::npos, t.out.find("d.png\n\nworst: the lowest value")) << t.out;

    const run_result files = run_iqm({"--json", "-m", "mae", dir / "ref/a.png", dir / "dist/a.png", dir / "dist/b.png"});
    ASSERT_EQ(0, files.status) << files.err;
    EXPECT_EQ(std::string::npos, files.out.find("summary")) << files.out;
}

// Folder entries that cannot be read take part like any other: each one with a partner is a failed
// pair with the reason the same file named on the command line gives, in either folder; one
// without a partner is a note. The good pairs are still measured.
TEST(IqmInputs, BrokenFolderEntriesAreFailedPairsWithTheirReason) {
    scratch_dir dir;
    mkdir((dir / "ref").c_str(), 0777);
    mkdir((dir / "dist").c_str(), 0777);
    const test_image a = base_image(1);
    for (const char* n : {"a.png", "dangling.png", "loop.png", "fifo.png", "folder.png", "z.png"})
        write_png(dir / "dist" + "/" + n, shifted_copy(a, 1));
    write_png(dir / "ref/a.png", a);
    write_png(dir / "ref/z.png", a);
    ASSERT_EQ(0, symlink("nowhere.png", (dir / "ref/dangling.png").c_str()));
    ASSERT_EQ(0, symlink("loop.png", (dir / "ref/loop.png").c_str()));
    ASSERT_EQ(0, mkfifo((dir / "ref/fifo.png").c_str(), 0600));
    mkdir((dir / "ref/folder.png").c_str(), 0777);
    write_png(dir / "ref/d.png", a);
    ASSERT_EQ(0, symlink("nowhere.png", (dir / "dist/d.png").c_str()));
    ASSERT_EQ(0, mkfifo((dir / "dist/lonely.png").c_str(), 0600));

    const run_result r = run_iqm({"--csv", "-m", "mae", dir / "ref", dir / "dist"});
    EXPECT_EQ(1, r.status) << r.err;
    const std::vector<csv_row> rows = parse_csv(r.out);
    ASSERT_EQ(2u, rows.size()) << r.out;
    EXPECT_EQ(dir / "dist/a.png", rows[0].at("distorted"));
    EXPECT_EQ(dir / "dist/z.png", rows[1].at("distorted"));
    for (const char* file : {"ref/dangling.png", "ref/loop.png", "ref/fifo.png", "ref/folder.png", "dist/d.png"}) {
        SCOPED_TRACE(file);
        // The same file on the command line, measured against a good one.
        const run_result alone = run_iqm({"--csv", "-m", "mae", dir / "ref/a.png", dir / file});
        EXPECT_EQ(1, alone.status);
        ASSERT_EQ(1u, alone.err_lines().size()) << alone.err;
        const std::string reason = alone.err_lines()[0];
        EXPECT_EQ(0u, reason.find("iqm: " + dir / file + ": ")) << reason;
        EXPECT_NE(std::string::npos, r.err.find(reason + "\n")) << r.err << "\nwanted: " << reason;
    }
    EXPECT_NE(std::string::npos, r.err.find("iqm: note: " + dir / "dist/lonely.png" + ": no file of that name in "))
        << r.err;
    EXPECT_EQ(6u, r.err_lines().size()) << r.err;
}

// The same few images go through the table, the CSV and the JSON, each of which has its own way to
// show an infinite PSNR, a missing metric or an awkward file name.
TEST(IqmInputs, OutputFormats) {
    scratch_dir dir;
    const test_image ref = base_image(4);
    write_png(dir / "ref.png", ref);
    // The name holds a comma and double quotes. The comma would split a CSV field, and the quotes
    // must be escaped in both CSV and JSON.
    write_png(dir / "a,\"quoted\".png", shifted_copy(ref, 1));
    write_png(dir / "same.png", ref);

    // Table: a header and one line per image, columns aligned, "inf" for identical images.
    run_result r = run_iqm({dir / "ref.png", dir / "a,\"quoted\".png", dir / "same.png"});
    ASSERT_EQ(0, r.status) << r.err;
    std::vector<std::string> lines;
    {
        // Splitting with getline gives one entry per line and no empty entry for the final
        // newline, so the count below is the header plus two images.
        std::istringstream in(r.out);
        for (std::string l; std::getline(in, l);) lines.push_back(l);
    }
    ASSERT_EQ(3u, lines.size()) << r.out;
    for (const char* title : {"image", "PSNR dB", "MSE", "MAE", "SSIM", "MS-SSIM", "GMSD"}) {
        EXPECT_NE(std::string::npos, lines[0].find(title)) << title;
    }
    // Equal lengths stand in for aligned columns: a cell that is not padded to its column's width
    // makes its line shorter or longer than the header.
    EXPECT_EQ(lines[0].size(), lines[1].size());
    EXPECT_EQ(lines[0].size(), lines[2].size());
    EXPECT_NE(std::string::npos, lines[2].find(" inf ")) << lines[2];
    // 24x20 is too small for MS-SSIM: an empty cell and a note, not a failure.
    EXPECT_NE(std::string::npos, lines[1].find(" - ")) << lines[1];

    // CSV: quoted names survive.
    r = run_iqm({"--csv", "-m", "mae", dir / "ref.png", dir / "a,\"quoted\".png"});
    ASSERT_EQ(0, r.status) << r.err;
    // Matching at position 0 fixes the column names and their order, with the one requested metric
    // last.
    EXPECT_EQ(0u, r.out.find("reference,distorted,width,height,channels,mae\n")) << r.out;
    // Parsing must give back the path exactly as it was passed in, which fails if the comma or the
    // quotes were written without escaping.
    EXPECT_EQ(dir / "a,\"quoted\".png", parse_csv(r.out).at(0).at("distorted"));

    // JSON: valid for a strict parser, inf as a string, an empty metric as null.
    r = run_iqm({"--json", dir / "ref.png", dir / "a,\"quoted\".png", dir / "same.png"});
    ASSERT_EQ(0, r.status) << r.err;
    // JSON has no literal for infinity, hence the quoted word. A metric that could not be computed
    // is null, so a reader can tell the two cases apart.
    EXPECT_NE(std::string::npos, r.out.find("\"psnr\": \"inf\"")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("\"ms_ssim\": null")) << r.out;
    // The strict parse needs python3. Where the shell finds none, this part is skipped and the two
    // text checks above still apply.
    if (std::system("command -v python3 >/dev/null 2>&1") == 0) {
        write_bytes(dir / "out.json", std::vector<std::uint8_t>(r.out.begin(), r.out.end()));
        // Python's json accepts NaN and Infinity by default and hands them to parse_constant.
        // Dividing by zero there raises an exception, so a bare constant makes the command fail.
        // The assert then wants two results and a numeric MAE of 1.0 in the first.
        const std::string check =
            "python3 -c 'import json,sys; d=json.load(open(sys.argv[1]), parse_constant=lambda c: 1/0);"
            " assert len(d[\"results\"])==2 and d[\"results\"][0][\"mae\"]==1.0' " +
            shell_quote(dir / "out.json");
        EXPECT_EQ(0, std::system(check.c_str())) << r.out;
    }
}

// Each layout against the same samples written as an ordinary PNG: nothing may differ.
TEST(IqmInputs, PaletteLowBitAndInterlacedPngsReadAsTheirSamples) {
    // The width of 27 leaves the packed rows with a partly filled last byte: 27 bits at 1 bit per
    // sample, 54 at 2 and 108 at 4, none a multiple of 8. A reader that ignores the padding would
    // slip from the second row on.
    scratch_dir dir;
    std::mt19937_64 rng(iq_test::test_seed());
    // Few colours (for the palette) and gray levels that 1, 2 and 4 bits hold exactly.
    test_image rgb{27, 19, 3, 8, {}}, gray{27, 19, 1, 8, {}};
    const int colours[6][3] = {{0, 0, 0},     {255, 0, 0},     {12, 200, 40},
                               {90, 90, 250}, {255, 255, 255}, {130, 70, 20}};
    for (int i = 0; i < 27 * 19; ++i) {
        const int* c = colours[rng() % 6];
        rgb.samples.insert(rgb.samples.end(),
                           {static_cast<std::uint16_t>(c[0]), static_cast<std::uint16_t>(c[1]),
                            static_cast<std::uint16_t>(c[2])});
        // The product groups as (rng() % 2) * 255, giving 0 or 255. These are the lowest and
        // highest codes at every depth, 0 and 1, 0 and 3, or 0 and 15, so nothing is lost by
        // packing.
        gray.samples.push_back(static_cast<std::uint16_t>(rng() % 2 * 255));
    }
    write_png(dir / "rgb.png", rgb);
    write_png(dir / "gray.png", gray);
    write_png_layout(dir / "palette.png", rgb, {png_layout::palette});
    write_png_layout(dir / "palette-trns.png", rgb, {png_layout::palette_with_transparency});
    write_png_layout(dir / "interlaced.png", rgb, {png_layout::interlaced});
    write_png_layout(dir / "gray1.png", gray, {png_layout::low_bit_gray, 1});
    write_png_layout(dir / "gray2.png", gray, {png_layout::low_bit_gray, 2});
    write_png_layout(dir / "gray4.png", gray, {png_layout::low_bit_gray, 4});

    run_result r = run_iqm({"--csv", "-m", "mae", dir / "rgb.png", dir / "palette.png",
                            dir / "palette-trns.png", dir / "interlaced.png"});
    ASSERT_EQ(0, r.status) << r.err;
    for (const csv_row& row : parse_csv(r.out)) {
        // Three channels are expected for the palette file with transparency too: its transparency
        // must not turn into a fourth channel.
        EXPECT_EQ("3", row.at("channels")) << row.at("distorted");
        EXPECT_EQ(0.0, csv_number(row, "mae")) << row.at("distorted");
    }
    r = run_iqm(
        {"--csv", "-m", "mae", dir / "gray.png", dir / "gray1.png", dir / "gray2.png", dir / "gray4.png"});
    ASSERT_EQ(0, r.status) << r.err;
    // The count comes first because the loop below would pass without checking anything if there
    // were no rows.
    ASSERT_EQ(3u, parse_csv(r.out).size());
    for (const csv_row& row : parse_csv(r.out)) EXPECT_EQ(0.0, csv_number(row, "mae")) << row.at("distorted");
}

TEST(IqmInputs, LumaComparesGrayWithColour) {
    scratch_dir dir;
    std::mt19937_64 rng(iq_test::test_seed());
    const test_image rgb = random_test_image(rng, 30, 30, 3, 8);
    test_image gray{30, 30, 1, 8, {}};
    for (int i = 0; i < 900; ++i) {
        // The expected luma is a weighted sum with weights that add up to 1, so it stays within 0
        // to 255, and it is rounded to the nearest whole level because the file holds 8-bit
        // samples.
        gray.samples.push_back(static_cast<std::uint16_t>(std::lround(static_cast<float>(
            0.299 * rgb.samples[3 * i] + 0.587 * rgb.samples[3 * i + 1] + 0.114 * rgb.samples[3 * i + 2]))));
    }
    write_png(dir / "rgb.png", rgb);
    write_png(dir / "gray.png", gray);
    // Without --luma, three channels against one is a failed pair, status 1, and not a silent
    // conversion.
    EXPECT_EQ(1, run_iqm({"-m", "mae", dir / "rgb.png", dir / "gray.png"}).status);
    const run_result r = run_iqm({"--luma", "--csv", "-m", "mae", dir / "rgb.png", dir / "gray.png"});
    ASSERT_EQ(0, r.status) << r.err;
    const csv_row row = parse_csv(r.out).at(0);
    EXPECT_EQ("1", row.at("channels"));
    // Rounding moves a sample by at most half a level, so the mean difference cannot be above 0.5
    // either.
    EXPECT_LE(csv_number(row, "mae"), 0.5);  // gray holds the rounded luma
}

TEST(IqmInputs, DemoRunsWithoutArgumentsAndItsFilesGiveItsNumbers) {
    scratch_dir dir;
    const run_result plain = run_iqm({});
    ASSERT_EQ(0, plain.status) << plain.err;
    // This matches the start of the library name, so it holds for whichever CPU build was picked
    // on this machine.
    EXPECT_NE(std::string::npos, plain.out.find("library:  iq_cpu")) << plain.out;
    for (const char* row : {"blur", "noise", "jpeg-q10"})
        EXPECT_NE(std::string::npos, plain.out.find(row)) << row;

    const run_result demo = run_iqm({"--demo-out", dir / "demo", "--csv"});
    ASSERT_EQ(0, demo.status) << demo.err;
    const std::vector<csv_row> demo_rows = parse_csv(demo.out);
    ASSERT_EQ(3u, demo_rows.size());
    // The demo's own files are now measured like any others. Equal results show that the demo's
    // figures can be reproduced from what it wrote, the JPEG included.
    const run_result files = run_iqm({"--csv", dir / "demo/reference.png", dir / "demo/blur.png",
                                      dir / "demo/noise.png", dir / "demo/jpeg-q10.jpg"});
    ASSERT_EQ(0, files.status) << files.err;
    const std::vector<csv_row> file_rows = parse_csv(files.out);
    ASSERT_EQ(3u, file_rows.size());
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(demo_rows[i].at("distorted"));
        for (const char* m : {"psnr", "mse", "mae", "ssim", "ms_ssim", "gmsd"}) {
            // The fields are compared as text, so the two runs must agree in every printed digit.
            EXPECT_EQ(demo_rows[i].at(m), file_rows[i].at(m)) << m;
        }
        // Distortions worth showing: clearly visible, far from identical.
        EXPECT_GT(csv_number(demo_rows[i], "psnr"), 20.0);
        // Together with the lower bound of 20 dB this keeps each demo image in a band where the
        // damage is visible but the picture is still recognisable.
        EXPECT_LT(csv_number(demo_rows[i], "psnr"), 40.0);
        EXPECT_LT(csv_number(demo_rows[i], "ssim"), 0.95);
        EXPECT_GT(csv_number(demo_rows[i], "gmsd"), 0.01);
    }
}

}  // namespace
}  // namespace iqm_test
