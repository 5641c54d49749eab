// The runs: a file or folder run (image pairs) and a clip run (frame pairs), each a source of items
// measured in order on threads (ordered_measure.h), then reported and charted by the same writers.
// In a pair run one failure never stops the other pairs; in a clip run the first failure ends it.
#include "runs.h"

#include <cerrno>
#include <cstdio>
#include <functional>
#include <iostream>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "frame_budget.h"
#include "frame_pipeline.h"
#include "image_memory.h"
#include "image_reader.h"
#include "input_pairs.h"
#include "machine_limits.h"
#include "map_writer.h"
#include "ordered_measure.h"
#include "output_files.h"
#include "pair_measure.h"
#include "plot_writer.h"
#include "progress_line.h"
#include "text_format.h"

namespace iqm {

// Every message carries outside text (file names, arguments, bytes of headers): one line each.
void tell(const std::string& text) { std::cerr << "iqm: " << visible_text(text) << '\n' << std::flush; }

namespace {
int stdout_errno = 0;
}

void check_stdout() {
    std::cout.flush();
    if (!std::cout && stdout_errno == 0) stdout_errno = errno != 0 ? errno : EIO;
}

int stdout_error() {
    check_stdout();
    if (std::fflush(stdout) != 0 && stdout_errno == 0) stdout_errno = errno != 0 ? errno : EIO;
    return std::cout ? stdout_errno : (stdout_errno != 0 ? stdout_errno : EIO);
}

void print_report(const report& r, output_format format) {
    write_report(std::cout, r, format);
    check_stdout();
}

namespace {

// --plot's chart of a run, once its report is out: a chart that cannot be written (or a run with
// nothing to draw) is told, and the run ends with status 4.
bool plot_run(const options& opt, std::size_t items, const std::function<item_chart()>& chart) {
    if (opt.plot_file.empty()) return true;
    try {
        if (items == 0) throw output_error(opt.plot_file + ": not written: no pair was measured");
        write_chart(opt.plot_file, chart(), opt.force);
    } catch (const output_error& e) {
        tell(e.what());
        return false;
    }
    return true;
}

image load(const std::string& path) {
    try {
        return read_image(path);
    } catch (const decode_error& e) {
        throw input_error(path + ": " + e.what());
    } catch (const std::bad_alloc&) {
        throw input_error(path + ": out of memory");
    }
}

// What measuring one pair gave: its row, and the lines to tell in order (failures and notes).
struct pair_outcome {
    std::int64_t index = 0;
    std::optional<pair_result> row;
    std::vector<std::string> lines;
    int failures = 0;
    int output_failures = 0;
    bool stop = false;  // a file run without its reference: no other pair can be measured
};

}  // namespace

int run_comparisons(metric_backend& lib, const options& opt) {
    const pair_plan plan = plan_pairs(opt.inputs);
    // Each image is weighed from its header, before it is decoded: what is available is asked
    // anew each time, as other pairs' memory has been given back by then.
    std::uint64_t held = 0;  // bytes of the pair's decoded reference, while its distorted image is read
    set_image_admission([&opt, &held](const image_shape& shape) {
        check_pair_memory(shape, opt.compare, available_memory(), held);
    });
    for (const std::string& n : plan.notes) tell("note: " + n);

    report rep;
    rep.metrics = opt.compare.metrics;
    rep.library = lib.name();
    rep.summary = plan.folders;
    int failures = 0, output_failures = 0;
    std::optional<map_writer> maps;
    if (!opt.map_dir.empty()) maps.emplace(map_options{opt.map_dir, opt.map_overlay, opt.force});
    std::optional<image> reference;  // decoded once when every pair shares it
    std::string reference_path;
    progress_line bar(static_cast<std::int64_t>(plan.pairs.size()), plan.folders && opt.progress && stderr_is_terminal(),
                      progress_line::style::named);

    std::size_t taken = 0;
    auto next = [&]() -> std::optional<std::pair<std::int64_t, std::size_t>> {
        if (taken == plan.pairs.size()) return std::nullopt;
        const std::size_t i = taken++;
        return std::make_pair(static_cast<std::int64_t>(i), i);
    };
    // One pair at a time: the library spreads each pair's work over its own pool, and pairs that
    // share a reference decode it once.
    auto measure = [&](std::size_t i) {
        const pair_job& job = plan.pairs[i];
        pair_outcome out;
        out.index = static_cast<std::int64_t>(i);
        std::vector<std::string> notes;
        try {
            if (!reference || reference_path != job.reference) {
                reference.reset();
                held = 0;
                reference = load(job.reference);
                reference_path = job.reference;
            }
            held = reference->samples8.size() + 2 * reference->samples16.size();
            const image distorted = load(job.distorted);
            pair_result r =
                compare_pair(lib, *reference, job.reference, distorted, job.distorted, opt.compare, &notes);
            r.label = job.label;
            if (maps) {
                try {
                    maps->write_pair(r, *reference, opt.compare);
                } catch (const output_error& e) {
                    out.lines.push_back(e.what());
                    ++out.output_failures;
                }
            }
            out.row = std::move(r);
        } catch (const input_error& e) {
            out.lines.push_back(e.what());
            ++out.failures;
            if (!plan.folders && !reference) {
                out.stop = true;
                return out;
            }
        } catch (const backend_error& e) {
            out.lines.push_back(job.distorted + ": " + e.what());
            ++out.failures;
        } catch (const std::bad_alloc&) {
            // Decoding names its own file (load); this is the pair's measuring, whose memory is
            // back once the exception has passed, so the other pairs go on.
            out.lines.push_back(job.distorted + ": out of memory measuring it against " + job.reference);
            ++out.failures;
        }
        for (const std::string& n : notes) out.lines.push_back("note: " + n);
        return out;
    };
    auto deliver = [&](pair_outcome&& out) {
        for (const std::string& line : out.lines) {
            bar.interrupt();
            tell(line);
        }
        failures += out.failures;
        output_failures += out.output_failures;
        if (out.stop) return false;
        if (out.row) rep.rows.push_back(std::move(*out.row));
        bar.update(out.index + 1, plan.pairs[static_cast<std::size_t>(out.index)].label);
        return true;
    };
    measure_in_order(1, next, measure, deliver);
    bar.finish();
    if (!rep.rows.empty() || opt.format != output_format::table) print_report(rep, opt.format);
    const bool plotted = plot_run(opt, rep.rows.size(), [&] {
        return chart_of_report(rep,
                               "iqm: " + std::to_string(rep.rows.size()) +
                                   (rep.rows.size() == 1 ? " pair, " : " pairs, ") + rep.library,
                               plan.folders ? "pair (file order)" : "distorted image (command-line order)");
    });
    if (!plotted) ++output_failures;
    return output_failures > 0 ? 4 : failures > 0 ? 1 : 0;
}

namespace {

constexpr int EXIT_USAGE = 2;

int usage(const std::string& text) {
    tell(text);
    std::cerr << "Try 'iqm --help'.\n";
    return EXIT_USAGE;
}

bool has_extension(const std::string& path, const char* ext) {
    const std::string e = ext;
    if (path.size() < e.size()) return false;
    for (std::size_t i = 0; i < e.size(); ++i) {
        const char c = path[path.size() - e.size() + i];
        if ((c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c) != e[i]) return false;
    }
    return true;
}

// Raw input takes --size and --pix-fmt, and otherwise whatever the other clip's Y4M header says.
void settle_raw_format(video_reader& raw, const video_reader& other, const video_options& v) {
    video_format f;
    if (other.is_y4m()) f = other.format();
    if (!v.pix_fmt.empty()) {
        parse_pix_fmt(v.pix_fmt, &f);
        f.siting.clear();
    } else if (!other.is_y4m()) {
        parse_pix_fmt("yuv420p", &f);
    }
    if (v.width > 0) {
        f.width = v.width;
        f.height = v.height;
    }
    if (f.width == 0) {
        throw input_error(raw.name() +
                          ": raw video needs --size WIDTHxHEIGHT (and --pix-fmt unless yuv420p)");
    }
    raw.set_raw_format(f);
}

void check_match(const video_reader& ref, const video_reader& dist) {
    const video_format& a = ref.format();
    const video_format& b = dist.format();
    if (a.width != b.width || a.height != b.height || a.chroma != b.chroma || a.bits != b.bits) {
        throw input_error(dist.name() + ": format mismatch: " + b.describe() + ", the reference " +
                          ref.name() + " is " + a.describe());
    }
    if (!a.siting.empty() && !b.siting.empty() && a.siting != b.siting) {
        tell("note: chroma siting differs (" + ref.name() + ": " + a.siting + ", " + dist.name() + ": " +
             b.siting + "); samples are compared where they are stored");
    }
}

// Measures every frame pair of the pipeline on `threads` threads, each taking whole frames, and
// appends the frames' values in clip order; the first failure in clip order is rethrown.
std::int64_t measure_frames(video_measurer& measurer, frame_pipeline& pipeline, progress_line& bar, int threads,
                            const std::string& dist_name) {
    auto next = [&]() -> std::optional<std::pair<std::int64_t, frame_pair*>> {
        frame_pair* pair = pipeline.next();  // rethrows a reading failure after the frames before it
        if (pair == nullptr) return std::nullopt;
        return std::make_pair(pair->index, pair);
    };
    auto measure = [&](frame_pair* pair) {
        const std::int64_t index = pair->index;
        try {
            video_measurer::frame_values values = measurer.measure(pair->reference, pair->distorted, pair->previous());
            pipeline.check_sources(index);
            pipeline.release(pair);
            return values;
        } catch (const backend_error& e) {
            pipeline.release(pair);
            throw input_error(dist_name + ": frame " + std::to_string(index) + ": " + e.what());
        } catch (...) {
            pipeline.release(pair);
            throw;
        }
    };
    std::int64_t appended = 0;
    auto deliver = [&](video_measurer::frame_values&& values) {
        measurer.append(values);
        bar.update(++appended);
        return true;
    };
    return measure_in_order(threads, next, measure, deliver);
}

}  // namespace

bool is_video_run(const options& opt) {
    if (opt.video.width > 0 || !opt.video.pix_fmt.empty()) return true;
    for (const std::string& in : opt.inputs) {
        if (in == "-" || has_extension(in, ".y4m") || has_extension(in, ".yuv")) return true;
    }
    return false;
}

int run_video(metric_backend& lib, const options& opt) {
    if (opt.inputs.size() != 2) {
        return usage("clips are compared one pair at a time: iqm REFERENCE DISTORTED");
    }
    if (opt.inputs[0] == "-" && opt.inputs[1] == "-") {
        return usage("only one of the two clips can come from standard input");
    }
    if (opt.compare.luma) {
        return usage("--luma is for RGB images; clips are measured plane by plane (see --all-planes)");
    }
    if (!opt.map_dir.empty())
        return usage("--map draws the maps of image pairs; for clips, --plot charts every frame");
    video_reader ref(opt.inputs[0]);
    video_reader dist(opt.inputs[1]);
    if (ref.is_y4m() && dist.is_y4m() && (opt.video.width > 0 || !opt.video.pix_fmt.empty()))
        tell("note: --size and --pix-fmt apply to raw input; both clips are Y4M");
    if (!ref.is_y4m()) settle_raw_format(ref, dist, opt.video);
    if (!dist.is_y4m()) settle_raw_format(dist, ref, opt.video);
    check_match(ref, dist);

    // Clips default to what codec work reports: the catalog's "clips" set.
    compare_options compare = opt.compare;
    if (!compare.metrics_chosen)
        compare.metrics = default_metrics("clips");
    std::vector<std::string> notes;
    // SSIMULACRA2's R'G'B': the options' matrix and range over the reference's tags.
    video_format coded = ref.format();
    if (!opt.video.matrix.empty()) coded.matrix = opt.video.matrix;
    if (!opt.video.range.empty()) coded.range = opt.video.range;
    video_measurer measurer(lib, coded, compare, opt.video.all_planes, ref.name(), &notes);
    for (const std::string& n : notes) tell("note: " + n);

    const std::int64_t total = ref.expected_frames() >= 0 ? ref.expected_frames() : dist.expected_frames();
    bool ms = false;
    for (metric_id m : compare.metrics) ms = ms || m == metric_id::ms_ssim;
    const bool vmaf = measurer.needs_previous_luma();
    const int threads = opt.threads > 0 ? opt.threads
                                        : default_frame_threads(frame_memory_of(ref.format(), ms, vmaf),
                                                                usable_processors(), available_memory());
    lib.set_caller_threads(threads);
    if (opt.verbose) tell("library " + lib.description());
    std::int64_t frames = 0;
    {
        progress_line bar(total, opt.progress && stderr_is_terminal(), progress_line::style::rated);
        frame_pipeline pipeline(ref, dist, threads + SPARE_FRAME_PAIRS, vmaf);
        frames = measure_frames(measurer, pipeline, bar, threads, dist.name());
    }
    measurer.finish();
    if (frames == 0) throw input_error(ref.name() + ": no frames");

    video_report rep;
    rep.library = lib.name();
    rep.library_run = lib.summary();
    rep.reference = ref.name();
    rep.distorted = dist.name();
    rep.format = ref.format();
    rep.data_range = measurer.data_range();
    rep.frames = frames;
    rep.series = measurer.series();
    rep.sequence_psnr = measurer.sequence_psnr();
    write_report(std::cout, rep, opt.format, opt.video.per_frame);
    std::cout << std::flush;
    return plot_run(opt, static_cast<std::size_t>(rep.frames), [&] { return chart_of_report(rep); }) ? 0 : 4;
}

}  // namespace iqm
