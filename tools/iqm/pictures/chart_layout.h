// Lays out an item_chart: one panel per metric stacked vertically, items along x in order, the
// mean as a dashed line, the worst item ringed and named.
#pragma once

#include "chart_canvas.h"
#include "item_chart.h"

namespace iqm {

struct chart_size {
    double width;
    double height;
};

chart_size chart_dimensions(const item_chart& chart);

void draw_item_chart(const item_chart& chart, canvas& out);

}  // namespace iqm
