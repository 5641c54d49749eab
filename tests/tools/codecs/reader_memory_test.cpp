// The readers never ask for more memory than the file can supply: a header that declares a huge
// image over a few bytes of data is refused before anything of the declared size is allocated.
// Every operator new of this test binary is watched; requests above a cap fail at once, so a
// reader that trusts the header fails these tests quickly instead of touching gigabytes.
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "image_files.h"
#include "image_reader.h"
#include "tool_harness.h"

namespace {

std::atomic<std::size_t> largest_request{0};
constexpr std::size_t REQUEST_CAP = std::size_t{256} << 20;

void* watched_new(std::size_t n) {
    std::size_t seen = largest_request.load();
    while (n > seen && !largest_request.compare_exchange_weak(seen, n)) {
    }
    if (n > REQUEST_CAP) throw std::bad_alloc();
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t n) { return watched_new(n); }
void* operator new[](std::size_t n) { return watched_new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace iqm_test {
namespace {

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

void put_chunk(std::vector<std::uint8_t>& out, const char* type, const std::vector<std::uint8_t>& data) {
    put_u32(out, static_cast<std::uint32_t>(data.size()));
    std::vector<std::uint8_t> body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    out.insert(out.end(), body.begin(), body.end());
    put_u32(out, static_cast<std::uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size()))));
}

// A well-formed PNG whose header declares width x height but whose data is a few rows' worth.
std::vector<std::uint8_t> png_declaring(std::uint32_t width, std::uint32_t height, int bits, int colour_type,
                                        bool interlaced = false) {
    std::vector<std::uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<std::uint8_t> ihdr;
    put_u32(ihdr, width);
    put_u32(ihdr, height);
    ihdr.insert(ihdr.end(), {static_cast<std::uint8_t>(bits), static_cast<std::uint8_t>(colour_type), 0, 0,
                             static_cast<std::uint8_t>(interlaced ? 1 : 0)});
    put_chunk(out, "IHDR", ihdr);
    const std::vector<std::uint8_t> rows(64, 0);
    std::vector<std::uint8_t> packed(compressBound(rows.size()));
    uLongf packed_size = packed.size();
    compress(packed.data(), &packed_size, rows.data(), rows.size());
    packed.resize(packed_size);
    put_chunk(out, "IDAT", packed);
    put_chunk(out, "IEND", {});
    return out;
}

// A gray JPEG of width x height: random content, or flat; Huffman or arithmetic coding.
std::vector<std::uint8_t> jpeg_file(int width, int height, bool progressive, bool flat = false,
                                    bool arithmetic = false) {
    std::mt19937_64 rng(7);
    const test_image content = random_test_image(rng, width, height, 1, 8);
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* data = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &data, &size);
    c.image_width = static_cast<JDIMENSION>(width);
    c.image_height = static_cast<JDIMENSION>(height);
    c.input_components = 1;
    c.in_color_space = JCS_GRAYSCALE;
    jpeg_set_defaults(&c);
    if (progressive) jpeg_simple_progression(&c);
    c.arith_code = arithmetic ? TRUE : FALSE;
    jpeg_start_compress(&c, TRUE);
    std::vector<JSAMPLE> row(static_cast<std::size_t>(width));
    while (c.next_scanline < c.image_height) {
        for (int i = 0; i < width; ++i)
            row[i] = static_cast<JSAMPLE>(flat ? 0 : content.at(static_cast<int>(c.next_scanline), i, 0));
        JSAMPROW p = row.data();
        jpeg_write_scanlines(&c, &p, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    std::vector<std::uint8_t> out(data, data + size);
    std::free(data);
    return out;
}

// A real small JPEG with the frame header's size rewritten to width x height.
std::vector<std::uint8_t> jpeg_declaring(std::uint16_t width, std::uint16_t height, bool progressive) {
    std::vector<std::uint8_t> out = jpeg_file(16, 16, progressive);
    const std::uint8_t sof = progressive ? 0xC2 : 0xC0;
    for (std::size_t i = 0; i + 9 < out.size(); ++i) {
        if (out[i] == 0xFF && out[i + 1] == sof) {
            out[i + 5] = static_cast<std::uint8_t>(height >> 8);
            out[i + 6] = static_cast<std::uint8_t>(height);
            out[i + 7] = static_cast<std::uint8_t>(width >> 8);
            out[i + 8] = static_cast<std::uint8_t>(width);
            return out;
        }
    }
    ADD_FAILURE() << "no frame header";
    return out;
}

std::vector<std::uint8_t> text_bytes(const std::string& s) { return {s.begin(), s.end()}; }

struct hostile_case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    const char* message;  // the start of the decode_error's text
};

TEST(ReaderMemory, AHeaderThatPromisesMoreThanTheFileHoldsAllocatesNothingOfItsSize) {
    // clang-format off
    const std::vector<hostile_case> cases = {
        {"PNG 32768x32768 16-bit gray", png_declaring(32768, 32768, 16, 0), "not enough image data: 32768x32768 needs"},
        {"PNG 8000x8000 RGB", png_declaring(8000, 8000, 8, 2), "not enough image data: 8000x8000 needs"},
        {"PNG 30000x30000 1-bit gray", png_declaring(30000, 30000, 1, 0), "not enough image data: 30000x30000 needs"},
        {"PNG 8000x8000 16-bit RGB interlaced", png_declaring(8000, 8000, 16, 2, true), "not enough image data: 8000x8000 needs"},
        {"JPEG 30000x30000 baseline", jpeg_declaring(30000, 30000, false), "not enough image data: 30000x30000 needs"},
        {"JPEG 8000x8000 progressive", jpeg_declaring(8000, 8000, true), "not enough image data: 8000x8000 needs"},
        {"PGM 30000x30000", text_bytes("P5\n30000 30000\n255\nabc"), "truncated PGM (3 of 900000000 sample bytes)"},
        {"PPM 16-bit 8000x8000", text_bytes("P6\n8000 8000\n65535\nabcdef"), "truncated PPM (6 of 384000000 sample bytes)"},
    };
    // clang-format on
    for (const hostile_case& c : cases) {
        SCOPED_TRACE(c.what);
        largest_request = 0;
        std::string message = "(no error)";
        try {
            iqm::decode_image(c.bytes);
        } catch (const iqm::decode_error& e) {
            message = e.what();
        } catch (const std::bad_alloc&) {
            message = "(out of memory)";
        }
        EXPECT_EQ(0u, message.find(c.message)) << message;
        EXPECT_NE("(no error)", message);
        // Bounded by the file, not by the header: a few rows of the declared width at most.
        EXPECT_LE(largest_request.load(), std::size_t{1} << 20) << message;
    }
}

// The watch itself sees the readers' allocations: a real image needs its own size.
TEST(ReaderMemory, TheWatchSeesARealImagesBuffer) {
    scratch_dir dir;
    std::mt19937_64 rng(iq_test::test_seed());
    const test_image t = random_test_image(rng, 300, 200, 3, 8);
    write_png(dir / "a.png", t);
    write_jpeg(dir / "a.jpg", t, 90);
    for (const char* name : {"a.png", "a.jpg"}) {
        SCOPED_TRACE(name);
        largest_request = 0;
        const iqm::image img = iqm::decode_image(read_bytes(dir / name));
        EXPECT_EQ(300, img.width);
        EXPECT_GE(largest_request.load(), std::size_t{300} * 200 * 3);
    }
}

// A JPEG whose data ends early fails after the rows it held, having grown its samples with them.
TEST(ReaderMemory, ACutJpegAllocatesForTheRowsItHeldOnly) {
    std::vector<std::uint8_t> whole = jpeg_file(1000, 2000, false);
    whole.resize(whole.size() / 20);
    largest_request = 0;
    std::string message = "(no error)";
    try {
        iqm::decode_image(whole);
    } catch (const iqm::decode_error& e) {
        message = e.what();
    }
    EXPECT_EQ(0u, message.find("corrupt JPEG (Premature end of JPEG file)")) << message;
    EXPECT_LE(largest_request.load(), std::size_t{600} * 1000) << "the whole image is 2 MB";
}

// Files that code many blocks per byte are still images: Huffman coding at its densest (a flat
// image), and arithmetic coding, which spends far less than a bit on a flat block.
TEST(ReaderMemory, DenselyCodedFilesAreNotRefused) {
    for (const bool arithmetic : {false, true}) {
        SCOPED_TRACE(arithmetic ? "arithmetic" : "Huffman");
        const std::vector<std::uint8_t> flat = jpeg_file(1024, 1024, false, true, arithmetic);
        const iqm::image img = iqm::decode_image(flat);
        EXPECT_EQ(1024, img.width);
        EXPECT_EQ(std::size_t{1024} * 1024, img.samples8.size());
    }
}

}  // namespace
}  // namespace iqm_test
