// Per-task scratch of the tile engines, allocated in one piece before any task starts.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace iq {

// One block per task that can run at once, allocated before any task starts: a task then cannot
// fail, and a failed allocation leaves every output untouched. A task borrows any free block; at
// most as many tasks run at once as there are blocks. Blocks start on 64-byte boundaries and are
// zero-filled once, at construction.
class scratch_blocks {
public:
    scratch_blocks(int count, std::size_t floats)
        : count_(count),
          stride_((floats + FLOATS_PER_LINE - 1) / FLOATS_PER_LINE * FLOATS_PER_LINE),
          storage_(static_cast<std::size_t>(count) * stride_ + FLOATS_PER_LINE, 0.0f),
          busy_(new std::atomic<bool>[static_cast<std::size_t>(count)]) {
        for (int i = 0; i < count_; ++i) busy_[i].store(false, std::memory_order_relaxed);
        const auto address = reinterpret_cast<std::uintptr_t>(storage_.data());
        base_ = storage_.data() + (LINE - address % LINE) % LINE / sizeof(float);
    }

    int claim() {
        for (;;) {
            for (int i = 0; i < count_; ++i) {
                if (!busy_[i].load(std::memory_order_relaxed) &&
                    !busy_[i].exchange(true, std::memory_order_acquire)) {
                    return i;
                }
            }
        }
    }
    void release(int i) { busy_[i].store(false, std::memory_order_release); }
    float* block(int i) { return base_ + static_cast<std::size_t>(i) * stride_; }

private:
    static constexpr std::size_t LINE = 64;
    static constexpr std::size_t FLOATS_PER_LINE = LINE / sizeof(float);
    int count_;
    std::size_t stride_;
    std::vector<float> storage_;
    std::unique_ptr<std::atomic<bool>[]> busy_;
    float* base_ = nullptr;
};

}  // namespace iq
