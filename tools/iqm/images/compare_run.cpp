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
    switch (format) {
        case output_format::table: write_table(std::cout, r); break;
        case output_format::json: write_json(std::cout, r); break;
        case output_format::csv: write_csv(std::cout, r); break;
    }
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
    for (std::size_t i = 0; i < plan.pairs.size(); ++i) {
        const pair_job& job = plan.pairs[i];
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
                    bar.interrupt();
                    tell(e.what());
                    ++output_failures;
                }
            }
            rep.rows.push_back(std::move(r));
        } catch (const input_error& e) {
            bar.interrupt();
            tell(e.what());
            ++failures;
            // Without its reference no pair of a file run can be measured: one message is enough.
            if (!plan.folders && !reference) break;
        } catch (const backend_error& e) {
            bar.interrupt();
            tell(job.distorted + ": " + e.what());
            ++failures;
        } catch (const std::bad_alloc&) {
            // Decoding names its own file (load); this is the pair's measuring, whose memory is
            // back once the exception has passed, so the other pairs go on.
            bar.interrupt();
            tell(job.distorted + ": out of memory measuring it against " + job.reference);
            ++failures;
        }
        for (const std::string& n : notes) {
            bar.interrupt();
            tell("note: " + n);
        }
        bar.update(static_cast<std::int64_t>(i + 1), job.label);
    }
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
