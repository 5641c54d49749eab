// A canvas that paints into an 8-bit RGB image at a fixed scale, anti-aliased by coverage.
#pragma once

#include "chart_canvas.h"
#include "image.h"

namespace iqm {

class raster_canvas final : public canvas {
public:
    // The image is width x height logical pixels times scale.
    raster_canvas(double width, double height, int scale);
    void rect(double x, double y, double w, double h, colour fill) override;
    void line(point a, point b, colour c, double width, bool dashed) override;
    void polyline(const std::vector<point>& pts, colour c, double width) override;
    void circle(point centre, double radius, colour fill) override;
    void ring(point centre, double radius, colour c, double width) override;
    // The bitmap font, each glyph pixel a square of round(size * scale / 10) pixels.
    void text(double x, double y, const std::string& s, double size, text_anchor anchor, colour c) override;
    const image& picture() const { return img_; }

private:
    void blend(int x, int y, colour c, double alpha);
    // Paints where coverage(px, py) (device pixel centres) is positive, within a box.
    template <class F>
    void paint(double x0, double y0, double x1, double y1, colour c, F coverage);
    void segment(point a, point b, colour c, double width);

    image img_;
    int scale_;
};

}  // namespace iqm
