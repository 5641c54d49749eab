// File and folder runs: read, match, measure, report; one failure never stops the other pairs.
#include <cerrno>
#include <cstdio>
#include <iostream>
#include <new>
#include <optional>

#include "image_memory.h"
#include "image_reader.h"
#include "input_pairs.h"
#include "machine_limits.h"
#include "map_writer.h"
#include "ordered_measure.h"
#include "output_files.h"
#include "plot_writer.h"
#include "progress_line.h"
#include "runs.h"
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
    if (!opt.plot_file.empty()) {
        try {
            if (rep.rows.empty()) throw output_error(opt.plot_file + ": not written: no pair was measured");
            write_chart(opt.plot_file,
                        chart_of_report(rep,
                                        "iqm: " + std::to_string(rep.rows.size()) +
                                            (rep.rows.size() == 1 ? " pair, " : " pairs, ") + rep.library,
                                        plan.folders ? "pair (file order)" : "distorted image (command-line order)"),
                        opt.force);
        } catch (const output_error& e) {
            tell(e.what());
            ++output_failures;
        }
    }
    return output_failures > 0 ? 4 : failures > 0 ? 1 : 0;
}

}  // namespace iqm
