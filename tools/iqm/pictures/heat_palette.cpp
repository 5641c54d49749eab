// Cubehelix: a helix through the RGB cube around the grey diagonal, whose perceived brightness
// (0.30 R + 0.59 G + 0.11 B) is the fraction itself.
#include "heat_palette.h"

#include <cmath>

namespace iqm {

namespace {

// Builds the table of 256 map colours once and turns an SSIM value into an index into it. The
// index and the table belong together: an entry's position is its place on the scale, so
// reordering entries would change what a colour means.
constexpr double START = 1.0, ROTATIONS = -1.0, HUE = 1.5, FIRST = 0.10, LAST = 0.92;

std::array<rgb8, 256> make_palette() {
    const double pi = std::acos(-1.0);
    std::array<rgb8, 256> p{};
    for (int i = 0; i < 256; ++i) {
        const double lambda = FIRST + (LAST - FIRST) * i / 255.0;
        const double amplitude = HUE * lambda * (1 - lambda) / 2;
        const double phi = 2 * pi * (START / 3 + ROTATIONS * lambda);
        const double c = std::cos(phi), s = std::sin(phi);
        const double rgb[3] = {lambda + amplitude * (-0.14861 * c + 1.78277 * s),
                               lambda + amplitude * (-0.29227 * c - 0.90649 * s),
                               lambda + amplitude * (1.97294 * c)};
        std::uint8_t out[3];
        for (int k = 0; k < 3; ++k) {
            const double v = std::fmin(1.0, std::fmax(0.0, rgb[k]));
            out[k] = static_cast<std::uint8_t>(std::lround(v * 255));
        }
        p[static_cast<std::size_t>(i)] = {out[0], out[1], out[2]};
    }
    return p;
}

}  // namespace

int map_scale_index(float v) {
    const double t = (static_cast<double>(v) - MAP_SCALE_LOW) / (MAP_SCALE_HIGH - MAP_SCALE_LOW);
    // Written as a negated test because NaN fails every comparison; it must not reach the
    // conversion to int below.
    if (!(t > 0)) return 0;  // also NaN
    if (t >= 1) return 255;
    // 0.75 gives t = 0.5, then 127.5 + 0.5, so index 128.
    return static_cast<int>(std::floor(t * 255 + 0.5));
}

const std::array<rgb8, 256>& heat_palette() {
    // Filled on the first call; the returned reference stays valid until the program's static
    // objects are destroyed.
    static const std::array<rgb8, 256> palette = make_palette();
    return palette;
}

}  // namespace iqm
