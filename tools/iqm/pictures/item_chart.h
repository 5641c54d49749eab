// A chart of metric values per item (an image pair of a folder run, or a frame of a clip): what
// the chart shows, independent of how it is drawn. Any run that has one value per item and
// metric can fill it.
#pragma once

#include <string>
#include <vector>

namespace iqm {

struct metric_series {
    std::string title;           // panel heading, e.g. "SSIM" or "PSNR dB"
    std::vector<double> values;  // one per item; NaN or infinite where the item has no plottable value
    bool higher_is_better = true;
};

struct item_chart {
    std::string title;                // top line, e.g. "iqm: 24 pairs"
    std::string item_axis;            // x axis name, e.g. "image pair (file order)" or "frame"
    std::vector<std::string> labels;  // one per item: how the worst item is named
    int first_number = 1;             // the x axis number of the first item (frames count from 0)
    std::vector<metric_series> series;
};

// The summary each panel marks: the mean of the finite values and the worst item (lowest
// where higher is better, else highest; the first such item on ties). worst is -1 when no
// value is finite.
struct series_summary {
    double mean = 0;
    int worst = -1;
    int finite = 0;
};
series_summary summarize(const metric_series& s);

}  // namespace iqm
