// Replacement global allocation functions of the CPU test executables: failure on demand and a
// count of the bytes held (as malloc sizes them).
#include "counted_allocations.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// Negative means disarmed. Armed with 2, two allocations pass and the third throws, leaving -1, so
// later ones succeed again.
std::atomic<long> fail_countdown{-1};
std::atomic<long long> held{0};
std::atomic<long long> base{0};
std::atomic<long long> peak{0};

void note_held(long long delta) {
    const long long now = held.fetch_add(delta) + delta;
    long long seen = peak.load(std::memory_order_relaxed);
    // A failed exchange reloads seen, so the loop ends once the peak is raised or another thread
    // has stored one at least as high.
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
}

}  // namespace

namespace iq_test {

void fail_allocation_after(long n) { fail_countdown.store(n); }

void start_peak_measure() {
    base.store(held.load());
    peak.store(held.load());
}

std::size_t peak_bytes() { return static_cast<std::size_t>(peak.load() - base.load()); }

}  // namespace iq_test

void* operator new(std::size_t size) {
    // Testing the sign first keeps a disarmed counter from running down; fetch_sub returns the old
    // value, so just one of several racing threads sees 0 and throws.
    if (fail_countdown.load(std::memory_order_relaxed) >= 0 && fail_countdown.fetch_sub(1) == 0) {
        throw std::bad_alloc();
    }
    // malloc(0) may return null, which would look like exhausted memory.
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        note_held(static_cast<long long>(malloc_usable_size(p)));
        return p;
    }
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept {
    if (p == nullptr) return;
    // The size must be read before free, and matches what operator new added.
    note_held(-static_cast<long long>(malloc_usable_size(p)));
    std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }
