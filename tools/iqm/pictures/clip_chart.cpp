// The per-frame series map one to one onto the chart's panels; the chart draws the rest.
#include "clip_chart.h"

namespace iqm {

item_chart chart_of_clip(const video_report& r) {
    item_chart chart;
    chart.title = "iqm: " + r.distorted + " against " + r.reference + ", " + r.format.describe() + ", " +
                  std::to_string(r.frames) + (r.frames == 1 ? " frame" : " frames");
    chart.item_axis = "frame";
    chart.first_number = 0;
    for (std::int64_t f = 0; f < r.frames; ++f) chart.labels.push_back("frame " + std::to_string(f));
    for (const frame_series& s : r.series) chart.series.push_back({s.title, s.values, s.higher_is_better});
    return chart;
}

}  // namespace iqm
