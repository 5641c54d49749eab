// Recognises the format of an image file by its first bytes and hands it to that format's reader.
#include "image_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "jpeg_codec.h"
#include "png_codec.h"
#include "pnm_reader.h"

namespace iqm {

namespace {

// Larger files are refused before any of them is read into memory.
constexpr long long MAX_FILE_BYTES = 1LL << 31;

bool starts_with(const std::vector<std::uint8_t>& b, std::initializer_list<int> prefix) {
    if (b.size() < prefix.size()) return false;
    std::size_t i = 0;
    for (int v : prefix) {
        if (b[i++] != static_cast<std::uint8_t>(v)) return false;
    }
    return true;
}

const char* file_kind(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a plain file";
}

}  // namespace

void check_dimensions(std::uint64_t width, std::uint64_t height, std::uint64_t channels) {
    if (width == 0 || height == 0)
        throw decode_error("image has no pixels (" + std::to_string(width) + "x" + std::to_string(height) +
                           ")");
    if (width > MAX_SIDE || height > MAX_SIDE || width * height * channels > MAX_SAMPLES) {
        throw decode_error("image too large (" + std::to_string(width) + "x" + std::to_string(height) + ")");
    }
}

namespace {
std::function<void(const image_shape&)> admission;
}

void set_image_admission(std::function<void(const image_shape&)> check) { admission = std::move(check); }

void admit_image(const image_shape& shape) {
    if (admission) admission(shape);
}

std::vector<std::uint8_t> read_file_bytes(const std::string& path) {
    // The type is checked on the name before anything is opened: opening a FIFO for reading
    // waits for a writer, and a device may never end.
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) throw decode_error(std::string("cannot open: ") + std::strerror(errno));
    if (S_ISDIR(st.st_mode)) throw decode_error("is a directory, not an image file");
    if (!S_ISREG(st.st_mode)) throw decode_error(std::string("not a regular file (") + file_kind(st.st_mode) + ")");
    // Non-blocking, so that a name swapped for a FIFO after the check cannot hang the open
    // either; the type is checked again on what was opened.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw decode_error(std::string("cannot open: ") + std::strerror(errno));
    std::unique_ptr<FILE, int (*)(FILE*)> file(fdopen(fd, "rb"), std::fclose);
    if (!file) {
        close(fd);
        throw decode_error(std::string("cannot open: ") + std::strerror(errno));
    }
    if (fstat(fd, &st) != 0) throw decode_error(std::string("cannot read: ") + std::strerror(errno));
    if (!S_ISREG(st.st_mode)) throw decode_error(std::string("not a regular file (") + file_kind(st.st_mode) + ")");
    if (st.st_size > MAX_FILE_BYTES) throw decode_error("file too large");
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
    const std::size_t got = bytes.empty() ? 0 : std::fread(bytes.data(), 1, bytes.size(), file.get());
    if (std::ferror(file.get())) throw decode_error(std::string("cannot read: ") + std::strerror(errno));
    bytes.resize(got);
    return bytes;
}

image decode_image(const std::vector<std::uint8_t>& bytes) {
    if (bytes.empty()) throw decode_error("empty file");
    if (starts_with(bytes, {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'})) return decode_png(bytes);
    if (starts_with(bytes, {0xFF, 0xD8, 0xFF})) return decode_jpeg(bytes);
    if (bytes.size() >= 2 && bytes[0] == 'P' && bytes[1] >= '1' && bytes[1] <= '7') return decode_pnm(bytes);
    throw decode_error("unsupported format (not PNG, JPEG or binary PGM/PPM)");
}

image read_image(const std::string& path) { return decode_image(read_file_bytes(path)); }

bool has_image_extension(const std::string& name) {
    const std::size_t dot = name.find_last_of('.');
    if (dot == std::string::npos) return false;
    std::string ext = name.substr(dot + 1);
    for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return ext == "png" || ext == "jpg" || ext == "jpeg" || ext == "pgm" || ext == "ppm" || ext == "pnm";
}

}  // namespace iqm
