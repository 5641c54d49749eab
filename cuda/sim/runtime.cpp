// The runtime calls of the host execution layer: a machine of simulated devices, the per-thread
// current device and last error, and the test controls that reshape the machine or make the next
// call of a kind fail.
#include <atomic>
#include <cstring>
#include <mutex>

#include "runtime_state.h"
#include "sim_control.h"
#include "sim_runtime.h"

namespace iq {
namespace sim {
namespace {

// Fixes the size of the table below; configure_devices drops entries past it, so a list of 130
// devices gives a machine of 128.
constexpr int MAX_DEVICES = 128;

// The machine. Readers take no lock: a test reshapes it only while no kernel runs, and a bumped
// generation sends every host thread back to device 0 at its next call.
std::atomic<int> devices{2};
// Slots past the default two start at zero. After a shrink, slots at or above the device count
// keep old values, which the range check in cudaDeviceGetAttribute keeps out of reach.
std::atomic<int> multiprocessors[MAX_DEVICES] = {{80}, {46}};
std::atomic<unsigned> machine_generation{1};

thread_local int current = 0;
// Starts one behind machine_generation, so a thread's first current_slot call takes the reset
// branch, which leaves it on device 0.
thread_local unsigned current_generation = 0;
thread_local cudaError_t last_error = cudaSuccess;

// One slot per kind of call, where zero means nothing is armed; arming a kind twice before its
// next call keeps only the later error.
std::atomic<int> armed[static_cast<int>(call::count_)];
std::atomic<std::int64_t> counts[static_cast<int>(call::count_)];
std::atomic<int> schedule_order{static_cast<int>(order::natural)};
std::atomic<std::uint64_t> schedule_seed{0};
std::atomic<int> threads_per_grid{2};
std::atomic<std::uint64_t> launches{0};
std::atomic<int> launch_device{-1};

// Returns a reference so that cudaSetDevice can assign through it. The pending reset is applied
// before the reference is handed out, so it cannot later wipe the new choice. For example, a
// thread on device 3 at generation 1 finds generation 2 after a reshape and is back on device 0.
int& current_slot() {
    const unsigned g = machine_generation.load(std::memory_order_acquire);
    if (current_generation != g) {
        current_generation = g;
        current = 0;
    }
    return current;
}

}  // namespace

// Success never overwrites the stored error, so a failure stays visible through later successful
// calls until cudaGetLastError clears it.
cudaError_t record(cudaError_t error) {
    if (error != cudaSuccess) last_error = error;
    return error;
}

// Counts first, so calls that are made to fail are counted too. The exchange reads and disarms in
// one step, so two threads cannot both consume one armed failure. The error is only returned;
// recording it is up to the caller.
cudaError_t enter_call(call c) {
    const int i = static_cast<int>(c);
    counts[i].fetch_add(1, std::memory_order_relaxed);
    return static_cast<cudaError_t>(armed[i].exchange(0, std::memory_order_acq_rel));
}

int device_count() { return devices.load(std::memory_order_acquire); }
int current_device() { return current_slot(); }
order thread_order() { return static_cast<order>(schedule_order.load(std::memory_order_relaxed)); }
std::uint64_t order_seed() { return schedule_seed.load(std::memory_order_relaxed); }
int host_threads() { return threads_per_grid.load(std::memory_order_relaxed); }
// Numbers start at 1 and are not restarted by set_thread_order, so repeating a seed does not
// repeat a shuffle: launch mixes this number into it.
std::uint64_t next_launch_number() { return launches.fetch_add(1, std::memory_order_relaxed) + 1; }
void note_launch_device(int device) { launch_device.store(device, std::memory_order_relaxed); }

void configure_devices(const std::vector<int>& multiprocessor_counts) {
    const int n = static_cast<int>(multiprocessor_counts.size()) < MAX_DEVICES
                      ? static_cast<int>(multiprocessor_counts.size())
                      : MAX_DEVICES;
    for (int d = 0; d < n; ++d) multiprocessors[d].store(multiprocessor_counts[static_cast<std::size_t>(d)]);
    // Published after the multiprocessor counts, so a reader that sees the new device count also
    // sees its table entries. The generation goes last, so a thread that resets its device already
    // sees the new count.
    devices.store(n, std::memory_order_release);
    machine_generation.fetch_add(1, std::memory_order_acq_rel);
}

// Passing cudaSuccess disarms the kind.
void fail_next(call c, cudaError_t error) { armed[static_cast<int>(c)].store(error, std::memory_order_release); }

std::int64_t call_count(call c) { return counts[static_cast<int>(c)].load(std::memory_order_relaxed); }

void reset_call_counts() {
    for (auto& c : counts) c.store(0, std::memory_order_relaxed);
}

// Order and seed are separate stores, and launch reads each once at its start, so change them
// between launches.
void set_thread_order(order o, std::uint64_t seed) {
    schedule_order.store(static_cast<int>(o), std::memory_order_relaxed);
    schedule_seed.store(seed, std::memory_order_relaxed);
}

void set_host_threads(int n) { threads_per_grid.store(n < 1 ? 1 : n, std::memory_order_relaxed); }

int last_launch_device() { return launch_device.load(std::memory_order_relaxed); }

}  // namespace sim
}  // namespace iq

using iq::sim::call;
using iq::sim::enter_call;
using iq::sim::record;

cudaError_t cudaGetDeviceCount(int* count) {
    if (cudaError_t e = enter_call(call::get_device_count)) return record(e);
    if (count == nullptr) return record(cudaErrorInvalidValue);
    const int n = iq::sim::device_count();
    *count = n;
    // With no devices the caller gets both a stored count of 0 and an error.
    return record(n == 0 ? cudaErrorNoDevice : cudaSuccess);
}

cudaError_t cudaGetDevice(int* device) {
    if (cudaError_t e = enter_call(call::get_device)) return record(e);
    if (device == nullptr) return record(cudaErrorInvalidValue);
    if (iq::sim::device_count() == 0) return record(cudaErrorNoDevice);
    *device = iq::sim::current_slot();
    return cudaSuccess;
}

cudaError_t cudaSetDevice(int device) {
    if (cudaError_t e = enter_call(call::set_device)) return record(e);
    const int n = iq::sim::device_count();
    if (n == 0) return record(cudaErrorNoDevice);
    if (device < 0 || device >= n) return record(cudaErrorInvalidDevice);
    iq::sim::current_slot() = device;
    return cudaSuccess;
}

cudaError_t cudaDeviceGetAttribute(int* value, cudaDeviceAttr attribute, int device) {
    if (cudaError_t e = enter_call(call::device_attribute)) return record(e);
    if (value == nullptr) return record(cudaErrorInvalidValue);
    const int n = iq::sim::device_count();
    if (n == 0) return record(cudaErrorNoDevice);
    // The device count never exceeds MAX_DEVICES, so this check also keeps the table index below
    // in bounds.
    if (device < 0 || device >= n) return record(cudaErrorInvalidDevice);
    switch (attribute) {
        case cudaDevAttrMaxThreadsPerBlock: *value = static_cast<int>(iq::sim::MAX_THREADS_PER_BLOCK); break;
        case cudaDevAttrMaxSharedMemoryPerBlock: *value = static_cast<int>(iq::sim::MAX_STATIC_SHARED_BYTES); break;
        case cudaDevAttrWarpSize: *value = 32; break;
        case cudaDevAttrMultiProcessorCount: *value = iq::sim::multiprocessors[device].load(); break;
        default: return record(cudaErrorInvalidValue);
    }
    return cudaSuccess;
}

// Reads and clears the calling thread's error only; cudaPeekAtLastError leaves it in place.
cudaError_t cudaGetLastError(void) {
    const cudaError_t e = iq::sim::last_error;
    iq::sim::last_error = cudaSuccess;
    return e;
}

cudaError_t cudaPeekAtLastError(void) { return iq::sim::last_error; }

// Launches finish before they return, so there is never anything to wait for.
cudaError_t cudaDeviceSynchronize(void) { return cudaSuccess; }
cudaError_t cudaStreamSynchronize(cudaStream_t) { return cudaSuccess; }

cudaError_t cudaMemcpyAsync(void* dst, const void* src, size_t count, cudaMemcpyKind kind, cudaStream_t) {
    // An empty copy succeeds before the pointers and kind are looked at, so null is accepted here.
    if (count == 0) return cudaSuccess;
    if (dst == nullptr || src == nullptr || kind < cudaMemcpyHostToHost || kind > cudaMemcpyDefault) {
        return record(cudaErrorInvalidValue);
    }
    // The kind is only range-checked, since both sides are host memory; memmove permits overlap,
    // and the copy is complete on return.
    std::memmove(dst, src, count);
    return cudaSuccess;
}
