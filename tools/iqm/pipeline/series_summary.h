// The summary stage of every run: per-item series (the pairs of a folder, the frames of a clip)
// pooled into mean, harmonic mean, worst, worst 5% and the worst item, for people and as JSON.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "frame_stats.h"

namespace iqm {

// Rows of cells in aligned columns two spaces apart: the first column left-aligned, the others
// right-aligned; head first.
void write_aligned_rows(std::ostream& out, const std::vector<std::string>& head,
                        const std::vector<std::vector<std::string>>& rows);

// "metric  mean  harm. mean  worst  worst 5%  worst <item>" and a row per series; the worst item
// is named by item_name(index), "-" when there is none.
void write_summary_table(std::ostream& out, const std::vector<frame_series>& series, const std::string& item,
                         const std::function<std::string(std::int64_t)>& item_name);

// "worst: the lowest value; the highest for MSE, ... worst 5%: the 5th percentile (95th).\n"
std::string summary_legend();

// The members of a "summary" object, one per series, each line starting with indent:
// key: {"mean", "harmonic_mean", "min", "min_<item>", "p5", "max", "max_<item>", "p95"}.
void write_summary_json(std::ostream& out, const std::vector<frame_series>& series, const std::string& item,
                        const std::string& indent);

}  // namespace iqm
