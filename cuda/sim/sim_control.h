// Controls of the host execution layer for tests: the simulated machine (device count and
// multiprocessor counts), the order in which a block's threads run, how many host threads share
// a grid, one-shot failures of chosen runtime calls, and counters of the calls made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "sim_types.h"

namespace iq {
namespace sim {

// Runtime calls that tests can make fail or count.
enum class call {
    get_device_count,
    get_device,
    set_device,
    device_attribute,
    launch,  // a launch accepted or refused by the configuration checks
    block_runner,  // a host thread starting on the blocks of a launch; a failure makes it throw
    count_
};

// Replaces the simulated machine: one device per entry, each with that many multiprocessors
// (values below 1 are stored as given, so a test can make the attribute query fail its sanity
// check). Resets every host thread's current device to 0 lazily. The default machine has two
// devices with 80 and 46 multiprocessors.
void configure_devices(const std::vector<int>& multiprocessor_counts);

// The next call of kind c (from any host thread) fails with error, without any other effect.
// A failure armed for call::launch refuses the next launch before any block runs.
void fail_next(call c, cudaError_t error);

// Number of calls of kind c made so far (successful or not), and a reset of all counters.
std::int64_t call_count(call c);
void reset_call_counts();

// Device of the calling host thread at the most recent launch that passed its checks (-1 before
// any).
int last_launch_device();

// Order of the threads of a block between two barriers. natural runs them by thread index;
// shuffled runs them in an order drawn from the seed, the launch count, the block and the
// barrier phase, so a kernel that misses a barrier gives different results (or a TSan report)
// while a correct kernel gives the same bits.
enum class order { natural, shuffled };
void set_thread_order(order o, std::uint64_t seed = 0);

// Host threads that may run blocks of one grid at once (the calling thread counts). 1 runs the
// grid serially; larger values use the process's worker pool. Default 2.
void set_host_threads(int n);

// Limits of the simulated device, as the launch checks apply them.
constexpr unsigned MAX_THREADS_PER_BLOCK = 1024;
constexpr unsigned MAX_BLOCK_X = 1024, MAX_BLOCK_Y = 1024, MAX_BLOCK_Z = 64;
constexpr unsigned MAX_GRID_X = 2147483647u, MAX_GRID_YZ = 65535;
constexpr std::size_t MAX_STATIC_SHARED_BYTES = 48 * 1024;

// What the launch checks know about a kernel: its launch bound (1024 when it declares none) and
// the bytes of its static shared arrays (0 when they cannot be determined).
struct kernel_facts {
    unsigned max_threads;
    std::size_t static_shared_bytes;
};
kernel_facts describe_kernel(const void* kernel);

}  // namespace sim
}  // namespace iq
