// Types of the host execution layer that stand in for the CUDA runtime's: vector types, launch
// dimensions, error codes with the runtime's numbering, the stream handle and device attributes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// Launch dimensions and built-in index vectors.
struct uint3 {
    unsigned int x, y, z;
};

struct dim3 {
    unsigned int x, y, z;
    constexpr dim3(unsigned int vx = 1, unsigned int vy = 1, unsigned int vz = 1) : x(vx), y(vy), z(vz) {}
    constexpr dim3(uint3 v) : x(v.x), y(v.y), z(v.z) {}
    constexpr operator uint3() const { return uint3{x, y, z}; }
};

namespace iq {
namespace sim {
// A kernel read or wrote a vector at an address that is not a multiple of its size: on the device
// the thread faults with the misaligned-address error, and here so does the running CUDA thread
// (its launch fails with cudaErrorMisalignedAddress). Outside kernels nothing happens.
void misaligned_access(const void* address);
inline void check_alignment(const void* address, std::size_t alignment) {
    if (reinterpret_cast<std::uintptr_t>(address) % alignment != 0) misaligned_access(address);
}
}  // namespace sim
}  // namespace iq

// Short vectors with the alignment the device gives them. Every copy into or out of one checks
// the alignment of both sides, so that a vector load or store through a misaligned pointer
// (*reinterpret_cast<const float4*>(p), __ldg of one) fails as on the device.
#define IQ_SIM_CHECKED_COPY_(V)                                                   \
    V() = default;                                                                \
    V(const V& o) {                                                               \
        ::iq::sim::check_alignment(&o, alignof(V));                               \
        std::memcpy(static_cast<void*>(this), &o, sizeof(V));                     \
    }                                                                             \
    V& operator=(const V& o) {                                                    \
        ::iq::sim::check_alignment(this, alignof(V));                             \
        ::iq::sim::check_alignment(&o, alignof(V));                               \
        std::memcpy(static_cast<void*>(this), &o, sizeof(V));                     \
        return *this;                                                             \
    }
#define IQ_SIM_VECTOR2_(V, A, T)                                                  \
    struct alignas(A) V {                                                         \
        T x, y;                                                                   \
        IQ_SIM_CHECKED_COPY_(V)                                                   \
        constexpr V(T vx, T vy) : x(vx), y(vy) {}                                 \
    };
#define IQ_SIM_VECTOR4_(V, A, T)                                                  \
    struct alignas(A) V {                                                         \
        T x, y, z, w;                                                             \
        IQ_SIM_CHECKED_COPY_(V)                                                   \
        constexpr V(T vx, T vy, T vz, T vw) : x(vx), y(vy), z(vz), w(vw) {}       \
    };
IQ_SIM_VECTOR4_(uchar4, 4, unsigned char)
IQ_SIM_VECTOR2_(uchar2, 2, unsigned char)
IQ_SIM_VECTOR2_(float2, 8, float)
IQ_SIM_VECTOR4_(float4, 16, float)
IQ_SIM_VECTOR2_(double2, 16, double)
IQ_SIM_VECTOR2_(int2, 8, int)
IQ_SIM_VECTOR4_(int4, 16, int)
#undef IQ_SIM_VECTOR2_
#undef IQ_SIM_VECTOR4_
#undef IQ_SIM_CHECKED_COPY_

inline uchar4 make_uchar4(unsigned char x, unsigned char y, unsigned char z, unsigned char w) { return {x, y, z, w}; }
inline float2 make_float2(float x, float y) { return {x, y}; }
inline float4 make_float4(float x, float y, float z, float w) { return {x, y, z, w}; }
inline double2 make_double2(double x, double y) { return {x, y}; }
inline int2 make_int2(int x, int y) { return {x, y}; }
inline int4 make_int4(int x, int y, int z, int w) { return {x, y, z, w}; }

// Error codes: the runtime's numbers, so that statuses (their negations) mean the same in both
// builds. Only the codes this library and its tests meet are named.
enum cudaError {
    cudaSuccess = 0,
    cudaErrorInvalidValue = 1,
    cudaErrorMemoryAllocation = 2,
    cudaErrorInitializationError = 3,
    cudaErrorCudartUnloading = 4,
    cudaErrorInvalidConfiguration = 9,
    cudaErrorInvalidSymbol = 13,
    cudaErrorInvalidDevicePointer = 17,
    cudaErrorStubLibrary = 34,
    cudaErrorInsufficientDriver = 35,
    cudaErrorDevicesUnavailable = 46,
    cudaErrorMissingConfiguration = 52,
    cudaErrorInvalidDeviceFunction = 98,
    cudaErrorNoDevice = 100,
    cudaErrorInvalidDevice = 101,
    cudaErrorInvalidKernelImage = 200,
    cudaErrorNoKernelImageForDevice = 209,
    cudaErrorInvalidResourceHandle = 400,
    cudaErrorIllegalAddress = 700,
    cudaErrorLaunchOutOfResources = 701,
    cudaErrorLaunchTimeout = 702,
    cudaErrorIllegalInstruction = 715,
    cudaErrorMisalignedAddress = 716,
    cudaErrorLaunchFailure = 719,
    cudaErrorNotPermitted = 800,
    cudaErrorNotSupported = 801,
    cudaErrorSystemDriverMismatch = 803,
    cudaErrorUnknown = 999,
    cudaErrorApiFailureBase = 10000
};
typedef enum cudaError cudaError_t;

// Device attributes that can be queried (the runtime's numbering).
enum cudaDeviceAttr {
    cudaDevAttrMaxThreadsPerBlock = 1,
    cudaDevAttrMaxSharedMemoryPerBlock = 8,
    cudaDevAttrWarpSize = 10,
    cudaDevAttrMultiProcessorCount = 16
};

// Directions of a copy (the runtime's numbering).
enum cudaMemcpyKind {
    cudaMemcpyHostToHost = 0,
    cudaMemcpyHostToDevice = 1,
    cudaMemcpyDeviceToHost = 2,
    cudaMemcpyDeviceToDevice = 3,
    cudaMemcpyDefault = 4
};

// Streams are opaque handles; the layer runs every launch to completion, so it ignores them.
struct CUstream_st;
typedef struct CUstream_st* cudaStream_t;
