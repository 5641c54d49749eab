// Runs one thread block: every CUDA thread is a fiber, scheduled cooperatively on the calling host
// thread; barriers and warp shuffles are the only points where a thread gives way.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "fiber.h"
#include "sim_device.h"

namespace iq {
namespace sim {

// How a block's threads are ordered between barriers (see sim_control.h).
struct schedule {
    bool shuffled;
    std::uint64_t seed;  // already mixed with the launch and the block
};

class block_runner {
public:
    // The runner of the calling host thread, created on first use.
    static block_runner& of_this_thread();

    // Runs body(context) as every thread of the block and returns cudaSuccess, or the error the
    // device would report when the block cannot finish: cudaErrorLaunchFailure for threads
    // waiting at a barrier or shuffle that can never complete, at different barriers, or in a
    // shuffle naming lanes that do not exist; the fault of a thread that faulted
    // (cudaErrorMisalignedAddress, ...). Throws std::bad_alloc when stacks cannot be had.
    cudaError_t run(const block_coords& coords, void (*body)(void*), void* context, schedule order);

    // Entry points of the device-side built-ins, for the running CUDA thread.
    void sync_threads(const char* site);
    std::uint64_t warp_shuffle(unsigned mask, std::uint64_t bits, shuffle_kind kind, int lane_arg, int width);
    // The running CUDA thread faults: it stops and the block fails with error.
    [[noreturn]] void fault(cudaError_t error);
    // The running CUDA thread is about to access memory: in shuffled order it may give way to
    // another runnable thread of the block, as the device may switch warps at any instruction.
    void memory_access();

    static block_runner* running();  // null outside a kernel

    block_runner(const block_runner&) = delete;
    block_runner& operator=(const block_runner&) = delete;
    ~block_runner();

private:
    block_runner();

    enum class state : std::uint8_t { runnable, at_barrier, at_warp, finished };
    struct cuda_thread {
        fiber context;
        uint3 index;
        unsigned linear;
        state st;
        const char* barrier_site;  // where it waits, while at_barrier
        bool started;  // the fiber runs thread_main (else it is prepared before the next block)
        block_runner* runner;
    };
    struct warp {
        unsigned expected = 0;  // lanes taking part in the open rendezvous
        unsigned arrived = 0;
        std::uint64_t value[32];
        std::uint64_t result[32];
        shuffle_kind kind[32];
        int lane_arg[32];
        int width[32];
    };

    static void thread_main(void* self);
    void give_way(cuda_thread& self);
    void discard_warps(unsigned count);
    cuda_thread* next_runnable();
    void enqueue_all(std::vector<unsigned>& ids);
    [[noreturn]] void abandon(cuda_thread& self, cudaError_t error);

    fiber host_;
    std::vector<std::unique_ptr<cuda_thread>> threads_;
    // ThreadSanitizer contexts, one per warp: lanes run in step on the device, and one context
    // per lane would make every synchronisation cost in proportion to the number of lanes.
    void* warp_contexts_[32] = {};
    std::vector<unsigned> queue_;  // runnable threads in the order they will run
    std::size_t queue_head_ = 0;
    std::vector<unsigned> scratch_;
    warp warps_[32];
    unsigned count_ = 0;
    unsigned live_ = 0;
    unsigned at_barrier_ = 0;
    std::uint64_t phase_ = 0;
    schedule order_{};
    bool failed_ = false;
    cudaError_t fault_ = cudaSuccess;
    std::uint64_t accesses_ = 0;
    void (*body_)(void*) = nullptr;
    void* context_ = nullptr;
    cuda_thread* current_ = nullptr;
};

}  // namespace sim
}  // namespace iq
