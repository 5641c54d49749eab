// SVG 1.1 elements with coordinates rounded to 0.1 px; text in a monospace family so that the
// layout's width estimate holds.
#include "svg_canvas.h"

#include <cstdio>

#include "utf8_text.h"

namespace iqm {

namespace {

// Builds an SVG document as one growing string. The constructor writes the XML header and the
// opening svg tag, each drawing call appends one element to body_, and finish() adds the closing
// tag. SVG paints in document order, so a later call covers an earlier one. Numbers and colours
// pass through two small formatters, and text content through xml_text, so that a label cannot
// break the markup.
std::string num(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
}

std::string hex(colour c) {
    // Exactly '#', six digits and the terminator, for components up to 255: (255, 128, 0) gives
    // "#ff8000".
    char buf[8];
    std::snprintf(buf, sizeof buf, "#%02x%02x%02x", c.r, c.g, c.b);
    return buf;
}

}  // namespace

std::string xml_text(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t n = utf8_sequence_length(s, i);
        const unsigned char c = static_cast<unsigned char>(s[i]);
        // Length 0 marks a byte that starts no well-formed sequence. It is replaced and skipped
        // alone, so decoding resumes at the very next byte: "a", 0x01, "b" becomes "a", U+FFFD,
        // "b".
        if (n == 0 || (n == 1 && c < 0x20 && c != '\t' && c != '\n' && c != '\r')) {
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        if (n == 1) {
            switch (c) {
                case '&': out += "&amp;"; break;
                case '<': out += "&lt;"; break;
                case '>': out += "&gt;"; break;
                case '"': out += "&quot;"; break;
                case '\'': out += "&apos;"; break;
                default: out += static_cast<char>(c);
            }
        } else {
            // A multi-byte sequence holds no markup character, so it is copied whole.
            out.append(s, i, n);
        }
        i += n;
    }
    return out;
}

svg_canvas::svg_canvas(double width, double height) {
    body_ = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"" +
            num(width) + "\" height=\"" + num(height) + "\" viewBox=\"0 0 " + num(width) + " " + num(height) +
            "\" font-family=\"DejaVu Sans Mono, Liberation Mono, monospace\">\n";
}

void svg_canvas::rect(double x, double y, double w, double h, colour fill) {
    body_ += "<rect x=\"" + num(x) + "\" y=\"" + num(y) + "\" width=\"" + num(w) + "\" height=\"" + num(h) +
             "\" fill=\"" + hex(fill) + "\"/>\n";
}

void svg_canvas::line(point a, point b, colour c, double width, bool dashed) {
    body_ += "<line x1=\"" + num(a.x) + "\" y1=\"" + num(a.y) + "\" x2=\"" + num(b.x) + "\" y2=\"" + num(b.y) +
             "\" stroke=\"" + hex(c) + "\" stroke-width=\"" + num(width) + "\"" +
             (dashed ? " stroke-dasharray=\"6 4\"" : "") + "/>\n";
}

void svg_canvas::polyline(const std::vector<point>& pts, colour c, double width) {
    body_ += "<polyline fill=\"none\" stroke=\"" + hex(c) + "\" stroke-width=\"" + num(width) +
             "\" stroke-linejoin=\"round\" points=\"";
    // The separator precedes every point but the first: (1, 2), (3.5, 4) gives "1.0,2.0 3.5,4.0".
    for (std::size_t i = 0; i < pts.size(); ++i) body_ += (i ? " " : "") + num(pts[i].x) + "," + num(pts[i].y);
    body_ += "\"/>\n";
}

void svg_canvas::circle(point centre, double radius, colour fill) {
    body_ += "<circle cx=\"" + num(centre.x) + "\" cy=\"" + num(centre.y) + "\" r=\"" + num(radius) + "\" fill=\"" +
             hex(fill) + "\"/>\n";
}

void svg_canvas::ring(point centre, double radius, colour c, double width) {
    body_ += "<circle cx=\"" + num(centre.x) + "\" cy=\"" + num(centre.y) + "\" r=\"" + num(radius) +
             "\" fill=\"none\" stroke=\"" + hex(c) + "\" stroke-width=\"" + num(width) + "\"/>\n";
}

void svg_canvas::text(double x, double y, const std::string& s, double size, text_anchor anchor, colour c) {
    const char* a = anchor == text_anchor::start ? "start" : anchor == text_anchor::middle ? "middle" : "end";
    body_ += "<text x=\"" + num(x) + "\" y=\"" + num(y) + "\" font-size=\"" + num(size) + "\" text-anchor=\"" + a +
             "\" fill=\"" + hex(c) + "\">" + xml_text(s) + "</text>\n";
}

// Returns a copy and leaves body_ unclosed, so elements drawn afterwards still land inside the svg
// tag.
std::string svg_canvas::finish() { return body_ + "</svg>\n"; }

}  // namespace iqm
