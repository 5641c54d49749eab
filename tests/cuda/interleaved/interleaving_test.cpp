// The execution layer with kernels built to switch threads at memory accesses: in shuffled order
// the threads of a block interleave inside a barrier interval, so an unsynchronised
// read-modify-write of shared or global memory loses updates for some seeds, while a correctly
// synchronised kernel gives the same result for every seed.
#include <gtest/gtest.h>

#include <vector>

#include "launch.h"
#include "sim_control.h"

namespace {

using iq::launch_kernel;
namespace sim = iq::sim;

class Interleaving : public ::testing::Test {
protected:
    void TearDown() override {
        sim::set_thread_order(sim::order::natural);
        (void)cudaGetLastError();
    }
};

// Every thread adds one to a shared counter and to a global one without an atomic operation.
__global__ void racy_count_kernel(int* shared_out, int* global_count) {
    __shared__ int s_count[1];
    if (threadIdx.x == 0) s_count[0] = 0;
    __syncthreads();
    s_count[0] = s_count[0] + 1;
    *global_count = *global_count + 1;
    __syncthreads();
    if (threadIdx.x == 0) *shared_out = s_count[0];
}

// The same count, each thread in its own slot, added up by one thread after a barrier.
__global__ void counted_kernel(int* out) {
    __shared__ int s_one[64];
    s_one[threadIdx.x] = 1;
    __syncthreads();
    if (threadIdx.x == 0) {
        int total = 0;
        for (int i = 0; i < 64; ++i) total += s_one[i];
        *out = total;
    }
}

TEST_F(Interleaving, UnsynchronisedUpdatesLoseCountsForSomeSeeds) {
    int lost_shared = 0, lost_global = 0;
    for (std::uint64_t seed = 0; seed <= 8; ++seed) {
        sim::set_thread_order(seed == 0 ? sim::order::natural : sim::order::shuffled, seed);
        int shared_count = -1, global_count = 0, counted = -1;
        ASSERT_EQ(cudaSuccess, launch_kernel(&racy_count_kernel, dim3(1), dim3(64), nullptr, &shared_count,
                                             &global_count));
        ASSERT_EQ(cudaSuccess, launch_kernel(&counted_kernel, dim3(1), dim3(64), nullptr, &counted));
        EXPECT_EQ(64, counted) << "seed " << seed;
        if (seed == 0) {
            // Threads run one after another between barriers in natural order.
            EXPECT_EQ(64, shared_count);
            EXPECT_EQ(64, global_count);
        }
        lost_shared += shared_count != 64;
        lost_global += global_count != 64;
    }
    EXPECT_GT(lost_shared, 0);
    EXPECT_GT(lost_global, 0);
}

}  // namespace
