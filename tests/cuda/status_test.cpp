// Status texts and the device count of iq_cuda, built on the host execution layer.
#include <string>

#include "iq.h"
#include "sim_test_support.h"

namespace {

// These tests run on the simulated runtime, setting its devices and injecting its failures
// themselves. They pin down how a status is read: zero and positive codes are the library's own,
// negative ones are negated runtime errors.
class Status : public iq_test::SimTest {};

TEST_F(Status, EveryCodeHasItsText) {
    struct text_case {
        int status;
        const char* text;
    };
    const text_case cases[] = {{IQ_OK, "ok"},
                               {IQ_ERR_DTYPE, "unsupported dtype"},
                               {IQ_ERR_SHAPE, "unsupported shape"},
                               {IQ_ERR_WINDOW, "unsupported window size"},
                               {IQ_ERR_PIXEL_OP, "unknown pixel op"},
                               {IQ_ERR_ARGUMENT, "invalid argument"},
                               {IQ_ERR_INTERNAL, "internal error"},
                               {IQ_ERR_NO_DEVICE, "no CUDA device"},
                               {8, "internal error"},
                               {99, "internal error"},
                               {2147483647, "internal error"}};
    // Positive codes outside the named ones, such as 8 and 2147483647, fall back to the
    // internal-error text.
    for (const text_case& c : cases) EXPECT_STREQ(c.text, iq_cuda_error_string(c.status)) << c.status;
}

TEST_F(Status, NegativeCodesGiveTheRuntimesText) {
    for (cudaError_t e : {cudaErrorInvalidValue, cudaErrorMemoryAllocation, cudaErrorInvalidConfiguration,
                          cudaErrorNoDevice, cudaErrorInvalidDevice, cudaErrorLaunchFailure, cudaErrorUnknown}) {
        // The status is the runtime's code with its sign flipped: cudaErrorInvalidValue is 1, so
        // -1 must give its text.
        EXPECT_STREQ(cudaGetErrorString(e), iq_cuda_error_string(-static_cast<int>(e))) << e;
    }
    // Codes the runtime does not know still get its text for an unknown code, never null.
    const std::string unknown = cudaGetErrorString(static_cast<cudaError_t>(12345));
    EXPECT_EQ(unknown, iq_cuda_error_string(-12345));
    // This is the smallest int, whose negation overflows, so it has no positive runtime code and
    // must still give the unknown text.
    EXPECT_EQ(unknown, iq_cuda_error_string(-2147483647 - 1));
    EXPECT_NE(std::string(iq_cuda_error_string(-1)), iq_cuda_error_string(-2));
}

// A driver older than the library's runtime: the device count fails with the runtime's code, and
// the text says what to install.
TEST_F(Status, TooOldADriverIsExplained) {
    // Starting from -1 shows that the failed call really stored the 0 expected below.
    int n = -1;
    iq::sim::fail_next(iq::sim::call::get_device_count, cudaErrorInsufficientDriver);
    const iq_status s = iq_cuda_device_count(&n);
    EXPECT_EQ(-35, s);
    EXPECT_EQ(0, n);
    const std::string text = iq_cuda_error_string(s);
    EXPECT_NE(std::string::npos, text.find("driver is too old")) << text;
    EXPECT_NE(std::string::npos, text.find("R580 or newer")) << text;
}

TEST_F(Status, DeviceCountReportsTheMachine) {
    int n = -1;
    EXPECT_EQ(IQ_OK, iq_cuda_device_count(&n));
    EXPECT_EQ(2, n);
    EXPECT_EQ(IQ_OK, iq_cuda_device_count(nullptr));
    // Each list entry is one device, so five entries must give a count of 5.
    iq::sim::configure_devices({1, 2, 3, 4, 5});
    EXPECT_EQ(IQ_OK, iq_cuda_device_count(&n));
    EXPECT_EQ(5, n);
}

TEST_F(Status, DeviceCountFailureStoresZeroAndIsNotLeftPending) {
    int n = -1;
    iq::sim::fail_next(iq::sim::call::get_device_count, cudaErrorInsufficientDriver);
    EXPECT_EQ(-static_cast<int>(cudaErrorInsufficientDriver), iq_cuda_device_count(&n));
    EXPECT_EQ(0, n);
    // A pending error would surface in the host's next cudaGetLastError, so the failed count has
    // to clear its own.
    EXPECT_EQ(cudaSuccess, cudaGetLastError());
    iq::sim::configure_devices({});
    n = -1;
    EXPECT_EQ(-static_cast<int>(cudaErrorNoDevice), iq_cuda_device_count(&n));
    EXPECT_EQ(0, n);
    // A null count pointer must not hide the failure code.
    EXPECT_EQ(-static_cast<int>(cudaErrorNoDevice), iq_cuda_device_count(nullptr));
}

}  // namespace
