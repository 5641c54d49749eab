// Memory-access hooks for kernels built with ThreadSanitizer's instrumentation but without its
// runtime: the compiler calls these before every load and store, and in shuffled order the
// running CUDA thread may give way to another thread of its block there. Threads then interleave
// inside a barrier interval, as warps do on the device, so an unsynchronised read-modify-write
// or a read racing a write changes the result from seed to seed.
//
// Only the interleaving test build links this file; it must never meet the real runtime.
#include "block_runner.h"

namespace {

inline void at_access() {
    if (iq::sim::block_runner* r = iq::sim::block_runner::running()) r->memory_access();
}

}  // namespace

#define IQ_SIM_ACCESS_HOOK_(name) \
    extern "C" void name(void*) { at_access(); }

IQ_SIM_ACCESS_HOOK_(__tsan_read1)
IQ_SIM_ACCESS_HOOK_(__tsan_read2)
IQ_SIM_ACCESS_HOOK_(__tsan_read4)
IQ_SIM_ACCESS_HOOK_(__tsan_read8)
IQ_SIM_ACCESS_HOOK_(__tsan_read16)
IQ_SIM_ACCESS_HOOK_(__tsan_write1)
IQ_SIM_ACCESS_HOOK_(__tsan_write2)
IQ_SIM_ACCESS_HOOK_(__tsan_write4)
IQ_SIM_ACCESS_HOOK_(__tsan_write8)
IQ_SIM_ACCESS_HOOK_(__tsan_write16)
IQ_SIM_ACCESS_HOOK_(__tsan_unaligned_read2)
IQ_SIM_ACCESS_HOOK_(__tsan_unaligned_read4)
IQ_SIM_ACCESS_HOOK_(__tsan_unaligned_read8)
IQ_SIM_ACCESS_HOOK_(__tsan_unaligned_read16)
IQ_SIM_ACCESS_HOOK_(__tsan_unaligned_write2)
IQ_SIM_ACCESS_HOOK_(__tsan_unaligned_write4)
IQ_SIM_ACCESS_HOOK_(__tsan_unaligned_write8)
IQ_SIM_ACCESS_HOOK_(__tsan_unaligned_write16)
IQ_SIM_ACCESS_HOOK_(__tsan_volatile_read4)
IQ_SIM_ACCESS_HOOK_(__tsan_volatile_write4)
#undef IQ_SIM_ACCESS_HOOK_

extern "C" void __tsan_read_range(void*, unsigned long) { at_access(); }
extern "C" void __tsan_write_range(void*, unsigned long) { at_access(); }
extern "C" void __tsan_vptr_update(void*, void*) {}
extern "C" void __tsan_vptr_read(void*) {}
extern "C" void __tsan_func_entry(void*) {}
extern "C" void __tsan_func_exit() {}
extern "C" void __tsan_init() {}

// The relaxed atomics of host code built alongside the kernels (the multiprocessor-count cache).
extern "C" int __tsan_atomic32_load(const volatile int* a, int) { return __atomic_load_n(a, __ATOMIC_SEQ_CST); }
extern "C" void __tsan_atomic32_store(volatile int* a, int v, int) { __atomic_store_n(a, v, __ATOMIC_SEQ_CST); }
// The guard byte of a function-local static table (VMAF's finishing code, shared with the CPU
// builds).
extern "C" char __tsan_atomic8_load(const volatile char* a, int) { return __atomic_load_n(a, __ATOMIC_SEQ_CST); }
