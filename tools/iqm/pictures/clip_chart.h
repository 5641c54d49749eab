// --plot for clips: one panel per measured series, frames along x.
#pragma once

#include "item_chart.h"
#include "video_report.h"

namespace iqm {

// Every series of the report as a panel (PSNR Y, U, V, avg, SSIM Y, ...), items labelled
// "frame N" (counting from 0), so the chart names the worst frame of each.
item_chart chart_of_clip(const video_report& r);

}  // namespace iqm
