// Open both clips, settle the raw format, check that they match, then measure while reading.
#include "video_run.h"

#include <iostream>
#include <optional>
#include <utility>
#include <vector>

#include "frame_budget.h"
#include "frame_pipeline.h"
#include "machine_limits.h"
#include "ordered_measure.h"
#include "plot_writer.h"
#include "progress_line.h"
#include "runs.h"
#include "pair_measure.h"
#include "report.h"

namespace iqm {

namespace {

constexpr int EXIT_USAGE = 2;

// Returns the exit status so that run_video() can report and leave in one statement. Bad input
// takes the other way out, as a thrown input_error.
int usage(const std::string& text) {
    tell(text);
    std::cerr << "Try 'iqm --help'.\n";
    return EXIT_USAGE;
}

// Only the path is lowered, so ext must be given in lower case: "A.Y4M" matches ".y4m".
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
    // Copies the whole format, tags included; the options below then replace parts of it.
    if (other.is_y4m()) f = other.format();
    if (!v.pix_fmt.empty()) {
        parse_pix_fmt(v.pix_fmt, &f);
        // The siting came from the other clip's header and need not hold for the layout named
        // here. Left empty, it also keeps check_match() from comparing it.
        f.siting.clear();
    } else if (!other.is_y4m()) {
        parse_pix_fmt("yuv420p", &f);
    }
    // The width alone tells whether a size was given; the height goes with it.
    if (v.width > 0) {
        f.width = v.width;
        f.height = v.height;
    }
    // Still 0 when there is neither a --size nor a Y4M header on the other clip to take it from.
    if (f.width == 0) {
        throw input_error(raw.name() +
                          ": raw video needs --size WIDTHxHEIGHT (and --pix-fmt unless yuv420p)");
    }
    raw.set_raw_format(f);
}

// Needs both formats settled. Size, layout and depth must agree, because planes are compared
// sample by sample. Byte order may differ, since the reader has turned samples into plain values
// by then. A siting difference earns only a note, and only when both clips are tagged.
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
        // Copied first: after release() the reader may already be writing another frame's index
        // into the pair.
        const std::int64_t index = pair->index;
        try {
            video_measurer::frame_values values = measurer.measure(pair->reference, pair->distorted, pair->previous());
            // Has to follow measure(), which is what reads the mapped pages, and has to precede
            // release(): if it throws, the handler below releases the pair, and doing so twice
            // would queue one slot for two frames.
            pipeline.check_sources(index);
            pipeline.release(pair);
            return values;
        } catch (const backend_error& e) {
            // Failures give the slot back as well. Lost slots would leave the reader waiting for a
            // free one, and next() waiting for the reader.
            pipeline.release(pair);
            throw input_error(dist_name + ": frame " + std::to_string(index) + ": " + e.what());
        } catch (...) {
            pipeline.release(pair);
            throw;
        }
    };
    std::int64_t appended = 0;
    // The bar counts frames appended, so a frame measured ahead of its turn does not show yet.
    auto deliver = [&](video_measurer::frame_values&& values) {
        measurer.append(values);
        bar.update(++appended);
        return true;
    };
    return measure_in_order(threads, next, measure, deliver);
}

}  // namespace

// Either raw-video option is enough, whatever the inputs are called; otherwise one input that is
// "-" or has a clip extension decides it.
bool is_video_run(const options& opt) {
    if (opt.video.width > 0 || !opt.video.pix_fmt.empty()) return true;
    for (const std::string& in : opt.inputs) {
        if (in == "-" || has_extension(in, ".y4m") || has_extension(in, ".yuv")) return true;
    }
    return false;
}

// Returns 0 once the report is written, or the usage status for a bad combination of options.
// Input errors from the readers and checks are thrown to the caller.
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
        return usage("--map draws SSIM maps of image pairs; for clips, --plot charts every frame");
    video_reader ref(opt.inputs[0]);
    video_reader dist(opt.inputs[1]);
    if (ref.is_y4m() && dist.is_y4m() && (opt.video.width > 0 || !opt.video.pix_fmt.empty()))
        tell("note: --size and --pix-fmt apply to raw input; both clips are Y4M");
    // Must come before check_match(), which would otherwise see a raw clip without a size. Two raw
    // clips each take the options on their own, as settings are borrowed only from a Y4M header.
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

    // Falls back to the distorted clip when the reference is a stream of unknown length; if
    // neither size is known, the total stays -1.
    const std::int64_t total = ref.expected_frames() >= 0 ? ref.expected_frames() : dist.expected_frames();
    bool ms = false;
    for (metric_id m : compare.metrics) ms = ms || m == metric_id::ms_ssim;
    // Used twice: for the memory a frame is reckoned to need, and to have the pipeline copy the
    // previous luma.
    const bool vmaf = measurer.needs_previous_luma();
    const int threads = opt.threads > 0 ? opt.threads
                                        : default_frame_threads(frame_memory_of(ref.format(), ms, vmaf),
                                                                usable_processors(), available_memory());
    lib.set_caller_threads(threads);
    if (opt.verbose) tell("library " + lib.description());
    std::int64_t frames = 0;
    {
        // The block ends the pipeline first and then the bar, also when measuring throws. The
        // reader thread is thus joined while ref and dist, declared further out, still exist.
        progress_line bar(total, opt.progress && stderr_is_terminal(), progress_line::style::rated);
        // Every measuring thread can hold one pair while the spare ones are being filled.
        frame_pipeline pipeline(ref, dist, threads + SPARE_FRAME_PAIRS, vmaf);
        frames = measure_frames(measurer, pipeline, bar, threads, dist.name());
    }
    measurer.finish();
    // Reached only when both clips are empty: if just one were, the reader would have thrown a
    // frame count mismatch.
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
    // Flushed before the chart is written, so the results are already out if that fails.
    std::cout << std::flush;
    if (!opt.plot_file.empty()) write_chart(opt.plot_file, chart_of_report(rep), opt.force);
    return 0;
}

}  // namespace iqm
