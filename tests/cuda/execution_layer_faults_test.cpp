// Faults a GPU reports or a kernel bug a GPU would expose, each shown by a small deliberately
// faulty kernel: barriers reached from different places, writes and reads past a shared array,
// misaligned vector and scalar loads and stores, and shuffles naming lanes that do not exist.
// After each fault the next launch runs normally.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "launch.h"
#include "sim_control.h"
#include "test_support.h"

namespace {

using iq::launch_kernel;
namespace sim = iq::sim;

class ExecutionLayerFaults : public ::testing::Test {
protected:
    void TearDown() override {
        sim::set_thread_order(sim::order::natural);
        sim::set_host_threads(2);
        (void)cudaGetLastError();
    }
    // A launch of a correct kernel right after a fault runs normally and reports nothing stale.
    static void expect_layer_recovers() {
        EXPECT_EQ(cudaSuccess, cudaGetLastError());
        std::vector<int> out(64, 0);
        EXPECT_EQ(cudaSuccess, launch_kernel(&fill_kernel, dim3(2), dim3(32), nullptr, out.data()));
        for (int v : out) EXPECT_EQ(7, v);
    }
    static void fill_kernel(int* out) { out[blockIdx.x * blockDim.x + threadIdx.x] = 7; }
};

// Every thread reaches a barrier, but the two halves of the block reach different ones.
__global__ void divergent_barrier_kernel(int* out, int split) {
    const int t = static_cast<int>(threadIdx.x);
    if (t < split) {
        out[t] = 1;
        __syncthreads();
    } else {
        out[t] = 2;
        __syncthreads();
    }
}

// One barrier reached by every thread, after different work: correct.
__global__ void converged_barrier_kernel(int* out, int split) {
    const int t = static_cast<int>(threadIdx.x);
    if (t < split) {
        out[t] = 1;
    } else {
        out[t] = 2;
    }
    __syncthreads();
}

TEST_F(ExecutionLayerFaults, BarriersReachedFromDifferentPlacesFailTheLaunch) {
    std::vector<int> out(64, 0);
    EXPECT_EQ(cudaErrorLaunchFailure,
              launch_kernel(&divergent_barrier_kernel, dim3(3), dim3(64), nullptr, out.data(), 16));
    expect_layer_recovers();
    // The whole block on one side of the branch is not divergent.
    EXPECT_EQ(cudaSuccess, launch_kernel(&divergent_barrier_kernel, dim3(3), dim3(64), nullptr, out.data(), 64));
    EXPECT_EQ(cudaSuccess, launch_kernel(&converged_barrier_kernel, dim3(3), dim3(64), nullptr, out.data(), 16));
}

// Thread 0 writes element `at` of one of two shared arrays (which: 0 s_first, 1 s_second).
__global__ void shared_write_kernel(int* out, int which, int at) {
    __shared__ int s_first[64];
    __shared__ float s_second[48];
    const int t = static_cast<int>(threadIdx.x);
    s_first[t] = t;
    if (t < 48) s_second[t] = 1.0f;
    __syncthreads();
    // Through pointers the compiler cannot trace to the arrays (so that no compile-time bound
    // applies): only the guard bands can tell.
    int* first = s_first;
    float* second = s_second;
    asm volatile("" : "+r"(first), "+r"(second));
    if (t == 0) {
        if (which == 0) {
            first[at] = -1;
        } else {
            second[at] = -1.0f;
        }
    }
    __syncthreads();
    out[t] = s_first[t] + (t < 48 ? static_cast<int>(s_second[t]) : 0);
}

#if defined(__SANITIZE_ADDRESS__)
// Reads element `at` of a shared array.
__global__ void shared_read_kernel(int* out, int at) {
    __shared__ int s_values[64];
    const int t = static_cast<int>(threadIdx.x);
    s_values[t] = t;
    __syncthreads();
    const int* values = s_values;
    asm volatile("" : "+r"(values));
    if (t == 0) out[0] = values[at];
}

// Under AddressSanitizer the guard bands are poisoned while a block runs: the first access past
// an array, read or write, is reported.
TEST_F(ExecutionLayerFaults, AddressSanitizerSeesAccessesPastSharedArrays) {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    std::vector<int> out(64, 0);
    EXPECT_DEATH((void)launch_kernel(&shared_read_kernel, dim3(1), dim3(64), nullptr, out.data(), 64),
                 "AddressSanitizer");
    EXPECT_DEATH((void)launch_kernel(&shared_write_kernel, dim3(1), dim3(64), nullptr, out.data(), 0, 64),
                 "AddressSanitizer");
    EXPECT_EQ(cudaSuccess, launch_kernel(&shared_read_kernel, dim3(1), dim3(64), nullptr, out.data(), 63));
    EXPECT_EQ(63, out[0]);
}
#else
// Without it, a write into a guard band is found when the block ends.
TEST_F(ExecutionLayerFaults, WritesPastSharedArraysFailTheLaunch) {
    struct write_case {
        int which, at;
        cudaError_t expected;
    };
    const write_case cases[] = {
        {0, 0, cudaSuccess},   {0, 63, cudaSuccess},  {0, 64, cudaErrorIllegalAddress}, {0, -1, cudaErrorIllegalAddress},
        {1, 47, cudaSuccess},  {1, 48, cudaErrorIllegalAddress}, {0, 70, cudaErrorIllegalAddress},
    };
    for (const write_case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "array " << c.which << " index " << c.at);
        std::vector<int> out(64, 0);
        EXPECT_EQ(c.expected, launch_kernel(&shared_write_kernel, dim3(2), dim3(64), nullptr, out.data(), c.which, c.at));
        expect_layer_recovers();
    }
}
#endif

// Vector and scalar loads and stores at an offset of `offset` bytes from an aligned buffer. (The
// undefined-behaviour checker would stop the misaligned accesses before the layer sees them.)
__global__ void __attribute__((no_sanitize("alignment"))) vector_load_kernel(const unsigned char* base, int offset, int kind, float* out) {
    const unsigned char* p = base + offset;
    float v = 0.0f;
    switch (kind) {
        case 0: {
            const float4 q = __ldg(reinterpret_cast<const float4*>(p));
            v = q.x + q.w;
            break;
        }
        case 1: {
            const float4 q = *reinterpret_cast<const float4*>(p);
            v = q.y;
            break;
        }
        case 2: {
            const uchar4 q = __ldg(reinterpret_cast<const uchar4*>(p));
            v = static_cast<float>(q.x + q.w);
            break;
        }
        case 3: {
            const uchar4 q = *reinterpret_cast<const uchar4*>(p);
            v = static_cast<float>(q.z);
            break;
        }
        case 4: v = __ldg(reinterpret_cast<const float*>(p)); break;
        default: break;
    }
    out[threadIdx.x] = v;
}

__global__ void __attribute__((no_sanitize("alignment"))) vector_store_kernel(unsigned char* base, int offset) {
    *reinterpret_cast<float4*>(base + offset + 16 * threadIdx.x) = make_float4(1.0f, 2.0f, 3.0f, 4.0f);
}

TEST_F(ExecutionLayerFaults, MisalignedLoadsAndStoresFaultWithTheDevicesError) {
    alignas(16) unsigned char buffer[64 + 64 * 16] = {};
    struct load_case {
        int kind, offset;
        cudaError_t expected;
    };
    const load_case cases[] = {
        {0, 16, cudaSuccess}, {0, 4, cudaErrorMisalignedAddress}, {0, 8, cudaErrorMisalignedAddress},
        {1, 32, cudaSuccess}, {1, 12, cudaErrorMisalignedAddress},
        {2, 4, cudaSuccess},  {2, 1, cudaErrorMisalignedAddress}, {2, 2, cudaErrorMisalignedAddress},
        {3, 8, cudaSuccess},  {3, 3, cudaErrorMisalignedAddress},
        {4, 4, cudaSuccess},  {4, 2, cudaErrorMisalignedAddress},
    };
    for (const load_case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "kind " << c.kind << " offset " << c.offset);
        std::vector<float> out(32, -1.0f);
        EXPECT_EQ(c.expected, launch_kernel(&vector_load_kernel, dim3(1), dim3(32), nullptr,
                                            static_cast<const unsigned char*>(buffer), c.offset, c.kind, out.data()));
        if (c.expected != cudaSuccess) expect_layer_recovers();
    }
    EXPECT_EQ(cudaSuccess, launch_kernel(&vector_store_kernel, dim3(1), dim3(32), nullptr, buffer, 16));
    EXPECT_EQ(cudaErrorMisalignedAddress, launch_kernel(&vector_store_kernel, dim3(1), dim3(32), nullptr, buffer, 8));
    expect_layer_recovers();
}

// A shuffle or warp barrier with the full mask in a warp that has fewer than 32 threads, or
// whose named lanes have already finished: undefined on the device, a failed launch here.
__global__ void full_mask_shuffle_kernel(int* out, int kind) {
    const int t = static_cast<int>(threadIdx.x);
    if (kind == 2 && t == 5) return;
    if (kind == 1) {
        __syncwarp();
        out[t] = t;
    } else {
        out[t] = __shfl_xor_sync(0xFFFFFFFFu, t, 1);
    }
}

TEST_F(ExecutionLayerFaults, FullMaskInAWarpWithMissingLanesFailsTheLaunch) {
    std::vector<int> out(64, 0);
    for (int kind : {0, 1, 2}) {
        SCOPED_TRACE(kind);
        EXPECT_EQ(cudaErrorLaunchFailure, launch_kernel(&full_mask_shuffle_kernel, dim3(2), dim3(48), nullptr,
                                                        out.data(), kind));
        expect_layer_recovers();
        // With whole warps the same kernels are correct (except the deserted lane of kind 2).
        EXPECT_EQ(kind == 2 ? cudaErrorLaunchFailure : cudaSuccess,
                  launch_kernel(&full_mask_shuffle_kernel, dim3(2), dim3(64), nullptr, out.data(), kind));
        (void)cudaGetLastError();
    }
}

}  // namespace
