// The command line: options, their checks, and the help text.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "pair_measure.h"
#include "report.h"
#include "video_options.h"

namespace iqm {

class usage_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct options {
    std::vector<std::string> inputs;
    compare_options compare;
    video_options video;
    output_format format = output_format::table;
    std::string backend = "auto";  // auto, cpu, cpu-avx2, cpu-avx512
    int threads = 0;               // 0: the processors iqm may use (clips: within the frame budget)
    std::string lib_dir;           // empty: the default search
    bool verbose = false;
    bool progress = true;
    bool demo = false;
    std::string demo_out;
    std::string map_dir;     // --map: SSIM maps of every pair into this folder
    bool map_overlay = false;
    bool force = false;      // replace existing map and plot files
    std::string plot_file;   // --plot: per-item chart, .svg or .png
    bool help = false;
    bool version = false;
    bool list_metrics = false;  // --list-metrics: the catalog instead of a run
};

// Throws usage_error with a one-line reason. No inputs at all means the demo.
options parse_options(int argc, char** argv);

std::string help_text();

}  // namespace iqm
