// Fiber stacks and the context switch. A switch saves the callee-saved registers on the old stack,
// swaps stack pointers and restores the new stack's registers: no system call, no signal mask.
// The floating-point control state is shared by all fibers of a host thread, as kernels never
// change it.
#include "fiber.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define IQ_SIM_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define IQ_SIM_ASAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define IQ_SIM_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define IQ_SIM_TSAN 1
#endif
#endif

#if defined(IQ_SIM_ASAN)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif
#if defined(IQ_SIM_TSAN)
#include <sanitizer/tsan_interface.h>
#endif

#if !defined(__x86_64__)
#error "the fiber switch is written for x86-64"
#endif

extern "C" {
void iq_sim_switch_stack(void** save_sp, void* load_sp);
void iq_sim_fiber_start();
}

// iq_sim_switch_stack(save_sp, load_sp): pushes the callee-saved registers, stores the stack
// pointer in *save_sp, loads load_sp and pops the registers saved there; the return lands where
// the resumed fiber called the switch (or in iq_sim_fiber_start for a fresh fiber).
// iq_sim_fiber_start: a fresh fiber's first frame; calls r13(r12) and never returns.
asm(R"(
    .text
    .p2align 4
    .globl iq_sim_switch_stack
    .hidden iq_sim_switch_stack
    .type iq_sim_switch_stack, @function
iq_sim_switch_stack:
    .cfi_startproc
    pushq %rbp
    .cfi_adjust_cfa_offset 8
    pushq %rbx
    .cfi_adjust_cfa_offset 8
    pushq %r12
    .cfi_adjust_cfa_offset 8
    pushq %r13
    .cfi_adjust_cfa_offset 8
    pushq %r14
    .cfi_adjust_cfa_offset 8
    pushq %r15
    .cfi_adjust_cfa_offset 8
    movq %rsp, (%rdi)
    movq %rsi, %rsp
    popq %r15
    .cfi_adjust_cfa_offset -8
    popq %r14
    .cfi_adjust_cfa_offset -8
    popq %r13
    .cfi_adjust_cfa_offset -8
    popq %r12
    .cfi_adjust_cfa_offset -8
    popq %rbx
    .cfi_adjust_cfa_offset -8
    popq %rbp
    .cfi_adjust_cfa_offset -8
    ret
    .cfi_endproc
    .size iq_sim_switch_stack, .-iq_sim_switch_stack

    .p2align 4
    .globl iq_sim_fiber_start
    .hidden iq_sim_fiber_start
    .type iq_sim_fiber_start, @function
iq_sim_fiber_start:
    .cfi_startproc
    .cfi_undefined rip
    movq %r12, %rdi
    callq *%r13
    ud2
    .cfi_endproc
    .size iq_sim_fiber_start, .-iq_sim_fiber_start
)");

namespace iq {
namespace sim {
namespace {

// Kernels keep little on their stacks; the sanitizers' redzones need more room.
#if defined(IQ_SIM_ASAN)
constexpr std::size_t STACK_BYTES = 256 * 1024;
#elif defined(IQ_SIM_TSAN)
constexpr std::size_t STACK_BYTES = 128 * 1024;
#else
constexpr std::size_t STACK_BYTES = 64 * 1024;
#endif

}  // namespace

fiber::~fiber() {
    if (mapping_ == nullptr) return;
#if defined(IQ_SIM_ASAN)
    // Frames left on the stack keep their redzones poisoned, and AddressSanitizer does not clear
    // them when the memory is unmapped: whatever is mapped there next would look poisoned.
    __asan_unpoison_memory_region(stack_bottom_, stack_size_);
#endif
    munmap(mapping_, mapping_size_);
}

void fiber::adopt_current_thread() {
#if defined(IQ_SIM_TSAN)
    tsan_context_ = __tsan_get_current_fiber();
#endif
}

void* create_sanitizer_context() {
#if defined(IQ_SIM_TSAN)
    return __tsan_create_fiber(0);
#else
    return nullptr;
#endif
}

void destroy_sanitizer_context(void* context) {
#if defined(IQ_SIM_TSAN)
    if (context != nullptr) __tsan_destroy_fiber(context);
#else
    (void)context;
#endif
}

void fiber::prepare(void (*entry)(void*), void* arg) {
    if (mapping_ == nullptr) {
        // A guard page below the stack turns an overflow into a fault instead of silent damage.
        const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        const std::size_t size = STACK_BYTES + page;
        void* m = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK,
                       -1, 0);
        if (m == MAP_FAILED) throw std::bad_alloc();
        mapping_ = static_cast<char*>(m);
        mapping_size_ = size;
        mprotect(mapping_, page, PROT_NONE);
        stack_bottom_ = mapping_ + page;
        stack_size_ = STACK_BYTES;
    }
    const std::uintptr_t top = (reinterpret_cast<std::uintptr_t>(stack_bottom_) + stack_size_) & ~std::uintptr_t{15};
#if defined(IQ_SIM_ASAN)
    // The frames that were live when the fiber last switched away never returned, so their
    // redzones are still poisoned; frames below them did return and cleaned up after themselves.
    if (sp_ != nullptr) {
        const std::uintptr_t live = reinterpret_cast<std::uintptr_t>(sp_);
        __asan_unpoison_memory_region(sp_, top - live);
    }
#endif
    // The frame iq_sim_switch_stack pops: r15, r14, r13 = entry, r12 = arg, rbx, rbp = 0 (ends
    // frame-pointer walks), then the return address. The start routine then runs with the stack
    // pointer 16-byte aligned, as a call needs.
    void** sp = reinterpret_cast<void**>(top - 7 * sizeof(void*));
    sp[0] = nullptr;
    sp[1] = nullptr;
    sp[2] = reinterpret_cast<void*>(entry);
    sp[3] = arg;
    sp[4] = nullptr;
    sp[5] = nullptr;
    sp[6] = reinterpret_cast<void*>(&iq_sim_fiber_start);
    sp_ = sp;
}

void fiber::entered() {
#if defined(IQ_SIM_ASAN)
    const void* bottom = nullptr;
    std::size_t size = 0;
    __sanitizer_finish_switch_fiber(nullptr, &bottom, &size);
    if (switched_from_ != nullptr && switched_from_->stack_bottom_ == nullptr) {
        switched_from_->stack_bottom_ = bottom;
        switched_from_->stack_size_ = size;
    }
#endif
}

void switch_fiber(fiber& from, fiber& to) {
    to.switched_from_ = &from;
#if defined(IQ_SIM_ASAN)
    void* fake_stack = nullptr;
    __sanitizer_start_switch_fiber(&fake_stack, to.stack_bottom_, to.stack_size_);
#endif
#if defined(IQ_SIM_TSAN)
    if (to.tsan_context_ != from.tsan_context_) __tsan_switch_to_fiber(to.tsan_context_, 0);
#endif
    iq_sim_switch_stack(&from.sp_, to.sp_);
    // Running as `from` again.
#if defined(IQ_SIM_ASAN)
    const void* bottom = nullptr;
    std::size_t size = 0;
    __sanitizer_finish_switch_fiber(fake_stack, &bottom, &size);
    fiber* previous = from.switched_from_;
    if (previous != nullptr && previous->stack_bottom_ == nullptr) {
        previous->stack_bottom_ = bottom;
        previous->stack_size_ = size;
    }
#endif
}

}  // namespace sim
}  // namespace iq
