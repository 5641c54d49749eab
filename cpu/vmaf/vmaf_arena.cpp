// The kept scratch blocks of the VMAF feature engine. A block is claimed with an atomic flag; a
// process forked while a call held one keeps that one marked busy (its calls use the others).
#include "vmaf_arena.h"

#include <atomic>
#include <cstdint>

namespace iq {
namespace {

struct kept_block {
    std::atomic<bool> busy{false};
    std::unique_ptr<unsigned char[]> memory;
    std::size_t bytes = 0;
};

kept_block blocks[vmaf_scratch_lease::ARENA_BLOCKS];

unsigned char* aligned(unsigned char* p) {
    return p + (64 - reinterpret_cast<std::uintptr_t>(p) % 64) % 64;
}

}  // namespace

vmaf_scratch_lease::vmaf_scratch_lease(std::size_t bytes) {
    for (int i = 0; i < ARENA_BLOCKS; ++i) {
        kept_block& b = blocks[i];
        if (b.busy.load(std::memory_order_relaxed) || b.busy.exchange(true, std::memory_order_acquire)) continue;
        if (b.bytes < bytes) {
            b.memory.reset();
            b.bytes = 0;
            try {
                b.memory.reset(new unsigned char[bytes + 64]);
            } catch (...) {
                b.busy.store(false, std::memory_order_release);
                throw;
            }
            b.bytes = bytes;
        }
        slot_ = i;
        data_ = aligned(b.memory.get());
        return;
    }
    own_.reset(new unsigned char[bytes + 64]);
    data_ = aligned(own_.get());
}

vmaf_scratch_lease::~vmaf_scratch_lease() {
    if (slot_ >= 0) blocks[slot_].busy.store(false, std::memory_order_release);
}

}  // namespace iq
