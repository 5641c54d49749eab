// Argument parsing: "--name value" and "--name=value", strict numbers, early conflicts.
#include "options.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace iqm {

namespace {

// Turns the command line into one options value, or throws usage_error with a message naming the
// trouble. parse_options walks the arguments once and hands each option's value to a strict
// parser; options described in the metric catalog go through set_metric_option, which picks
// parsing and range checks from the entry's type. Rules that involve several options are checked
// after the walk, so the order of arguments does not matter to them. help_text builds the usage
// text partly from the same catalogs.
double parse_double(const std::string& opt, const std::string& text) {
    // strtod sets errno on a range error but does not clear it on success, so a value left by an
    // earlier call would reject a good number.
    errno = 0;
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // Empty text needs its own test, because strtod then leaves end at the terminator and returns
    // 0. "12abc" fails on *end, "1e999" on errno, and "inf" or "nan" on isfinite.
    if (text.empty() || *end != '\0' || errno != 0 || !std::isfinite(v)) {
        throw usage_error(opt + ": not a number: '" + text + "'");
    }
    return v;
}

// The name must be longer than the tail, so a bare ".svg" is refused as a plot file; the size test
// also keeps the subtraction from wrapping.
bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() > tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Accepts base 10 alone: "0x10" stops at the x and is refused, and "010" is 10. Both bounds are
// inclusive and are compared as long, before the narrowing to int.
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

// Splits at commas and keeps the order of first mention: "ssim,psnr,ssim" gives ssim, then psnr.
// One unknown name rejects the whole list.
std::vector<metric_id> parse_metric_list(const std::string& opt, const std::string& text) {
    std::vector<metric_id> out;
    std::size_t start = 0;
    // The comparison includes the end of the text, so empty text or a trailing comma still yields
    // an empty name that is looked up like the others instead of being dropped silently.
    while (start <= text.size()) {
        const std::size_t comma = text.find(',', start);
        const std::string name =
            text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        metric_id m;
        if (!parse_metric(name, &m)) {
            throw usage_error(opt + ": unknown metric '" + name + "' (" + metric_names() + ")");
        }
        bool seen = false;
        for (metric_id k : out) seen = seen || k == m;
        if (!seen) out.push_back(m);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return out;
}

// Returns the address of the catalog's own entry, or null when the flag is not a metric option;
// parse_options uses the null to move on to the video options.
const option_info* metric_option(const std::string& flag) {
    for (const option_info& o : option_catalog()) {
        if (flag == o.flag) return &o;
    }
    return nullptr;
}

// Words the message for a value that has already failed its range check, so at least one bound is
// set and the last branch can rely on max. A minimum of 0 is put in words, other bounds as
// numbers.
std::string range_error(const option_info& o) {
    if (o.has_min && o.min == 0) return o.min_inclusive ? "must not be negative" : "must be positive";
    char buf[160];
    if (o.has_min && o.has_max) {
        std::snprintf(buf, sizeof buf, "must be from %g to %g", o.min, o.max);
    } else if (o.has_min) {
        std::snprintf(buf, sizeof buf, o.min_inclusive ? "must be at least %g" : "must be greater than %g", o.min);
    } else {
        std::snprintf(buf, sizeof buf, "must be at most %g", o.max);
    }
    return buf;
}

// A model file's text; model files are tens of kilobytes, so anything past 16 MiB is refused
// rather than read.
std::string read_model_file(const std::string& arg, const std::string& path, const std::string& names) {
    constexpr std::size_t LIMIT = std::size_t{16} << 20;
    std::ifstream in(path, std::ios::binary);
    // A mistyped built-in model name also arrives here as a path, which is why the message lists
    // the built-in names beside the system's reason.
    if (!in) {
        throw usage_error(arg + ": cannot read '" + path + "': " + std::strerror(errno) + " (built-in models: " +
                          names + ")");
    }
    std::string text;
    char buf[65536];
    // The last, partly filled read sets the fail state yet still delivers bytes, so gcount decides
    // whether to go on. A file of 70000 bytes comes as 65536, then 4464, then a read of 0 that
    // ends the loop.
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
        text.append(buf, static_cast<std::size_t>(in.gcount()));
        // Checking after each block stops an endless source, such as a device, at most one buffer
        // past the limit.
        if (text.size() > LIMIT) throw usage_error(arg + ": '" + path + "' is over 16 MiB: not a VMAF model");
    }
    // The loop ends the same way at end of file and on a read error; bad() tells them apart, so a
    // partly read model is not accepted.
    if (in.bad()) throw usage_error(arg + ": cannot read '" + path + "'");
    return text;
}

// A metric option from the catalog: its type and range decide the parsing and the checks.
template <class Take, class Flag>
void set_metric_option(const option_info& o, const std::string& arg, Take take, Flag flag, metric_settings* s) {
    // Naming a boolean option stores the opposite of its default: one that is on by default
    // becomes 0, one that is off becomes 1. It takes no value, so flag() rejects "=value" first.
    if (o.type == option_type::boolean) {
        flag();
        (*s)[o.id] = o.default_value != 0 ? 0 : 1;
    } else if (o.type == option_type::choice) {
        // take() may step to the next argument, so it is called once and its result kept.
        const std::string value = take();
        // A choice is stored as its position in the catalog's list, counted from 0, so the third
        // choice becomes 2 and reordering the list changes what the stored number means.
        for (std::size_t i = 0; i < o.choices.size(); ++i) {
            if (value == o.choices[i]) {
                (*s)[o.id] = static_cast<double>(i);
                return;
            }
        }
        std::string names;
        for (const char* c : o.choices) names += (names.empty() ? "" : ", ") + std::string(c);
        if (!o.or_file) throw usage_error(arg + ": expected " + names + ", got '" + value + "'");
        // Any other value names a model file: read as text here, parsed by the library (which runs
        // nothing from it) once it is loaded.
        (*s)[o.id] = -1;
        // The -1 stored above cannot be a position in the list, so it marks a model from a file.
        // The name is kept beside the text because main checks the model when the name is set and
        // quotes it in the error.
        s->vmaf_model_file = value;
        s->vmaf_model_json = read_model_file(arg, value, names);
    } else if (o.type == option_type::integer) {
        // parse_int takes inclusive bounds, so an exclusive minimum is raised by one: "above 0"
        // becomes 1. Without a bound the limit is that of a 32-bit int.
        const int lo = o.has_min ? static_cast<int>(o.min) + (o.min_inclusive ? 0 : 1) : -2147483647;
        const int hi = o.has_max ? static_cast<int>(o.max) : 2147483647;
        (*s)[o.id] = parse_int(arg, take(), lo, hi);
    } else {
        const double v = parse_double(arg, take());
        // The minimum itself is refused just when the entry marks it as exclusive; the maximum is
        // inclusive.
        if ((o.has_min && (v < o.min || (!o.min_inclusive && v == o.min))) || (o.has_max && v > o.max)) {
            throw usage_error(arg + ": " + range_error(o));
        }
        (*s)[o.id] = v;
    }
}

std::string names_of(const std::vector<metric_id>& metrics) {
    std::string out;
    for (metric_id m : metrics) out += (out.empty() ? "" : ", ") + std::string(metric_entry(m).name);
    return out;
}

// The catalog's metrics that need more than one pixel, each with its smallest size ("SSIM 11x11").
std::string smallest_sizes() {
    std::string out;
    for (const metric_info& e : metric_catalog()) {
        // A smallest side of 1 fits any image with pixels, so listing it would tell the user
        // nothing.
        if (e.min_side <= 1) continue;
        const std::string side = std::to_string(e.min_side);
        out += (out.empty() ? "" : ", ") + std::string(e.title) + " " + side + "x" + side;
    }
    return out;
}

// Every metric the run may measure refuses settings that leave it no meaningful result, in
// catalog order. Without -m, images and clips run their default sets.
void check_constants(const compare_options& c) {
    // Without -m the kind of input is not considered here, so both default sets are added to the
    // list. Duplicates do no harm, as the list is only searched.
    std::vector<metric_id> runs = c.metrics;
    if (!c.metrics_chosen) {
        for (const char* set : {"images", "clips"}) {
            const std::vector<metric_id>& d = default_metrics(set);
            runs.insert(runs.end(), d.begin(), d.end());
        }
    }
    // Walking the catalog instead of the list checks each metric once and makes the first error
    // reported independent of the order given to -m.
    for (const metric_info& e : metric_catalog()) {
        if (std::find(runs.begin(), runs.end(), e.id) == runs.end()) continue;
        try {
            check_settings(e.id, c.settings);
        } catch (const setting_error& err) {
            // Rethrown as usage_error, the type main catches around parsing to print the hint and
            // return the usage status.
            throw usage_error(err.what());
        }
    }
}

}  // namespace

// Reads all arguments first, then applies the rules between options. Inputs and options may be
// mixed, and where an option that stores a single value is repeated, the later value replaces the
// earlier one. For help, version and the metric list it returns before the rules about inputs.
options parse_options(int argc, char** argv) {
    options o;
    o.compare.metrics = default_metrics("images");
    // The two formats are noted separately, so asking for both is caught whichever comes first.
    bool json = false, csv = false, options_done = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // A lone "-" is shorter than two characters and so counts as an input, the name for
        // standard input. After "--" everything is an input, which lets a file name begin with a
        // dash.
        if (options_done || arg.size() < 2 || arg[0] != '-') {
            o.inputs.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options_done = true;
            continue;
        }
        std::string value;
        // Kept apart from value so that "--map=" means an empty value, not a missing one that
        // would swallow the next argument.
        bool has_value = false;
        const std::size_t eq = arg.find('=');
        // Splits at the first '=', so "--map=a=b" gives the value "a=b". Short options are not
        // split and take their value from the next argument.
        if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
            has_value = true;
        }
        // Without an inline value this advances i past the next argument, even one that starts
        // with a dash, so a branch must call it at most once. In "--map --json" the folder is
        // "--json".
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
        } else if (arg == "--list-metrics") {
            flag();
            o.list_metrics = true;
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
            // Checked here so that a wrong ending fails before any measuring; the comparison is
            // case-sensitive.
            if (!ends_with(o.plot_file, ".svg") && !ends_with(o.plot_file, ".png"))
                throw usage_error("--plot: the file name must end in .svg or .png, got '" + o.plot_file + "'");
        } else if (arg == "-m" || arg == "--metrics") {
            o.compare.metrics = parse_metric_list(arg, take());
            // Tells an explicit choice from the image defaults set at the start; check_constants
            // then checks the chosen metrics alone.
            o.compare.metrics_chosen = true;
        } else if (arg == "--backend") {
            o.backend = take();
            // open_backend in main maps any name it does not know to the automatic choice, so a
            // misspelt backend has to be stopped here.
            if (o.backend != "auto" && o.backend != "cpu" && o.backend != "cpu-avx2" && o.backend != "cpu-avx512") {
                throw usage_error("--backend: expected auto, cpu, cpu-avx2 or cpu-avx512, got '" + o.backend + "'");
            }
        } else if (arg == "-t" || arg == "--threads") {
            // The lower bound matters to open_backend, which takes a count above 0 as given and
            // otherwise asks for the usable processors.
            o.threads = parse_int(arg, take(), 1, 4096);
        } else if (arg == "--lib-dir") {
            o.lib_dir = take();
        } else if (arg == "--demo-out") {
            o.demo_out = take();
            o.demo = true;
        } else if (const option_info* mo = metric_option(arg)) {
            // Reached after the fixed names above have failed to match, so a catalog flag with one
            // of those names would not get here. take and flag are passed on, so inline and
            // separate values work the same for catalog options.
            set_metric_option(*mo, arg, take, flag, &s);
        } else if (!parse_video_option(arg, take, flag, &o.video)) {
            throw usage_error("unknown option " + arg);
        }
    }
    if (json && csv) throw usage_error("--json and --csv exclude each other");
    // Runs before the early return below, so an unusable metric setting is reported even together
    // with --help.
    check_constants(o.compare);
    o.format = json ? output_format::json : csv ? output_format::csv : output_format::table;
    if (o.help || o.version || o.list_metrics) return o;
    // Must follow the return above and precede the checks below: no inputs means the demo, and the
    // demo is exempt from the input count but bound by its own limits.
    if (o.inputs.empty()) o.demo = true;
    if (o.demo && !o.inputs.empty()) throw usage_error("--demo takes no image arguments");
    if (o.map_overlay && o.map_dir.empty()) throw usage_error("--map-overlay needs --map DIR");
    // Since missing inputs have already selected the demo, "iqm --map out" without files ends here
    // and not at the count of inputs.
    if (o.demo && (!o.map_dir.empty() || !o.plot_file.empty()))
        throw usage_error("--map and --plot measure files; the demo writes its maps with --demo-out DIR");
    if (!o.map_dir.empty()) {
        bool ssim = false, s2 = false;
        for (metric_id m : o.compare.metrics) {
            ssim = ssim || m == metric_id::ssim;
            s2 = s2 || m == metric_id::ssimulacra2;
        }
        if (!ssim && !s2) throw usage_error("--map draws the SSIM and SSIMULACRA2 maps: include ssim or ssimulacra2 in --metrics");
        // Each map is kept just when its metric is measured; with --map, one of the two is enough.
        o.compare.settings.keep_ssim_map = ssim;
        o.compare.settings.keep_ssimulacra2_map = s2;
    }
    // Two folders or two clips also count as two inputs; which kind they are is not looked at
    // here.
    if (!o.demo && o.inputs.size() < 2) {
        throw usage_error("need a reference and at least one distorted image, or two folders");
    }
    return o;
}

std::string help_text() {
    // Starting from a std::string makes each + a concatenation. The raw pieces keep spaces and
    // line breaks as typed, so a piece after an inserted value continues on the same line. Metric
    // names, smallest sizes and clip defaults come from the catalogs, but the other options are
    // plain text and must be edited together with parse_options.
    return std::string(R"(Usage: iqm [options] REFERENCE DISTORTED [DISTORTED...]
       iqm [options] REFERENCE_DIR DISTORTED_DIR
       iqm [options] REFERENCE.y4m DISTORTED.y4m
       iqm [options] --size WxH [--pix-fmt F] REFERENCE.yuv DISTORTED.yuv
       iqm [--demo] [--demo-out DIR]

Compares images with full-reference quality metrics. Files are PNG (8/16-bit gray, RGB, RGBA
with alpha ignored but by SSIMULACRA2), JPEG or binary PGM/PPM. Folders are paired by file name
(or by name without extension when that is unambiguous); a folder run pools each metric over its
pairs as a clip run pools its frames: under the table the mean, harmonic mean, worst value, worst
5% and the worst pair, in JSON a "summary" object. Without arguments, runs the demo on generated images.

Metrics (default: all)
  -m, --metrics LIST     comma-separated: )") + metric_names() + R"(
      --list-metrics     the metrics, their options and defaults (--json: as JSON)
      --luma             measure BT.601 luma instead of each colour channel
)" + option_help_lines() + R"(  Colour images are measured per channel and averaged; PSNR comes from the mean MSE of all
  channels. Smallest images with the default options: )" + smallest_sizes() + R"(.

Clips (Y4M or raw planar Y'CbCr, measured frame by frame; "-" reads standard input)
  -s, --size WxH         frame size of raw input (default: the other clip's Y4M header)
      --pix-fmt F        raw sample layout: yuv420p (default), yuv420p10le, yuv422p, yuv444p,
                         gray, gray16le, ... (yuvNNNp with depths 9 to 16, le or be)
      --per-frame        a table row for every frame (JSON and CSV always carry every frame)
      --all-planes       )" + titles_measuring(clip_planes::luma) + R"( of U and V too (default: Y only;
                         )" + titles_measuring(clip_planes::all) + R"( always cover every plane and their
                         sample-weighted average; SSIMULACRA2 gives one score of the frame's R'G'B')
      --matrix M         SSIMULACRA2's Y'CbCr to R'G'B' matrix: bt601, bt709 or bt2020 (default:
                         bt709 when height > 576 or width > 1024, else bt601)
      --range R          limited or full (default: the Y4M XCOLORRANGE tag, else limited); chroma
                         is upsampled by repeating each sample (nearest)
  Default metrics for clips: )" + names_of(default_metrics("clips")) + R"(. Deeper samples are measured at their own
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
                         linear in 256 steps of a cubehelix palette (brightness rises with SSIM);
                         -m ssimulacra2: NAME-ssimulacra2-x/-y/-b.png, per XYB channel at full
                         size the sum of the first scale's SSIM, ringing and blurring error maps
                         on the same scale drawn as 1 - error (0 lightest, 0.5 and above darkest)
      --map-overlay      blend the maps over the reference (3 parts map, 2 parts grey reference)
      --plot FILE        chart of each metric per pair (or per frame of a clip), in order, one
                         panel per metric, mean marked and worst item labelled: FILE.svg or
                         FILE.png
      --force            replace existing map and plot files (default: refuse)

Library
      --backend B        auto (default: the fastest CPU build the processor runs:
                         iq_cpu_avx512, iq_cpu_avx2 or iq_cpu), cpu, cpu-avx2 or
                         cpu-avx512
  -t, --threads N        worker threads (default: the processors iqm may use, after its
                         CPU affinity and any cgroup CPU quota; clips measure a whole
                         frame per thread, by default only as many as keep the frames in
                         flight within 256 MiB)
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
