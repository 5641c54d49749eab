// --plot: the per-item chart of a run (the pairs of a folder or file run, the frames of a clip),
// as SVG text or as a PNG painted by iqm itself.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "item_chart.h"
#include "report.h"

namespace iqm {

// One panel per metric of the report, one item per measured pair in report order, labelled by
// the pair's label; empty values become gaps.
item_chart chart_of_report(const report& r, const std::string& title, const std::string& item_axis);

// One panel per series of the clip (PSNR Y, U, V, avg, SSIM Y, ...), items labelled "frame N"
// (counting from 0), so the chart names the worst frame of each.
item_chart chart_of_report(const video_report& r);

// The chart as an SVG document, or as a PNG at twice the SVG's pixel size.
std::string chart_svg(const item_chart& chart);
std::vector<std::uint8_t> chart_png(const item_chart& chart);

// Writes .svg or .png by the path's ending; refuses an existing file unless overwrite.
// Throws output_error.
void write_chart(const std::string& path, const item_chart& chart, bool overwrite);

}  // namespace iqm
