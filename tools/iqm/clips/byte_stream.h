// Sequential reading of a file or of standard input, with a small buffer for header lines and
// direct reads for frame payloads. A regular file is mapped instead: its bytes are handed out in
// place, and the pages behind what every reader is done with are given back. Should the file
// shrink meanwhile, what it no longer holds reads as zeros and shrank() tells.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace iqm {

class byte_stream {
public:
    // "-" is standard input. Throws decode_error when the path cannot be opened or is a folder.
    explicit byte_stream(const std::string& path);
    // Reads an open descriptor, which stays open afterwards.
    explicit byte_stream(int fd);
    ~byte_stream();
    byte_stream(const byte_stream&) = delete;
    byte_stream& operator=(const byte_stream&) = delete;

    // Size of a regular file in bytes; -1 for pipes, terminals and other streams.
    std::int64_t file_size() const { return file_size_; }
    // Bytes handed out so far.
    std::uint64_t position() const { return position_; }

    // Reads n bytes unless the stream ends first; returns how many were read. Throws decode_error
    // on a read error.
    std::size_t read(void* dst, std::size_t n);

    // Up to n bytes from the current position without consuming them (n at most the buffer size).
    std::string peek(std::size_t n);

    // Mapped files only: the next n bytes in place (fewer where the file ends; *got says how many),
    // consumed like read(). They stay valid until release_before() passes them.
    bool mapped() const { return map_ != nullptr; }
    const std::uint8_t* view(std::size_t n, std::size_t* got);
    // Mapped files only: the whole pages before byte offset `offset` are no longer needed; they
    // leave the process's memory (the file's pages stay cached by the system).
    void release_before(std::uint64_t offset);
    // Mapped files only: the whole pages inside [begin, end) are no longer needed. Safe to call
    // from several threads at once, for ranges other readers are done with.
    void release_range(std::uint64_t begin, std::uint64_t end) const;
    // Mapped files only: whether the file is now shorter than it was when mapped, or some byte
    // handed out was read after the file had shrunk below it (such bytes read as zero).
    bool shrank() const;

    enum class line { ok, end, too_long, unterminated };
    // One line without its '\n'. end: the stream ended before any byte; too_long: no '\n' within
    // max bytes; unterminated: the stream ended inside the line (out holds what came).
    line read_line(std::string* out, std::size_t max);

private:
    bool refill();   // false at the end of the stream
    void inspect();  // refuses folders, notes the size of regular files
    void map_file();
    char* data() { return map_ ? map_ : buf_.data(); }

    int fd_ = -1;
    bool owned_ = false;
    std::int64_t file_size_ = -1;
    std::uint64_t position_ = 0;
    std::vector<char> buf_;
    std::size_t begin_ = 0, end_ = 0;  // unread bytes of buf_, or of the mapped file
    char* map_ = nullptr;
    std::size_t map_bytes_ = 0;
    std::size_t released_ = 0;  // pages before this offset have been given back
    std::atomic<bool> shrank_{false};
    int guard_ = -1;  // the mapping's slot in the SIGBUS guard
};

}  // namespace iqm
