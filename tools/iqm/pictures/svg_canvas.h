// A canvas that writes SVG text.
#pragma once

#include <string>

#include "chart_canvas.h"

namespace iqm {

class svg_canvas final : public canvas {
public:
    svg_canvas(double width, double height);
    void rect(double x, double y, double w, double h, colour fill) override;
    void line(point a, point b, colour c, double width, bool dashed) override;
    void polyline(const std::vector<point>& pts, colour c, double width) override;
    void circle(point centre, double radius, colour fill) override;
    void ring(point centre, double radius, colour c, double width) override;
    void text(double x, double y, const std::string& s, double size, text_anchor anchor, colour c) override;
    // The finished document.
    std::string finish();

private:
    std::string body_;
};

// Text as XML character data: markup characters escaped, bytes outside well-formed UTF-8 and
// characters XML forbids (controls other than tab, newline, return) replaced by U+FFFD.
std::string xml_text(const std::string& s);

}  // namespace iqm
