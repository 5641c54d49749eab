// Cooperative fibers on stacks of their own, switched by a few instructions of assembly, with the
// annotations AddressSanitizer and ThreadSanitizer need to follow a thread across stacks.
//
// ThreadSanitizer sees fibers through contexts of its own, which it treats like threads. Fibers
// may share a context (the block runner gives the 32 lanes of a warp one); a switch between
// fibers of one context is invisible to ThreadSanitizer, a switch between contexts is announced
// with synchronisation, so it orders everything before the switch before everything after it.
#pragma once

#include <cstddef>

namespace iq {
namespace sim {

class fiber {
public:
    fiber() = default;
    fiber(const fiber&) = delete;
    fiber& operator=(const fiber&) = delete;
    ~fiber();

    // Makes this object stand for the host thread that is running (no stack of its own).
    void adopt_current_thread();
    // The ThreadSanitizer context this fiber runs in (see above); null outside such builds.
    void set_sanitizer_context(void* context) { tsan_context_ = context; }
    // Gives the fiber a stack (once) and a fresh start: the next switch to it calls entry(arg)
    // at the top of its stack. entry must never return. A suspended fiber may be prepared again;
    // what it was doing is dropped.
    void prepare(void (*entry)(void*), void* arg);

    // Suspends the calling fiber `from` and resumes `to`.
    friend void switch_fiber(fiber& from, fiber& to);

    // To be called first thing in a fiber's entry function (completes the switch into it).
    void entered();

private:
    void* sp_ = nullptr;            // saved stack pointer while suspended
    char* mapping_ = nullptr;       // stack mapping including the guard page
    std::size_t mapping_size_ = 0;
    const void* stack_bottom_ = nullptr;  // usable stack, for the sanitizers
    std::size_t stack_size_ = 0;
    void* tsan_context_ = nullptr;
    fiber* switched_from_ = nullptr;
};

void switch_fiber(fiber& from, fiber& to);

// A ThreadSanitizer context for fibers, and its release (both do nothing in other builds).
void* create_sanitizer_context();
void destroy_sanitizer_context(void* context);

}  // namespace sim
}  // namespace iq
