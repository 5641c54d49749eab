// read(2) on a descriptor, retried on interruption; standard input is never closed.
#include "byte_stream.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "image.h"
#include "mapping_guard.h"
#include "standard_streams.h"

namespace iqm {

namespace {

// Also the most that peek() can return for a stream that is not mapped.
constexpr std::size_t BUFFER_BYTES = 1 << 16;

}  // namespace

byte_stream::byte_stream(const std::string& path) : buf_(BUFFER_BYTES) {
    if (path == "-") {
        // A closed standard input is not a stream to read: descriptor 0 then holds whatever the
        // process opened first.
        if (standard_input_closed()) throw decode_error("is closed; \"-\" reads a clip from standard input");
        // owned_ stays false here, so the destructor leaves descriptor 0 open and the constructor
        // does not map it, even when it is redirected from a regular file.
        fd_ = STDIN_FILENO;
    } else {
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) throw decode_error(std::string("cannot open: ") + std::strerror(errno));
        // Must be set before inspect(), which closes the descriptor itself when it refuses a
        // folder.
        owned_ = true;
    }
    inspect();
    if (owned_) map_file();
}

// The caller keeps ownership and the file is not mapped: reading starts at the descriptor's
// current offset, which need not be the start of the file.
byte_stream::byte_stream(int fd) : fd_(fd), buf_(BUFFER_BYTES) { inspect(); }

void byte_stream::inspect() {
    struct stat st {};
    // A failed fstat is not an error: file_size_ stays -1, so map_file() returns early and the
    // path is read as a stream.
    if (fstat(fd_, &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            // The destructor does not run when a constructor throws, so the descriptor has to be
            // closed here.
            if (owned_) ::close(fd_);
            throw decode_error("is a directory, not a video file");
        }
        if (S_ISREG(st.st_mode)) file_size_ = static_cast<std::int64_t>(st.st_size);
    }
}

// Files named on the command line are mapped whole; where that fails they are read as streams.
void byte_stream::map_file() {
    // Covers -1 (not a regular file) and 0, since mmap refuses an empty length. Such input goes
    // through read().
    if (file_size_ <= 0) return;
    const std::size_t bytes = static_cast<std::size_t>(file_size_);
    void* m = ::mmap(nullptr, bytes, PROT_READ, MAP_PRIVATE, fd_, 0);
    if (m == MAP_FAILED) return;
    // The guard keeps a pointer to shrank_, so this object must stay at its address while the
    // mapping is guarded; the deleted copy operations help ensure that.
    guard_ = guard_mapping(m, bytes, &shrank_);
    if (guard_ < 0) {
        ::munmap(m, bytes);
        return;
    }
    ::madvise(m, bytes, MADV_SEQUENTIAL);
    // From here on map_ selects the mapped path in the other methods. With begin_ and end_
    // spanning the file, the cursor arithmetic is the same as for buf_, and no refill is needed.
    map_ = static_cast<char*>(m);
    map_bytes_ = bytes;
    begin_ = 0;
    end_ = bytes;
}

byte_stream::~byte_stream() {
    if (map_) {
        // The guard slot goes first: once unmapped, the address range could be reused by another
        // mapping while the guard still covered it.
        unguard_mapping(guard_);
        ::munmap(map_, map_bytes_);
    }
    if (owned_) ::close(fd_);
}

bool byte_stream::shrank() const {
    if (shrank_.load()) return true;
    if (!map_) return false;
    // Bytes past the new end but on its last page read as zero without a fault: the size tells.
    struct stat st {};
    // Compares against the size at mapping time. With 4096-byte pages, a file cut from 8000 to
    // 5000 bytes still has its second page, so reading byte 7000 raises no fault and only this
    // check notices.
    return fstat(fd_, &st) == 0 && static_cast<std::uint64_t>(st.st_size) < map_bytes_;
}

const std::uint8_t* byte_stream::view(std::size_t n, std::size_t* got) {
    *got = std::min(n, end_ - begin_);
    const auto* p = reinterpret_cast<const std::uint8_t*>(map_ + begin_);
    begin_ += *got;
    position_ += *got;
    return p;
}

void byte_stream::release_before(std::uint64_t offset) {
    if (!map_) return;
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // Rounds down, because the page holding offset may still be in use: with 4096-byte pages,
    // offset 10000 releases only up to 8192.
    const std::size_t upto = static_cast<std::size_t>(std::min<std::uint64_t>(offset, map_bytes_)) / page * page;
    if (upto <= released_) return;
    ::madvise(map_ + released_, upto - released_, MADV_DONTNEED);
    released_ = upto;
}

void byte_stream::release_range(std::uint64_t begin, std::uint64_t end) const {
    if (!map_) return;
    const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    // Rounds begin up and end down, so pages shared with neighbouring ranges stay: with 4096-byte
    // pages, [5000, 20000) releases 8192 to 16384. released_ is left alone, which lets several
    // threads call this without sharing a written member.
    const std::uint64_t from = (begin + page - 1) / page * page;
    const std::uint64_t to = std::min<std::uint64_t>(end, map_bytes_) / page * page;
    if (to > from) ::madvise(map_ + from, static_cast<std::size_t>(to - from), MADV_DONTNEED);
}

// Discards the buffer's contents, so it may be called only when begin_ == end_.
bool byte_stream::refill() {
    if (map_) return false;  // the whole file is in view
    begin_ = 0;
    end_ = 0;
    for (;;) {
        const ssize_t got = ::read(fd_, buf_.data(), buf_.size());
        if (got > 0) {
            end_ = static_cast<std::size_t>(got);
            return true;
        }
        if (got == 0) return false;
        if (errno != EINTR) throw decode_error(std::string("cannot read: ") + std::strerror(errno));
    }
}

std::size_t byte_stream::read(void* dst, std::size_t n) {
    char* out = static_cast<char*>(dst);
    // Bytes already buffered by peek() or read_line() come first, or the payload would lose its
    // start. With 30 bytes buffered and n = 100, 30 are copied and 70 are read from the
    // descriptor.
    std::size_t done = std::min(n, end_ - begin_);
    if (done > 0) std::memcpy(out, data() + begin_, done);
    begin_ += done;
    if (map_) {
        position_ += done;
        return done;
    }
    // Payloads go straight to their destination, without a copy through the buffer.
    while (done < n) {
        // Each request is capped at 1 GiB. Pipes may deliver less than asked, so the loop goes on
        // until n bytes or the end of the stream.
        const ssize_t got = ::read(fd_, out + done, std::min<std::size_t>(n - done, 1 << 30));
        if (got == 0) break;
        if (got < 0) {
            if (errno == EINTR) continue;
            throw decode_error(std::string("cannot read: ") + std::strerror(errno));
        }
        done += static_cast<std::size_t>(got);
    }
    position_ += done;
    return done;
}

std::string byte_stream::peek(std::size_t n) {
    if (map_) return std::string(map_ + begin_, std::min(n, end_ - begin_));
    // A larger n could never be satisfied from buf_, and the fill loop below would ask for zero
    // bytes and take that for the end of the stream.
    n = std::min(n, buf_.size());
    if (end_ - begin_ < n) {
        // Move what is left to the front, then read until n bytes or the end.
        std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
        while (end_ < n) {
            // Asks for all the free space rather than just n; the surplus stays buffered for later
            // calls. position_ does not move, as nothing has been handed out.
            const ssize_t got = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
            if (got == 0) break;
            if (got < 0) {
                if (errno == EINTR) continue;
                throw decode_error(std::string("cannot read: ") + std::strerror(errno));
            }
            end_ += static_cast<std::size_t>(got);
        }
    }
    return std::string(buf_.data() + begin_, std::min(n, end_ - begin_));
}

// Gathers the line in pieces, since on a stream it may span several buffer fills. position_
// advances by what is consumed, including the '\n', which is not put in out.
byte_stream::line byte_stream::read_line(std::string* out, std::size_t max) {
    out->clear();
    for (;;) {
        // An empty out means no byte came before the end. A blank line returns ok instead, because
        // its '\n' is found below.
        if (begin_ == end_ && !refill()) return out->empty() ? line::end : line::unterminated;
        const char* start = data() + begin_;
        const std::size_t avail = end_ - begin_;
        const void* nl = std::memchr(start, '\n', avail);
        const std::size_t take = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - start) : avail;
        // The '\n' does not count towards max. With max = 4, "abcd\n" is ok, while "abcde\n"
        // returns too_long with "abcd" in out and "e" as the next unread byte.
        if (out->size() + take > max) {
            const std::size_t room = max - out->size();
            out->append(start, room);
            begin_ += room;
            position_ += room;
            return line::too_long;
        }
        out->append(start, take);
        begin_ += take;
        position_ += take;
        if (nl) {
            ++begin_;
            ++position_;
            return line::ok;
        }
    }
}

}  // namespace iqm
