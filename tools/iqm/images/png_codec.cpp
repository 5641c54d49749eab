// libpng glue: memory I/O, errors turned from longjmp into decode_error, fixed output layouts.
#include "png_codec.h"

#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

namespace iqm {

namespace {

// Decodes a PNG held in memory into an image and encodes gray, RGB or palette pictures back to
// bytes. The public functions create the libpng structures, guards and buffers, then hand plain
// pointers to an inner function that makes the calls which can fail. An error stores its text in
// png_failure and jumps to the setjmp of that inner function, which returns false so that the
// public function can throw. When decoding, the transformations are registered first, then the
// sample buffers are sized from the resulting layout, and alpha is separated last.
struct png_failure {
    char message[256] = "unknown libpng error";
};

// libpng requires that this handler does not return. The text is copied first, cut to 255
// characters if longer, because the jump abandons the frames between here and the setjmp.
void on_png_error(png_structp png, png_const_charp msg) {
    auto* failure = static_cast<png_failure*>(png_get_error_ptr(png));
    std::snprintf(failure->message, sizeof failure->message, "%s", msg);
    png_longjmp(png, 1);
}

// Warnings concern ancillary chunks that do not affect the samples; errors are what count.
void on_png_warning(png_structp, png_const_charp) {}

// Borrows the caller's bytes, which must outlive the read. `pos` never passes `size`.
struct memory_source {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t pos;
};

void read_from_memory(png_structp png, png_bytep out, png_size_t n) {
    auto* src = static_cast<memory_source*>(png_get_io_ptr(png));
    // Comparing with the remainder avoids the overflow that pos + n could have. png_error does not
    // return, so a short read copies nothing.
    if (src->size - src->pos < n) png_error(png, "file is truncated");
    std::memcpy(out, src->data + src->pos, n);
    src->pos += n;
}

void write_to_memory(png_structp png, png_bytep in, png_size_t n) {
    auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
    bool failed = false;
    try {
        out->insert(out->end(), in, in + n);
    } catch (...) {  // no exception may travel through libpng's C frames
        failed = true;
    }
    // Raised only once the handler has ended: a longjmp out of the catch block would leave the
    // caught exception unreleased.
    if (failed) png_error(png, "out of memory");
}

// The vector already holds everything written. The empty function is still needed, because with a
// null one libpng may fall back to its own flush, which treats the I/O pointer as a FILE.
void flush_memory(png_structp) {}

// Everything the decoder fills lives here, behind a pointer, so that a longjmp back into
// read_png leaves no half-built object on that function's stack.
struct png_target {
    image img;
    // One pointer per row into the samples of `img`, so those vectors must not be resized while
    // libpng is filling them.
    std::vector<png_bytep> rows;
};

// Must run after png_read_update_info, when channels and depth describe the expanded output: a
// palette image with transparency arrives here as 4 channels of 8 bits. Exceptions thrown here
// pass through read_png but through no libpng frame.
void prepare_target(png_target* t, png_structp png, png_infop info) {
    const png_uint_32 width = png_get_image_width(png, info);
    const png_uint_32 height = png_get_image_height(png, info);
    const int channels = png_get_channels(png, info);
    const int depth = png_get_bit_depth(png, info);
    if (channels < 1 || channels > 4 || (depth != 8 && depth != 16)) {
        throw decode_error("unsupported PNG layout (" + std::to_string(channels) + " channels of " +
                           std::to_string(depth) + " bits after expansion)");
    }
    // Both checks come before the buffers below are sized, so a refused image costs no sample
    // memory. The last value given to admit_image is the bytes per sample, 1 or 2.
    check_dimensions(width, height, static_cast<std::uint64_t>(channels));
    admit_image({width, height, static_cast<std::uint64_t>(channels), depth / 8});
    image& img = t->img;
    img.width = static_cast<int>(width);
    img.height = static_cast<int>(height);
    img.channels = channels;  // alpha included until split_alpha
    img.bits = depth;
    img.max_value = depth == 16 ? 65535 : 255;
    img.format = "PNG";
    const std::size_t row_samples = static_cast<std::size_t>(width) * static_cast<std::size_t>(channels);
    t->rows.resize(height);
    if (depth == 8) {
        img.samples8.resize(img.sample_count());
        for (png_uint_32 r = 0; r < height; ++r) t->rows[r] = img.samples8.data() + r * row_samples;
    } else {
        img.samples16.resize(img.sample_count());
        for (png_uint_32 r = 0; r < height; ++r) {
            // libpng writes bytes, so each 16-bit row is handed over as a byte pointer. The offset
            // is added before the cast and therefore counts samples, not bytes.
            t->rows[r] = reinterpret_cast<png_bytep>(img.samples16.data() + r * row_samples);
        }
    }
}

// Deflate codes at most 258 bytes in a length/distance pair of two bits or more: a stream of n
// bytes inflates to at most 1032 n bytes (plus the odd literal). The rows a PNG declares, one
// filter byte each, must fit in that much, or the file cannot hold its own pixels; checked
// before anything of the image's size is allocated.
void check_data_bound(png_structp png, png_infop info, std::size_t file_size) {
    const std::uint64_t rows = png_get_image_height(png, info);
    const std::uint64_t row_bytes = png_get_rowbytes(png, info);  // as stored, before expansion
    // For 1000 x 1000 RGB at 8 bits this is 1000 * 3001 = 3001000 bytes, which takes a file of at
    // least 2907 bytes to pass. An interlaced file stores at least as many filter bytes as counted
    // here, so the figure remains a lower bound.
    const std::uint64_t needed = rows * (row_bytes + 1);
    const std::uint64_t most = 1032 * static_cast<std::uint64_t>(file_size) + 1032;
    if (needed > most) {
        throw decode_error("not enough image data: " + std::to_string(png_get_image_width(png, info)) + "x" +
                           std::to_string(rows) + " needs " + std::to_string(needed) +
                           " bytes of rows, more than a file of " + std::to_string(file_size) +
                           " bytes can hold");
    }
}

// Moves the alpha samples (the last of 2 or 4 channels) out of the interleaved colour samples.
template <class T>
void split_alpha(image& img, std::vector<T>& samples) {
    const int all = img.channels;
    // Gray and RGB images leave here untouched, with no alpha samples set.
    if (all != 2 && all != 4) return;
    const std::size_t pixels = static_cast<std::size_t>(img.width) * static_cast<std::size_t>(img.height);
    const std::size_t colours = static_cast<std::size_t>(all - 1);
    img.alpha.resize(pixels);
    // Compacts in place, going forwards: a write never lands beyond the sample being read, so
    // nothing unread is overwritten. For RGBA, pixel 2 moves its colours from 8, 9, 10 to 6, 7, 8
    // and takes its alpha from 11.
    for (std::size_t i = 0; i < pixels; ++i) {
        for (std::size_t c = 0; c < colours; ++c) samples[i * colours + c] = samples[i * (colours + 1) + c];
        img.alpha[i] = samples[i * (colours + 1) + colours];
    }
    samples.resize(pixels * colours);
    samples.shrink_to_fit();
    img.channels = all - 1;
}

// libpng reports errors by longjmp into this frame, so it owns nothing with a destructor.
// Returns false after such an error.
bool read_png(png_structp png, png_infop info, std::size_t file_size, png_target* t) {
    if (setjmp(png_jmpbuf(png))) return false;
    // Makes png_read_info itself reject a header with a larger side, before check_dimensions sees
    // it.
    png_set_user_limits(png, MAX_SIDE, MAX_SIDE);
    png_read_info(png, info);
    // Placed before png_read_update_info, because after that call the row size would be the
    // expanded one and not what the file stores.
    check_data_bound(png, info, file_size);
    const int color = png_get_color_type(png, info);
    const int depth = png_get_bit_depth(png, info);
    // This also widens indices of 1, 2 or 4 bits, so palette images come out with 8-bit samples.
    if (color == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    // Scales the values as well as unpacking them: 1-bit samples 0 and 1 become 0 and 255.
    if (color == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
    // A palette's (or a single colour's) transparency becomes alpha, as the reference tool of
    // SSIMULACRA2 reads it; split off after decoding.
    if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
    // PNG stores 16-bit samples with the high byte first; swapping makes them readable as uint16_t
    // on a little-endian machine.
    if (depth == 16) png_set_swap(png);
    // libpng merges the passes of an interlaced file into the same rows, so all row pointers must
    // stay valid for the whole read.
    png_set_interlace_handling(png);
    // Applies the transformations registered above to `info`; prepare_target depends on the
    // updated values.
    png_read_update_info(png, info);
    prepare_target(t, png, info);
    png_read_image(png, t->rows.data());
    // Reads on to the end chunk, so a file cut off after its last pixel row still fails.
    png_read_end(png, nullptr);
    return true;
}

// Frees the libpng structures on every way out of decode_png, exceptions included. `info` is null
// until it has been created, and is then left out of the call.
struct png_read_guard {
    png_structp png;
    png_infop info;
    ~png_read_guard() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

struct png_write_guard {
    png_structp png;
    png_infop info;
    ~png_write_guard() { png_destroy_write_struct(&png, info ? &info : nullptr); }
};

// Expects 8 or 16 bits, and writes any channel count other than 3 as gray. `rows` belongs to the
// caller, so that a longjmp into this frame skips no destructor.
bool write_png(png_structp png, png_infop info, const image* img, std::vector<png_bytep>* rows) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_IHDR(png, info, static_cast<png_uint_32>(img->width), static_cast<png_uint_32>(img->height),
                 img->bits, img->channels == 3 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    // The reverse of the swap in read_png, turning little-endian samples into the file's byte
    // order.
    if (img->bits == 16) png_set_swap(png);
    png_write_image(png, rows->data());
    png_write_end(png, nullptr);
    return true;
}

// The palette is owned, but `indices` is borrowed and must outlive the write.
struct indexed_picture {
    int width, height;
    const std::vector<std::uint8_t>* indices;
    std::vector<png_color> palette;
};

bool write_png_indexed(png_structp png, png_infop info, const indexed_picture* pic, std::vector<png_bytep>* rows) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_IHDR(png, info, static_cast<png_uint_32>(pic->width), static_cast<png_uint_32>(pic->height), 8,
                 PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // The palette has to be set before png_write_info, which writes it out ahead of the pixel
    // data.
    png_set_PLTE(png, info, pic->palette.data(), static_cast<int>(pic->palette.size()));
    png_write_info(png, info);
    png_write_image(png, rows->data());
    png_write_end(png, nullptr);
    return true;
}

}  // namespace

image decode_png(const std::vector<std::uint8_t>& bytes) {
    png_failure failure;
    png_read_guard guard{
        png_create_read_struct(PNG_LIBPNG_VER_STRING, &failure, on_png_error, on_png_warning), nullptr};
    if (guard.png == nullptr) throw decode_error("out of memory");
    guard.info = png_create_info_struct(guard.png);
    if (guard.info == nullptr) throw decode_error("out of memory");
    memory_source src{bytes.data(), bytes.size(), 0};
    png_set_read_fn(guard.png, &src, read_from_memory);
    auto target = std::make_unique<png_target>();
    if (!read_png(guard.png, guard.info, bytes.size(), target.get())) {
        throw decode_error(std::string("corrupt PNG (") + failure.message + ")");
    }
    image& img = target->img;
    if (img.bits == 8)
        split_alpha(img, img.samples8);
    else
        split_alpha(img, img.samples16);
    // Moves the samples out, so the buffers that `rows` points into leave the target; the row
    // pointers are not used again.
    return std::move(img);
}

std::vector<std::uint8_t> encode_png(const image& img) {
    png_failure failure;
    png_write_guard guard{
        png_create_write_struct(PNG_LIBPNG_VER_STRING, &failure, on_png_error, on_png_warning), nullptr};
    if (guard.png == nullptr) throw std::runtime_error("out of memory");
    guard.info = png_create_info_struct(guard.png);
    if (guard.info == nullptr) throw std::runtime_error("out of memory");
    std::vector<std::uint8_t> out;
    png_set_write_fn(guard.png, &out, write_to_memory, flush_memory);
    const std::size_t row_samples =
        static_cast<std::size_t>(img.width) * static_cast<std::size_t>(img.channels);
    std::vector<png_bytep> rows(static_cast<std::size_t>(img.height));
    for (std::size_t r = 0; r < rows.size(); ++r) {
        // libpng's row type is not const, but writing only reads the rows, so the casts do not
        // lead to changes in `img`.
        rows[r] = img.bits == 16 ? reinterpret_cast<png_bytep>(
                                       const_cast<std::uint16_t*>(img.samples16.data() + r * row_samples))
                                 : const_cast<png_bytep>(img.samples8.data() + r * row_samples);
    }
    if (!write_png(guard.png, guard.info, &img, &rows)) {
        throw std::runtime_error(std::string("PNG encoding failed (") + failure.message + ")");
    }
    return out;
}

std::vector<std::uint8_t> encode_png_indexed(int width, int height, const std::vector<std::uint8_t>& indices,
                                             const std::vector<std::uint8_t>& palette_rgb) {
    // Accepts 1 to 256 colours of three bytes each, so 12 bytes make 4 colours. Requiring exactly
    // width * height indices keeps the row pointers built below inside the vector.
    if (palette_rgb.size() % 3 != 0 || palette_rgb.empty() || palette_rgb.size() > 3 * 256 ||
        indices.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height)) {
        throw std::runtime_error("PNG encoding failed (bad palette image)");
    }
    png_failure failure;
    png_write_guard guard{
        png_create_write_struct(PNG_LIBPNG_VER_STRING, &failure, on_png_error, on_png_warning), nullptr};
    if (guard.png == nullptr) throw std::runtime_error("out of memory");
    guard.info = png_create_info_struct(guard.png);
    if (guard.info == nullptr) throw std::runtime_error("out of memory");
    std::vector<std::uint8_t> out;
    png_set_write_fn(guard.png, &out, write_to_memory, flush_memory);
    indexed_picture pic{width, height, &indices, {}};
    for (std::size_t i = 0; i < palette_rgb.size(); i += 3)
        pic.palette.push_back(png_color{palette_rgb[i], palette_rgb[i + 1], palette_rgb[i + 2]});
    std::vector<png_bytep> rows(static_cast<std::size_t>(height));
    for (std::size_t r = 0; r < rows.size(); ++r)
        rows[r] = const_cast<png_bytep>(indices.data() + r * static_cast<std::size_t>(width));
    if (!write_png_indexed(guard.png, guard.info, &pic, &rows)) {
        throw std::runtime_error(std::string("PNG encoding failed (") + failure.message + ")");
    }
    return out;
}

}  // namespace iqm
