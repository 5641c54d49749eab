// Both kinds of run go through one table, one CSV and one summary writer: items as rows, columns
// as series; only the header fields each kind carries differ. The table rounds, the rest keeps
// every bit (%.17g).
#include "report.h"

#include <algorithm>
#include <cctype>
#include <functional>

#include "metric_catalog.h"
#include "series_summary.h"
#include "text_format.h"

namespace iqm {

namespace {

// Where each item's value of a column is (null: none), for columns that hold only some items.
std::vector<const double*> cells_by_item(const frame_series& s, std::size_t items) {
    // The pointers lead into s.values, so the result is usable only while the series lives and its
    // values are not resized. A pointer rather than a number lets callers tell a missing value
    // from a measured 0 or NaN.
    std::vector<const double*> at(items, nullptr);
    for (std::size_t i = 0; i < s.values.size(); ++i) {
        // An empty items list means value i belongs to item i. Values {31, 35} with items {0, 2}
        // and three items give a pointer, null, a pointer; an item number beyond the range is
        // skipped.
        const std::size_t item = s.items.empty() ? i : static_cast<std::size_t>(s.items[i]);
        if (item < items) at[item] = &s.values[i];
    }
    return at;
}

// The item rows of the table: the label column under `head`, then every column at its digits.
void write_item_rows(std::ostream& out, const std::string& head, const std::vector<std::string>& labels,
                     const std::vector<frame_series>& columns) {
    std::vector<std::string> heads = {head};
    std::vector<std::vector<std::string>> rows(labels.size());
    for (std::size_t i = 0; i < labels.size(); ++i) rows[i].push_back(labels[i]);
    for (const frame_series& s : columns) {
        heads.push_back(s.title);
        const std::vector<const double*> at = cells_by_item(s, labels.size());
        // Every row gets a cell from every column, "-" included, so each row ends up as long as
        // heads.
        for (std::size_t i = 0; i < labels.size(); ++i) rows[i].push_back(at[i] ? fixed_number(*at[i], s.digits) : "-");
    }
    write_aligned_rows(out, heads, rows);
}

// CSV: the item fields, then each column's value of the item (an empty field where it has none).
void write_item_csv(std::ostream& out, const std::vector<std::string>& heads,
                    const std::vector<std::vector<std::string>>& fields, const std::vector<frame_series>& columns) {
    for (std::size_t h = 0; h < heads.size(); ++h) out << (h ? "," : "") << heads[h];
    for (const frame_series& s : columns) out << ',' << csv_text(s.key);
    out << '\n';
    std::vector<std::vector<const double*>> at;
    // Looked up once per column before the rows are written, because the output runs item by item
    // while the series are stored by column.
    for (const frame_series& s : columns) at.push_back(cells_by_item(s, fields.size()));
    for (std::size_t i = 0; i < fields.size(); ++i) {
        // Item fields go out as they are, so callers must already have passed free text through
        // csv_text.
        for (std::size_t h = 0; h < fields[i].size(); ++h) out << (h ? "," : "") << fields[i][h];
        for (const auto& column : at) out << ',' << (column[i] ? exact_number(*column[i]) : "");
        out << '\n';
    }
}

// The "summary" member of a JSON report, one object per column that has a value.
void write_json_summary(std::ostream& out, const std::vector<frame_series>& columns, const std::string& item) {
    // Begins with a comma, so it must follow another member of the open object.
    out << ",\n  \"summary\": {";
    write_summary_json(out, columns, item, "    ");
    out << "\n  }";
}

// Drops the columns without a single value and keeps the order of the rest. It works on its own
// copy, so the caller's columns stay complete.
std::vector<frame_series> measured(std::vector<frame_series> columns) {
    columns.erase(std::remove_if(columns.begin(), columns.end(), [](const frame_series& s) { return s.values.empty(); }),
                  columns.end());
    return columns;
}

void write_pair_table(std::ostream& out, const report& r) {
    const std::vector<frame_series> columns = report_columns(r);
    std::vector<std::string> labels;
    for (const pair_result& row : r.rows) labels.push_back(visible_text(row.label));
    write_item_rows(out, "image", labels, columns);
    if (r.summary && r.rows.size() >= 2) {
        // The rows above show every metric, but only columns with a value are pooled. If none has
        // one, the table ends without a summary or legend.
        const std::vector<frame_series> pooled = measured(columns);
        if (pooled.empty()) return;
        out << '\n';
        write_summary_table(out, pooled, "pair",
                            [&](std::int64_t i) { return visible_text(r.rows[static_cast<std::size_t>(i)].label); });
        out << '\n' << summary_legend();
    }
}

void write_pair_json(std::ostream& out, const report& r) {
    out << "{\n  \"library\": " << json_quoted(r.library) << ",\n  \"results\": [";
    for (std::size_t i = 0; i < r.rows.size(); ++i) {
        const pair_result& row = r.rows[i];
        out << (i ? "," : "") << "\n    {\"reference\": " << json_quoted(row.reference)
            << ", \"distorted\": " << json_quoted(row.distorted) << ", \"width\": " << row.width
            << ", \"height\": " << row.height << ", \"channels\": " << row.channels
            << ", \"bits\": " << row.bits << ", \"data_range\": " << json_number_text(row.data_range);
        // Each row must hold at least as many values as the report has metrics, in the same order.
        // A missing value is written as null, so each result has the same members.
        for (std::size_t k = 0; k < r.metrics.size(); ++k) {
            const auto& v = row.values[k];
            out << ", " << json_quoted(metric_key(r.metrics[k])) << ": "
                << (v ? json_number_text(v->value) : "null");
        }
        out << ",\n     \"per_channel\": {";
        // The comma cannot depend on k here: metrics without a value are left out of per_channel,
        // so the first one written may not be metric 0.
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
    // Unlike the table, which asks for at least two pairs, JSON writes the summary for a single
    // pair too.
    if (r.summary) write_json_summary(out, measured(report_columns(r)), "pair");
    out << "\n}\n";
}

void write_pair_csv(std::ostream& out, const report& r) {
    std::vector<std::vector<std::string>> fields;
    for (const pair_result& row : r.rows) {
        fields.push_back({csv_text(row.reference), csv_text(row.distorted), std::to_string(row.width),
                          std::to_string(row.height), std::to_string(row.channels)});
    }
    // The temporary columns live until the call returns, which covers the pointers that
    // write_item_csv takes into them.
    write_item_csv(out, {"reference", "distorted", "width", "height", "channels"}, fields, report_columns(r));
}

void write_clip_table(std::ostream& out, const video_report& r, bool per_frame) {
    out << "reference  " << visible_text(r.reference) << "\ndistorted  " << visible_text(r.distorted)
        << "\nformat     "
        << r.format.describe() << ", " << r.frames << (r.frames == 1 ? " frame" : " frames") << ", peak "
        << fixed_number(r.data_range, 0) << "\nlibrary    " << r.library_run << "\n\n";
    if (per_frame) {
        std::vector<std::string> labels;
        for (std::int64_t f = 0; f < r.frames; ++f) labels.push_back(std::to_string(f));
        write_item_rows(out, "frame", labels, r.series);
        out << '\n';
    }
    // Without frames there is nothing to pool, so the table stops after the header lines and, with
    // per_frame, the column heads.
    if (r.frames == 0) return;
    write_summary_table(out, r.series, "frame", [](std::int64_t f) { return std::to_string(f); });
    if (!r.sequence_psnr.empty()) {
        out << "\nPSNR of the whole clip (from the MSE of all frames):";
        for (const auto& kv : r.sequence_psnr) {
            // A key without an underscore is kept whole, since npos + 1 wraps to 0.
            std::string plane = kv.first.substr(kv.first.find('_') + 1);  // "y" -> "Y", "avg" stays
            // Only single letters are raised. The cast to unsigned char is needed because toupper
            // is undefined for negative values other than EOF.
            if (plane.size() == 1)
                plane[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(plane[0])));
            out << "  " << plane << ' ' << fixed_number(kv.second, 3);
        }
        out << " dB\n";
    }
    out << '\n' << summary_legend();
}

void write_clip_json(std::ostream& out, const video_report& r) {
    out << "{\n  \"library\": " << json_quoted(r.library)
        << ",\n  \"reference\": " << json_quoted(r.reference)
        << ",\n  \"distorted\": " << json_quoted(r.distorted) << ",\n  \"width\": " << r.format.width
        << ",\n  \"height\": " << r.format.height
        << ",\n  \"chroma\": " << json_quoted(chroma_name(r.format.chroma))
        << ",\n  \"bits\": " << r.format.bits << ",\n  \"data_range\": " << json_number_text(r.data_range)
        << ",\n  \"frames\": " << r.frames;
    // Written right after "frames" without a newline or comma between them, as the summary brings
    // its own.
    write_json_summary(out, r.series, "frame");
    out << ",\n  \"sequence\": {";
    for (std::size_t i = 0; i < r.sequence_psnr.size(); ++i) {
        out << (i ? ", " : "") << json_quoted(r.sequence_psnr[i].first) << ": "
            << json_number_text(r.sequence_psnr[i].second);
    }
    out << "},\n  \"per_frame\": {";
    for (std::size_t i = 0; i < r.series.size(); ++i) {
        out << (i ? "," : "") << "\n    " << json_quoted(r.series[i].key) << ": [";
        const std::vector<double>& v = r.series[i].values;
        // Values go out in stored order without a look at items, so a position in the array equals
        // the frame number only for a series that has a value for each frame.
        for (std::size_t f = 0; f < v.size(); ++f) out << (f ? ", " : "") << json_number_text(v[f]);
        out << "]";
    }
    out << "\n  }\n}\n";
}

void write_clip_csv(std::ostream& out, const video_report& r) {
    std::vector<std::vector<std::string>> fields;
    for (std::int64_t f = 0; f < r.frames; ++f) fields.push_back({std::to_string(f)});
    write_item_csv(out, {"frame"}, fields, r.series);
}

}  // namespace

// Columns keep the order of r.metrics, and a metric without any value still gets one. That keeps
// the table heads and the CSV header the same whichever pairs could be measured.
std::vector<frame_series> report_columns(const report& r) {
    std::vector<frame_series> out;
    for (std::size_t k = 0; k < r.metrics.size(); ++k) {
        frame_series s;
        s.key = metric_key(r.metrics[k]);
        s.title = metric_heading(r.metrics[k]);
        s.higher_is_better = higher_is_better(r.metrics[k]);
        s.digits = metric_entry(r.metrics[k]).digits;
        for (std::size_t i = 0; i < r.rows.size(); ++i) {
            // Skipped rows leave no placeholder in values, so items must grow in step with it.
            // With three rows and no value in row 1, values holds two numbers and items holds {0,
            // 2}.
            if (!r.rows[i].values[k]) continue;
            s.values.push_back(r.rows[i].values[k]->value);
            s.items.push_back(static_cast<std::int64_t>(i));
        }
        out.push_back(std::move(s));
    }
    return out;
}

void write_report(std::ostream& out, const report& r, output_format format) {
    switch (format) {
        case output_format::table: write_pair_table(out, r); break;
        case output_format::json: write_pair_json(out, r); break;
        case output_format::csv: write_pair_csv(out, r); break;
    }
}

// per_frame affects the table only; JSON and CSV carry the values of the single frames in any
// case.
void write_report(std::ostream& out, const video_report& r, output_format format, bool per_frame) {
    switch (format) {
        case output_format::table: write_clip_table(out, r, per_frame); break;
        case output_format::json: write_clip_json(out, r); break;
        case output_format::csv: write_clip_csv(out, r); break;
    }
}

}  // namespace iqm
