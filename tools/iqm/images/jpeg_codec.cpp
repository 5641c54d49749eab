// libjpeg glue: an error manager that jumps back instead of exiting, memory source and sink.
#include "jpeg_codec.h"

#include <cstdio>
// jpeglib.h needs FILE and size_t declared before it.
#include <jpeglib.h>

#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

namespace iqm {

namespace {

struct jpeg_failure {
    jpeg_error_mgr mgr;  // first member: libjpeg hands back a pointer to it
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void on_jpeg_error(j_common_ptr cinfo) {
    auto* failure = reinterpret_cast<jpeg_failure*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, failure->message);
    std::longjmp(failure->jump, 1);
}

// Level -1 is a warning about damaged data; higher levels are trace messages.
void on_jpeg_message(j_common_ptr cinfo, int level) {
    if (level < 0) on_jpeg_error(cinfo);
}

void install_error_manager(jpeg_failure* failure) {
    jpeg_std_error(&failure->mgr);
    failure->mgr.error_exit = on_jpeg_error;
    failure->mgr.emit_message = on_jpeg_message;
    std::snprintf(failure->message, sizeof failure->message, "unknown libjpeg error");
}

struct jpeg_target {
    image img;
    std::string unsupported;  // set when the colour space cannot be measured
};

void prepare_target(jpeg_target* t, const jpeg_decompress_struct& cinfo) {
    check_dimensions(cinfo.output_width, cinfo.output_height,
                     static_cast<std::uint64_t>(cinfo.output_components));
    admit_image({cinfo.output_width, cinfo.output_height, static_cast<std::uint64_t>(cinfo.output_components), 1});
    image& img = t->img;
    img.width = static_cast<int>(cinfo.output_width);
    img.height = static_cast<int>(cinfo.output_height);
    img.channels = cinfo.output_components;
    img.bits = 8;
    img.max_value = 255;
    img.format = "JPEG";
    // Grown as rows arrive (see read_jpeg), never sized from the header alone.
}

// The decoder's own memory for one image: its coefficient buffers (two bytes a coefficient) for
// 256 M samples, e.g. a 16384 x 16384 colour image with subsampled chroma.
constexpr long MAX_DECODER_BYTES = 1L << 30;

// With Huffman coding every scan codes each 8x8 block of its components in one bit or more,
// and a file needs at least one complete scan, since the decoder's warnings about missing or cut
// data are errors here. So the component with the fewest blocks has at most 8 per byte of the
// file; a header that declares more is refused before the decoder (whose multi-scan mode holds
// every block) or this reader allocates anything of the image's size. An arithmetic coder can
// spend far less than a bit on a block (a flat 1024 x 1024 image takes 128 bytes), so no such
// bound holds there: those files are held only by the row-by-row growth of the samples.
void check_data_bound(const jpeg_decompress_struct& cinfo, std::size_t file_size) {
    if (cinfo.arith_code) return;
    std::uint64_t fewest = UINT64_MAX;
    for (int c = 0; c < cinfo.num_components; ++c) {
        const jpeg_component_info& comp = cinfo.comp_info[c];
        fewest = std::min(fewest, std::uint64_t{comp.width_in_blocks} * comp.height_in_blocks);
    }
    if (fewest > 8 * static_cast<std::uint64_t>(file_size)) {
        throw decode_error("not enough image data: " + std::to_string(cinfo.image_width) + "x" +
                           std::to_string(cinfo.image_height) + " needs " + std::to_string(fewest) +
                           " coded blocks, more than a file of " + std::to_string(file_size) +
                           " bytes can hold");
    }
}

// libjpeg reports errors by longjmp into this frame, so it owns nothing with a destructor.
// Returns false after such an error or when the colour space is not supported.
bool read_jpeg(jpeg_decompress_struct* cinfo, jpeg_failure* failure, const std::uint8_t* data,
               std::size_t size, jpeg_target* t) {
    if (setjmp(failure->jump)) return false;
    jpeg_create_decompress(cinfo);
    jpeg_mem_src(cinfo, data, static_cast<unsigned long>(size));
    jpeg_read_header(cinfo, TRUE);
    check_data_bound(*cinfo, size);
    if (cinfo->jpeg_color_space == JCS_CMYK || cinfo->jpeg_color_space == JCS_YCCK) {
        t->unsupported = "CMYK";
        return false;
    }
    cinfo->out_color_space = cinfo->jpeg_color_space == JCS_GRAYSCALE ? JCS_GRAYSCALE : JCS_RGB;
    check_dimensions(cinfo->image_width, cinfo->image_height, cinfo->out_color_space == JCS_GRAYSCALE ? 1 : 3);
    // A multi-scan file's decoder holds every coefficient of the image before it delivers a row,
    // and an arithmetic-coded one can declare far more than its data holds (see check_data_bound):
    // past this much the decoder fails with an error instead of allocating.
    cinfo->mem->max_memory_to_use = MAX_DECODER_BYTES;
    jpeg_start_decompress(cinfo);
    prepare_target(t, *cinfo);
    const std::size_t row_samples =
        static_cast<std::size_t>(t->img.width) * static_cast<std::size_t>(t->img.channels);
    // The samples grow with the rows the decoder delivers: a file whose data ends early fails
    // after as many rows as it held, not after a buffer for all the rows it declared.
    while (cinfo->output_scanline < cinfo->output_height) {
        const std::size_t filled = static_cast<std::size_t>(cinfo->output_scanline) * row_samples;
        std::vector<std::uint8_t>& samples = t->img.samples8;
        if (samples.capacity() < filled + row_samples)  // doubling, capped at the whole image
            samples.reserve(std::min(t->img.sample_count(), std::max(2 * samples.capacity(), filled + row_samples)));
        samples.resize(filled + row_samples);
        JSAMPROW row = t->img.samples8.data() + filled;
        jpeg_read_scanlines(cinfo, &row, 1);
    }
    jpeg_finish_decompress(cinfo);
    return true;
}

struct memory_sink {
    unsigned char* data = nullptr;
    unsigned long size = 0;
    ~memory_sink() { std::free(data); }
};

bool write_jpeg(jpeg_compress_struct* cinfo, jpeg_failure* failure, const image* img, int quality,
                memory_sink* sink) {
    if (setjmp(failure->jump)) return false;
    jpeg_create_compress(cinfo);
    jpeg_mem_dest(cinfo, &sink->data, &sink->size);
    cinfo->image_width = static_cast<JDIMENSION>(img->width);
    cinfo->image_height = static_cast<JDIMENSION>(img->height);
    cinfo->input_components = img->channels;
    cinfo->in_color_space = img->channels == 3 ? JCS_RGB : JCS_GRAYSCALE;
    jpeg_set_defaults(cinfo);
    jpeg_set_quality(cinfo, quality, TRUE);
    jpeg_start_compress(cinfo, TRUE);
    const std::size_t row_samples =
        static_cast<std::size_t>(img->width) * static_cast<std::size_t>(img->channels);
    while (cinfo->next_scanline < cinfo->image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(img->samples8.data() + cinfo->next_scanline * row_samples);
        jpeg_write_scanlines(cinfo, &row, 1);
    }
    jpeg_finish_compress(cinfo);
    return true;
}

}  // namespace

image decode_jpeg(const std::vector<std::uint8_t>& bytes) {
    jpeg_failure failure;
    install_error_manager(&failure);
    jpeg_decompress_struct cinfo;
    std::memset(&cinfo, 0, sizeof cinfo);
    cinfo.err = &failure.mgr;
    struct guard {
        jpeg_decompress_struct* c;
        ~guard() { jpeg_destroy_decompress(c); }
    } destroy{&cinfo};
    auto target = std::make_unique<jpeg_target>();
    if (!read_jpeg(&cinfo, &failure, bytes.data(), bytes.size(), target.get())) {
        if (!target->unsupported.empty())
            throw decode_error("unsupported JPEG colour space (" + target->unsupported + ")");
        throw decode_error(std::string("corrupt JPEG (") + failure.message + ")");
    }
    return std::move(target->img);
}

std::vector<std::uint8_t> encode_jpeg(const image& img, int quality) {
    if (img.bits != 8 || (img.channels != 1 && img.channels != 3)) {
        throw std::runtime_error("JPEG encoding needs 8-bit gray or RGB samples");
    }
    jpeg_failure failure;
    install_error_manager(&failure);
    jpeg_compress_struct cinfo;
    std::memset(&cinfo, 0, sizeof cinfo);
    cinfo.err = &failure.mgr;
    memory_sink sink;
    struct guard {
        jpeg_compress_struct* c;
        ~guard() { jpeg_destroy_compress(c); }
    } destroy{&cinfo};
    if (!write_jpeg(&cinfo, &failure, &img, quality, &sink)) {
        throw std::runtime_error(std::string("JPEG encoding failed (") + failure.message + ")");
    }
    return std::vector<std::uint8_t>(sink.data, sink.data + sink.size);
}

}  // namespace iqm
