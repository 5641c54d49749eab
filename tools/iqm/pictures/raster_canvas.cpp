// Shapes as signed distances: a pixel's coverage is how far inside the shape its centre lies,
// clamped to one pixel, which gives smooth edges without supersampling.
#include "raster_canvas.h"

#include <algorithm>
#include <cmath>

#include "bitmap_font.h"
#include "utf8_text.h"

namespace iqm {

// Draws the canvas shapes into an RGB image that starts out white. Each shape scales its logical
// coordinates to device pixels and hands paint a coverage function; paint runs it over a bounding
// box, and blend mixes the colour into each pixel by that share. Lines and polylines are reduced
// to segments, while text skips coverage and fills whole squares. Later calls paint over earlier
// ones, so the caller's order matters.
raster_canvas::raster_canvas(double width, double height, int scale) : scale_(scale) {
    img_.width = static_cast<int>(std::ceil(width * scale));
    img_.height = static_cast<int>(std::ceil(height * scale));
    img_.channels = 3;
    img_.bits = 8;
    img_.max_value = 255;
    img_.format = "generated";
    img_.samples8.assign(img_.sample_count(), 255);
}

void raster_canvas::blend(int x, int y, colour c, double alpha) {
    // Pixels outside the image are dropped here, which text relies on because it does no clipping
    // of its own.
    if (x < 0 || y < 0 || x >= img_.width || y >= img_.height || alpha <= 0) return;
    alpha = std::min(alpha, 1.0);
    std::uint8_t* p = &img_.samples8[3 * (static_cast<std::size_t>(y) * static_cast<std::size_t>(img_.width) +
                                          static_cast<std::size_t>(x))];
    const std::uint8_t src[3] = {c.r, c.g, c.b};
    // The result lies between the old and the new value, so it fits a byte: 255 towards 31 at
    // alpha 0.5 gives 143.
    for (int k = 0; k < 3; ++k) p[k] = static_cast<std::uint8_t>(std::lround(p[k] + (src[k] - p[k]) * alpha));
}

template <class F>
void raster_canvas::paint(double x0, double y0, double x1, double y1, colour c, F coverage) {
    // The box arrives in logical pixels. It is widened by a device pixel for the soft edge and
    // clipped to the image, so a shape wholly outside leaves an empty loop.
    const int ix0 = std::max(0, static_cast<int>(std::floor(x0 * scale_)) - 1);
    const int iy0 = std::max(0, static_cast<int>(std::floor(y0 * scale_)) - 1);
    const int ix1 = std::min(img_.width - 1, static_cast<int>(std::ceil(x1 * scale_)) + 1);
    const int iy1 = std::min(img_.height - 1, static_cast<int>(std::ceil(y1 * scale_)) + 1);
    for (int y = iy0; y <= iy1; ++y) {
        for (int x = ix0; x <= ix1; ++x) blend(x, y, c, coverage(x + 0.5, y + 0.5));
    }
}

void raster_canvas::rect(double x, double y, double w, double h, colour fill) {
    const double s = scale_;
    paint(x, y, x + w, y + h, fill, [&](double px, double py) {
        // The distance to the nearest side, negative outside. With an edge at 10, the centre 10.5
        // gives full coverage and 9.5 gives none, so edges on whole device pixels stay sharp.
        const double cx = std::min(px - x * s, (x + w) * s - px), cy = std::min(py - y * s, (y + h) * s - py);
        return std::clamp(std::min(cx, cy) + 0.5, 0.0, 1.0);
    });
}

void raster_canvas::segment(point a, point b, colour c, double width) {
    const double s = scale_, half = width * s / 2;
    const double ax = a.x * s, ay = a.y * s, bx = b.x * s, by = b.y * s;
    const double dx = bx - ax, dy = by - ay, len2 = dx * dx + dy * dy;
    const double pad = width / 2 + 1;
    paint(std::min(a.x, b.x) - pad, std::min(a.y, b.y) - pad, std::max(a.x, b.x) + pad, std::max(a.y, b.y) + pad, c,
          [&](double px, double py) {
              // t is the position of the nearest point along the stroke. Clamping it to 0..1 gives
              // round ends, and a stroke of zero length becomes a dot.
              double t = len2 > 0 ? ((px - ax) * dx + (py - ay) * dy) / len2 : 0;
              t = std::clamp(t, 0.0, 1.0);
              const double ex = px - (ax + t * dx), ey = py - (ay + t * dy);
              return std::clamp(half + 0.5 - std::sqrt(ex * ex + ey * ey), 0.0, 1.0);
          });
}

void raster_canvas::line(point a, point b, colour c, double width, bool dashed) {
    if (!dashed) {
        segment(a, b, c, width);
        return;
    }
    const double len = std::hypot(b.x - a.x, b.y - a.y);
    // Dashes are measured in logical pixels, so the pattern grows with the scale. The last dash is
    // cut at the end point, and a zero length never enters the loop that divides by it.
    for (double t = 0; t < len; t += 10) {
        const double e = std::min(t + 6, len);
        segment({a.x + (b.x - a.x) * t / len, a.y + (b.y - a.y) * t / len},
                {a.x + (b.x - a.x) * e / len, a.y + (b.y - a.y) * e / len}, c, width);
    }
}

void raster_canvas::polyline(const std::vector<point>& pts, colour c, double width) {
    // The round ends of neighbouring segments overlap and fill the joints; fewer than two points
    // draw nothing.
    for (std::size_t i = 1; i < pts.size(); ++i) segment(pts[i - 1], pts[i], c, width);
}

void raster_canvas::circle(point centre, double radius, colour fill) {
    const double s = scale_;
    paint(centre.x - radius, centre.y - radius, centre.x + radius, centre.y + radius, fill, [&](double px, double py) {
        return std::clamp(radius * s + 0.5 - std::hypot(px - centre.x * s, py - centre.y * s), 0.0, 1.0);
    });
}

void raster_canvas::ring(point centre, double radius, colour c, double width) {
    const double s = scale_, r = radius + width / 2;
    paint(centre.x - r, centre.y - r, centre.x + r, centre.y + r, c, [&](double px, double py) {
        // Distance from the middle of the stroke: radius 7 and width 2 cover the band from 6 to 8.
        const double d = std::fabs(std::hypot(px - centre.x * s, py - centre.y * s) - radius * s);
        return std::clamp(width * s / 2 + 0.5 - d, 0.0, 1.0);
    });
}

void raster_canvas::text(double x, double y, const std::string& s, double size, text_anchor anchor, colour c) {
    // One glyph per character: ASCII as drawn, anything else (or invalid bytes) as a box.
    std::vector<unsigned char> glyphs;
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t n = utf8_sequence_length(s, i);
        glyphs.push_back(n == 1 ? static_cast<unsigned char>(s[i]) : 0);
        // An invalid byte still advances by one, otherwise the loop would never end.
        i += n == 0 ? 1 : n;
    }
    // Glyph pixels are whole squares, at least 1 wide: size 12 at scale 2 gives 2.4, so k is 2.
    // The width below uses this k, so anchoring matches what is drawn.
    const int k = std::max(1, static_cast<int>(std::lround(size * scale_ / CELL_ROWS)));
    const double width = static_cast<double>(glyphs.size() * CELL_COLUMNS * static_cast<std::size_t>(k));
    double left = x * scale_;
    if (anchor == text_anchor::middle) left -= width / 2;
    if (anchor == text_anchor::end) left -= width;
    const int x0 = static_cast<int>(std::lround(left));
    // Places the lower edge of the baseline row on y; the remaining rows hang below it.
    const int top = static_cast<int>(std::lround(y * scale_)) - (GLYPH_BASELINE_ROW + 1) * k;
    for (std::size_t g = 0; g < glyphs.size(); ++g) {
        const int gx = x0 + static_cast<int>(g) * CELL_COLUMNS * k;
        for (int r = 0; r < GLYPH_ROWS; ++r) {
            const std::uint8_t bits = glyph_row(glyphs[g], r);
            for (int col = 0; col < GLYPH_COLUMNS; ++col) {
                // Column 0 tests bit 4, the leftmost one.
                if (!(bits & (1u << (GLYPH_COLUMNS - 1 - col)))) continue;
                for (int dy = 0; dy < k; ++dy)
                    for (int dx = 0; dx < k; ++dx) blend(gx + col * k + dx, top + r * k + dy, c, 1.0);
            }
        }
    }
}

}  // namespace iqm
