// Clip runs: a reference clip and a distorted clip measured frame by frame.
#pragma once

#include "metric_backend.h"
#include "options.h"

namespace iqm {

// True when the command line names a clip: a .y4m or .yuv file, "-" (standard input), or the
// raw-video options --size / --pix-fmt.
bool is_video_run(const options& opt);

// Measures the two clips and prints the report, on --threads frame threads or, by default, on
// every processor this process may use within the frame budget (frame_budget.h); with --verbose,
// first the library line. Returns the exit status; throws input_error naming the file (and frame)
// for anything wrong with the clips.
int run_video(metric_backend& lib, const options& opt);

}  // namespace iqm
