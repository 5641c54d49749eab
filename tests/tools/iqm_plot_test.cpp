// --plot: a folder run's chart as SVG (valid XML, rasterised by rsvg-convert) and as PNG; one
// panel per metric with the pooled mean and the worst pair named.
#include <sys/stat.h>
#include <sys/wait.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "image_files.h"
#include "tool_harness.h"

namespace iqm_test {
namespace {

constexpr int EXIT_OUTPUT = 4;

int shell(const std::string& cmd) {
    const int w = std::system(cmd.c_str());
    return WIFEXITED(w) ? WEXITSTATUS(w) : -1;
}

// Two folders of eight pairs; the sixth ("f<&>\"'\xff.png": markup characters and a byte that
// is not UTF-8 in its name) has far more noise than the others.
struct folder_run {
    scratch_dir dir;
    std::vector<std::string> names;
    folder_run() {
        mkdir((dir / "ref").c_str(), 0777);
        mkdir((dir / "dist").c_str(), 0777);
        std::mt19937_64 rng(iq_test::test_seed());
        names = {"a.png", "b.png", "c.png", "d.png", "e.png", "f<&>\"'\xff.png", "g.png", "h.png"};
        for (std::size_t i = 0; i < names.size(); ++i) {
            const test_image t = random_test_image(rng, 40, 32, 1, 8);
            write_png(dir / ("ref/" + names[i]), t);
            write_png(dir / ("dist/" + names[i]), noisy_copy(rng, t, i == 5 ? 0.3 : 0.02 + 0.005 * i));
        }
    }
    run_result run(const std::vector<std::string>& extra) const {
        std::vector<std::string> args = {"--csv", "-m", "psnr,ssim,gmsd"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(dir / "ref");
        args.push_back(dir / "dist");
        return run_iqm(args);
    }
};

// Python's XML parser reads the SVG and prints what the chart says: its size, each panel's
// heading, mean and worst label, and how many points each panel draws.
const char* const SVG_SUMMARY = R"(
import sys, xml.etree.ElementTree as ET
ns = '{http://www.w3.org/2000/svg}'
root = ET.parse(sys.argv[1]).getroot()
assert root.tag == ns + 'svg', root.tag
print('size', root.get('width'), root.get('height'))
for t in root.iter(ns + 'text'):
    s = t.text or ''
    if 'is better' in s or s.startswith('mean ') or s.startswith('worst: '):
        sys.stdout.buffer.write(('text ' + s + '\n').encode('utf-8'))
print('dots', sum(1 for c in root.iter(ns + 'circle') if c.get('fill') != 'none'))
)";

TEST(IqmPlot, TheSvgIsValidXmlWithAPanelPerMetricItsMeanAndItsWorstPair) {
    const folder_run f;
    const std::string svg = f.dir / "chart.svg";
    const run_result r = f.run({"--plot", svg});
    ASSERT_EQ(0, r.status) << r.err;
    const std::vector<csv_row> rows = parse_csv(r.out);
    ASSERT_EQ(f.names.size(), rows.size());

    write_bytes(f.dir / "summary.py", std::vector<std::uint8_t>(SVG_SUMMARY, SVG_SUMMARY + std::strlen(SVG_SUMMARY)));
    ASSERT_EQ(0, shell("python3 " + shell_quote(f.dir / "summary.py") + " " + shell_quote(svg) + " >" +
                       shell_quote(f.dir / "summary.txt") + " 2>&1"))
        << slurp(f.dir / "summary.txt");
    const std::string summary = slurp(f.dir / "summary.txt");

    // The worst pair's name as the SVG must carry it: markup escaped by the writer, decoded by
    // the parser, the stray byte replaced by U+FFFD.
    const std::string worst_name = "f<&>\"'\xEF\xBF\xBD.png";
    struct panel {
        const char* heading;
        const char* column;
        bool higher_is_better;
    };
    const panel panels[] = {{"PSNR dB (higher is better)", "psnr", true},
                            {"SSIM (higher is better)", "ssim", true},
                            {"GMSD (lower is better)", "gmsd", false}};
    for (const panel& p : panels) {
        SCOPED_TRACE(p.column);
        EXPECT_NE(std::string::npos, summary.find("text " + std::string(p.heading) + "\n")) << summary;
        double sum = 0, worst = p.higher_is_better ? INFINITY : -INFINITY;
        std::size_t worst_i = 0;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const double v = csv_number(rows[i], p.column);
            sum += v;
            if (p.higher_is_better ? v < worst : v > worst) worst = v, worst_i = i;
        }
        EXPECT_EQ(5u, worst_i);
        // This panel's lines: from its heading to the next heading.
        const std::size_t start = summary.find("text " + std::string(p.heading));
        ASSERT_NE(std::string::npos, start) << summary;
        const std::size_t next = summary.find("is better)\n", summary.find('\n', start));
        const std::string block = summary.substr(start, next == std::string::npos ? std::string::npos : next - start);
        // The mean as printed, to the digits shown.
        const std::size_t at = block.find("text mean ");
        ASSERT_NE(std::string::npos, at) << block;
        const std::string mean_text = block.substr(at + 10, block.find('\n', at) - at - 10);
        const std::size_t dot = mean_text.find('.');
        const int digits = dot == std::string::npos ? 0 : static_cast<int>(mean_text.size() - dot - 1);
        EXPECT_NEAR(sum / rows.size(), std::stod(mean_text), 0.5 * std::pow(10.0, -digits) + 1e-12) << mean_text;
        EXPECT_NE(std::string::npos, block.find("text worst: " + worst_name + " (")) << block;
    }
    EXPECT_NE(std::string::npos, summary.find("dots 24\n")) << summary;
}

// The SVG rasterised by an independent renderer, and iqm's own PNG: both decode to a picture of
// the chart's size with the series, mean and worst colours in it.
TEST(IqmPlot, RsvgRendersTheSvgAndThePngIsTheSameChartAtTwiceTheSize) {
    const folder_run f;
    ASSERT_EQ(0, f.run({"--plot", f.dir / "chart.svg"}).status);
    ASSERT_EQ(0, f.run({"--plot", f.dir / "chart.png"}).status);
    ASSERT_EQ(0, shell("rsvg-convert " + shell_quote(f.dir / "chart.svg") + " -o " + shell_quote(f.dir / "rsvg.png") +
                       " 2>" + shell_quote(f.dir / "rsvg.err")))
        << slurp(f.dir / "rsvg.err");
    struct decoded {
        png_uint_32 width = 0, height = 0;
        std::vector<std::uint8_t> rgb;
    };
    auto decode = [](const std::string& path) {
        png_image img;
        std::memset(&img, 0, sizeof img);
        img.version = PNG_IMAGE_VERSION;
        decoded d;
        EXPECT_TRUE(png_image_begin_read_from_file(&img, path.c_str())) << path;
        img.format = PNG_FORMAT_RGB;
        d.width = img.width;
        d.height = img.height;
        d.rgb.resize(PNG_IMAGE_SIZE(img));
        EXPECT_TRUE(png_image_finish_read(&img, nullptr, d.rgb.data(), 0, nullptr)) << path;
        return d;
    };
    auto count = [](const decoded& d, int r, int g, int b) {
        std::size_t n = 0;
        for (std::size_t i = 0; i + 2 < d.rgb.size(); i += 3)
            n += std::abs(d.rgb[i] - r) < 24 && std::abs(d.rgb[i + 1] - g) < 24 && std::abs(d.rgb[i + 2] - b) < 24;
        return n;
    };
    const decoded rsvg = decode(f.dir / "rsvg.png"), own = decode(f.dir / "chart.png");
    EXPECT_EQ(900u, rsvg.width);
    EXPECT_EQ(2 * rsvg.width, own.width);
    EXPECT_EQ(2 * rsvg.height, own.height);
    for (const decoded* d : {&rsvg, &own}) {
        EXPECT_GT(count(*d, 31, 90, 166), 500u);  // the series
        EXPECT_GT(count(*d, 217, 95, 2), 200u);   // the mean
        EXPECT_GT(count(*d, 200, 20, 60), 100u);  // the worst pair
    }
}

TEST(IqmPlot, AnExistingChartIsKeptUnlessForced) {
    const folder_run f;
    const std::string svg = f.dir / "chart.svg";
    write_bytes(svg, {'x'});
    run_result r = f.run({"--plot", svg});
    EXPECT_EQ(EXIT_OUTPUT, r.status);
    EXPECT_EQ("iqm: " + svg + ": exists; --force replaces it\n", r.err);
    EXPECT_EQ(std::vector<std::uint8_t>{'x'}, read_bytes(svg));
    r = f.run({"--plot", svg, "--force"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(0u, slurp(svg).find("<?xml"));
}

}  // namespace
}  // namespace iqm_test
