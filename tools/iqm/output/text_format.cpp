// printf-style formatting keeps the output independent of stream state and locale facets.
#include "text_format.h"

#include <cmath>
#include <cstdio>

#include "utf8_text.h"

namespace iqm {

namespace {

const char* non_finite(double v) { return std::isnan(v) ? "nan" : v > 0 ? "inf" : "-inf"; }

}  // namespace

std::string exact_number(double v) {
    if (!std::isfinite(v)) return non_finite(v);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

std::string fixed_number(double v, int decimals) {
    if (!std::isfinite(v)) return non_finite(v);
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

std::string json_number_text(double v) {
    return std::isfinite(v) ? exact_number(v) : "\"" + exact_number(v) + "\"";
}

// File names are bytes, not necessarily UTF-8: every byte that does not belong to a well-formed
// UTF-8 sequence becomes U+FFFD, so the output is always valid JSON in UTF-8 that any JSON reader
// accepts. Control characters and DEL are escaped.
std::string json_quoted(const std::string& s) {
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        const std::size_t n = utf8_sequence_length(s, i);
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

std::string visible_text(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    auto hex = [&](unsigned char c) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\x%02x", c);
        out += buf;
    };
    for (std::size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        const std::size_t n = utf8_sequence_length(s, i);
        if (n == 0) {
            hex(c);
            ++i;
        } else if (n == 2 && c == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0) {
            // U+0080 to U+009F: the C1 controls, CSI among them.
            hex(c);
            hex(static_cast<unsigned char>(s[i + 1]));
            i += 2;
        } else if (n > 1) {
            out.append(s, i, n);
            i += n;
        } else {
            switch (c) {
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                default:
                    if (c < 0x20 || c == 0x7F)
                        hex(c);
                    else
                        out += static_cast<char>(c);
            }
            ++i;
        }
    }
    return out;
}

std::string csv_text(const std::string& s) {
    if (s.find_first_of(",\"\n\r") == std::string::npos) return s;
    std::string out = "\"";
    for (char c : s) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

}  // namespace iqm
