// Test fixture for code running on the host execution layer: every test starts from the default
// machine (two devices, 80 and 46 multiprocessors), device 0, natural thread order, no armed
// failure, no pending error, and zeroed call counters.
#pragma once

#include <gtest/gtest.h>

#include "kernels/device_compat.cuh"
#include "sim_control.h"

namespace iq_test {

class SimTest : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }

    static void reset() {
        namespace sim = iq::sim;
        sim::configure_devices({80, 46});
        for (int c = 0; c < static_cast<int>(sim::call::count_); ++c) sim::fail_next(static_cast<sim::call>(c), cudaSuccess);
        sim::set_thread_order(sim::order::natural);
        sim::set_host_threads(2);
        (void)cudaGetLastError();
        sim::reset_call_counts();
    }

    static int current_device() {
        int d = -1;
        EXPECT_EQ(cudaSuccess, cudaGetDevice(&d));
        return d;
    }
    static std::int64_t calls(iq::sim::call c) { return iq::sim::call_count(c); }
};

}  // namespace iq_test
