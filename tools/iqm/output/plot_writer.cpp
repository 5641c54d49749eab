// From results to chart to file: both kinds of run through the same columns.
#include "plot_writer.h"

#include "chart_layout.h"
#include "output_files.h"
#include "png_codec.h"
#include "raster_canvas.h"
#include "svg_canvas.h"

namespace iqm {

namespace {

// A panel per column, one point per item: NaN where the item has no value (a gap).
item_chart chart_of_columns(const std::string& title, const std::string& item_axis, std::vector<std::string> labels,
                            int first_number, const std::vector<frame_series>& columns) {
    item_chart chart;
    chart.title = title;
    chart.item_axis = item_axis;
    chart.first_number = first_number;
    for (const frame_series& s : columns) {
        // Starts with a NaN for each label, so items the series does not mention stay gaps.
        metric_series panel{s.title, std::vector<double>(labels.size(), NAN), s.higher_is_better};
        for (std::size_t i = 0; i < s.values.size(); ++i) {
            // An empty items list means value i belongs to item i. Otherwise items names the
            // place: values {40, 42} with items {0, 2} and three labels become 40, NaN, 42.
            const std::size_t item = s.items.empty() ? i : static_cast<std::size_t>(s.items[i]);
            if (item < labels.size()) panel.values[item] = s.values[i];
        }
        chart.series.push_back(std::move(panel));
    }
    // Moved only after the loop, which still needs labels.size().
    chart.labels = std::move(labels);
    return chart;
}

}  // namespace

item_chart chart_of_report(const report& r, const std::string& title, const std::string& item_axis) {
    std::vector<std::string> labels;
    for (const pair_result& row : r.rows) labels.push_back(row.label);
    // Pairs are numbered from 1, while the clip version below passes 0 to match its "frame 0"
    // labels.
    return chart_of_columns(title, item_axis, std::move(labels), 1, report_columns(r));
}

item_chart chart_of_report(const video_report& r) {
    std::vector<std::string> labels;
    for (std::int64_t f = 0; f < r.frames; ++f) labels.push_back("frame " + std::to_string(f));
    return chart_of_columns("iqm: " + r.distorted + " against " + r.reference + ", " + r.format.describe() + ", " +
                                std::to_string(r.frames) + (r.frames == 1 ? " frame" : " frames"),
                            "frame", std::move(labels), 0, r.series);
}

std::string chart_svg(const item_chart& chart) {
    const chart_size size = chart_dimensions(chart);
    svg_canvas svg(size.width, size.height);
    draw_item_chart(chart, svg);
    return svg.finish();
}

std::vector<std::uint8_t> chart_png(const item_chart& chart) {
    const chart_size size = chart_dimensions(chart);
    // The canvas gets the same layout size as the SVG and a scale of 2, so both formats share one
    // drawing routine and differ only in the canvas.
    raster_canvas raster(size.width, size.height, 2);
    draw_item_chart(chart, raster);
    return encode_png(raster.picture());
}

void write_chart(const std::string& path, const item_chart& chart, bool overwrite) {
    // The length test comes first because size() - 4 would wrap around for a shorter path. The
    // match is case-sensitive: "a.PNG" gets SVG text, like any ending other than ".png".
    const bool png = path.size() >= 4 && path.compare(path.size() - 4, 4, ".png") == 0;
    if (png) {
        // The picture is complete before the file is opened, so an exception while drawing neither
        // creates a file nor truncates an old one.
        write_output_file(path, chart_png(chart), overwrite);
    } else {
        const std::string svg = chart_svg(chart);
        write_output_file(path, std::vector<std::uint8_t>(svg.begin(), svg.end()), overwrite);
    }
}

}  // namespace iqm
