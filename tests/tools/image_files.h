// Test images written with libpng, libjpeg and by hand (PGM/PPM), independently of iqm's readers.
#pragma once

#include <png.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>
// jpeglib.h needs FILE and size_t declared before it.
#include <jpeglib.h>

#include "test_support.h"

namespace iqm_test {

// Interleaved samples; channels 1 (gray), 2 (gray + alpha), 3 (RGB) or 4 (RGBA).
struct test_image {
    // samples holds width * height * channels values, row by row, with the channels of one pixel
    // side by side. Nothing here checks that size; the writers below index by it.
    int width = 0;
    int height = 0;
    int channels = 0;
    // The storage depth, 8 or 16, not the value range: an image made with maxval 1023 still has
    // bits 16, and its maxval travels separately as an argument.
    int bits = 8;
    std::vector<std::uint16_t> samples;
    std::uint16_t at(int r, int c, int ch) const {
        // With width 40 and 3 channels, at(1, 2, 0) reads index (1 * 40 + 2) * 3 = 126. The cast
        // comes first so that the product is not formed in int.
        return samples[(static_cast<std::size_t>(r) * width + c) * channels + ch];
    }
};

// Smooth random content with the full range of maxval, alpha random (it must be ignored).
inline test_image random_test_image(std::mt19937_64& rng, int width, int height, int channels, int bits,
                                    int maxval = 0) {
    if (maxval == 0) maxval = bits == 16 ? 65535 : 255;
    test_image t{width, height, channels, bits, {}};
    const std::vector<double> v = iq_test::random_image(rng, static_cast<std::size_t>(channels), height,
                                                        width, 0.0, static_cast<double>(maxval));
    t.samples.resize(v.size());
    const std::size_t plane = static_cast<std::size_t>(width) * height;
    for (int ch = 0; ch < channels; ++ch) {
        for (std::size_t i = 0; i < plane; ++i) {
            // v holds one whole plane after another while samples interleaves them. At 40x30 RGB,
            // plane is 1200, so the green value of pixel 5 moves from v[1205] to samples[16].
            t.samples[i * channels + ch] = static_cast<std::uint16_t>(std::lround(v[ch * plane + i]));
        }
    }
    return t;
}

// A copy with Gaussian noise of `amount` times maxval added to every colour sample.
inline test_image noisy_copy(std::mt19937_64& rng, const test_image& t, double amount, int maxval = 0) {
    if (maxval == 0) maxval = t.bits == 16 ? 65535 : 255;
    // The deviation scales with the range: amount 0.05 at 8 bits is 12.75 levels. amount must be
    // above 0, since std::normal_distribution requires a positive deviation.
    std::normal_distribution<double> n(0.0, amount * maxval);
    test_image out = t;
    for (std::uint16_t& s : out.samples) {
        // Clamping has to come before the cast, which would wrap: -3 would turn into 65533. A
        // sample of 250 with noise 12.75 ends at 255.
        s = static_cast<std::uint16_t>(std::lround(std::fmin(maxval, std::fmax(0.0, s + n(rng)))));
    }
    return out;
}

// A copy with every colour sample raised by k (no clamping: callers keep headroom).
inline test_image shifted_copy(const test_image& t, int k) {
    test_image out = t;
    for (std::size_t i = 0; i < out.samples.size(); ++i) {
        // Alpha is the last channel of its pixel, so in RGBA the indices 3, 7, 11 and so on are
        // left as they were.
        const bool alpha = (t.channels == 2 || t.channels == 4) &&
                           i % t.channels == static_cast<std::size_t>(t.channels - 1);
        // Without headroom an 8-bit 250 raised by 10 is kept as 260, and write_png would then
        // store only its low byte, 4.
        if (!alpha) out.samples[i] = static_cast<std::uint16_t>(out.samples[i] + k);
    }
    return out;
}

inline void write_bytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    // An existing file is replaced. The stream closes on return, so the bytes are on file before a
    // test starts the tool on them.
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<std::uint8_t> read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // istreambuf_iterator takes the raw bytes, where istream_iterator would skip whitespace. A
    // file that cannot be opened gives an empty vector.
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_png(const std::string& path, const test_image& t) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) throw std::runtime_error("cannot write " + path);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // No error callback was given, so libpng reports a failure by jumping back to this point,
    // where setjmp then returns nonzero. It must be armed before the calls below.
    if (setjmp(png_jmpbuf(png))) throw std::runtime_error("libpng failed writing " + path);
    png_init_io(png, f);
    // Indexed by the channel count, 1 to 4; entry 0 only fills the place.
    static const int types[] = {0, PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                                PNG_COLOR_TYPE_RGB_ALPHA};
    png_set_IHDR(png, info, t.width, t.height, t.bits, types[t.channels], PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    const std::size_t row_samples = static_cast<std::size_t>(t.width) * t.channels;
    // bits / 8 is the bytes per sample, so a 16-bit RGB row of 40 pixels takes 240 bytes.
    std::vector<std::uint8_t> row(row_samples * (t.bits / 8));
    for (int r = 0; r < t.height; ++r) {
        for (std::size_t i = 0; i < row_samples; ++i) {
            const std::uint16_t s = t.samples[r * row_samples + i];
            if (t.bits == 8) {
                row[i] = static_cast<std::uint8_t>(s);
            } else {  // PNG stores 16-bit samples big-endian
                // Shifting gives the same order on any machine: 1023 goes out as 0x03, 0xFF.
                row[2 * i] = static_cast<std::uint8_t>(s >> 8);
                row[2 * i + 1] = static_cast<std::uint8_t>(s & 0xFF);
            }
        }
        png_write_row(png, row.data());
    }
    // Writes the closing IEND chunk. The FILE stays ours after png_init_io, so it is closed
    // separately, once libpng is done with it.
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
}

// The less common PNG layouts, which the reader expands: a palette (optionally with
// transparency entries, which must not turn into a channel), gray of 1, 2 or 4 bits (scaled to
// 0..255 on reading), or Adam7 interlacing of an ordinary image.
struct png_layout {
    // The palette kinds need an RGB image, low_bit_gray a gray one, and interlaced takes either;
    // all of them expect 8-bit samples.
    enum kind_t { palette, palette_with_transparency, low_bit_gray, interlaced } kind;
    int gray_bits = 8;
};

inline void write_png_layout(const std::string& path, const test_image& t, png_layout layout) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) throw std::runtime_error("cannot write " + path);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) throw std::runtime_error("libpng failed writing " + path);
    png_init_io(png, f);
    const std::size_t n = static_cast<std::size_t>(t.width) * t.height;
    std::vector<std::uint8_t> packed;  // rows of one byte per sample before packing
    int bits = 8, type = PNG_COLOR_TYPE_RGB, interlace = PNG_INTERLACE_NONE;
    std::vector<png_color> palette;
    if (layout.kind == png_layout::palette || layout.kind == png_layout::palette_with_transparency) {
        // Index every distinct colour of t (tests keep them below 256).
        type = PNG_COLOR_TYPE_PALETTE;
        for (std::size_t i = 0; i < n; ++i) {
            const png_color c{static_cast<png_byte>(t.samples[3 * i]),
                              static_cast<png_byte>(t.samples[3 * i + 1]),
                              static_cast<png_byte>(t.samples[3 * i + 2])};
            std::size_t k = 0;
            // k stops at the matching entry or at palette.size(), which is the index the colour
            // gets when it is appended. Pixels red, blue, red give indices 0, 1, 0 and two
            // entries.
            while (k < palette.size() &&
                   (palette[k].red != c.red || palette[k].green != c.green || palette[k].blue != c.blue))
                ++k;
            if (k == palette.size()) palette.push_back(c);
            packed.push_back(static_cast<std::uint8_t>(k));
        }
        // PLTE and tRNS are only recorded in info here; png_write_info writes them, so both must
        // be set before it.
        png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
        if (layout.kind == png_layout::palette_with_transparency) {
            std::vector<png_byte> alpha(palette.size(), 128);
            png_set_tRNS(png, info, alpha.data(), static_cast<int>(alpha.size()), nullptr);
        }
    } else if (layout.kind == png_layout::low_bit_gray) {
        type = PNG_COLOR_TYPE_GRAY;
        bits = layout.gray_bits;
        // With 2 bits levels is 3, and a sample of 200 becomes 200 * 3 / 255 = 2, which scales
        // back to 170. The division truncates, so at 1 bit only 255 maps to 1.
        const int levels = (1 << bits) - 1;
        for (std::size_t i = 0; i < n; ++i)
            packed.push_back(static_cast<std::uint8_t>(t.samples[i] * levels / 255));
    } else {
        type = t.channels == 3 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY;
        interlace = PNG_INTERLACE_ADAM7;
        for (std::uint16_t s : t.samples) packed.push_back(static_cast<std::uint8_t>(s));
    }
    png_set_IHDR(png, info, t.width, t.height, bits, type, interlace, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    // packed has one byte per sample; without this call libpng would take the rows as already
    // packed to 1, 2 or 4 bits.
    if (bits < 8) png_set_packing(png);
    // Comes to width for indices and gray, and to 3 * width for RGB.
    const std::size_t row_samples = packed.size() / t.height;
    std::vector<png_bytep> rows(t.height);
    // The row pointers point into packed, so it must not grow from here on.
    for (int r = 0; r < t.height; ++r) rows[r] = packed.data() + r * row_samples;
    // Adam7 goes over the image in several passes, so all rows are handed over at once and libpng
    // runs the passes itself.
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
}

// Binary PGM (1 channel) or PPM (3 channels).
inline void write_pnm(const std::string& path, const test_image& t, int maxval) {
    // The comment line makes the reader prove that it skips comments. Exactly one newline follows
    // maxval, and the samples start right after it.
    std::string header = std::string(t.channels == 1 ? "P5" : "P6") + "\n# written by a test\n" +
                         std::to_string(t.width) + " " + std::to_string(t.height) + "\n" +
                         std::to_string(maxval) + "\n";
    std::vector<std::uint8_t> bytes(header.begin(), header.end());
    for (std::uint16_t s : t.samples) {
        // maxval, not t.bits, decides the sample size: up to 255 one byte, above that two with the
        // high byte first.
        if (maxval > 255) bytes.push_back(static_cast<std::uint8_t>(s >> 8));
        bytes.push_back(static_cast<std::uint8_t>(s & 0xFF));
    }
    write_bytes(path, bytes);
}

inline void write_jpeg(const std::string& path, const test_image& t, int quality) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) throw std::runtime_error("cannot write " + path);
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    // The error manager must be in place before jpeg_create_compress, which may already report
    // through it. The standard one prints the message and exits the process on a fatal error.
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    jpeg_stdio_dest(&c, f);
    c.image_width = t.width;
    c.image_height = t.height;
    c.input_components = t.channels;
    c.in_color_space = t.channels == 3 ? JCS_RGB : JCS_GRAYSCALE;
    // The defaults are derived from in_color_space, so the input fields above have to be set
    // first, and the quality after.
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, quality, TRUE);
    jpeg_start_compress(&c, TRUE);
    std::vector<JSAMPLE> row(static_cast<std::size_t>(t.width) * t.channels);
    // jpeg_write_scanlines advances next_scanline, so the index below always points at the row
    // about to be written.
    while (c.next_scanline < c.image_height) {
        for (std::size_t i = 0; i < row.size(); ++i)
            row[i] = static_cast<JSAMPLE>(t.samples[c.next_scanline * row.size() + i]);
        JSAMPROW p = row.data();
        jpeg_write_scanlines(&c, &p, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    std::fclose(f);
}

// What libjpeg's default decoder makes of a file: the samples a JPEG really holds.
inline test_image read_jpeg(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) throw std::runtime_error("cannot read " + path);
    jpeg_decompress_struct d;
    jpeg_error_mgr err;
    d.err = jpeg_std_error(&err);
    jpeg_create_decompress(&d);
    jpeg_stdio_src(&d, f);
    jpeg_read_header(&d, TRUE);
    jpeg_start_decompress(&d);
    // output_width, output_height and output_components are read only after jpeg_start_decompress,
    // which settles them.
    test_image t{
        static_cast<int>(d.output_width), static_cast<int>(d.output_height), d.output_components, 8, {}};
    std::vector<JSAMPLE> row(static_cast<std::size_t>(t.width) * t.channels);
    while (d.output_scanline < d.output_height) {
        JSAMPROW p = row.data();
        jpeg_read_scanlines(&d, &p, 1);
        t.samples.insert(t.samples.end(), row.begin(), row.end());
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    std::fclose(f);
    return t;
}

}  // namespace iqm_test
