// A launch on the host execution layer: the device's configuration checks, then the grid, block
// by block, on up to the configured number of host threads. Blocks take no part in each other's
// work, so the split between host threads changes nothing but timing.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>
#include <vector>
#include <new>
#include <stdexcept>

#include <sanitizer/asan_interface.h>

#include "block_runner.h"
#include "kernel_layout.h"
#include "runtime_state.h"
#include "sim_launch.h"
#include "thread_pool.h"

namespace iq {
namespace sim {
namespace {

std::uint64_t mix(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

constexpr unsigned char GUARD_FILL = 0xA5;

bool configuration_ok(dim3 grid, dim3 block, const kernel_facts& facts) {
    const std::uint64_t threads = std::uint64_t{block.x} * block.y * block.z;
    const bool block_ok = block.x >= 1 && block.y >= 1 && block.z >= 1 && block.x <= MAX_BLOCK_X &&
                          block.y <= MAX_BLOCK_Y && block.z <= MAX_BLOCK_Z && threads <= MAX_THREADS_PER_BLOCK &&
                          threads <= facts.max_threads;
    const bool grid_ok = grid.x >= 1 && grid.y >= 1 && grid.z >= 1 && grid.x <= MAX_GRID_X && grid.y <= MAX_GRID_YZ &&
                         grid.z <= MAX_GRID_YZ;
    return block_ok && grid_ok && facts.static_shared_bytes <= MAX_STATIC_SHARED_BYTES;
}

}  // namespace

void launch(const void* kernel, dim3 grid, dim3 block, cudaStream_t, void (*body)(void*), void* context) {
    if (cudaError_t e = enter_call(call::launch)) {
        record(e);
        return;
    }
    if (device_count() == 0) {
        record(cudaErrorNoDevice);
        return;
    }
    const kernel_layout& layout = layout_of(kernel);
    if (!configuration_ok(grid, block, layout.facts)) {
        record(cudaErrorInvalidConfiguration);
        return;
    }
    note_launch_device(current_device());
    const std::uint64_t launch_number = next_launch_number();
    const bool shuffled = thread_order() == order::shuffled;
    const std::uint64_t seed = order_seed();
    const std::uint64_t blocks = std::uint64_t{grid.x} * grid.y * grid.z;
    // Shared memory holds garbage when a block starts on the device. Here every block finds its
    // shared arrays filled with a byte pattern (NaN as floats, -1 as integers in natural order; a
    // pattern drawn from the seed in shuffled order), so a read before the first write shows.
    const unsigned char fill = shuffled ? static_cast<unsigned char>(mix(seed ^ launch_number) | 1u) : 0xFFu;

    std::atomic<std::uint64_t> next_block{0};
    std::atomic<bool> stuck{false};
    std::atomic<int> fault{cudaSuccess};
    std::atomic<bool> out_of_memory{false};
    auto fail = [&](cudaError_t e) {
        int none = cudaSuccess;
        fault.compare_exchange_strong(none, e);
        stuck.store(true, std::memory_order_relaxed);
    };
    auto run_blocks = [&](std::int64_t) {
        if (enter_call(call::block_runner) != cudaSuccess) throw std::runtime_error("block runner failed to start");
        try {
            block_runner& runner = block_runner::of_this_thread();
            std::vector<std::pair<void*, std::size_t>> shared, guards;
            if (layout.tls_module != 0) {
                for (const shared_array& a : layout.arrays) shared.emplace_back(shared_array_address(layout, a), a.size);
                for (const shared_array& g : layout.guards) guards.emplace_back(shared_array_address(layout, g), g.size);
            }
            block_coords coords{};
            coords.block_dim = block;
            coords.grid_dim = grid;
            for (;;) {
                if (stuck.load(std::memory_order_relaxed)) return;
                const std::uint64_t b = next_block.fetch_add(1, std::memory_order_relaxed);
                if (b >= blocks) return;
                coords.block_idx = uint3{static_cast<unsigned>(b % grid.x), static_cast<unsigned>(b / grid.x % grid.y),
                                         static_cast<unsigned>(b / (std::uint64_t{grid.x} * grid.y))};
                for (const auto& [address, size] : shared) std::memset(address, fill, size);
                for (const auto& [address, size] : guards) {
                    std::memset(address, GUARD_FILL, size);
                    ASAN_POISON_MEMORY_REGION(address, size);
                }
                const schedule order{shuffled, mix(seed ^ mix(launch_number ^ mix(b)))};
                const cudaError_t e = runner.run(coords, body, context, order);
                bool guards_intact = true;
                for (const auto& [address, size] : guards) {
                    ASAN_UNPOISON_MEMORY_REGION(address, size);
                    const auto* bytes = static_cast<const unsigned char*>(address);
                    for (std::size_t i = 0; i < size; ++i) guards_intact &= bytes[i] == GUARD_FILL;
                }
                // A write beyond a shared array: the device's shared window is larger than the
                // kernel's arrays, so it may go unnoticed there, but it is never correct.
                if (e != cudaSuccess) fail(e);
                if (!guards_intact) fail(cudaErrorIllegalAddress);
            }
        } catch (const std::bad_alloc&) {
            out_of_memory.store(true);
            stuck.store(true);
        }
    };
    const std::uint64_t hosts = std::min<std::uint64_t>(static_cast<std::uint64_t>(host_threads()), blocks);
    // A runner that fails in any other way fails the launch, on the pool as on the calling thread.
    bool ran = true;
    if (hosts <= 1) {
        try {
            run_blocks(0);
        } catch (...) {
            ran = false;
        }
    } else {
        ran = parallel_for(static_cast<std::int64_t>(hosts), run_blocks);
    }
    if (out_of_memory.load()) {
        record(cudaErrorMemoryAllocation);
    } else if (fault.load() != cudaSuccess) {
        record(static_cast<cudaError_t>(fault.load()));
    } else if (stuck.load() || !ran) {
        record(cudaErrorLaunchFailure);
    }
}

}  // namespace sim
}  // namespace iq
