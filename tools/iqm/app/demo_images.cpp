// Scene drawing with anti-aliased shapes over fractal noise; all randomness from a fixed seed so
// that the demo prints the same table everywhere.
#include "demo_images.h"

#include <algorithm>
#include <cmath>

#include "jpeg_codec.h"

namespace iqm {

namespace {

// Paints a synthetic scene pixel by pixel and derives the distorted images from it. Noise comes
// from hashing integer lattice points, and shapes from signed distances turned into edge coverage,
// so each layer is a blend of a colour over what is already there. The blur, noise and JPEG
// functions each take an image and return a new one, leaving their input untouched. make_demo_set
// ties them together with fixed sizes, strengths and seeds, which makes every run start from the
// same numbers.
constexpr double PI = 3.14159265358979323846;

// splitmix64: a fixed, portable generator (the standard distributions are not portable).
struct random_source {
    std::uint64_t state;
    std::uint64_t next() {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Keeps the top 53 bits, as many as a double's significand holds, and scales them by 2^-53, so
    // the result is at least 0 and below 1.
    double uniform() { return static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0); }
    double gaussian() {  // Box-Muller
        // uniform() can return 0 but not 1; subtracting from 1 moves the range to above 0 up to 1,
        // which keeps log(u1) finite. Each call uses two draws.
        const double u1 = 1.0 - uniform(), u2 = uniform();
        return std::sqrt(-2.0 * std::log(u1)) * std::cos(2 * PI * u2);
    }
};

// Hashes a lattice point by seeding a fresh generator with it, so neighbouring cells get the same
// value for a shared corner. The cast to 32 bits keeps a negative j out of the half that holds i:
// -1 becomes 0xFFFFFFFF instead of 64 set bits.
double lattice(int i, int j, std::uint64_t seed) {
    random_source r{seed ^ (static_cast<std::uint64_t>(static_cast<std::uint32_t>(i)) << 32) ^
                    static_cast<std::uint32_t>(j)};
    return r.uniform();
}

double value_noise(double x, double y, std::uint64_t seed) {
    const double fx = std::floor(x), fy = std::floor(y);
    const int i = static_cast<int>(fx), j = static_cast<int>(fy);
    double tx = x - fx, ty = y - fy;
    // The curve 3t^2 - 2t^3 has zero slope at 0 and 1, so cells join without visible creases; 0.25
    // becomes 0.15625.
    tx = tx * tx * (3 - 2 * tx);
    ty = ty * ty * (3 - 2 * ty);
    const double a = lattice(i, j, seed), b = lattice(i + 1, j, seed);
    const double c = lattice(i, j + 1, seed), d = lattice(i + 1, j + 1, seed);
    return (a + (b - a) * tx) + ((c + (d - c) * tx) - (a + (b - a) * tx)) * ty;
}

// Fractal noise in about 0..1: octaves of value noise at doubling frequency, halving amplitude.
double fbm(double x, double y, std::uint64_t seed, int octaves = 5) {
    double sum = 0, amp = 0.5, norm = 0;
    for (int o = 0; o < octaves; ++o) {
        sum += amp * value_noise(x, y, seed + static_cast<std::uint64_t>(o) * 7919);
        norm += amp;
        // A factor slightly off 2 keeps the lattice lines of successive octaves from falling on
        // each other, which would show as a grid.
        x *= 2.03;
        y *= 2.03;
        amp *= 0.5;
    }
    // Dividing by the summed amplitudes (0.96875 for five octaves) keeps the range of a single
    // octave; octaves must be at least 1.
    return sum / norm;
}

struct rgb {
    double r, g, b;
};

// t is not clamped: 0 gives a, 1 gives b, and values beyond extrapolate. The sky gradient passes 1
// below v = 0.6, but the hills cover that part.
rgb mix(rgb a, rgb b, double t) {
    return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t};
}
rgb scale(rgb a, double s) { return {a.r * s, a.g * s, a.b * s}; }

// Coverage of a pixel by a shape whose signed distance (in pixels, negative inside) is d.
double coverage(double d) { return std::clamp(0.5 - d, 0.0, 1.0); }

// Negative inside and zero on the edge. Beyond a corner it is the larger axis distance, not the
// Euclidean one (3 and 4 pixels away gives 4), which keeps corners square.
double box_distance(double x, double y, double x0, double y0, double x1, double y1) {
    const double cx = (x0 + x1) / 2, cy = (y0 + y1) / 2;
    return std::max(std::abs(x - cx) - (x1 - x0) / 2, std::abs(y - cy) - (y1 - y0) / 2);
}

std::uint8_t to_byte(double v) { return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0, 255.0))); }

}  // namespace

// Layers are painted back to front into c, so a later shape hides an earlier one and reordering
// the blocks changes the scene. Sizes are mostly fractions of w and h, while brick courses,
// pickets and frames are in pixels.
image demo_reference(int width, int height) {
    image img;
    img.width = width;
    img.height = height;
    img.channels = 3;
    img.format = "generated";
    img.samples8.resize(img.sample_count());
    // One generator runs through all pixels in scan order, so skipping a pixel or swapping the
    // loops would change the grain of those after it.
    random_source grain{2024};
    const double w = width, h = height;
    for (int row = 0; row < height; ++row) {
        for (int col = 0; col < width; ++col) {
            const double x = col + 0.5, y = row + 0.5, u = x / w, v = y / h;
            // Sky: gradient, clouds and a sun with a glow.
            rgb c = mix({38, 86, 168}, {196, 214, 236}, std::pow(v / 0.6, 1.4));
            // Noise up to 0.52 leaves clear sky and 0.77 or more gives full cloud, with a linear
            // ramp between.
            const double cloud = std::clamp((fbm(u * 5, v * 9, 11) - 0.52) * 4.0, 0.0, 1.0);
            c = mix(c, {246, 246, 250}, cloud * std::clamp(1.3 - v * 2.0, 0.0, 1.0));
            const double sun_d = std::hypot(x - 0.8 * w, y - 0.16 * h);
            c = mix(c, {255, 244, 214}, std::exp(-sun_d / (0.09 * w)) * 0.45);
            c = mix(c, {255, 238, 190}, coverage(sun_d - 0.05 * w));
            // Far hills, then the grass field with texture that fades into the distance.
            const double hill =
                0.5 + 0.05 * std::sin(2 * PI * (1.1 * u + 0.15)) + 0.025 * std::sin(2 * PI * 3.3 * u);
            const double hill_tex = fbm(u * 12, v * 12, 23);
            c = mix(c, scale({86, 112, 120}, 0.85 + 0.3 * hill_tex), coverage((hill * h - y)));
            const double ground = 0.6 + 0.02 * std::sin(2 * PI * (0.7 * u + 0.3));
            const double depth = std::clamp((v - ground) / (1 - ground), 0.0, 1.0);
            const double grass = fbm(u * (20 + 40 * depth), v * 60, 37);
            rgb field = mix({104, 134, 62}, {62, 104, 40}, depth);
            field = scale(field, 0.7 + 0.6 * grass);
            c = mix(c, field, coverage(ground * h - y));
            // A house: wall with brick courses, a roof, a window with a frame.
            const double wall = box_distance(x, y, 0.12 * w, 0.5 * h, 0.36 * w, 0.74 * h);
            // With y at pixel centres, the remainder runs 0.5, 1.5 to 6.5, so one row in seven is
            // the dark joint and the rest vary between 0.95 and 1.05.
            const double brick = std::fmod(y, 7.0) < 1.2 ? 0.78 : 0.95 + 0.1 * value_noise(x / 9, y / 7, 41);
            c = mix(c, scale({178, 84, 62}, brick), coverage(wall));
            const double roof_top = 0.36 * h, roof_base = 0.5 * h;
            const double t = std::clamp((y - roof_top) / (roof_base - roof_top), 0.0, 1.0);
            // The half width grows from 0.02w at the ridge to 0.145w at the base, 0.025w past the
            // wall on each side.
            const double roof_half = (0.02 + 0.125 * t) * w;
            const double roof =
                std::max(std::abs(x - 0.24 * w) - roof_half, std::max(roof_top - y, y - roof_base));
            c = mix(c, scale({70, 64, 66}, 0.9 + 0.2 * fbm(x / 6, y / 3, 53, 3)), coverage(roof));
            const double window = box_distance(x, y, 0.17 * w, 0.55 * h, 0.25 * w, 0.64 * h);
            // Subtracting 2 grows the box by two pixels on each side; the glass painted next
            // leaves just that rim as the frame.
            c = mix(c, {236, 232, 214}, coverage(window - 2));
            c = mix(c, mix({150, 190, 220}, {90, 120, 160}, (y - 0.55 * h) / (0.09 * h)), coverage(window));
            c = mix(c, {236, 232, 214}, coverage(std::abs(x - 0.21 * w) - 1.2) * coverage(window));
            c = mix(c, {236, 232, 214}, coverage(std::abs(y - 0.595 * h) - 1.2) * coverage(window));
            const double door = box_distance(x, y, 0.28 * w, 0.6 * h, 0.33 * w, 0.74 * h);
            c = mix(c, {92, 58, 40}, coverage(door));
            // A tree: trunk and a textured crown.
            const double trunk = box_distance(x, y, 0.5 * w, 0.5 * h, 0.53 * w, 0.72 * h);
            c = mix(c, {84, 60, 42}, coverage(trunk));
            const double crown_d = std::hypot(x - 0.515 * w, (y - 0.42 * h) * 1.15) - 0.11 * w;
            const double leaves = fbm(x / 5, y / 5, 67);
            // The same noise shades the leaves and shifts the outline by up to 3 pixels either
            // way, giving a ragged edge.
            c = mix(c, scale({54, 110, 44}, 0.55 + 0.9 * leaves), coverage(crown_d + 6 * (leaves - 0.5)));
            // A picket fence: fine vertical detail and two rails.
            if (u > 0.58 && u < 0.97) {
                // Pickets repeat every 11 pixels and are 4 wide. The test on u keeps the argument
                // of fmod positive; a negative one would give a negative remainder and misplace
                // them.
                const double post = std::abs(std::fmod(x - 0.58 * w, 11.0) - 5.5) - 2.0;
                const double pickets = std::max(post, std::abs(y - 0.77 * h) - 0.055 * h);
                const double rails = std::min(std::abs(y - 0.745 * h), std::abs(y - 0.8 * h)) - 1.5;
                c = mix(c, {232, 228, 220},
                        std::max(coverage(pickets),
                                 coverage(rails) * coverage(std::abs(y - 0.77 * h) - 0.06 * h)));
            }
            // Film grain.
            const double g = 2.0 * grain.gaussian();
            std::uint8_t* p = &img.samples8[(static_cast<std::size_t>(row) * width + col) * 3];
            p[0] = to_byte(c.r + g);
            p[1] = to_byte(c.g + g);
            p[2] = to_byte(c.b + g);
        }
    }
    return img;
}

image gaussian_blur(const image& img, double sigma) {
    // Three sigmas each side hold nearly all the weight: sigma 1.5 gives radius 5 and 11 taps.
    // sigma must be positive, since the weights divide by its square.
    const int radius = static_cast<int>(std::ceil(3 * sigma));
    std::vector<double> k(static_cast<std::size_t>(2 * radius + 1));
    double sum = 0;
    for (int i = -radius; i <= radius; ++i)
        sum += k[static_cast<std::size_t>(i + radius)] = std::exp(-i * i / (2 * sigma * sigma));
    // Weights summing to 1 leave flat areas at their value despite the cut-off tails.
    for (double& v : k) v /= sum;
    const int w = img.width, h = img.height, ch = img.channels;
    // The horizontal pass is kept in doubles, so rounding to bytes happens once, after the
    // vertical pass.
    std::vector<double> tmp(img.sample_count());
    auto at = [&](int r, int c, int k_) { return (static_cast<std::size_t>(r) * w + c) * ch + k_; };
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c)
            for (int q = 0; q < ch; ++q) {
                double s = 0;
                for (int i = -radius; i <= radius; ++i)
                    s += k[static_cast<std::size_t>(i + radius)] *
                         img.samples8[at(r, std::clamp(c + i, 0, w - 1), q)];
                tmp[at(r, c, q)] = s;
            }
    image out = img;
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c)
            for (int q = 0; q < ch; ++q) {
                double s = 0;
                for (int i = -radius; i <= radius; ++i)
                    s += k[static_cast<std::size_t>(i + radius)] * tmp[at(std::clamp(r + i, 0, h - 1), c, q)];
                out.samples8[at(r, c, q)] = to_byte(s);
            }
    return out;
}

image add_noise(const image& img, double sigma, std::uint64_t seed) {
    random_source rng{seed};
    image out = img;
    // Every sample gets its own draw, so the channels vary independently, unlike the grain of the
    // reference.
    for (std::uint8_t& v : out.samples8) v = to_byte(v + sigma * rng.gaussian());
    return out;
}

image jpeg_roundtrip(const image& img, int quality) {
    image out = decode_jpeg(encode_jpeg(img, quality));
    out.format = "generated";
    return out;
}

demo_set make_demo_set() {
    demo_set set;
    set.reference = demo_reference(384, 384);
    set.distorted.push_back({"blur", "Gaussian, sigma 1.5", gaussian_blur(set.reference, 1.5)});
    set.distorted.push_back({"noise", "Gaussian, sigma 12", add_noise(set.reference, 12.0, 7)});
    // The number in the name must equal the quality passed here: write_demo_files reads it back
    // after "jpeg-q" to encode the written JPEG.
    set.distorted.push_back({"jpeg-q10", "quality 10", jpeg_roundtrip(set.reference, 10)});
    return set;
}

}  // namespace iqm
