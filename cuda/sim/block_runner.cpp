// Cooperative scheduling of a block's CUDA threads. A thread runs until it reaches a barrier, a
// warp rendezvous or its end, then hands the host thread straight to the next runnable thread;
// when none is left the barrier opens (everyone unfinished has arrived) or the block is stuck.
#include "block_runner.h"

#include <cstring>
#include <utility>

namespace iq {
namespace sim {

namespace {

thread_local block_runner* tls_running = nullptr;
thread_local const block_coords* tls_block = nullptr;
thread_local const uint3* tls_thread_idx = nullptr;

std::uint64_t mix(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Source lane of a shuffle, or -1 when the lane keeps its own value.
int source_lane(int lane, shuffle_kind kind, int arg, int width) {
    const int segment = lane & ~(width - 1);
    switch (kind) {
        case shuffle_kind::idx: return segment + (arg & (width - 1));
        case shuffle_kind::up: return lane - segment >= arg ? lane - arg : -1;
        case shuffle_kind::down: return lane - segment + arg < width ? lane + arg : -1;
        case shuffle_kind::bfly: {
            const int src = lane ^ arg;
            return src >= 0 && src < segment + width ? src : -1;
        }
    }
    return -1;
}

}  // namespace

block_runner& block_runner::of_this_thread() {
    thread_local std::unique_ptr<block_runner> runner;
    if (!runner) runner.reset(new block_runner());
    return *runner;
}

block_runner* block_runner::running() { return tls_running; }

const block_coords& running_block() { return *tls_block; }
const uint3& running_thread_index() { return *tls_thread_idx; }

block_runner::block_runner() { host_.adopt_current_thread(); }

block_runner::~block_runner() {
    for (void* context : warp_contexts_) destroy_sanitizer_context(context);
}

cudaError_t block_runner::run(const block_coords& coords, void (*body)(void*), void* context, schedule order) {
    const dim3 dim = coords.block_dim;
    const unsigned count = dim.x * dim.y * dim.z;
    while (threads_.size() < count) {
        const std::size_t warp_index = threads_.size() / 32;
        if (warp_contexts_[warp_index] == nullptr) warp_contexts_[warp_index] = create_sanitizer_context();
        threads_.push_back(std::make_unique<cuda_thread>());
        threads_.back()->runner = this;
        threads_.back()->context.set_sanitizer_context(warp_contexts_[warp_index]);
    }
    queue_.reserve(count);
    scratch_.reserve(count);
    for (unsigned i = 0; i < count; ++i) {
        cuda_thread& t = *threads_[i];
        t.index = uint3{i % dim.x, (i / dim.x) % dim.y, i / (dim.x * dim.y)};
        t.linear = i;
        t.st = state::runnable;
        if (!t.started) {
            t.context.prepare(&block_runner::thread_main, &t);
            t.started = true;
        }
    }
    for (warp& w : warps_) w.expected = w.arrived = 0;
    count_ = count;
    live_ = count;
    at_barrier_ = 0;
    phase_ = 0;
    order_ = order;
    failed_ = false;
    fault_ = cudaSuccess;
    accesses_ = 0;
    body_ = body;
    context_ = context;
    queue_.clear();
    queue_head_ = 0;
    scratch_.clear();
    for (unsigned i = 0; i < count; ++i) scratch_.push_back(i);
    enqueue_all(scratch_);

    tls_block = &coords;
    tls_running = this;
    cuda_thread* first = next_runnable();
    current_ = first;
    tls_thread_idx = &first->index;
    switch_fiber(host_, first->context);
    // Back on the host: every thread finished, or the block is stuck.
    tls_running = nullptr;
    tls_block = nullptr;
    tls_thread_idx = nullptr;
    current_ = nullptr;
    if (failed_) discard_warps(count);
    return failed_ ? (fault_ != cudaSuccess ? fault_ : cudaErrorLaunchFailure) : cudaSuccess;
}

// A CUDA thread's fiber runs the kernel once per block, and between blocks waits where it
// finished: its frames unwind normally, which keeps the sanitizers' view of its stack exact.
void block_runner::thread_main(void* self) {
    cuda_thread& t = *static_cast<cuda_thread*>(self);
    t.context.entered();
    block_runner& r = *t.runner;
    for (;;) {
        r.body_(r.context_);
        t.st = state::finished;
        --r.live_;
        r.give_way(t);
    }
}

// After a stuck block, the fibers of its warps are left in the middle of the kernel: they start
// afresh next time, in new sanitizer contexts (the old ones still hold their unfinished frames).
void block_runner::discard_warps(unsigned count) {
    const std::size_t warps = (count + 31) / 32;
    for (std::size_t w = 0; w < warps; ++w) {
        destroy_sanitizer_context(warp_contexts_[w]);
        warp_contexts_[w] = create_sanitizer_context();
        for (std::size_t i = 32 * w; i < 32 * w + 32 && i < threads_.size(); ++i) {
            threads_[i]->started = false;
            threads_[i]->context.set_sanitizer_context(warp_contexts_[w]);
        }
    }
}

// Appends threads to the run queue: in the given (index) order, or in an order drawn from the
// block's seed and the number of hand-overs so far.
void block_runner::enqueue_all(std::vector<unsigned>& ids) {
    if (order_.shuffled && ids.size() > 1) {
        std::uint64_t draw = mix(order_.seed ^ mix(++phase_));
        for (std::size_t i = ids.size() - 1; i > 0; --i) {
            draw = mix(draw);
            const std::size_t j = static_cast<std::size_t>(draw % (i + 1));
            std::swap(ids[i], ids[j]);
        }
    }
    for (unsigned id : ids) queue_.push_back(id);
}

block_runner::cuda_thread* block_runner::next_runnable() {
    for (;;) {
        if (queue_head_ < queue_.size()) return threads_[queue_[queue_head_++]].get();
        queue_.clear();
        queue_head_ = 0;
        if (failed_ || live_ == 0) return nullptr;
        if (at_barrier_ != live_) {
            failed_ = true;  // waiting on a rendezvous that a finished or diverged thread will never join
            return nullptr;
        }
        scratch_.clear();
        const char* site = nullptr;
        for (unsigned i = 0; i < count_; ++i) {
            if (threads_[i]->st == state::at_barrier) {
                // Threads of a block meeting at different barriers: undefined on the device.
                if (site != nullptr && threads_[i]->barrier_site != site &&
                    std::strcmp(threads_[i]->barrier_site, site) != 0) {
                    failed_ = true;
                    return nullptr;
                }
                site = threads_[i]->barrier_site;
                threads_[i]->st = state::runnable;
                scratch_.push_back(i);
            }
        }
        at_barrier_ = 0;
        enqueue_all(scratch_);
    }
}

void block_runner::give_way(cuda_thread& self) {
    cuda_thread* next = next_runnable();
    if (next == &self) return;
    current_ = next;
    if (next != nullptr) {
        tls_thread_idx = &next->index;
        switch_fiber(self.context, next->context);
    } else {
        switch_fiber(self.context, host_);
    }
}

void block_runner::abandon(cuda_thread& self, cudaError_t error) {
    failed_ = true;
    if (fault_ == cudaSuccess) fault_ = error;
    current_ = nullptr;
    switch_fiber(self.context, host_);
    __builtin_unreachable();
}

void block_runner::fault(cudaError_t error) { abandon(*current_, error); }

void block_runner::memory_access() {
    if (!order_.shuffled) return;
    // One access in four hands over; the draw depends on the block's seed and the access count.
    if ((mix(order_.seed ^ ++accesses_) & 3u) != 0) return;
    cuda_thread& self = *current_;
    queue_.push_back(self.linear);
    give_way(self);
}

void block_runner::sync_threads(const char* site) {
    cuda_thread& self = *current_;
    self.st = state::at_barrier;
    self.barrier_site = site;
    ++at_barrier_;
    give_way(self);
}

std::uint64_t block_runner::warp_shuffle(unsigned mask, std::uint64_t bits, shuffle_kind kind, int lane_arg,
                                         int width) {
    cuda_thread& self = *current_;
    const unsigned lane = self.linear & 31u;
    const unsigned first = self.linear - lane;
    const unsigned in_warp = count_ - first < 32 ? count_ - first : 32;
    const unsigned present = in_warp == 32 ? 0xFFFFFFFFu : (1u << in_warp) - 1u;
    const unsigned members = mask & present;
    const unsigned bit = 1u << lane;
    warp& w = warps_[first >> 5];
    // A lane outside its own mask, lanes disagreeing on the mask, or a width that is not a power
    // of two up to 32 is undefined on the device; here the block stops with a launch failure.
    const bool width_ok = width >= 1 && width <= 32 && (width & (width - 1)) == 0;
    // So is a mask naming lanes that do not exist (a full mask in a warp of fewer than 32
    // threads) or that have already finished.
    bool lanes_ok = (mask & ~present) == 0;
    for (unsigned l = 0; l < in_warp && lanes_ok; ++l) {
        if ((mask >> l & 1u) && threads_[first + l]->st == state::finished) lanes_ok = false;
    }
    if (!(members & bit) || (w.arrived != 0 && w.expected != members) || !width_ok || !lanes_ok) {
        abandon(self, cudaErrorLaunchFailure);
    }
    if (w.arrived == 0) w.expected = members;
    w.value[lane] = bits;
    w.kind[lane] = kind;
    w.lane_arg[lane] = lane_arg;
    w.width[lane] = width;
    w.arrived |= bit;
    if (w.arrived != w.expected) {
        self.st = state::at_warp;
        give_way(self);
        return w.result[lane];
    }
    // Last lane in: every lane's result is fixed now, before any of them can deposit again.
    scratch_.clear();
    for (unsigned l = 0; l < 32; ++l) {
        if (!(w.expected >> l & 1u)) continue;
        const int src = source_lane(static_cast<int>(l), w.kind[l], w.lane_arg[l], w.width[l]);
        const bool from_member = src >= 0 && src < 32 && (w.expected >> src & 1u);
        w.result[l] = from_member ? w.value[src] : w.value[l];
        if (l != lane) {
            threads_[first + l]->st = state::runnable;
            scratch_.push_back(first + l);
        }
    }
    w.arrived = 0;
    enqueue_all(scratch_);
    return w.result[lane];
}

void sync_threads(const char* site) {
    if (block_runner* r = block_runner::running()) r->sync_threads(site);
}

void misaligned_access(const void*) {
    if (block_runner* r = block_runner::running()) r->fault(cudaErrorMisalignedAddress);
}

std::uint64_t warp_shuffle(unsigned mask, std::uint64_t bits, shuffle_kind kind, int lane_arg, int width) {
    if (block_runner* r = block_runner::running()) return r->warp_shuffle(mask, bits, kind, lane_arg, width);
    return bits;
}

void sync_warp(unsigned mask) { (void)warp_shuffle(mask, 0, shuffle_kind::idx, 0, 32); }

}  // namespace sim
}  // namespace iq
