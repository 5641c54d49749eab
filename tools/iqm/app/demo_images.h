// Procedural test images for the demo: a small outdoor scene and common distortions of it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "image.h"

namespace iqm {

// A natural-looking 8-bit RGB scene (sky gradient, clouds, sun, hills, a house, a tree, a fence,
// textured grass, film grain), the same on every run.
image demo_reference(int width, int height);

// Separable Gaussian blur, edges clamped.
image gaussian_blur(const image& img, double sigma);

// Additive white Gaussian noise of the given standard deviation, clamped to 0..255.
image add_noise(const image& img, double sigma, std::uint64_t seed);

// Encoded and decoded again by libjpeg at the given quality (1..100).
image jpeg_roundtrip(const image& img, int quality);

struct demo_case {
    std::string name;         // file-name stem, e.g. "jpeg-q10"
    std::string description;  // e.g. "JPEG, quality 10"
    image img;
};

// The demo reference and its distorted versions.
struct demo_set {
    image reference;
    std::vector<demo_case> distorted;
};
demo_set make_demo_set();

}  // namespace iqm
