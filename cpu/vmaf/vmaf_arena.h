// Scratch of the VMAF feature engine kept between calls: a host measuring a clip frame by frame
// then allocates (and touches fresh pages) once, not per frame.
#pragma once

#include <cstddef>
#include <memory>

namespace iq {

// A block of at least the bytes asked for, 64-byte aligned, borrowed whole for one call from a few
// kept blocks (one per call running at once, up to ARENA_BLOCKS; calls beyond that many at once
// get a block of their own, freed at the end). A kept block grows when a call needs more and is
// kept at its largest until the library is unloaded. Throws std::bad_alloc, with nothing kept or
// borrowed, when memory is exhausted. Its contents are whatever an earlier call left.
class vmaf_scratch_lease {
public:
    explicit vmaf_scratch_lease(std::size_t bytes);
    ~vmaf_scratch_lease();
    vmaf_scratch_lease(const vmaf_scratch_lease&) = delete;
    vmaf_scratch_lease& operator=(const vmaf_scratch_lease&) = delete;
    unsigned char* data() const { return data_; }

    static constexpr int ARENA_BLOCKS = 4;

private:
    int slot_ = -1;  // the kept block borrowed, or -1 for a block of this call's own
    std::unique_ptr<unsigned char[]> own_;
    unsigned char* data_ = nullptr;
};

}  // namespace iq
