// Workspace queries of pixel reduction and GMSD: the sizing arithmetic with its worked numbers,
// and the multiprocessor-count cache behind the pixel query.
#include <climits>
#include <cstdint>

#include "iq.h"
#include "sim_test_support.h"

namespace {

using iq::sim::call;

class Workspace : public iq_test::SimTest {};

int pixel_blocks(int64_t batch, int64_t elements, int device) {
    int n = -7;
    EXPECT_EQ(IQ_OK, iq_cuda_pixel_workspace(batch, elements, device, &n));
    return n;
}

int gmsd_tiles(int height, int width, int downsample) {
    int n = -7;
    EXPECT_EQ(IQ_OK, iq_cuda_gmsd_workspace(height, width, downsample, &n));
    return n;
}

// The cache is process-wide, so each test that relies on its state uses devices of its own.
TEST_F(Workspace, PixelBlocksFollowTheWorkedExamples) {
    iq::sim::configure_devices({80, 80, 46});
    EXPECT_EQ(1, pixel_blocks(1, 100, 0));            // an image of 100 elements fills one block
    EXPECT_EQ(641, pixel_blocks(1, 1000000000, 1));   // 80 * 8 / 1 + 1
    EXPECT_EQ(1, pixel_blocks(1000, 1000000000, 1));  // 640 / 1000 + 1
    EXPECT_EQ(3, pixel_blocks(320, 1000000000, 1));   // 640 / 320 + 1
    EXPECT_EQ(2, pixel_blocks(321, 1000000000, 1));
    EXPECT_EQ(4, pixel_blocks(1, 1000, 1));           // ceil(1000 / 256)
    EXPECT_EQ(4, pixel_blocks(1, 1024, 1));
    EXPECT_EQ(5, pixel_blocks(1, 1025, 1));
    EXPECT_EQ(369, pixel_blocks(1, INT64_MAX, 2));    // 46 * 8 + 1, and no overflow from the element count
}

TEST_F(Workspace, PixelQueryRejectsBeforeAnyRuntimeCall) {
    int n = -7;
    EXPECT_EQ(IQ_ERR_ARGUMENT, iq_cuda_pixel_workspace(1, 1, 0, nullptr));
    EXPECT_EQ(IQ_ERR_SHAPE, iq_cuda_pixel_workspace(0, 1, 0, &n));
    EXPECT_EQ(IQ_ERR_SHAPE, iq_cuda_pixel_workspace(1, 0, 0, &n));
    EXPECT_EQ(IQ_ERR_SHAPE, iq_cuda_pixel_workspace(-5, 10, 0, &n));
    EXPECT_EQ(-7, n);
    EXPECT_EQ(0, calls(call::device_attribute));
}

TEST_F(Workspace, NegativeDeviceSizesByDeviceZeroUncached) {
    iq::sim::configure_devices({80, 10});
    ASSERT_EQ(cudaSuccess, cudaSetDevice(1));
    iq::sim::reset_call_counts();
    EXPECT_EQ(641, pixel_blocks(1, 1000000000, -3));
    iq::sim::configure_devices({20, 10});
    EXPECT_EQ(161, pixel_blocks(1, 1000000000, -1));  // asked again: not cached
    EXPECT_EQ(2, calls(call::device_attribute));
    EXPECT_EQ(0, calls(call::set_device));
}

TEST_F(Workspace, DevicesBelow64AreQueriedOnce) {
    std::vector<int> machine(70, 4);
    machine[7] = 10;
    iq::sim::configure_devices(machine);
    EXPECT_EQ(81, pixel_blocks(1, 1000000000, 7));
    machine[7] = 50;
    iq::sim::configure_devices(machine);
    EXPECT_EQ(81, pixel_blocks(1, 1000000000, 7));  // the first answer stays
    EXPECT_EQ(1, calls(call::device_attribute));
    // Devices from 64 on are asked every time.
    EXPECT_EQ(33, pixel_blocks(1, 1000000000, 65));
    machine[65] = 2;
    iq::sim::configure_devices(machine);
    EXPECT_EQ(17, pixel_blocks(1, 1000000000, 65));
    EXPECT_EQ(3, calls(call::device_attribute));
}

TEST_F(Workspace, FailedOrSillyCountsMeanOneMultiprocessorAndAreNeverReported) {
    std::vector<int> machine(20, 16);
    machine[9] = 0;    // a device claiming no multiprocessors
    machine[11] = -4;
    iq::sim::configure_devices(machine);
    EXPECT_EQ(9, pixel_blocks(1, 1000000000, 9));
    EXPECT_EQ(9, pixel_blocks(1, 1000000000, 11));
    iq::sim::fail_next(call::device_attribute, cudaErrorInitializationError);
    EXPECT_EQ(9, pixel_blocks(1, 1000000000, 12));
    EXPECT_EQ(9, pixel_blocks(1, 1000000000, 12));  // the fallback is what the cache keeps
    EXPECT_EQ(9, pixel_blocks(1, 1000000000, 19 + 100));  // no such device
    EXPECT_EQ(cudaSuccess, cudaGetLastError());        // nothing left pending either
}

TEST_F(Workspace, GmsdTilesFollowTheWorkedExamples) {
    EXPECT_EQ(1, gmsd_tiles(3, 3, 0));
    EXPECT_EQ(2, gmsd_tiles(66, 34, 0));   // (32 x 64 outputs) -> 1 x 2 tiles
    EXPECT_EQ(1, gmsd_tiles(34, 34, 0));
    EXPECT_EQ(4, gmsd_tiles(35, 35, 0));
    EXPECT_EQ(1, gmsd_tiles(7, 7, 1));     // halved to 3 x 3, the seventh row ignored
    EXPECT_EQ(4, gmsd_tiles(70, 70, 1));   // 35 x 35 working image, 33 x 33 outputs
    EXPECT_EQ(34 * 2, gmsd_tiles(2 + 64, 2 + 32 * 34, 0));
    int n = -7;
    EXPECT_EQ(IQ_ERR_ARGUMENT, iq_cuda_gmsd_workspace(3, 3, 0, nullptr));
    EXPECT_EQ(IQ_ERR_SHAPE, iq_cuda_gmsd_workspace(5, 5, 1, &n));  // 2 x 2 after halving
    EXPECT_EQ(IQ_ERR_SHAPE, iq_cuda_gmsd_workspace(2, 3, 0, &n));
    EXPECT_EQ(IQ_ERR_SHAPE, iq_cuda_gmsd_workspace(3, 0, 0, &n));
    EXPECT_EQ(IQ_ERR_SHAPE, iq_cuda_gmsd_workspace(-3, 10, 0, &n));
    EXPECT_EQ(IQ_ERR_SHAPE, iq_cuda_gmsd_workspace(2147483647, 2147483647, 0, &n));  // not an int
    EXPECT_EQ(-7, n);
    EXPECT_EQ(0, calls(call::device_attribute) + calls(call::get_device) + calls(call::set_device));
}

// Sizes at the ends of their types: every query refuses them with the shape status and writes
// nothing (the sanitizer builds also catch any overflowing step on the way).
TEST_F(Workspace, ExtremeSizesAreRefusedWithTheShapeStatus) {
    const struct {
        int height, width, window_size;
    } ssim_cases[] = {
        {INT_MIN, 20, 8}, {20, INT_MIN + 3, 11}, {INT_MIN, INT_MIN, 3}, {INT_MIN + 1, 100, 3}, {-1, INT_MAX, 11},
        {INT_MAX, INT_MAX, 3}, {INT_MAX, 2, 3}, {2, INT_MAX, 3}, {65536, 32769, 3},
    };
    for (const auto& c : ssim_cases) {
        int n = -7;
        EXPECT_EQ(IQ_ERR_SHAPE, iq_cuda_ssim_workspace(c.height, c.width, c.window_size, &n))
            << c.height << " x " << c.width << ", window " << c.window_size;
        EXPECT_EQ(-7, n);
    }
    const struct {
        int height, width, downsample;
    } gmsd_cases[] = {
        {INT_MIN, INT_MIN, 0}, {INT_MIN, INT_MIN, 1}, {INT_MIN + 1, 100, 1}, {100, INT_MIN + 2, 0},
        {INT_MAX, INT_MAX, 1}, {INT_MAX, 2, 0}, {5, INT_MAX, 1},
    };
    for (const auto& c : gmsd_cases) {
        int n = -7;
        EXPECT_EQ(IQ_ERR_SHAPE, iq_cuda_gmsd_workspace(c.height, c.width, c.downsample, &n))
            << c.height << " x " << c.width << ", downsample " << c.downsample;
        EXPECT_EQ(-7, n);
    }
    const struct {
        int64_t batch, elements;
    } pixel_cases[] = {{INT64_MIN, 1}, {1, INT64_MIN}, {0, INT64_MAX}, {INT64_MAX, 0}, {-1, -1}};
    for (const auto& c : pixel_cases) {
        int n = -7;
        EXPECT_EQ(IQ_ERR_SHAPE, iq_cuda_pixel_workspace(c.batch, c.elements, 0, &n)) << c.batch << " x " << c.elements;
        EXPECT_EQ(-7, n);
    }
    int n = -7;
    EXPECT_EQ(IQ_OK, iq_cuda_pixel_workspace(INT64_MAX, INT64_MAX, 0, &n));  // one block per image
    EXPECT_EQ(1, n);
    EXPECT_EQ(IQ_OK, iq_cuda_ssim_workspace(46340, 46340, 11, &n));  // the largest square plane
    EXPECT_EQ(((46330 + 63) / 64) * ((46330 + 31) / 32), n);
}

}  // namespace
