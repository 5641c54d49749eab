// The drawing operations charts are made of, in logical pixels (origin top left), so that one
// layout serves both the SVG writer and the rasteriser.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace iqm {

struct colour {
    std::uint8_t r, g, b;
};

struct point {
    double x, y;
};

enum class text_anchor { start, middle, end };

class canvas {
public:
    virtual ~canvas() = default;
    virtual void rect(double x, double y, double w, double h, colour fill) = 0;
    // A straight stroke; dashed: 6 on, 4 off.
    virtual void line(point a, point b, colour c, double width, bool dashed = false) = 0;
    virtual void polyline(const std::vector<point>& pts, colour c, double width) = 0;
    virtual void circle(point centre, double radius, colour fill) = 0;
    virtual void ring(point centre, double radius, colour c, double width) = 0;
    // Text whose baseline starts, centres or ends at (x, y); size is the font's pixel height.
    virtual void text(double x, double y, const std::string& s, double size, text_anchor anchor, colour c) = 0;
};

// Width the layout assumes for a text: every character is 0.6 size wide (a monospace font in
// SVG, the bitmap font's cells in PNG).
inline double text_width(const std::string& s, double size) {
    std::size_t chars = 0;
    for (unsigned char ch : s) chars += (ch & 0xC0) != 0x80;  // UTF-8 lead bytes only
    return 0.6 * size * static_cast<double>(chars);
}

}  // namespace iqm
