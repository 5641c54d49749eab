// The three output formats; numbers for machines keep every bit (%.17g), the table rounds.
#include "report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "utf8_text.h"

namespace iqm {

namespace {

// NaN and infinities are spelled out first because printf's text for them varies between
// platforms, for example "-nan".
std::string fixed(double v, int decimals) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

int table_decimals(metric_id m) {
    switch (m) {
        case metric_id::psnr:
        case metric_id::mse:
        case metric_id::mae: return 3;
        default: return 5;
    }
}

// Seventeen significant digits are enough for any finite double to read back as the same value:
// 0.1 is written as 0.10000000000000001. The longest such text is 24 characters, well within the
// buffer.
std::string exact(double v) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

// A JSON string literal. File names are bytes, not necessarily UTF-8: every byte that does not
// belong to a well-formed UTF-8 sequence becomes U+FFFD, so the output is always valid JSON in
// UTF-8 that any JSON reader accepts. Control characters are escaped.
std::string json_string(const std::string& s) {
    std::string out = "\"";
    // The loop header has no increment because each branch advances by what it consumed: one byte,
    // or a whole UTF-8 sequence.
    for (std::size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        const std::size_t n = utf8_sequence_length(s, i);
        // Only the offending byte is replaced, by the three bytes of U+FFFD, and scanning resumes
        // at the very next one, so valid text after a bad byte survives.
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        if (n > 1) {
            out.append(s, i, n);
            i += n;
            continue;
        }
        // Only single-byte characters get this far, so escaping can't split a multi-byte sequence.
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
        ++i;
    }
    return out + "\"";
}

// JSON has no literal for NaN or infinity, so those are written as the strings "nan", "inf" and
// "-inf"; readers must expect either a number or a string here.
std::string json_number(double v) { return std::isfinite(v) ? exact(v) : "\"" + exact(v) + "\""; }

// Quotes are added only when a comma, quote or line break would otherwise split the field, and
// inner quotes are doubled: a"b,c becomes "a""b,c".
std::string csv_field(const std::string& s) {
    if (s.find_first_of(",\"\n\r") == std::string::npos) return s;
    std::string out = "\"";
    for (char c : s) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

}  // namespace

// Formats every cell before printing anything, since a column's width depends on its longest
// rounded value. Each row's values must run parallel to r.metrics, one entry per metric in the
// same order.
void write_table(std::ostream& out, const report& r) {
    // Five is the length of the heading "image", the least this column can be.
    std::size_t label_width = 5;
    for (const pair_result& row : r.rows) label_width = std::max(label_width, row.label.size());
    std::vector<std::vector<std::string>> cells(r.rows.size());
    std::vector<std::size_t> widths;
    for (std::size_t k = 0; k < r.metrics.size(); ++k) {
        std::size_t w = std::string(metric_title(r.metrics[k])).size();
        for (std::size_t i = 0; i < r.rows.size(); ++i) {
            const auto& v = r.rows[i].values[k];
            // A metric without a value for this pair still gets a cell, "-", which keeps cells[i]
            // aligned with the metric index k.
            cells[i].push_back(v ? fixed(v->value, table_decimals(r.metrics[k])) : "-");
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
        out << "  " << pad_left(metric_title(r.metrics[k]), widths[k]);
    out << '\n';
    for (std::size_t i = 0; i < r.rows.size(); ++i) {
        out << pad_right(r.rows[i].label, label_width);
        for (std::size_t k = 0; k < r.metrics.size(); ++k) out << "  " << pad_left(cells[i][k], widths[k]);
        out << '\n';
    }
}

// A metric without a value is written as null among the result's members but left out of its
// per_channel object. With no rows the results array is still written, empty, so the output stays
// valid JSON.
void write_json(std::ostream& out, const report& r) {
    out << "{\n  \"library\": " << json_string(r.library) << ",\n  \"results\": [";
    for (std::size_t i = 0; i < r.rows.size(); ++i) {
        const pair_result& row = r.rows[i];
        out << (i ? "," : "") << "\n    {\"reference\": " << json_string(row.reference)
            << ", \"distorted\": " << json_string(row.distorted) << ", \"width\": " << row.width
            << ", \"height\": " << row.height << ", \"channels\": " << row.channels
            << ", \"bits\": " << row.bits << ", \"data_range\": " << json_number(row.data_range);
        for (std::size_t k = 0; k < r.metrics.size(); ++k) {
            const auto& v = row.values[k];
            out << ", " << json_string(metric_key(r.metrics[k])) << ": "
                << (v ? json_number(v->value) : "null");
        }
        out << ",\n     \"per_channel\": {";
        // The index k can't decide the comma here because metrics without a value are skipped: if
        // metric 0 has none, metric 1 is the first one written and must have no comma before it.
        bool first = true;
        for (std::size_t k = 0; k < r.metrics.size(); ++k) {
            const auto& v = row.values[k];
            if (!v) continue;
            out << (first ? "" : ", ") << json_string(metric_key(r.metrics[k])) << ": [";
            for (std::size_t c = 0; c < v->per_channel.size(); ++c)
                out << (c ? ", " : "") << json_number(v->per_channel[c]);
            out << "]";
            first = false;
        }
        out << "}}";
    }
    out << "\n  ]\n}\n";
}

// The header takes its metric columns from r.metrics and the rows from row.values, so the two must
// match in order and count.
void write_csv(std::ostream& out, const report& r) {
    out << "reference,distorted,width,height,channels";
    for (metric_id m : r.metrics) out << ',' << metric_key(m);
    out << '\n';
    for (const pair_result& row : r.rows) {
        out << csv_field(row.reference) << ',' << csv_field(row.distorted) << ',' << row.width << ','
            << row.height << ',' << row.channels;
        // A missing value leaves an empty field, so later columns keep their place. NaN and
        // infinities appear as bare words, unlike the quoted strings in the JSON.
        for (const auto& v : row.values) out << ',' << (v ? exact(v->value) : "");
        out << '\n';
    }
}

}  // namespace iqm
