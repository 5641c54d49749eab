// From results to chart to file.
#include "plot_writer.h"

#include "chart_layout.h"
#include "output_files.h"
#include "png_codec.h"
#include "raster_canvas.h"
#include "svg_canvas.h"

namespace iqm {

item_chart chart_of_report(const report& r, const std::string& title, const std::string& item_axis) {
    item_chart chart;
    chart.title = title;
    chart.item_axis = item_axis;
    for (const pair_result& row : r.rows) chart.labels.push_back(row.label);
    for (std::size_t k = 0; k < r.metrics.size(); ++k) {
        metric_series s;
        s.title = metric_heading(r.metrics[k]);
        s.higher_is_better = higher_is_better(r.metrics[k]);
        for (const pair_result& row : r.rows) s.values.push_back(row.values[k] ? row.values[k]->value : NAN);
        chart.series.push_back(std::move(s));
    }
    return chart;
}

std::string chart_svg(const item_chart& chart) {
    const chart_size size = chart_dimensions(chart);
    svg_canvas svg(size.width, size.height);
    draw_item_chart(chart, svg);
    return svg.finish();
}

std::vector<std::uint8_t> chart_png(const item_chart& chart) {
    const chart_size size = chart_dimensions(chart);
    raster_canvas raster(size.width, size.height, 2);
    draw_item_chart(chart, raster);
    return encode_png(raster.picture());
}

void write_chart(const std::string& path, const item_chart& chart, bool overwrite) {
    const bool png = path.size() >= 4 && path.compare(path.size() - 4, 4, ".png") == 0;
    if (png) {
        write_output_file(path, chart_png(chart), overwrite);
    } else {
        const std::string svg = chart_svg(chart);
        write_output_file(path, std::vector<std::uint8_t>(svg.begin(), svg.end()), overwrite);
    }
}

}  // namespace iqm
