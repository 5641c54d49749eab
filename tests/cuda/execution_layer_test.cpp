// The host execution layer itself: thread and block coordinates, barriers, warp shuffles, shared
// memory per block, the launch configuration checks, stuck blocks, and the shuffled thread order.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "launch.h"
#include "sim_control.h"
#include "test_support.h"

namespace {

using iq::launch_kernel;
namespace sim = iq::sim;

// Restores the layer's defaults after each test.
class ExecutionLayer : public ::testing::Test {
protected:
    // The thread order and the host thread count outlive a test, and the last error stays until it
    // is read, so a test that changed them would otherwise alter the ones after it. The device
    // list is not reset here.
    void TearDown() override {
        sim::set_thread_order(sim::order::natural);
        sim::set_host_threads(2);
        (void)cudaGetLastError();
    }
};

// Every thread writes its coordinates at its global linear index.
__global__ void coordinates_kernel(unsigned* out) {
    // x varies fastest, then y, then z. In a 3 x 2 x 2 grid, block (2, 1, 1) gets (1 * 2 + 1) * 3
    // + 2 = 11, the last of 12.
    const unsigned block = (blockIdx.z * gridDim.y + blockIdx.y) * gridDim.x + blockIdx.x;
    const unsigned thread = (threadIdx.z * blockDim.y + threadIdx.y) * blockDim.x + threadIdx.x;
    const unsigned threads = blockDim.x * blockDim.y * blockDim.z;
    // Each thread owns a record of four values, so no two threads write the same element and no
    // barrier is needed.
    unsigned* o = out + 4 * (block * threads + thread);
    o[0] = block;
    o[1] = thread;
    // Packs the raw coordinates with two decimal digits for x and for y, which stays unambiguous
    // while both are below 100. Thread (5, 1, 1) gives 10105. This checks the axes separately from
    // the linear index.
    o[2] = threadIdx.x + 100 * threadIdx.y + 10000 * threadIdx.z;
    o[3] = blockIdx.x + 100 * blockIdx.y + 10000 * blockIdx.z;
}

TEST_F(ExecutionLayer, EveryThreadRunsOnceWithItsCoordinates) {
    // The block's extents differ on each axis, so swapped axes change the packed values. The
    // counts below are the products: 8 * 4 * 2 = 64 threads and 3 * 2 * 2 = 12 blocks.
    const dim3 grid(3, 2, 2), block(8, 4, 2);
    const unsigned threads = 64, blocks = 12;
    for (int hosts : {1, 2, 3}) {
        SCOPED_TRACE(hosts);
        sim::set_host_threads(hosts);
        // The fill is larger than any index or packed coordinate here, so a thread that did not
        // run leaves a record that fails the comparison.
        std::vector<unsigned> out(4 * threads * blocks, 0xFFFFFFFFu);
        ASSERT_EQ(cudaSuccess, launch_kernel(&coordinates_kernel, grid, block, nullptr, out.data()));
        for (unsigned b = 0; b < blocks; ++b) {
            for (unsigned t = 0; t < threads; ++t) {
                const unsigned* o = &out[4 * (b * threads + t)];
                ASSERT_EQ(b, o[0]);
                ASSERT_EQ(t, o[1]);
                // Undoes the linear index: t = 45 gives x = 45 % 8 = 5, y = 45 / 8 % 4 = 1 and z =
                // 45 / 32 = 1, hence 10105.
                EXPECT_EQ(t % 8 + 100 * (t / 8 % 4) + 10000 * (t / 32), o[2]);
                EXPECT_EQ(b % 3 + 100 * (b / 3 % 2) + 10000 * (b / 6), o[3]);
            }
        }
    }
}

// Tree sum through shared memory: each level reads what other threads wrote before the barrier.
__global__ void __launch_bounds__(256) tree_sum_kernel(const int* in, int* out) {
    // One slot per thread at the launch bound of 256. The halving below needs blockDim.x to be a
    // power of two: with 6 threads the levels would be 3 and 1, and slot 2 would never reach slot
    // 0.
    __shared__ int s_values[256];
    const int t = static_cast<int>(threadIdx.x);
    s_values[t] = in[blockIdx.x * blockDim.x + t];
    // Every input must be in place before the first level reads slots that other threads filled.
    __syncthreads();
    for (int half = static_cast<int>(blockDim.x) / 2; half > 0; half /= 2) {
        // Within a level the slots written are 0..half-1 and those read from other threads are
        // half..2*half-1, so the two sets do not overlap. With 256 threads, half runs 128, 64, ...
        // 1: eight levels.
        if (t < half) s_values[t] += s_values[t + half];
        // Stands outside the if so that idle threads pass the same number of barriers as the
        // adding ones.
        __syncthreads();
    }
    if (t == 0) out[blockIdx.x] = s_values[0];
}

// The same without the barrier inside the loop: correct only if threads happen to run in an
// order that never lets a reader overtake a writer.
__global__ void __launch_bounds__(256) racy_tree_sum_kernel(const int* in, int* out) {
    __shared__ int s_values[256];
    const int t = static_cast<int>(threadIdx.x);
    s_values[t] = in[blockIdx.x * blockDim.x + t];
    __syncthreads();
    for (int half = static_cast<int>(blockDim.x) / 2; half > 0; half /= 2) {
        // Thread 64 adds slot 192 at half = 128, and thread 0 reads slot 64 at half = 64. If
        // thread 0 gets there first, that part is lost. Running the whole loop ahead of the
        // others, it would add up only slots 0, 1, 2, 4, ... 128.
        if (t < half) s_values[t] += s_values[t + half];
    }
    // Comes after all the levels, so it puts no order between them.
    __syncthreads();
    if (t == 0) out[blockIdx.x] = s_values[0];
}

// Serial reference with the same layout the kernels read: block b owns elements b * 256 to b * 256
// + 255.
std::vector<int> block_sums(const std::vector<int>& in, int blocks) {
    std::vector<int> sums(blocks, 0);
    for (int b = 0; b < blocks; ++b) {
        for (int t = 0; t < 256; ++t) sums[b] += in[b * 256 + t];
    }
    return sums;
}

TEST_F(ExecutionLayer, BarriersHoldInEveryThreadOrder) {
    const int blocks = 40;
    std::mt19937 rng(static_cast<unsigned>(iq_test::test_seed()));
    std::vector<int> in(blocks * 256);
    // Values 0..999 keep a block's sum at or below 256 * 999 = 255744, far from int overflow, and
    // make the -1 fill of the output impossible as a result.
    for (int& v : in) v = static_cast<int>(rng() % 1000);
    const std::vector<int> expected = block_sums(in, blocks);
    for (std::uint64_t seed : {0ull, 1ull, 2ull, 77ull}) {
        SCOPED_TRACE(seed);
        // Seed 0 is this test's own marker for natural order; the other seeds each select a
        // shuffle.
        sim::set_thread_order(seed == 0 ? sim::order::natural : sim::order::shuffled, seed);
        std::vector<int> out(blocks, -1);
        ASSERT_EQ(cudaSuccess, launch_kernel(&tree_sum_kernel, dim3(blocks), dim3(256), nullptr, in.data(), out.data()));
        EXPECT_EQ(expected, out);
    }
}

// Without the barrier the result depends on which thread runs first, so orders disagree.
TEST_F(ExecutionLayer, ShuffledOrderExposesAMissingBarrier) {
    const int blocks = 8;
    std::vector<int> in(blocks * 256);
    // Inputs are 1..13 and never zero, so any element missing from a sum lowers it.
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<int>(i % 13) + 1;
    std::vector<std::vector<int>> results;
    for (std::uint64_t seed : {0ull, 1ull, 2ull, 3ull}) {
        sim::set_thread_order(seed == 0 ? sim::order::natural : sim::order::shuffled, seed);
        std::vector<int> out(blocks, -1);
        ASSERT_EQ(cudaSuccess,
                  launch_kernel(&racy_tree_sum_kernel, dim3(blocks), dim3(256), nullptr, in.data(), out.data()));
        results.push_back(out);
    }
    // Results are compared with each other and not with the true sums. One shuffle that differs
    // from natural order is enough, since two orders may happen to agree.
    EXPECT_TRUE(results[0] != results[1] || results[0] != results[2] || results[0] != results[3]);
}

// Threads that leave early do not hold the others at a barrier, as on the device.
__global__ void early_exit_kernel(int* out) {
    __shared__ int s_flag[1];
    // 40 is not a multiple of 32, so the second warp is left with lanes 32..39 running while the
    // rest of it has returned.
    if (threadIdx.x >= 40) return;
    if (threadIdx.x == 0) s_flag[0] = 17;
    // Without this barrier a thread could read the flag before thread 0 has written it.
    __syncthreads();
    out[threadIdx.x] = s_flag[0] + static_cast<int>(threadIdx.x);
}

TEST_F(ExecutionLayer, FinishedThreadsDoNotHoldABarrier) {
    std::vector<int> out(64, -1);
    ASSERT_EQ(cudaSuccess, launch_kernel(&early_exit_kernel, dim3(1), dim3(64), nullptr, out.data()));
    // Live threads see the flag, for example 17 + 39 = 56 at thread 39. The rest keep the -1 fill,
    // which shows that they stopped at the return.
    for (int t = 0; t < 64; ++t) EXPECT_EQ(t < 40 ? 17 + t : -1, out[t]) << t;
}

// Shared arrays declared after some threads have returned, in template kernels: on the device
// the place of the declaration changes nothing. Each live thread accumulates in its own slot
// (no barrier needed), then after a barrier thread 0 adds up every live thread's slot.
template <int REPEAT>
__global__ void __launch_bounds__(128) late_shared_sum_kernel(const int* in, int live, int* slots, int* sums) {
    const int t = static_cast<int>(threadIdx.x);
    if (t >= live) return;
    const int v = in[blockIdx.x * blockDim.x + static_cast<unsigned>(t)];
    __shared__ int s_acc[128];
    // Shared memory does not start at zero: the layer fills it with a pattern, so each live thread
    // must clear its slot before accumulating.
    s_acc[t] = 0;
    for (int r = 0; r < REPEAT; ++r) s_acc[t] += v;
    // Exports the thread's own total before the barrier, so the test can tell a wrong accumulation
    // from a wrong final sum.
    slots[blockIdx.x * blockDim.x + static_cast<unsigned>(t)] = s_acc[t];
    __syncthreads();
    if (t == 0) {
        int total = 0;
        // Stops at live because the slots beyond it belong to threads that returned before
        // clearing them and still hold the fill pattern.
        for (int i = 0; i < live; ++i) total += s_acc[i];
        sums[blockIdx.x] = total;
    }
}

TEST_F(ExecutionLayer, SharedArraysDeclaredAfterAnEarlyReturn) {
    // The launch checks see the array wherever the body declares it.
    EXPECT_EQ(512u, sim::describe_kernel(reinterpret_cast<const void*>(&late_shared_sum_kernel<3>)).static_shared_bytes);
    const int blocks = 8, threads = 128;
    std::vector<int> in(blocks * threads);
    // Inputs are 1..97, so every product with repeat is positive and cannot be mistaken for the -7
    // that marks an unwritten output.
    for (int i = 0; i < blocks * threads; ++i) in[i] = 1 + i % 97;
    struct kernel_case {
        // Both instantiations share this signature but are separate functions, each with its own
        // shared array. repeat carries the template argument along for the expected values.
        void (*kernel)(const int*, int, int*, int*);
        int repeat;
    };
    for (const kernel_case& k : {kernel_case{&late_shared_sum_kernel<1>, 1}, kernel_case{&late_shared_sum_kernel<3>, 3}}) {
        // With 128 nobody leaves early, with 100 the last warp keeps only lanes 96..99, and with 1
        // thread 0 meets the barrier alone.
        for (int live : {128, 100, 1}) {
            for (int hosts : {1, 3}) {
                SCOPED_TRACE(::testing::Message() << "repeat " << k.repeat << " live " << live << " hosts " << hosts);
                sim::set_host_threads(hosts);
                // Natural order with one host thread, a seeded shuffle with three.
                if (hosts == 1) {
                    sim::set_thread_order(sim::order::natural);
                } else {
                    sim::set_thread_order(sim::order::shuffled, static_cast<std::uint64_t>(live));
                }
                std::vector<int> slots(blocks * threads, -7), sums(blocks, -7);
                ASSERT_EQ(cudaSuccess, launch_kernel(k.kernel, dim3(blocks), dim3(threads), nullptr, in.data(), live,
                                                     slots.data(), sums.data()));
                for (int b = 0; b < blocks; ++b) {
                    int total = 0;
                    for (int t = 0; t < threads; ++t) {
                        const int i = b * threads + t;
                        ASSERT_EQ(t < live ? k.repeat * in[i] : -7, slots[i]) << "block " << b << " thread " << t;
                        if (t < live) total += k.repeat * in[i];
                    }
                    ASSERT_EQ(total, sums[b]) << "block " << b;
                }
            }
        }
    }
}

// Each lane applies all four shuffle kinds to an int, a float and a double at width w.
__global__ void shuffle_kernel(int width, int delta, int* out_i, float* out_f, double* out_d, unsigned* out_u) {
    const int t = static_cast<int>(threadIdx.x);
    // Each value identifies its lane and is exactly representable in its type, so the test can
    // compare without a tolerance.
    const int vi = 1000 + t;
    const float vf = 0.5f + static_cast<float>(t);
    const double vd = -0.25 - t;
    // Needs all 32 bits: a detour through float would round 0x80000001 to 0x80000000 and lose the
    // lane number.
    const unsigned vu = 0x80000000u + static_cast<unsigned>(t);
    // The mask names all 32 lanes, so each lane of a warp has to make the same shuffle calls in
    // the same order.
    const unsigned full = 0xFFFFFFFFu;
    // The offset within a thread's four results is the kind that expected_source takes: 0 down, 1
    // up, 2 xor, 3 a named lane. The float and double results use the same layout.
    out_i[4 * t + 0] = __shfl_down_sync(full, vi, static_cast<unsigned>(delta), width);
    out_i[4 * t + 1] = __shfl_up_sync(full, vi, static_cast<unsigned>(delta), width);
    out_i[4 * t + 2] = __shfl_xor_sync(full, vi, delta, width);
    out_i[4 * t + 3] = __shfl_sync(full, vi, delta, width);
    out_f[4 * t + 0] = __shfl_down_sync(full, vf, static_cast<unsigned>(delta), width);
    out_f[4 * t + 1] = __shfl_up_sync(full, vf, static_cast<unsigned>(delta), width);
    out_f[4 * t + 2] = __shfl_xor_sync(full, vf, delta, width);
    out_f[4 * t + 3] = __shfl_sync(full, vf, delta, width);
    out_d[4 * t + 0] = __shfl_down_sync(full, vd, static_cast<unsigned>(delta), width);
    out_d[4 * t + 1] = __shfl_up_sync(full, vd, static_cast<unsigned>(delta), width);
    out_d[4 * t + 2] = __shfl_xor_sync(full, vd, delta, width);
    out_d[4 * t + 3] = __shfl_sync(full, vd, delta, width);
    out_u[t] = __shfl_down_sync(full, vu, static_cast<unsigned>(delta), width);
}

// Source lane of each kind on the device, or the lane itself when it keeps its own value.
int expected_source(int kind, int lane, int delta, int width) {
    // First lane of the width-sized group the lane belongs to: lane 13 at width 8 gives 8.
    const int segment = lane / width * width;
    switch (kind) {
        // Down reads a higher lane and does not wrap: at width 8 and delta 2, lane 5 reads lane 7,
        // while lane 6 would reach lane 8 in the next group and keeps its own value.
        case 0: return lane - segment + delta < width ? lane + delta : lane;
        // Up is the mirror image: at width 8 and delta 2, lane 10 reads lane 8, and lane 9 keeps
        // its own value.
        case 1: return lane - segment >= delta ? lane - delta : lane;
        // Only the upper end of the group is a limit, so a partner in a lower group is read. At
        // width 8 and delta 16, lane 25 reads lane 9, but lane 9 keeps its own value instead of
        // reading lane 25.
        case 2: return (lane ^ delta) < segment + width ? (lane ^ delta) : lane;
        // The lane number wraps within the group, so all lanes of a group read the same source:
        // delta 31 at width 8 names the group's lane 7.
        default: return segment + delta % width;
    }
}

TEST_F(ExecutionLayer, ShufflesExchangeAmongTheLanesOfAWarp) {
    const int threads = 64;  // two warps, which must not mix
    for (int width : {32, 16, 8, 2}) {
        // Deltas at or above the width cover the edge cases: down and up then keep every lane's
        // own value, and the named lane wraps.
        for (int delta : {1, 2, 5, 16, 31}) {
            SCOPED_TRACE(::testing::Message() << "width " << width << " delta " << delta);
            std::vector<int> oi(4 * threads);
            std::vector<float> of(4 * threads);
            std::vector<double> od(4 * threads);
            std::vector<unsigned> ou(threads);
            ASSERT_EQ(cudaSuccess, launch_kernel(&shuffle_kernel, dim3(1), dim3(threads), nullptr, width, delta,
                                                 oi.data(), of.data(), od.data(), ou.data()));
            for (int t = 0; t < threads; ++t) {
                // expected_source works on lanes 0..31 of one warp, so the base is subtracted
                // before the call and added back to its result.
                const int warp_base = t / 32 * 32;
                for (int kind = 0; kind < 4; ++kind) {
                    const int src = warp_base + expected_source(kind, t - warp_base, delta, width);
                    EXPECT_EQ(1000 + src, oi[4 * t + kind]) << "lane " << t << " kind " << kind;
                    EXPECT_EQ(0.5f + static_cast<float>(src), of[4 * t + kind]) << "lane " << t << " kind " << kind;
                    EXPECT_EQ(-0.25 - src, od[4 * t + kind]) << "lane " << t << " kind " << kind;
                }
                EXPECT_EQ(0x80000000u + static_cast<unsigned>(warp_base + expected_source(0, t - warp_base, delta, width)),
                          ou[t]);
            }
        }
    }
}

// A shuffle among the lanes of a mask, in a warp of a block whose size is not a multiple of 32.
__global__ void masked_shuffle_kernel(int* out) {
    const int t = static_cast<int>(threadIdx.x);
    int v = 10 * t;
    // The mask names exactly the 16 lanes that take this branch, so the shuffle does not wait for
    // lanes 16..19. Lane 3, for example, receives 70 from lane 7.
    if (t < 16) v = __shfl_down_sync(0x0000FFFFu, v, 4u);
    out[t] = v;
}

TEST_F(ExecutionLayer, MaskedShuffleInvolvesOnlyTheNamedLanes) {
    std::vector<int> out(20, -1);
    ASSERT_EQ(cudaSuccess, launch_kernel(&masked_shuffle_kernel, dim3(1), dim3(20), nullptr, out.data()));
    for (int t = 0; t < 20; ++t) {
        const int expected = t < 12 ? 10 * (t + 4) : 10 * t;  // lanes 12..15 would read outside the mask
        EXPECT_EQ(expected, out[t]) << t;
    }
}

// Shared arrays are private to a block: each block fills its copy with its own index, then after
// a barrier checks that nothing else wrote into it.
__global__ void __launch_bounds__(128) private_shared_kernel(int* out) {
    __shared__ int s_mine[128];
    const int t = static_cast<int>(threadIdx.x);
    s_mine[t] = static_cast<int>(blockIdx.x);
    // The first barrier completes all 128 writes before anyone reads them. The second follows with
    // no work between, so a thread leaving the first has to wait again and must not slip through
    // both.
    __syncthreads();
    __syncthreads();
    int same = 0;
    // Each thread visits all 128 slots starting from its own and counts those holding this block's
    // index, so a single foreign write lowers the count below 128.
    for (int i = 0; i < 128; ++i) same += s_mine[(t + i) % 128] == static_cast<int>(blockIdx.x);
    out[blockIdx.x * 128 + t] = same;
}

TEST_F(ExecutionLayer, SharedMemoryIsPrivateToABlock) {
    const int blocks = 64;
    // One host thread covers storage reused from block to block; several cover blocks that may run
    // at the same time.
    for (int hosts : {1, 2, 4}) {
        sim::set_host_threads(hosts);
        std::vector<int> out(blocks * 128, -1);
        ASSERT_EQ(cudaSuccess, launch_kernel(&private_shared_kernel, dim3(blocks), dim3(128), nullptr, out.data()));
        for (int i = 0; i < blocks * 128; ++i) ASSERT_EQ(128, out[i]) << "hosts " << hosts << " element " << i;
    }
}

// Reads a shared array before anything was written to it, as a buggy kernel would.
__global__ void uninitialised_read_kernel(int* out, float* out_float) {
    __shared__ int s_scratch[64];
    __shared__ float s_more[64];
    const int t = static_cast<int>(threadIdx.x);
    out[blockIdx.x * 64 + t] = s_scratch[t];
    out_float[blockIdx.x * 64 + t] = s_more[t];
    __syncthreads();
    // Written after the barrier, so no thread of this block reads these values. They are left
    // behind to show up in a later block if its memory were not filled afresh.
    s_scratch[t] = 1000 + t;
    s_more[t] = 1.0f;
}

TEST_F(ExecutionLayer, EveryBlockStartsWithFreshSharedMemory) {
    const int blocks = 6;
    for (int hosts : {1, 2}) {
        sim::set_host_threads(hosts);
        std::vector<int> out(blocks * 64, 0);
        std::vector<float> out_float(blocks * 64, 0.0f);
        ASSERT_EQ(cudaSuccess, launch_kernel(&uninitialised_read_kernel, dim3(blocks), dim3(64), nullptr, out.data(),
                                             out_float.data()));
        // Nothing of an earlier block shows through: every block reads the fill pattern.
        for (int i = 0; i < blocks * 64; ++i) {
            // An int with all bits set is -1, and the same bits as a float are a NaN. NaN does not
            // compare equal even to itself, hence isnan below.
            ASSERT_EQ(-1, out[i]) << i;
            ASSERT_TRUE(std::isnan(out_float[i])) << i;
        }
    }
    // In shuffled order the pattern depends on the seed, so such a read changes the results.
    sim::set_thread_order(sim::order::shuffled, 9);
    std::vector<int> shuffled(blocks * 64, 0);
    std::vector<float> shuffled_float(blocks * 64, 0.0f);
    ASSERT_EQ(cudaSuccess, launch_kernel(&uninitialised_read_kernel, dim3(blocks), dim3(64), nullptr, shuffled.data(),
                                         shuffled_float.data()));
    EXPECT_NE(-1, shuffled[1]);
    // The seeded pattern is the same for neighbouring ints, so threads 1 and 2 read equal values
    // that differ from the natural-order fill.
    EXPECT_EQ(shuffled[1], shuffled[2]);
}

// Kernels for the configuration checks: declared bound, and static shared memory at and above
// the device's 48 KiB.
__global__ void __launch_bounds__(64) bounded_kernel(int* out) { out[threadIdx.x] = 1; }
// Indexes by x alone, so in a 1 x 1 x 64 block all threads store the same 1 into out[0].
__global__ void unbounded_kernel(int* out) { out[threadIdx.x] = 1; }
__global__ void full_shared_kernel(int* out) {
    __shared__ float s_big[12288];  // 48 KiB
    s_big[threadIdx.x] = 1.0f;
    __syncthreads();
    out[threadIdx.x] = static_cast<int>(s_big[threadIdx.x]);
}
__global__ void too_much_shared_kernel(int* out) {
    __shared__ float s_big[12288];
    // A single int past the full 49152 bytes brings the total to 49156.
    __shared__ int s_one_more[1];
    s_big[threadIdx.x] = 1.0f;
    s_one_more[0] = 0;
    __syncthreads();
    out[threadIdx.x] = static_cast<int>(s_big[threadIdx.x]) + s_one_more[0];
}
template <int N>
__global__ void __launch_bounds__(128) templated_shared_kernel(int* out) {
    __shared__ double s_values[N];
    // The launch bound of 128 can exceed N. For N = 100, threads 100..127 wrap onto slots 0..27
    // and store the same value there.
    s_values[threadIdx.x % N] = 1.0;
    __syncthreads();
    out[threadIdx.x] = static_cast<int>(s_values[0]);
}

TEST_F(ExecutionLayer, KnowsLaunchBoundsAndStaticSharedMemory) {
    EXPECT_EQ(64u, sim::describe_kernel(reinterpret_cast<const void*>(&bounded_kernel)).max_threads);
    // A kernel without a declared bound reports the device limit of 1024 and not zero.
    EXPECT_EQ(1024u, sim::describe_kernel(reinterpret_cast<const void*>(&unbounded_kernel)).max_threads);
    EXPECT_EQ(0u, sim::describe_kernel(reinterpret_cast<const void*>(&unbounded_kernel)).static_shared_bytes);
    EXPECT_EQ(49152u, sim::describe_kernel(reinterpret_cast<const void*>(&full_shared_kernel)).static_shared_bytes);
    EXPECT_EQ(49156u, sim::describe_kernel(reinterpret_cast<const void*>(&too_much_shared_kernel)).static_shared_bytes);
    const sim::kernel_facts t = sim::describe_kernel(reinterpret_cast<const void*>(&templated_shared_kernel<100>));
    EXPECT_EQ(128u, t.max_threads);
    // The size follows the template argument: 100 doubles of 8 bytes.
    EXPECT_EQ(800u, t.static_shared_bytes);
}

TEST_F(ExecutionLayer, RefusesConfigurationsTheDeviceRefuses) {
    struct config_case {
        const char* what;
        void (*kernel)(int*);
        dim3 grid, block;
        bool accepted;
    };
    // Most refused cases break one limit while staying within the others: 32 x 32 x 2 has small
    // extents but 2048 threads, and 1 x 1 x 65 has few threads but too large a z.
    const config_case cases[] = {
        {"1024 threads", &unbounded_kernel, dim3(1), dim3(1024), true},
        {"1025 threads", &unbounded_kernel, dim3(1), dim3(1025), false},
        {"32 x 32 x 2 threads", &unbounded_kernel, dim3(1), dim3(32, 32, 2), false},
        {"block z 64", &unbounded_kernel, dim3(1), dim3(1, 1, 64), true},
        {"block z 65", &unbounded_kernel, dim3(1), dim3(1, 1, 65), false},
        {"empty block", &unbounded_kernel, dim3(1), dim3(0), false},
        {"empty grid", &unbounded_kernel, dim3(0), dim3(32), false},
        {"grid y 65536", &unbounded_kernel, dim3(1, 65536), dim3(1), false},
        {"grid z 65536", &unbounded_kernel, dim3(1, 1, 65536), dim3(1), false},
        {"at the launch bound", &bounded_kernel, dim3(1), dim3(64), true},
        {"above the launch bound", &bounded_kernel, dim3(1), dim3(65), false},
        {"48 KiB of shared memory", &full_shared_kernel, dim3(1), dim3(32), true},
        {"48 KiB + 4 bytes of shared memory", &too_much_shared_kernel, dim3(1), dim3(32), false},
    };
    for (const config_case& c : cases) {
        SCOPED_TRACE(c.what);
        iq_test::guarded_buffer<int> out(2048, 0);
        const std::int64_t launches = sim::call_count(sim::call::launch);
        const cudaError_t e = launch_kernel(c.kernel, c.grid, c.block, nullptr, out.data());
        // A refused launch is counted like an accepted one.
        EXPECT_EQ(launches + 1, sim::call_count(sim::call::launch));
        if (c.accepted) {
            EXPECT_EQ(cudaSuccess, e);
            // Any block that runs has a thread with x = 0, so out[0] is written whatever the
            // shape.
            EXPECT_EQ(1, out[0]);
        } else {
            EXPECT_EQ(cudaErrorInvalidConfiguration, e);
            EXPECT_TRUE(out.untouched());
        }
        EXPECT_TRUE(out.intact());
    }
}

TEST_F(ExecutionLayer, LastErrorIsStickyUntilRead) {
    std::vector<int> out(2048, 0);
    // Uses the layer's own launch, which leaves its error pending. iq::launch_kernel returns the
    // error and leaves the last error clear, as the stuck block test checks, so it could not show
    // this.
    iq::sim::launch_kernel(&unbounded_kernel, dim3(1), dim3(2000), nullptr, out.data());
    iq::sim::launch_kernel(&unbounded_kernel, dim3(1), dim3(32), nullptr, out.data());  // succeeds
    // Peeking leaves the error in place, the first get returns and clears it, and the second get
    // finds success.
    EXPECT_EQ(cudaErrorInvalidConfiguration, cudaPeekAtLastError());
    EXPECT_EQ(cudaErrorInvalidConfiguration, cudaGetLastError());
    EXPECT_EQ(cudaSuccess, cudaGetLastError());
    EXPECT_EQ(1, out[0]);
    // The state is per host thread.
    iq::sim::launch_kernel(&unbounded_kernel, dim3(1), dim3(2000), nullptr, out.data());
    // Starts as an error so that success can only come from the new thread's call. The join makes
    // the value ready to read here.
    cudaError_t other = cudaErrorUnknown;
    std::thread([&] { other = cudaGetLastError(); }).join();
    EXPECT_EQ(cudaSuccess, other);
    EXPECT_EQ(cudaErrorInvalidConfiguration, cudaGetLastError());
}

TEST_F(ExecutionLayer, ArmedLaunchFailureRefusesOneLaunch) {
    std::vector<int> out(32, 0);
    // The configuration itself is valid, so the refusal comes from the armed failure alone. It is
    // used up by the first launch, and the second runs.
    sim::fail_next(sim::call::launch, cudaErrorLaunchOutOfResources);
    EXPECT_EQ(cudaErrorLaunchOutOfResources, launch_kernel(&unbounded_kernel, dim3(1), dim3(32), nullptr, out.data()));
    EXPECT_EQ(0, out[0]);
    EXPECT_EQ(cudaSuccess, launch_kernel(&unbounded_kernel, dim3(1), dim3(32), nullptr, out.data()));
    EXPECT_EQ(1, out[0]);
}

// Blocks that can never finish: a lane waits for a partner that has left, or lanes of a warp wait
// at a shuffle while the rest of the block waits at a barrier.
__global__ void deserted_shuffle_kernel(int* out) {
    // Lane 2 needs the value of lane 3, which the full mask still names although it has returned.
    if (threadIdx.x == 3) return;
    out[blockIdx.x * blockDim.x + threadIdx.x] = __shfl_down_sync(0xFFFFFFFFu, static_cast<int>(threadIdx.x), 1u);
}
__global__ void divergent_sync_kernel(int* out) {
    // Lanes 0..15 wait in the shuffle for lanes 16..31, which the mask names, while those wait at
    // the barrier for lanes 0..15. Neither side can move.
    if (threadIdx.x < 16) {
        out[blockIdx.x * blockDim.x + threadIdx.x] = __shfl_down_sync(0xFFFFFFFFu, 1, 1u);
    } else {
        __syncthreads();
        out[blockIdx.x * blockDim.x + threadIdx.x] = 2;
    }
}

TEST_F(ExecutionLayer, AStuckBlockFailsTheLaunchAndTheLayerRecovers) {
    std::vector<int> out(4 * 64, 0);
    for (auto kernel : {&deserted_shuffle_kernel, &divergent_sync_kernel}) {
        EXPECT_EQ(cudaErrorLaunchFailure, launch_kernel(kernel, dim3(4), dim3(64), nullptr, out.data()));
        EXPECT_EQ(cudaSuccess, cudaGetLastError());
        // An ordinary launch follows each stuck one. With inputs of 1 its sum must be 256, which
        // fails if lanes or barriers were left in a bad state.
        std::vector<int> in(256, 1), sums(1, 0);
        EXPECT_EQ(cudaSuccess, launch_kernel(&tree_sum_kernel, dim3(1), dim3(256), nullptr, in.data(), sums.data()));
        EXPECT_EQ(256, sums[0]);
    }
}

// A host thread that fails while running blocks fails the launch, whether it is the calling thread
// or one of the pool's, and the next launch runs normally.
TEST_F(ExecutionLayer, AFailedBlockRunnerFailsTheLaunch) {
    for (int hosts : {1, 2, 3}) {
        SCOPED_TRACE("host threads " + std::to_string(hosts));
        sim::set_host_threads(hosts);
        std::vector<int> in(8 * 256, 1), sums(8, 0);
        sim::fail_next(sim::call::block_runner, cudaErrorUnknown);
        // The armed code is not passed on: the runner fails with cudaErrorUnknown, but the launch
        // reports cudaErrorLaunchFailure.
        EXPECT_EQ(cudaErrorLaunchFailure, launch_kernel(&tree_sum_kernel, dim3(8), dim3(256), nullptr, in.data(), sums.data()));
        EXPECT_EQ(cudaSuccess, cudaGetLastError());
        EXPECT_EQ(cudaSuccess, launch_kernel(&tree_sum_kernel, dim3(1), dim3(256), nullptr, in.data(), sums.data()));
        EXPECT_EQ(256, sums[0]);
    }
}

// The layer's runtime: a configurable machine, a current device per host thread.
TEST_F(ExecutionLayer, DevicesAndTheCurrentDevicePerHostThread) {
    // Each entry is the multiprocessor count of the device at that index, so this machine has
    // devices 0..2.
    sim::configure_devices({10, 20, 30});
    int n = 0, d = -1, mp = 0;
    EXPECT_EQ(cudaSuccess, cudaGetDeviceCount(&n));
    EXPECT_EQ(3, n);
    EXPECT_EQ(cudaSuccess, cudaSetDevice(2));
    EXPECT_EQ(cudaSuccess, cudaGetDevice(&d));
    EXPECT_EQ(2, d);
    int other = -1;
    std::thread([&] { cudaGetDevice(&other); }).join();
    EXPECT_EQ(0, other);
    // Asks about device 1 while device 2 is current, which shows that the attribute follows the
    // argument.
    EXPECT_EQ(cudaSuccess, cudaDeviceGetAttribute(&mp, cudaDevAttrMultiProcessorCount, 1));
    EXPECT_EQ(20, mp);
    EXPECT_EQ(cudaErrorInvalidDevice, cudaSetDevice(3));
    // Direct runtime calls leave their error pending, so it is read here to keep the next check
    // from seeing an old one.
    EXPECT_EQ(cudaErrorInvalidDevice, cudaGetLastError());
    EXPECT_EQ(cudaErrorInvalidDevice, cudaDeviceGetAttribute(&mp, cudaDevAttrMultiProcessorCount, -1));
    EXPECT_EQ(cudaErrorInvalidDevice, cudaGetLastError());
    // The refused switch to device 3 left device 2 current.
    EXPECT_EQ(cudaSuccess, cudaGetDevice(&d));
    EXPECT_EQ(2, d);

    sim::configure_devices({});
    EXPECT_EQ(cudaErrorNoDevice, cudaGetDeviceCount(&n));
    EXPECT_EQ(0, n);
    EXPECT_EQ(cudaErrorNoDevice, cudaGetDevice(&d));
    std::vector<int> out(32, 0);
    EXPECT_EQ(cudaErrorNoDevice, launch_kernel(&unbounded_kernel, dim3(1), dim3(32), nullptr, out.data()));
    EXPECT_EQ(0, out[0]);

    // Device 2, current before, does not exist on this machine. Ending with devices present also
    // matters because TearDown leaves the empty machine in place otherwise.
    sim::configure_devices({80, 46});
    EXPECT_EQ(cudaSuccess, cudaGetDevice(&d));
    EXPECT_EQ(0, d);  // a new machine starts every thread on device 0
}

TEST_F(ExecutionLayer, ArmedFailuresHitTheNextCallOfTheirKindOnly) {
    int n = 0, d = 0, mp = 0;
    // All four failures are armed before any call, so each must wait for its own kind and not be
    // used up by another call that comes first.
    sim::fail_next(sim::call::get_device_count, cudaErrorInsufficientDriver);
    sim::fail_next(sim::call::get_device, cudaErrorNoDevice);
    sim::fail_next(sim::call::set_device, cudaErrorDevicesUnavailable);
    sim::fail_next(sim::call::device_attribute, cudaErrorInitializationError);
    EXPECT_EQ(cudaErrorInsufficientDriver, cudaGetDeviceCount(&n));
    EXPECT_EQ(cudaErrorNoDevice, cudaGetDevice(&d));
    EXPECT_EQ(cudaErrorDevicesUnavailable, cudaSetDevice(1));
    EXPECT_EQ(cudaErrorInitializationError, cudaDeviceGetAttribute(&mp, cudaDevAttrMultiProcessorCount, 0));
    // The second round of calls succeeds, which shows that each armed failure was spent by a
    // single call.
    EXPECT_EQ(cudaSuccess, cudaGetDevice(&d));
    EXPECT_EQ(0, d);
    EXPECT_EQ(cudaSuccess, cudaGetDeviceCount(&n));
    EXPECT_EQ(cudaSuccess, cudaSetDevice(0));
    EXPECT_EQ(cudaSuccess, cudaDeviceGetAttribute(&mp, cudaDevAttrMultiProcessorCount, 0));
}

}  // namespace
