// iqm: compares images with the image-quality libraries, loaded by name at run time.
#include <cstring>
#include <iostream>
#include <new>

#include "cpu_backend.h"
#include "iq.h"
#include "machine_limits.h"
#include "options.h"
#include "output_files.h"
#include "runs.h"
#include "standard_streams.h"
#include "text_format.h"
#include "vmaf_series.h"

namespace {

constexpr int EXIT_INPUT = 1;
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_LIBRARY = 3;
constexpr int EXIT_OUTPUT = 4;

std::unique_ptr<iqm::metric_backend> open_backend(const iqm::options& opt, bool video, std::string* notes) {
    iqm::library_search search = iqm::default_library_search();
    if (!opt.lib_dir.empty()) {
        search.directories = {opt.lib_dir};
        search.system_search = false;
    }
    const iqm::cpu_build build = opt.backend == "cpu"          ? iqm::cpu_build::baseline
                                 : opt.backend == "cpu-avx2"   ? iqm::cpu_build::avx2
                                 : opt.backend == "cpu-avx512" ? iqm::cpu_build::avx512
                                                               : iqm::cpu_build::automatic;
    // Clips are measured a whole frame per thread, several frames at once; how many, the clips'
    // format decides (run_video).
    if (video) return iqm::open_cpu_backend(build, 1, search, notes, true);
    return iqm::open_cpu_backend(build, opt.threads > 0 ? opt.threads : iqm::usable_processors(), search, notes);
}

// A --vmaf-model file is checked by the library that will use it before any input is read: a
// file it cannot use is a bad option value.
bool check_model_file(iqm::metric_backend& lib, const iqm::metric_settings& s) {
    if (s.vmaf_model_file.empty()) return true;
    double adm = 0, vif = 0;
    try {
        iqm::vmaf_model_limits(lib, s.vmaf_model_json, &adm, &vif);
    } catch (const iqm::backend_error&) {
        iqm::tell("--vmaf-model: '" + s.vmaf_model_file +
                  "' is not a VMAF model this library computes (a libvmaf JSON model of an RBF nu-SVR over "
                  "ADM2, motion2 and VIF scales 0..3)");
        std::cerr << "Try 'iqm --help'.\n";
        return false;
    }
    return true;
}

int run(int argc, char** argv) {
    iqm::options opt;
    try {
        opt = iqm::parse_options(argc, argv);
    } catch (const iqm::usage_error& e) {
        iqm::tell(e.what());
        std::cerr << "Try 'iqm --help'.\n";
        return EXIT_USAGE;
    }
    if (opt.help) {
        std::cout << iqm::help_text();
        iqm::check_stdout();
        return 0;
    }
    if (opt.list_metrics) {
        iqm::write_metric_list(std::cout, opt.format == iqm::output_format::json);
        iqm::check_stdout();
        return 0;
    }
    if (opt.version) {
        std::cout << "iqm " IQM_VERSION " (interface revision " << IQ_ABI_VERSION << ")\n";
        iqm::check_stdout();
        return 0;
    }
    try {
        std::string notes;
        const bool video = iqm::is_video_run(opt);
        const std::unique_ptr<iqm::metric_backend> lib = open_backend(opt, video, &notes);
        if (opt.verbose) {
            // One note a line; the lines name library paths, which may hold any byte.
            for (std::size_t at = 0, end; (end = notes.find('\n', at)) != std::string::npos; at = end + 1)
                std::cerr << iqm::visible_text(notes.substr(at, end - at)) << '\n';
            if (!video) iqm::tell("library " + lib->description());
        }
        if (!check_model_file(*lib, opt.compare.settings)) return EXIT_USAGE;
        if (opt.demo) return iqm::run_demo(*lib, opt);
        return video ? iqm::run_video(*lib, opt) : iqm::run_comparisons(*lib, opt);
    } catch (const iqm::library_error& e) {
        iqm::tell(e.what());
        return EXIT_LIBRARY;
    } catch (const iqm::output_error& e) {
        iqm::tell(e.what());
        return EXIT_OUTPUT;
    } catch (const iqm::input_error& e) {
        iqm::tell(e.what());
        return EXIT_INPUT;
    } catch (const iqm::backend_error& e) {
        iqm::tell(e.what());
        return EXIT_INPUT;
    } catch (const std::bad_alloc&) {
        iqm::tell("out of memory");
        return EXIT_INPUT;
    } catch (const std::exception& e) {
        iqm::tell(e.what());
        return EXIT_INPUT;
    }
}

}  // namespace

// Results that never reached their destination (a full disk, a closed pipe) are a failure of
// their own, whatever the measurements gave.
int finish_output(int status) {
    const int err = iqm::stdout_error();
    if (err == 0) return status;
    iqm::tell(std::string("cannot write the results to standard output: ") + std::strerror(err));
    return EXIT_OUTPUT;
}

int main(int argc, char** argv) {
    iqm::guard_standard_streams();
    return finish_output(run(argc, argv));
}
