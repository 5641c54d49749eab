// Geometry of the per-item chart: fixed margins, "nice" ticks, labels kept inside the panel.
#include "chart_layout.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace iqm {

namespace {

// Turns an item_chart into drawing calls on a canvas, in logical pixels. draw_item_chart paints
// the background, the title, one panel per series from the top down, and the axis name. Each panel
// first summarises its series, then fixes its y scale, and only then draws grid, frame, values,
// mean and worst item, because later shapes cover earlier ones. chart_dimensions works from the
// same constants, so a change to the vertical layout must be made in both functions.
constexpr double WIDTH = 900, TOP = 44, PANEL_HEIGHT = 190, PANEL_GAP = 62, LEFT = 84, RIGHT = 24,
                 BOTTOM = 30;
constexpr double TITLE_SIZE = 18, HEADING_SIZE = 14, LABEL_SIZE = 12;
constexpr colour BACKGROUND{255, 255, 255}, INK{30, 30, 30}, GRID{222, 222, 222}, FRAME{150, 150, 150},
    SERIES{31, 90, 166}, MEAN{217, 95, 2}, WORST{200, 20, 60};

series_summary summary_of(const metric_series& s) { return summarize(s); }

// Tick step of 1, 2 or 5 times a power of ten giving about `count` intervals over the range.
double nice_step(double range, int count) {
    // The range must be above zero for the logarithm. A range of 10 in 4 parts gives raw 2.5,
    // power 1 and f 2.5, so the step is 2; a range of 0.37 gives raw 0.0925 and f 9.25, so the
    // step is 0.1.
    const double raw = range / count;
    const double power = std::pow(10.0, std::floor(std::log10(raw)));
    const double f = raw / power;
    return (f < 1.5 ? 1 : f < 3.5 ? 2 : f < 7.5 ? 5 : 10) * power;
}

std::string number(double v, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", std::max(0, decimals), v);
    return buf;
}

// A step of 0.05 has a logarithm of about -1.3, floored to -2, so 2 decimals; a step of 20 needs
// none. The 1e-9 keeps a power of ten whose logarithm lands a hair too low from gaining a digit.
int decimals_for(double step) { return std::max(0, static_cast<int>(-std::floor(std::log10(step) + 1e-9))); }

// Enough digits to tell the mean and worst values apart from their neighbours on the axis.
std::string value_text(double v, double step) { return number(v, decimals_for(step) + 2); }

// Long labels (file names) are shortened in the middle.
std::string shorten(const std::string& s, std::size_t max_chars) {
    if (s.size() <= max_chars) return s;
    // max_chars must be at least 3, or this unsigned subtraction wraps. With 48, keep is 45: 22
    // bytes from the front, three dots and 23 from the end.
    const std::size_t keep = max_chars - 3;
    return s.substr(0, keep / 2) + "..." + s.substr(s.size() - (keep - keep / 2));
}

// chart.labels sets the number of items, so s.values needs an entry for each label, and a label
// must exist for the worst item.
void draw_panel(const item_chart& chart, const metric_series& s, double top, canvas& out) {
    const double x0 = LEFT, x1 = WIDTH - RIGHT, y0 = top, y1 = top + PANEL_HEIGHT;
    const std::size_t n = chart.labels.size();
    const series_summary sum = summary_of(s);
    out.text(x0, y0 - 10, s.title + (s.higher_is_better ? " (higher is better)" : " (lower is better)"),
             HEADING_SIZE, text_anchor::start, INK);
    out.rect(x0, y0, x1 - x0, y1 - y0, colour{250, 250, 250});
    // Without a finite value there is no scale, and sum.worst is -1, which must not reach the
    // indexing below.
    if (sum.finite == 0) {
        out.text((x0 + x1) / 2, (y0 + y1) / 2, "no values", LABEL_SIZE, text_anchor::middle, INK);
        return;
    }
    double lo = INFINITY, hi = -INFINITY;
    for (double v : s.values) {
        if (std::isfinite(v)) lo = std::min(lo, v), hi = std::max(hi, v);
    }
    // A flat series would make the range zero, which breaks both the step and the division in py.
    // A constant 40 is widened to 39.6 and 40.4, a constant 0 to -0.001 and 0.001.
    if (hi - lo < 1e-12 * std::max(1.0, std::fabs(hi))) {
        const double pad = std::max(std::fabs(hi) * 0.01, 1e-3);
        lo -= pad;
        hi += pad;
    }
    const double step = nice_step(hi - lo, 4);
    // Both ends move outwards to multiples of the step. Values from 0.913 to 0.987 get a step of
    // 0.02 and an axis from 0.90 to 1.00, which makes 5 intervals and 6 grid lines.
    lo = std::floor(lo / step) * step;
    hi = std::ceil(hi / step) * step;
    // The inset of 14 leaves room for the ring around a first or last item, which reaches 8 pixels
    // from its centre.
    const double inner_left = x0 + 14, inner_right = x1 - 14;
    auto px = [&](std::size_t i) {
        // A single item sits in the middle, which also avoids dividing by n - 1 = 0.
        return n <= 1 ? (inner_left + inner_right) / 2
                      : inner_left + (inner_right - inner_left) * static_cast<double>(i) / static_cast<double>(n - 1);
    };
    // y grows downwards on the canvas, so lo maps to the bottom edge y1 and hi to y0.
    auto py = [&](double v) { return y1 - (v - lo) / (hi - lo) * (y1 - y0); };

    // y grid and tick labels
    const int ticks = static_cast<int>(std::lround((hi - lo) / step));
    for (int t = 0; t <= ticks; ++t) {
        const double v = lo + step * t, y = py(v);
        out.line({x0, y}, {x1, y}, GRID, 1);
        out.text(x0 - 6, y + LABEL_SIZE * 0.35, number(v, decimals_for(step)), LABEL_SIZE, text_anchor::end, INK);
    }
    // x ticks: item numbers, about ten of them
    const std::size_t xstep = n <= 12 ? 1 : static_cast<std::size_t>(nice_step(static_cast<double>(n), 8));
    // multiples of the step, and the first and last item where they leave room; items are
    // numbered from chart.first_number
    const std::size_t first = static_cast<std::size_t>(chart.first_number), last = first + n - 1;
    std::vector<std::size_t> xticks;
    // With a step of 2 the first number would crowd the next tick (1 beside 2), so it is left out.
    if (xstep == 1 || xstep >= 4) xticks.push_back(first);
    for (std::size_t k = xstep; k <= last; k += xstep)
        if (k > first) xticks.push_back(k);
    // The last item gets a tick if it is at least half a step past the previous one. Frames 0 to
    // 29 with step 5 end in 25 and 29; frames 0 to 27 end in 25.
    if (xticks.empty() || (xticks.back() != last && 2 * (last - xticks.back()) >= xstep)) xticks.push_back(last);
    for (std::size_t number : xticks) {
        // Back from the printed number to the index that px expects.
        const std::size_t i = number - first;
        out.line({px(i), y1}, {px(i), y1 + 4}, FRAME, 1);
        out.text(px(i), y1 + 6 + LABEL_SIZE, std::to_string(number), LABEL_SIZE, text_anchor::middle, INK);
    }
    out.line({x0, y0}, {x1, y0}, FRAME, 1);
    out.line({x0, y1}, {x1, y1}, FRAME, 1);
    out.line({x0, y0}, {x0, y1}, FRAME, 1);
    out.line({x1, y0}, {x1, y1}, FRAME, 1);

    // the values: runs of finite values joined, a dot on each when there is room
    std::vector<point> run;
    auto flush = [&]() {
        // A lone value has no line to draw; the dots below mark it in charts of up to 80 items.
        if (run.size() > 1) out.polyline(run, SERIES, 2);
        run.clear();
    };
    for (std::size_t i = 0; i < n; ++i) {
        if (std::isfinite(s.values[i]))
            run.push_back({px(i), py(s.values[i])});
        else
            flush();
    }
    // Closes the run that reaches the last item, which no gap has flushed.
    flush();
    // At 80 items the centres are still about 9.7 pixels apart, enough for dots 6 wide.
    if (n <= 80) {
        for (std::size_t i = 0; i < n; ++i)
            if (std::isfinite(s.values[i])) out.circle({px(i), py(s.values[i])}, 3, SERIES);
    }

    // pooled mean
    const double ym = py(sum.mean);
    out.line({x0, ym}, {x1, ym}, MEAN, 1.5, true);
    // its label above the panel, where no value can hide it, with a piece of the dashed line
    const std::string mean_text = "mean " + value_text(sum.mean, step);
    const double mean_x = x1 - text_width(mean_text, LABEL_SIZE);
    // The sample is 26 pixels long, exactly three dashes of 6 with two gaps of 4.
    out.line({mean_x - 34, y0 - 14}, {mean_x - 8, y0 - 14}, MEAN, 1.5, true);
    out.text(x1, y0 - 10, mean_text, LABEL_SIZE, text_anchor::end, MEAN);

    // worst item
    const std::size_t w = static_cast<std::size_t>(sum.worst);
    const point wp{px(w), py(s.values[w])};
    out.ring(wp, 7, WORST, 2);
    const std::string worst_text =
        "worst: " + shorten(chart.labels[w], 48) + " (" + value_text(s.values[w], step) + ")";
    // The label extends towards the half of the panel with more room.
    const bool right = wp.x < (x0 + x1) / 2;
    // The worst value is a low point where higher is better, so its label goes below it, otherwise
    // above; the limits keep the text inside the panel.
    const double ty = s.higher_is_better ? std::min(wp.y + 22, y1 - 6) : std::max(wp.y - 12, y0 + LABEL_SIZE + 4);
    const double tw = text_width(worst_text, LABEL_SIZE);
    double tx = right ? wp.x + 10 : wp.x - 10;
    if (right) tx = std::min(tx, x1 - 6 - tw);
    else tx = std::max(tx, x0 + 6 + tw);
    // A patch in the panel's colour hides grid and curve behind the label, so it has to come
    // before the text.
    out.rect(right ? tx - 3 : tx - tw - 3, ty - LABEL_SIZE, tw + 6, LABEL_SIZE + 4, colour{250, 250, 250});
    out.text(tx, ty, worst_text, LABEL_SIZE, right ? text_anchor::start : text_anchor::end, WORST);
}

}  // namespace

series_summary summarize(const metric_series& s) {
    series_summary r;
    double sum = 0;
    for (std::size_t i = 0; i < s.values.size(); ++i) {
        const double v = s.values[i];
        if (!std::isfinite(v)) continue;
        sum += v;
        ++r.finite;
        // A negative worst means no finite value has been seen yet, and the strict comparison
        // keeps the first item on ties. For 0.9, NaN, 0.7, 0.7 with higher better, worst is 2 and
        // finite is 3.
        if (r.worst < 0 || (s.higher_is_better ? v < s.values[static_cast<std::size_t>(r.worst)]
                                                : v > s.values[static_cast<std::size_t>(r.worst)]))
            r.worst = static_cast<int>(i);
    }
    r.mean = r.finite > 0 ? sum / r.finite : NAN;
    return r;
}

chart_size chart_dimensions(const item_chart& chart) {
    // A chart without series still gets the height of one panel, 316; two panels give 568.
    const double panels = static_cast<double>(std::max<std::size_t>(1, chart.series.size()));
    return {WIDTH, TOP + 24 + panels * PANEL_HEIGHT + (panels - 1) * PANEL_GAP + BOTTOM + 28};
}

void draw_item_chart(const item_chart& chart, canvas& out) {
    const chart_size size = chart_dimensions(chart);
    out.rect(0, 0, size.width, size.height, BACKGROUND);
    out.text(LEFT, 26, chart.title, TITLE_SIZE, text_anchor::start, INK);
    // Must equal the space above the panels that chart_dimensions reserves.
    double top = TOP + 24;
    for (const metric_series& s : chart.series) {
        draw_panel(chart, s, top, out);
        top += PANEL_HEIGHT + PANEL_GAP;
    }
    out.text((LEFT + WIDTH - RIGHT) / 2, size.height - 12, chart.item_axis, LABEL_SIZE, text_anchor::middle, INK);
}

}  // namespace iqm
