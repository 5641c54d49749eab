// Heat-map pictures; integer arithmetic after the scale index, so tests can predict every byte.
#include "ssim_map_picture.h"

#include "heat_palette.h"
#include "png_codec.h"

namespace iqm {

namespace {

// Colours an SSIM map as an RGB image, as an indexed PNG, or mixed with the grey reference
// picture. All three go through map_scale_index and heat_palette, so equal values get the same
// scale colour in each. The map is read row by row and must hold height times width floats.
image rgb_image(int height, int width) {
    image img;
    img.width = width;
    img.height = height;
    img.channels = 3;
    img.bits = 8;
    img.max_value = 255;
    img.format = "generated";
    img.samples8.resize(img.sample_count());
    return img;
}

// The reference sample at (row, col, channel) on 0..255.
unsigned sample8(const image& ref, std::size_t pixel, int channel) {
    const std::size_t i = pixel * static_cast<std::size_t>(ref.channels) + static_cast<std::size_t>(channel);
    if (ref.bits == 8) return ref.samples8[i];
    const unsigned max = static_cast<unsigned>(ref.max_value);
    // Adding half of max rounds to the nearest value: 512 of 1023 gives 131071 / 1023, so 128.
    // Even 65535 * 255 fits in 32 bits.
    return (static_cast<unsigned>(ref.samples16[i]) * 255 + max / 2) / max;
}

unsigned grey(const image& ref, std::size_t pixel) {
    if (ref.channels == 1) return sample8(ref, pixel, 0);
    // The weights add up to 1000 and 500 rounds, so white stays 255. A picture that is not
    // single-channel needs at least three channels here.
    return (299 * sample8(ref, pixel, 0) + 587 * sample8(ref, pixel, 1) + 114 * sample8(ref, pixel, 2) + 500) /
           1000;
}

}  // namespace

image map_picture(const float* map, int height, int width) {
    image img = rgb_image(height, width);
    const auto& palette = heat_palette();
    const std::size_t n = static_cast<std::size_t>(height) * static_cast<std::size_t>(width);
    for (std::size_t i = 0; i < n; ++i) {
        const rgb8 c = palette[static_cast<std::size_t>(map_scale_index(map[i]))];
        img.samples8[3 * i] = c.r;
        img.samples8[3 * i + 1] = c.g;
        img.samples8[3 * i + 2] = c.b;
    }
    return img;
}

std::vector<std::uint8_t> map_picture_png(const float* map, int height, int width) {
    const std::size_t n = static_cast<std::size_t>(height) * static_cast<std::size_t>(width);
    std::vector<std::uint8_t> indices(n);
    for (std::size_t i = 0; i < n; ++i) indices[i] = static_cast<std::uint8_t>(map_scale_index(map[i]));
    std::vector<std::uint8_t> palette;
    // Colours go in palette order, three bytes each, because the indices above point at these
    // positions.
    for (const rgb8& c : heat_palette()) palette.insert(palette.end(), {c.r, c.g, c.b});
    return encode_png_indexed(width, height, indices, palette);
}

image map_overlay(const float* map, int height, int width, const image& reference, int offset) {
    image img = map_picture(map, height, width);
    for (int r = 0; r < height; ++r) {
        for (int c = 0; c < width; ++c) {
            // Map pixel (0, 0) lies on reference pixel (offset, offset), so the reference must
            // have at least offset + height rows and offset + width columns.
            const std::size_t ref_pixel =
                static_cast<std::size_t>(r + offset) * static_cast<std::size_t>(reference.width) +
                static_cast<std::size_t>(c + offset);
            const unsigned g = grey(reference, ref_pixel);
            std::uint8_t* out = &img.samples8[3 * (static_cast<std::size_t>(r) * static_cast<std::size_t>(width) +
                                                   static_cast<std::size_t>(c))];
            // Three parts colour to two parts grey, rounded: 200 over grey 100 gives 802 / 5, so
            // 160. Two 255s give 255, so the byte cannot overflow.
            for (int k = 0; k < 3; ++k) out[k] = static_cast<std::uint8_t>((3u * out[k] + 2u * g + 2u) / 5u);
        }
    }
    return img;
}

}  // namespace iqm
