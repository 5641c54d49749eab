// Device selection around a kernel-launching call, on every path: the operation below has the
// shape of every such export (argument check, guard, post-selection check, launch).
#include <thread>

#include "device_guard.h"
#include "iq.h"
#include "launch_finalize.h"
#include "sim_test_support.h"
#include "test_support.h"

namespace {

using iq::sim::call;

// The tests below rely on this order: a null argument returns before the guard exists, so no
// runtime call is made, while every later return leaves through the guard's destructor, which
// hands the caller's device back.
iq_status operation(int device, int post_selection_status, const double* partials, double* out) {
    if (partials == nullptr) return IQ_ERR_ARGUMENT;
    iq::device_guard guard(device);
    // Runtime failures come back negated: a guard that failed with code c yields -c, and neither
    // the next check nor the launch runs.
    if (guard.status != 0) return -guard.status;
    if (post_selection_status != IQ_OK) return post_selection_status;
    // The launch and its status are complete before the guard is destroyed, so the device is not
    // switched back under a running call.
    return iq::launch_finalize(partials, 1, 1, 1.0, 1.0, IQ_NO_DB, out, nullptr, nullptr, nullptr, nullptr);
}

class DeviceGuard : public iq_test::SimTest {
protected:
    double partial = 3.5;
    double out = 0.0;
};

TEST_F(DeviceGuard, NegativeDeviceRunsWhereTheThreadIsWithoutSwitching) {
    ASSERT_EQ(cudaSuccess, cudaSetDevice(1));
    // Clears the count left by the cudaSetDevice above, so that only switches made by the
    // operation are counted.
    iq::sim::reset_call_counts();
    EXPECT_EQ(IQ_OK, operation(-1, IQ_OK, &partial, &out));
    EXPECT_EQ(3.5, out);
    EXPECT_EQ(0, calls(call::set_device));
    EXPECT_EQ(1, calls(call::launch));
    EXPECT_EQ(1, iq::sim::last_launch_device());
    EXPECT_EQ(1, current_device());
}

TEST_F(DeviceGuard, CurrentDeviceNeedsNoSwitchAndNoRestore) {
    ASSERT_EQ(cudaSuccess, cudaSetDevice(1));
    iq::sim::reset_call_counts();
    EXPECT_EQ(IQ_OK, operation(1, IQ_OK, &partial, &out));
    EXPECT_EQ(0, calls(call::set_device));
    EXPECT_EQ(1, iq::sim::last_launch_device());
}

TEST_F(DeviceGuard, OtherDeviceIsSelectedForTheCallAndHandedBack) {
    EXPECT_EQ(IQ_OK, operation(1, IQ_OK, &partial, &out));
    // One call selects device 1, the other returns to device 0.
    EXPECT_EQ(2, calls(call::set_device));
    EXPECT_EQ(1, iq::sim::last_launch_device());
    EXPECT_EQ(0, current_device());
}

TEST_F(DeviceGuard, RejectionAfterSelectionRestoresTheDevice) {
    EXPECT_EQ(IQ_ERR_DTYPE, operation(1, IQ_ERR_DTYPE, &partial, &out));
    EXPECT_EQ(0, current_device());
    EXPECT_EQ(2, calls(call::set_device));
    EXPECT_EQ(0, calls(call::launch));
    EXPECT_EQ(0.0, out);
}

TEST_F(DeviceGuard, RejectionBeforeSelectionMakesNoRuntimeCall) {
    EXPECT_EQ(IQ_ERR_ARGUMENT, operation(1, IQ_OK, nullptr, &out));
    // count_ ends the enumeration, so the loop covers each kind of runtime call declared before
    // it.
    for (int c = 0; c < static_cast<int>(call::count_); ++c) EXPECT_EQ(0, calls(static_cast<call>(c))) << c;
}

TEST_F(DeviceGuard, FailedQueryOrSwitchReturnsTheNegatedCodeAndLaunchesNothing) {
    struct failure_case {
        const char* what;
        call failing;
        cudaError_t error;
        int device;
        // Calls expected including a failed one: a failed query stops before any switch (0), a
        // failed switch still counts as one attempt.
        int set_device_calls;
    };
    const failure_case cases[] = {
        {"query, no switch wanted", call::get_device, cudaErrorNoDevice, -1, 0},
        {"query, switch wanted", call::get_device, cudaErrorInsufficientDriver, 1, 0},
        {"switch", call::set_device, cudaErrorDevicesUnavailable, 1, 1},
    };
    for (const failure_case& c : cases) {
        SCOPED_TRACE(c.what);
        // Without this, the launch made by the successful retry of one case would be counted in
        // the next.
        reset();
        iq::sim::fail_next(c.failing, c.error);
        EXPECT_EQ(-static_cast<int>(c.error), operation(c.device, IQ_OK, &partial, &out));
        EXPECT_EQ(0, calls(call::launch));
        EXPECT_EQ(c.set_device_calls, calls(call::set_device));  // no restoring after a failure
        EXPECT_EQ(0, current_device());
        EXPECT_EQ(0.0, out);
        // The failure was reported once; it is not left behind for the next call.
        EXPECT_EQ(cudaSuccess, cudaGetLastError());
        EXPECT_EQ(IQ_OK, operation(c.device, IQ_OK, &partial, &out));
        // The retry wrote its result here; the next case expects 0.0 after its failed call.
        out = 0.0;
    }
}

TEST_F(DeviceGuard, MissingDeviceIsTheRuntimesInvalidDevice) {
    // The simulated machine has devices 0 and 1, so 2 is the first index that does not exist.
    EXPECT_EQ(-static_cast<int>(cudaErrorInvalidDevice), operation(2, IQ_OK, &partial, &out));
    EXPECT_EQ(0, calls(call::launch));
    EXPECT_EQ(0, current_device());
    EXPECT_EQ(IQ_OK, operation(1, IQ_OK, &partial, &out));
}

TEST_F(DeviceGuard, RefusedLaunchReturnsItsCodeAndRestores) {
    // The refusal strikes after device 1 has been selected, so the restoring path runs with an
    // error status in hand.
    iq::sim::fail_next(call::launch, cudaErrorLaunchOutOfResources);
    EXPECT_EQ(-static_cast<int>(cudaErrorLaunchOutOfResources), operation(1, IQ_OK, &partial, &out));
    EXPECT_EQ(0, current_device());
    EXPECT_EQ(0.0, out);
    EXPECT_EQ(cudaSuccess, cudaGetLastError());
}

TEST_F(DeviceGuard, SwitchesOnlyTheCallingThread) {
    ASSERT_EQ(cudaSuccess, cudaSetDevice(1));
    int seen_inside = -1, after = -1;
    // A new host thread starts on device 0 although this one is on 1, so the guard inside it has
    // to switch and restore independently.
    std::thread([&] {
        double o = 0.0;
        EXPECT_EQ(IQ_OK, operation(1, IQ_OK, &partial, &o));
        seen_inside = iq::sim::last_launch_device();
        cudaGetDevice(&after);
    }).join();
    EXPECT_EQ(1, seen_inside);
    EXPECT_EQ(0, after);
    EXPECT_EQ(1, current_device());
}

}  // namespace
