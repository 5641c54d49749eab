// What iqm does once a library is loaded: compare image files or folders, compare two clips, or run the demo.
#pragma once

#include "metric_backend.h"
#include "options.h"

namespace iqm {

// Measures every pair of the command line's inputs and prints the report. A pair that fails is
// reported on stderr and left out; the others are still measured. Returns the exit status.
int run_comparisons(metric_backend& lib, const options& opt);

// True when the command line names a clip: a .y4m or .yuv file, "-" (standard input), or the
// raw-video options --size / --pix-fmt.
bool is_video_run(const options& opt);

// Measures the two clips and prints the report, on --threads frame threads or, by default, on
// every processor this process may use within the frame budget (frame_budget.h); with --verbose,
// first the library line. Returns the exit status; throws input_error naming the file (and frame)
// for anything wrong with the clips.
int run_video(metric_backend& lib, const options& opt);

// Generates the demo images, optionally writes them, measures and prints. Returns the exit status.
int run_demo(metric_backend& lib, const options& opt);

// Flushes standard output and remembers the reason of its first failure.
void check_stdout();
// 0 when everything written to standard output got there, else the first failure's errno.
int stdout_error();

// Prints the report in the chosen format on stdout.
void print_report(const report& r, output_format format);

// One line on stderr: "iqm: <text>".
void tell(const std::string& text);

}  // namespace iqm
