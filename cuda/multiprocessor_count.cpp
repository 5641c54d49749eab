// The multiprocessor-count cache: 64 entries, 0 meaning not yet known. Two threads missing the
// same entry both query the runtime and store the same value; relaxed atomics make that race
// well defined, and there is nothing else to order.
#include "multiprocessor_count.h"

#include <atomic>

#include "status.h"

namespace iq {
namespace {

constexpr int CACHED_DEVICES = 64;
std::atomic<int> cache[CACHED_DEVICES];

int query(int device) {
    int count = 0;
    if (cudaDeviceGetAttribute(&count, cudaDevAttrMultiProcessorCount, device) != cudaSuccess) {
        drop_last_error();
        count = 0;
    }
    return count > 0 ? count : 1;
}

}  // namespace

int multiprocessor_count(int device) {
    if (device < 0) return query(0);
    if (device >= CACHED_DEVICES) return query(device);
    int count = cache[device].load(std::memory_order_relaxed);
    if (count == 0) {
        count = query(device);
        cache[device].store(count, std::memory_order_relaxed);
    }
    return count;
}

}  // namespace iq
