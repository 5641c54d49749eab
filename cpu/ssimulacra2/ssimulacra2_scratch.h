// Scratch that outlives a call: the blocks of the last calls are kept (a few, lock-free) and
// handed to the next call that fits in one, so a stream of calls (the frames of a clip) touches
// no fresh page after the first.
#pragma once

#include <cstddef>

namespace iq {
namespace s2 {

class cached_scratch {
public:
    // A kept block of at least `floats` floats, or a new one (operator new: throws when memory is
    // exhausted). 64-byte aligned; its contents are whatever the last user left.
    explicit cached_scratch(std::size_t floats);
    ~cached_scratch();  // back to the cache, or freed when the cache is full of larger blocks
    cached_scratch(const cached_scratch&) = delete;
    cached_scratch& operator=(const cached_scratch&) = delete;

    float* data() const { return data_; }

    struct block;

private:
    block* block_;
    float* data_;
};

}  // namespace s2
}  // namespace iq
