// Argument parsing: "--name value" and "--name=value", strict numbers, early conflicts.
#include "options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace iqm {

namespace {

double parse_double(const std::string& opt, const std::string& text) {
    errno = 0;
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || errno != 0 || !std::isfinite(v)) {
        throw usage_error(opt + ": not a number: '" + text + "'");
    }
    return v;
}

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() > tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

int parse_int(const std::string& opt, const std::string& text, int lo, int hi) {
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0 || v < lo || v > hi) {
        throw usage_error(opt + ": expected a whole number from " + std::to_string(lo) + " to " +
                          std::to_string(hi) + ", got '" + text + "'");
    }
    return static_cast<int>(v);
}

std::vector<metric_id> parse_metric_list(const std::string& opt, const std::string& text) {
    std::vector<metric_id> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t comma = text.find(',', start);
        const std::string name =
            text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        metric_id m;
        if (!parse_metric(name, &m)) {
            throw usage_error(opt + ": unknown metric '" + name + "' (psnr, mse, mae, ssim, ms-ssim, gmsd)");
        }
        bool seen = false;
        for (metric_id k : out) seen = seen || k == m;
        if (!seen) out.push_back(m);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return out;
}

}  // namespace

options parse_options(int argc, char** argv) {
    options o;
    o.compare.metrics.assign(std::begin(ALL_METRICS), std::end(ALL_METRICS));
    bool json = false, csv = false, options_done = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (options_done || arg.size() < 2 || arg[0] != '-') {
            o.inputs.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options_done = true;
            continue;
        }
        std::string value;
        bool has_value = false;
        const std::size_t eq = arg.find('=');
        if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
            has_value = true;
        }
        auto take = [&]() -> std::string {
            if (has_value) return value;
            if (i + 1 >= argc) throw usage_error(arg + ": missing value");
            return argv[++i];
        };
        auto flag = [&]() {
            if (has_value) throw usage_error(arg + ": takes no value");
        };
        metric_settings& s = o.compare.settings;
        if (arg == "-h" || arg == "--help") {
            flag();
            o.help = true;
        } else if (arg == "--version") {
            flag();
            o.version = true;
        } else if (arg == "-v" || arg == "--verbose") {
            flag();
            o.verbose = true;
        } else if (arg == "--json") {
            flag();
            json = true;
        } else if (arg == "--csv") {
            flag();
            csv = true;
        } else if (arg == "--luma") {
            flag();
            o.compare.luma = true;
        } else if (arg == "--demo") {
            flag();
            o.demo = true;
        } else if (arg == "--no-progress") {
            flag();
            o.progress = false;
        } else if (arg == "--map-overlay") {
            flag();
            o.map_overlay = true;
        } else if (arg == "--force") {
            flag();
            o.force = true;
        } else if (arg == "--map") {
            o.map_dir = take();
            if (o.map_dir.empty()) throw usage_error("--map: needs a folder");
        } else if (arg == "--plot") {
            o.plot_file = take();
            if (!ends_with(o.plot_file, ".svg") && !ends_with(o.plot_file, ".png"))
                throw usage_error("--plot: the file name must end in .svg or .png, got '" + o.plot_file + "'");
        } else if (arg == "--no-gmsd-downsample") {
            flag();
            s.gmsd_downsample = false;
        } else if (arg == "-m" || arg == "--metrics") {
            o.compare.metrics = parse_metric_list(arg, take());
            o.compare.metrics_chosen = true;
        } else if (arg == "--backend") {
            o.backend = take();
            if (o.backend != "auto" && o.backend != "cpu" && o.backend != "cpu-avx2" && o.backend != "cpu-avx512") {
                throw usage_error("--backend: expected auto, cpu, cpu-avx2 or cpu-avx512, got '" + o.backend + "'");
            }
        } else if (arg == "-t" || arg == "--threads") {
            o.threads = parse_int(arg, take(), 1, 4096);
        } else if (arg == "--lib-dir") {
            o.lib_dir = take();
        } else if (arg == "--demo-out") {
            o.demo_out = take();
            o.demo = true;
        } else if (arg == "--data-range") {
            s.data_range = parse_double(arg, take());
            if (s.data_range <= 0) throw usage_error("--data-range: must be positive");
        } else if (arg == "--window") {
            s.ssim_window = parse_int(arg, take(), 1, 11);
        } else if (arg == "--sigma") {
            s.ssim_sigma = parse_double(arg, take());
            if (s.ssim_sigma <= 0) throw usage_error("--sigma: must be positive");
        } else if (arg == "--k1") {
            s.k1 = parse_double(arg, take());
        } else if (arg == "--k2") {
            s.k2 = parse_double(arg, take());
        } else if (arg == "--gmsd-c") {
            s.gmsd_c = parse_double(arg, take());
            if (s.gmsd_c < 0) throw usage_error("--gmsd-c: must not be negative");
        } else if (!parse_video_option(arg, take, flag, &o.video)) {
            throw usage_error("unknown option " + arg);
        }
    }
    if (json && csv) throw usage_error("--json and --csv exclude each other");
    o.format = json ? output_format::json : csv ? output_format::csv : output_format::table;
    if (o.help || o.version) return o;
    if (o.inputs.empty()) o.demo = true;
    if (o.demo && !o.inputs.empty()) throw usage_error("--demo takes no image arguments");
    if (o.map_overlay && o.map_dir.empty()) throw usage_error("--map-overlay needs --map DIR");
    if (o.demo && (!o.map_dir.empty() || !o.plot_file.empty()))
        throw usage_error("--map and --plot measure files; the demo writes its maps with --demo-out DIR");
    if (!o.map_dir.empty()) {
        bool ssim = false;
        for (metric_id m : o.compare.metrics) ssim = ssim || m == metric_id::ssim;
        if (!ssim) throw usage_error("--map draws the SSIM map: include ssim in --metrics");
        o.compare.settings.keep_ssim_map = true;
    }
    if (!o.demo && o.inputs.size() < 2) {
        throw usage_error("need a reference and at least one distorted image, or two folders");
    }
    return o;
}

const char* help_text() {
    return R"(Usage: iqm [options] REFERENCE DISTORTED [DISTORTED...]
       iqm [options] REFERENCE_DIR DISTORTED_DIR
       iqm [options] REFERENCE.y4m DISTORTED.y4m
       iqm [options] --size WxH [--pix-fmt F] REFERENCE.yuv DISTORTED.yuv
       iqm [--demo] [--demo-out DIR]

Compares images with full-reference quality metrics. Files are PNG (8/16-bit gray, RGB, RGBA
with alpha ignored), JPEG or binary PGM/PPM. Folders are paired by file name (or by name without
extension when that is unambiguous). Without arguments, runs the demo on generated images.

Metrics (default: all)
  -m, --metrics LIST     comma-separated: psnr, mse, mae, ssim, ms-ssim, gmsd
      --luma             measure BT.601 luma instead of each colour channel
      --data-range L     peak value (default 255 for 8-bit, 65535 for 16-bit, PNM maxval)
      --window N         SSIM Gaussian window taps, 1..11 (default 11)
      --sigma S          SSIM window sigma (default 1.5)
      --k1 K, --k2 K     SSIM constants (default 0.01, 0.03)
      --gmsd-c C         GMSD constant (default 170 at L = 255, scaled by (L/255)^2)
      --no-gmsd-downsample  GMSD without the 2x2 average
  Colour images are measured per channel and averaged; PSNR comes from the mean MSE of all
  channels. MS-SSIM needs 176x176 pixels with the default window; GMSD needs 6x6.

Clips (Y4M or raw planar Y'CbCr, measured frame by frame; "-" reads standard input)
  -s, --size WxH         frame size of raw input (default: the other clip's Y4M header)
      --pix-fmt F        raw sample layout: yuv420p (default), yuv420p10le, yuv422p, yuv444p,
                         gray, gray16le, ... (yuvNNNp with depths 9 to 16, le or be)
      --per-frame        a table row for every frame (JSON and CSV always carry every frame)
      --all-planes       SSIM, MS-SSIM and GMSD of U and V too (default: Y only; PSNR, MSE and
                         MAE always cover every plane and their sample-weighted average)
  Default metrics for clips: psnr, ssim, ms-ssim, gmsd. Deeper samples are measured at their own
  peak (1023 for 10-bit, 65535 for 16-bit); frames must match in size, layout and depth. The table
  shows per metric the mean, harmonic mean, worst frame value, worst 5% and the worst frame
  (frames count from 0), and the PSNR of the whole clip from the MSE of all its frames. --plot
  charts every series frame by frame.

Output
      --json, --csv      machine-readable output at full precision (default: a table); JSON is
                         always valid UTF-8: a file name byte that is not part of well-formed
                         UTF-8 is written as U+FFFD (CSV and the table keep names as they are)
      --no-progress      no progress bar (shown for folders and clips when stderr is a terminal)
  -v, --verbose          report the library build and thread count on stderr

Maps and charts
      --map DIR          write each pair's SSIM map as a PNG heat map into DIR (created if
                         missing), the size of the valid region (image minus window - 1), named
                         after the distorted file: NAME-ssim.png (gray, --luma) or
                         NAME-ssim-r/-g/-b.png (colour). Scale: SSIM 1.0 is the lightest colour
                         (pale cream), 0.5 and below the darkest (dark wine red), teal midway,
                         linear in 256 steps of a cubehelix palette (brightness rises with SSIM)
      --map-overlay      blend the maps over the reference (3 parts map, 2 parts grey reference)
      --plot FILE        chart of each metric per pair (or per frame of a clip), in order, one
                         panel per metric, mean marked and worst item labelled: FILE.svg or
                         FILE.png
      --force            replace existing map and plot files (default: refuse)

Library
      --backend B        auto (default: the fastest CPU build the processor runs:
                         iq_cpu_avx512, iq_cpu_avx2 or iq_cpu), cpu, cpu-avx2 or
                         cpu-avx512
  -t, --threads N        worker threads (default: all logical processors; clips
                         measure a whole frame per thread, by default at most 16)
      --lib-dir DIR      load the libraries from DIR only

Demo
      --demo             measure generated distortions of a generated scene
      --demo-out DIR     also write the demo images and their SSIM maps to DIR

Exit status: 0 success, 1 an image could not be measured (unreadable, corrupt or unsupported
file, not a regular file, size/channel/depth mismatch, image too small for a chosen metric) or
a clip could not (bad header, cut-short frame, format or frame-count mismatch), 2 usage error,
3 library not found or unusable, 4 the results could not be written (standard output failed,
e.g. on a full disk, or an output file could not be written).
)";
}

}  // namespace iqm
