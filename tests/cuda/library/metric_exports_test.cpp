// iq_cuda_pixel_reduce and iq_cuda_gmsd as a host loads them: argument rejections come before any
// runtime call, so both builds give them alike; without a driver the real library reports the
// failed device selection and writes nothing.
#include <cstdint>
#include <string>
#include <vector>

#include "iq.h"
#include "loaded_library.h"
#include "test_support.h"

namespace {

using iq_test::guarded_buffer;
using iq_test::loaded_library;

// The simulated library comes first. The real one joins when IQ_CUDA_LIBRARY is defined at compile
// time, so without that macro the loop over builds runs once.
std::vector<std::string> builds() {
    std::vector<std::string> paths{IQ_CUDA_SIM_LIBRARY};
#if defined(IQ_CUDA_LIBRARY)
    paths.emplace_back(IQ_CUDA_LIBRARY);
#endif
    return paths;
}

struct metric_exports {
    // decltype reads only the type from iq.h and evaluates nothing, so these pointers follow the
    // declared signatures, and the functions called are the ones looked up in lib.
    decltype(&iq_cuda_pixel_reduce) pixel_reduce;
    decltype(&iq_cuda_gmsd) gmsd;
    explicit metric_exports(const loaded_library& lib)
        : pixel_reduce(lib.symbol<decltype(iq_cuda_pixel_reduce)>("iq_cuda_pixel_reduce")),
          gmsd(lib.symbol<decltype(iq_cuda_gmsd)>("iq_cuda_gmsd")) {}
};

TEST(CudaMetricExports, RejectionsBeforeAnyRuntimeCallAreTheSameInBothBuilds) {
    const float v[16] = {};
    for (const std::string& path : builds()) {
        SCOPED_TRACE(path);
        loaded_library lib(path);
        const metric_exports f(lib);
        guarded_buffer<double> partials(4), out(4);
        // The element type is fixed at 9, which is no valid code. The type is checked only after
        // device selection, so any other status shows that an earlier check decided.
        auto pixel = [&](const void* x, int op, std::int64_t batch, std::int64_t elements, int blocks) {
            return f.pixel_reduce(x, v, 9, batch, elements, op, 0.0, 1.0, partials.data(), blocks, out.data(),
                                  out.data() + 1, out.data() + 2, out.data() + 3, -1, nullptr);
        };
        // The op and all the sizes are bad too, so this pins the null check as the first one.
        EXPECT_EQ(IQ_ERR_ARGUMENT, pixel(nullptr, 9, 0, 0, 0));
        // Ops run from 0 to 3, so 4 is the first bad one. The zero sizes must not win over it.
        EXPECT_EQ(IQ_ERR_PIXEL_OP, pixel(v, 4, 0, 0, 0));
        EXPECT_EQ(IQ_ERR_SHAPE, pixel(v, 0, 1, 4, 0));
        // 2 * 2^30 is 2^31 elements, one more than an int can hold. Only 16 floats stand behind
        // the pointers, so the refusal has to come before the input is read.
        EXPECT_EQ(IQ_ERR_SHAPE, pixel(v, 0, 2, std::int64_t(1) << 30, 1));
        // The elements fit here (2^16 * 4 = 2^18), but 2^16 images of 2^15 blocks need 2^31
        // partial slots.
        EXPECT_EQ(IQ_ERR_SHAPE, pixel(v, 0, 1 << 16, 4, 1 << 15));

        auto gmsd = [&](double* mean, int batch, int channels, int height, int width, int downsample) {
            return f.gmsd(v, v, 9, batch, channels, height, width, 1.0, 0.0, downsample, partials.data(),
                          partials.data(), 1, mean, out.data(), -1, nullptr);
        };
        // Batch 0 is wrong as well. The next call repeats it with a valid pointer and gets the
        // shape status, which fixes the order of the two checks.
        EXPECT_EQ(IQ_ERR_ARGUMENT, gmsd(nullptr, 0, 1, 3, 3, 0));
        EXPECT_EQ(IQ_ERR_SHAPE, gmsd(out.data(), 0, 1, 3, 3, 0));
        EXPECT_EQ(IQ_ERR_SHAPE, gmsd(out.data(), 1, 1, 5, 9, 1));
        // 2 * 2^15 * 2^15 is again 2^31 samples.
        EXPECT_EQ(IQ_ERR_SHAPE, gmsd(out.data(), 2, 1, 1 << 15, 1 << 15, 0));
        // The buffers are shared by all the calls above, so one look at the end covers every
        // rejection for this build.
        EXPECT_TRUE(partials.untouched());
        EXPECT_TRUE(out.untouched());
    }
}

#if defined(IQ_CUDA_LIBRARY)
// A call that passes every argument check selects the device first; without a driver that
// fails, and the call returns the negated runtime code that the device count also reports.
TEST(CudaMetricExports, RealLibraryWithoutDriverFailsAtDeviceSelection) {
    loaded_library lib(IQ_CUDA_LIBRARY);
    const iq_status count_status = lib.symbol<iq_status(int*)>("iq_cuda_device_count")(nullptr);
    if (count_status == IQ_OK) GTEST_SKIP() << "a driver is present: host pointers cannot be passed";
    const metric_exports f(lib);
    const float v[16] = {};
    guarded_buffer<double> partials(4), out(4);
    EXPECT_GT(0, count_status);
    // One image of 16 elements matches v exactly and every output is given, so the arguments leave
    // nothing to refuse before the device is selected.
    EXPECT_EQ(count_status, f.pixel_reduce(v, v, IQ_DTYPE_F32, 1, 16, IQ_PIXEL_SQUARED, 0.0, 1.0, partials.data(), 1,
                                           out.data(), out.data() + 1, out.data() + 2, out.data() + 3, -1, nullptr));
    // 1 * 1 * 4 * 4 again uses the 16 values of v. Device 0 is named here where the call above
    // passes -1, so both forms reach the failing selection.
    EXPECT_EQ(count_status, f.gmsd(v, v, IQ_DTYPE_F32, 1, 1, 4, 4, 1.0, 0.0, 0, partials.data(), partials.data() + 1,
                                   1, out.data(), out.data() + 1, 0, nullptr));
    EXPECT_TRUE(partials.untouched());
    EXPECT_TRUE(out.untouched());
}
#endif

}  // namespace
