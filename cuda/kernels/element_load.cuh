// Element types of the images and their conversion to float in device code: 8-bit exactly as
// 0..255, half exactly, bfloat16 as the upper half of a float, float as is, double rounded to
// nearest. Loads go through the read-only data path.
#pragma once

#include "device_compat.cuh"
#include "sample_types.h"  // iq::half_t and iq::bf16_t, shared with the CPU backend

namespace iq {

__device__ __forceinline__ float as_float(unsigned char v) { return static_cast<float>(v); }

__device__ __forceinline__ float as_float(half_t v) {
#if defined(IQ_CUDA_SIM)
    return decode_half(v.bits);
#else
    float f;
    asm("cvt.f32.f16 %0, %1;" : "=f"(f) : "h"(v.bits));  // exact: every half is a float
    return f;
#endif
}

__device__ __forceinline__ float as_float(bf16_t v) {
    return __uint_as_float(static_cast<unsigned int>(v.bits) << 16);
}

__device__ __forceinline__ float as_float(float v) { return v; }

__device__ __forceinline__ float as_float(double v) { return static_cast<float>(v); }

// Element i of p, read through the read-only (non-coherent) cache.
__device__ __forceinline__ unsigned char load_sample(const unsigned char* p, long long i) { return __ldg(p + i); }
__device__ __forceinline__ half_t load_sample(const half_t* p, long long i) {
    return half_t{__ldg(reinterpret_cast<const unsigned short*>(p) + i)};
}
__device__ __forceinline__ bf16_t load_sample(const bf16_t* p, long long i) {
    return bf16_t{__ldg(reinterpret_cast<const unsigned short*>(p) + i)};
}
__device__ __forceinline__ float load_sample(const float* p, long long i) { return __ldg(p + i); }
__device__ __forceinline__ double load_sample(const double* p, long long i) { return __ldg(p + i); }

// Element i of p (or *p) converted to float.
template <class T>
__device__ __forceinline__ float load_as_float(const T* p, long long i) {
    return as_float(load_sample(p, i));
}
template <class T>
__device__ __forceinline__ float load_as_float(const T* p) {
    return as_float(load_sample(p, 0));
}

}  // namespace iq
