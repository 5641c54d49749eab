// Device-side vocabulary of the host execution layer: the qualifiers, built-in variables,
// barriers, warp shuffles, read-only loads and correctly rounded intrinsics that kernels use,
// implemented for kernels running as cooperative fibers (one fiber per CUDA thread).
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <math.h>
#include <type_traits>

#include "sim_types.h"

// Qualifiers. Kernels and device functions are ordinary host functions here.
#define __global__
#define __device__
#define __host__
#define __forceinline__ inline __attribute__((always_inline))
#define __align__(n) __attribute__((aligned(n)))

// One copy of a shared array per executing block: every block runs on one host thread from its
// first to its last instruction, and a host thread runs one block at a time, so a thread-local
// static is exactly block-local. Shared arrays must be declared inside the kernel body: the
// launch checks find their sizes under the kernel's name in the symbol table.
//
// Each shared array comes with a guard band declared beside it, which the compiler places next to
// the array. The launcher fills the bands with a known pattern before a block and checks it
// after (a write past an array fails the launch with cudaErrorIllegalAddress) and, under
// AddressSanitizer, poisons them while the block runs (a read past an array is reported).
#define __shared__                                                                                   \
    __attribute__((used)) static thread_local ::iq::sim::shared_guard IQ_SIM_GUARD_NAME_(__COUNTER__); \
    static thread_local
#define IQ_SIM_GUARD_NAME_(n) IQ_SIM_GUARD_NAME2_(n)
#define IQ_SIM_GUARD_NAME2_(n) iq_sim_shared_guard_##n

// A launch bound is recorded as that many patchable no-op bytes in front of the kernel's entry,
// which the launch checks read back from the table the compiler keeps of such entries (section
// attributes, the obvious carrier, are dropped by GCC on template instantiations).
#define __launch_bounds__(...) IQ_SIM_LAUNCH_BOUNDS_(__VA_ARGS__, 0)
// (The "+ 0" makes GCC fold a named constant before it reads the count.)
#define IQ_SIM_LAUNCH_BOUNDS_(threads, ...) \
    __attribute__((patchable_function_entry((threads) + 0, (threads) + 0)))

constexpr int warpSize = 32;

namespace iq {
namespace sim {

// The guard band beside every shared array (see __shared__).
constexpr std::size_t SHARED_GUARD_BYTES = 64;
struct alignas(4) shared_guard {
    unsigned char bytes[SHARED_GUARD_BYTES];
};

// Coordinates of the running block (one per host thread) and of the running CUDA thread (one per
// fiber). A fiber never changes host thread and keeps its index from start to end, so for the
// code of one CUDA thread both answers never change: the const attribute lets the compiler read
// them once. (Plain thread-local variables would be cheaper still, but GCC's null-pointer check
// of -fsanitize=undefined misfires on them once the linker relaxes their access.)
struct block_coords {
    uint3 block_idx;
    dim3 block_dim;
    dim3 grid_dim;
};
const block_coords& running_block() __attribute__((const));
const uint3& running_thread_index() __attribute__((const));

// Block barrier: returns once every thread of the block that has not finished has arrived. site
// names the barrier in the source: threads of one block that meet at different barriers (a
// barrier in divergent code) stop the block, and the launch fails with cudaErrorLaunchFailure.
void sync_threads(const char* site);

// Warp rendezvous: the lanes named by mask meet, deposit their value and each receives the value
// of the lane that its shuffle kind selects (its own when that lane is outside its segment or not
// taking part). Values travel as raw bits.
enum class shuffle_kind { idx, up, down, bfly };
std::uint64_t warp_shuffle(unsigned mask, std::uint64_t bits, shuffle_kind kind, int lane_arg, int width);
void sync_warp(unsigned mask);

template <class T>
std::uint64_t to_bits(T v) {
    static_assert(std::is_trivially_copyable<T>::value && sizeof(T) <= 8, "shuffled values are at most 8 bytes");
    std::uint64_t u = 0;
    std::memcpy(&u, &v, sizeof v);
    return u;
}
template <class T>
T from_bits(std::uint64_t u) {
    T v;
    std::memcpy(&v, &u, sizeof v);
    return v;
}
template <class T>
T shuffle(unsigned mask, T v, shuffle_kind kind, int lane_arg, int width) {
    return from_bits<T>(warp_shuffle(mask, to_bits(v), kind, lane_arg, width));
}

}  // namespace sim
}  // namespace iq

#define threadIdx (::iq::sim::running_thread_index())
#define blockIdx (::iq::sim::running_block().block_idx)
#define blockDim (::iq::sim::running_block().block_dim)
#define gridDim (::iq::sim::running_block().grid_dim)

#define IQ_SIM_STRING_(x) IQ_SIM_STRING2_(x)
#define IQ_SIM_STRING2_(x) #x
#define __syncthreads() ::iq::sim::sync_threads(__FILE__ ":" IQ_SIM_STRING_(__LINE__))
inline void __syncwarp(unsigned mask = 0xFFFFFFFFu) { ::iq::sim::sync_warp(mask); }
// Memory is coherent between the fibers of a host thread and ordered between host threads by the
// launch itself, so fences have nothing to do.
inline void __threadfence() {}
inline void __threadfence_block() {}

// Warp shuffles for the types the device offers them for.
#define IQ_SIM_SHUFFLES_(T)                                                                          \
    inline T __shfl_sync(unsigned mask, T v, int src, int width = warpSize) {                         \
        return ::iq::sim::shuffle(mask, v, ::iq::sim::shuffle_kind::idx, src, width);                 \
    }                                                                                                 \
    inline T __shfl_up_sync(unsigned mask, T v, unsigned delta, int width = warpSize) {               \
        return ::iq::sim::shuffle(mask, v, ::iq::sim::shuffle_kind::up, static_cast<int>(delta), width);   \
    }                                                                                                 \
    inline T __shfl_down_sync(unsigned mask, T v, unsigned delta, int width = warpSize) {             \
        return ::iq::sim::shuffle(mask, v, ::iq::sim::shuffle_kind::down, static_cast<int>(delta), width); \
    }                                                                                                 \
    inline T __shfl_xor_sync(unsigned mask, T v, int lane_mask, int width = warpSize) {               \
        return ::iq::sim::shuffle(mask, v, ::iq::sim::shuffle_kind::bfly, lane_mask, width);          \
    }
IQ_SIM_SHUFFLES_(int)
IQ_SIM_SHUFFLES_(unsigned int)
IQ_SIM_SHUFFLES_(long)
IQ_SIM_SHUFFLES_(unsigned long)
IQ_SIM_SHUFFLES_(long long)
IQ_SIM_SHUFFLES_(unsigned long long)
IQ_SIM_SHUFFLES_(float)
IQ_SIM_SHUFFLES_(double)
#undef IQ_SIM_SHUFFLES_

// Read-only (non-coherent) loads: plain loads here, which fault like the device's when the
// address is not a multiple of the loaded size.
template <class T>
inline T __ldg(const T* p) {
    ::iq::sim::check_alignment(p, alignof(T));
    static_assert(std::is_arithmetic<T>::value || std::is_same<T, uchar4>::value || std::is_same<T, uchar2>::value ||
                      std::is_same<T, float2>::value || std::is_same<T, float4>::value ||
                      std::is_same<T, double2>::value || std::is_same<T, int2>::value || std::is_same<T, int4>::value,
                  "__ldg takes built-in scalar and vector types");
    return *p;
}

// Correctly rounded arithmetic. The host's SSE arithmetic is IEEE round-to-nearest, and the
// layer is built without contraction, so each of these is exactly the named operation.
inline float __fadd_rn(float a, float b) { return a + b; }
inline float __fsub_rn(float a, float b) { return a - b; }
inline float __fmul_rn(float a, float b) { return a * b; }
inline float __fdiv_rn(float a, float b) { return a / b; }
inline float __frcp_rn(float a) { return 1.0f / a; }
inline float __fsqrt_rn(float a) { return std::sqrt(a); }
inline float __fmaf_rn(float a, float b, float c) { return std::fma(a, b, c); }
inline double __dadd_rn(double a, double b) { return a + b; }
inline double __dsub_rn(double a, double b) { return a - b; }
inline double __dmul_rn(double a, double b) { return a * b; }
inline double __ddiv_rn(double a, double b) { return a / b; }
inline double __drcp_rn(double a) { return 1.0 / a; }
inline double __dsqrt_rn(double a) { return std::sqrt(a); }
inline double __fma_rn(double a, double b, double c) { return std::fma(a, b, c); }

// Bit reinterpretation.
inline float __uint_as_float(unsigned int u) { return ::iq::sim::from_bits<float>(u); }
inline float __int_as_float(int i) { return ::iq::sim::from_bits<float>(static_cast<unsigned int>(i)); }
inline unsigned int __float_as_uint(float f) { return static_cast<unsigned int>(::iq::sim::to_bits(f)); }
inline int __float_as_int(float f) { return static_cast<int>(static_cast<unsigned int>(::iq::sim::to_bits(f))); }
inline double __longlong_as_double(long long i) { return ::iq::sim::from_bits<double>(static_cast<std::uint64_t>(i)); }
inline long long __double_as_longlong(double d) { return static_cast<long long>(::iq::sim::to_bits(d)); }

// Leading zero bits (32 for 0, 64 for 0 in the 64-bit form), as the device's intrinsics count them.
inline int __clz(int x) { return x == 0 ? 32 : __builtin_clz(static_cast<unsigned int>(x)); }
inline int __clzll(long long x) { return x == 0 ? 64 : __builtin_clzll(static_cast<unsigned long long>(x)); }

// min and max as the device's math library offers them to device code.
inline int min(int a, int b) { return a < b ? a : b; }
inline int max(int a, int b) { return a < b ? b : a; }
inline unsigned int min(unsigned int a, unsigned int b) { return a < b ? a : b; }
inline unsigned int max(unsigned int a, unsigned int b) { return a < b ? b : a; }
inline long long min(long long a, long long b) { return a < b ? a : b; }
inline long long max(long long a, long long b) { return a < b ? b : a; }
inline unsigned long long min(unsigned long long a, unsigned long long b) { return a < b ? a : b; }
inline unsigned long long max(unsigned long long a, unsigned long long b) { return a < b ? b : a; }
inline float min(float a, float b) { return std::fmin(a, b); }
inline float max(float a, float b) { return std::fmax(a, b); }
inline double min(double a, double b) { return std::fmin(a, b); }
inline double max(double a, double b) { return std::fmax(a, b); }
