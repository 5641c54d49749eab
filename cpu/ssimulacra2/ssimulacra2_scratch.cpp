// The kept scratch blocks: a few slots swapped atomically (no lock, so a fork() in the middle of
// a call elsewhere leaves nothing held), freed when the library is unloaded.
#include "ssimulacra2_scratch.h"

#include <atomic>
#include <cstdint>
#include <new>

namespace iq {
namespace s2 {

struct cached_scratch::block {
    std::size_t floats;
    float* storage;  // floats + 16, for the alignment
};

namespace {

constexpr int SLOTS = 4;

struct slots {
    std::atomic<cached_scratch::block*> slot[SLOTS] = {};
    ~slots() {
        for (auto& s : slot) {
            cached_scratch::block* b = s.exchange(nullptr);
            if (b != nullptr) {
                delete[] b->storage;
                delete b;
            }
        }
    }
};
slots kept;

void free_block(cached_scratch::block* b) {
    delete[] b->storage;
    delete b;
}

}  // namespace

cached_scratch::cached_scratch(std::size_t floats) : block_(nullptr) {
    for (auto& s : kept.slot) {
        block* b = s.load(std::memory_order_acquire);
        if (b != nullptr && b->floats >= floats && s.compare_exchange_strong(b, nullptr, std::memory_order_acq_rel)) {
            block_ = b;
            break;
        }
    }
    if (block_ == nullptr) {
        block* b = new block{floats, nullptr};
        try {
            b->storage = new float[floats + 16];
        } catch (...) {
            delete b;
            throw;
        }
        block_ = b;
    }
    const auto address = reinterpret_cast<std::uintptr_t>(block_->storage);
    data_ = block_->storage + (64 - address % 64) % 64 / sizeof(float);
}

cached_scratch::~cached_scratch() {
    block* b = block_;
    // An empty slot first; else the smallest kept block gives way to a larger one.
    for (auto& s : kept.slot) {
        block* empty = nullptr;
        if (s.compare_exchange_strong(empty, b, std::memory_order_acq_rel)) return;
    }
    for (auto& s : kept.slot) {
        block* old = s.load(std::memory_order_acquire);
        if (old != nullptr && old->floats < b->floats && s.compare_exchange_strong(old, b, std::memory_order_acq_rel)) {
            free_block(old);
            return;
        }
    }
    free_block(b);
}

}  // namespace s2
}  // namespace iq
