// The three output formats; numbers for machines keep every bit (%.17g), the table rounds.
#include "report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "series_summary.h"
#include "text_format.h"

namespace iqm {

namespace {

// Each metric over the pairs that have a value for it, in row order.
std::vector<frame_series> pair_series(const report& r) {
    std::vector<frame_series> out;
    for (std::size_t k = 0; k < r.metrics.size(); ++k) {
        frame_series s;
        s.key = metric_key(r.metrics[k]);
        s.title = metric_heading(r.metrics[k]);
        s.higher_is_better = higher_is_better(r.metrics[k]);
        s.digits = metric_entry(r.metrics[k]).digits;
        for (std::size_t i = 0; i < r.rows.size(); ++i) {
            if (!r.rows[i].values[k]) continue;
            s.values.push_back(r.rows[i].values[k]->value);
            s.items.push_back(static_cast<std::int64_t>(i));
        }
        if (!s.values.empty()) out.push_back(std::move(s));
    }
    return out;
}

}  // namespace

void write_table(std::ostream& out, const report& r) {
    std::size_t label_width = 5;
    std::vector<std::string> labels;
    for (const pair_result& row : r.rows) {
        labels.push_back(visible_text(row.label));
        label_width = std::max(label_width, labels.back().size());
    }
    std::vector<std::vector<std::string>> cells(r.rows.size());
    std::vector<std::size_t> widths;
    for (std::size_t k = 0; k < r.metrics.size(); ++k) {
        std::size_t w = metric_heading(r.metrics[k]).size();
        for (std::size_t i = 0; i < r.rows.size(); ++i) {
            const auto& v = r.rows[i].values[k];
            cells[i].push_back(v ? fixed_number(v->value, metric_entry(r.metrics[k]).digits) : "-");
            w = std::max(w, cells[i].back().size());
        }
        widths.push_back(w);
    }
    auto pad_left = [](const std::string& s, std::size_t w) {
        return std::string(w - std::min(w, s.size()), ' ') + s;
    };
    auto pad_right = [](const std::string& s, std::size_t w) {
        return s + std::string(w - std::min(w, s.size()), ' ');
    };
    out << pad_right("image", label_width);
    for (std::size_t k = 0; k < r.metrics.size(); ++k)
        out << "  " << pad_left(metric_heading(r.metrics[k]), widths[k]);
    out << '\n';
    for (std::size_t i = 0; i < r.rows.size(); ++i) {
        out << pad_right(labels[i], label_width);
        for (std::size_t k = 0; k < r.metrics.size(); ++k) out << "  " << pad_left(cells[i][k], widths[k]);
        out << '\n';
    }
    if (r.summary && r.rows.size() >= 2) {
        const std::vector<frame_series> series = pair_series(r);
        if (series.empty()) return;
        out << '\n';
        write_summary_table(out, series, "pair",
                            [&](std::int64_t i) { return visible_text(r.rows[static_cast<std::size_t>(i)].label); });
        out << '\n' << summary_legend();
    }
}

void write_json(std::ostream& out, const report& r) {
    out << "{\n  \"library\": " << json_quoted(r.library) << ",\n  \"results\": [";
    for (std::size_t i = 0; i < r.rows.size(); ++i) {
        const pair_result& row = r.rows[i];
        out << (i ? "," : "") << "\n    {\"reference\": " << json_quoted(row.reference)
            << ", \"distorted\": " << json_quoted(row.distorted) << ", \"width\": " << row.width
            << ", \"height\": " << row.height << ", \"channels\": " << row.channels
            << ", \"bits\": " << row.bits << ", \"data_range\": " << json_number_text(row.data_range);
        for (std::size_t k = 0; k < r.metrics.size(); ++k) {
            const auto& v = row.values[k];
            out << ", " << json_quoted(metric_key(r.metrics[k])) << ": "
                << (v ? json_number_text(v->value) : "null");
        }
        out << ",\n     \"per_channel\": {";
        bool first = true;
        for (std::size_t k = 0; k < r.metrics.size(); ++k) {
            const auto& v = row.values[k];
            if (!v) continue;
            out << (first ? "" : ", ") << json_quoted(metric_key(r.metrics[k])) << ": [";
            for (std::size_t c = 0; c < v->per_channel.size(); ++c)
                out << (c ? ", " : "") << json_number_text(v->per_channel[c]);
            out << "]";
            first = false;
        }
        out << "}}";
    }
    out << "\n  ]";
    if (r.summary) {
        out << ",\n  \"summary\": {";
        write_summary_json(out, pair_series(r), "pair", "    ");
        out << "\n  }";
    }
    out << "\n}\n";
}

void write_csv(std::ostream& out, const report& r) {
    out << "reference,distorted,width,height,channels";
    for (metric_id m : r.metrics) out << ',' << metric_key(m);
    out << '\n';
    for (const pair_result& row : r.rows) {
        out << csv_text(row.reference) << ',' << csv_text(row.distorted) << ',' << row.width << ','
            << row.height << ',' << row.channels;
        for (const auto& v : row.values) out << ',' << (v ? exact_number(v->value) : "");
        out << '\n';
    }
}

}  // namespace iqm
