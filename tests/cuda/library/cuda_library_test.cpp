// iq_cuda and iq_cuda_sim as a host sees them: the same exported names, the answers that need no
// GPU, and what the real library does on a machine without a driver.
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "iq.h"
#include "loaded_library.h"
#include "test_support.h"

namespace {

using iq_test::loaded_library;

std::vector<std::string> builds() {
    std::vector<std::string> paths{IQ_CUDA_SIM_LIBRARY};
#if defined(IQ_CUDA_LIBRARY)
    paths.emplace_back(IQ_CUDA_LIBRARY);
#endif
    return paths;
}

TEST(CudaLibrary, BothBuildsExportExactlyTheLibrarySymbols) {
    const std::set<std::string> expected = {"NvOptimusEnablementCuda", "iq_cuda_abi_version", "iq_cuda_device_count",
                                            "iq_cuda_error_string",    "iq_cuda_pixel_workspace",
                                            "iq_cuda_gmsd_workspace",  "iq_cuda_ssim_workspace",
                                            "iq_cuda_ssim",            "iq_cuda_ssim_cs",
                                            "iq_cuda_ssim_backward",   "iq_cuda_ssim_cs_backward",
                                            "iq_cuda_pixel_reduce",    "iq_cuda_gmsd",
                                            "iq_cuda_ms_ssim_workspace", "iq_cuda_ms_ssim",
                                            "iq_cuda_ms_ssim_backward_workspace", "iq_cuda_ms_ssim_backward",
                                            "iq_cuda_ssimulacra2_workspace", "iq_cuda_ssimulacra2",
                                            "iq_cuda_vmaf_workspace", "iq_cuda_vmaf_features",
                                            "iq_cuda_ssimulacra2_backward_workspace",
                                            "iq_cuda_ssimulacra2_backward"};
    for (const std::string& path : builds()) EXPECT_EQ(expected, iq_test::exported_symbols(path)) << path;
}

TEST(CudaLibrary, OptimusHintIsAnIntOfOne) {
    for (const std::string& path : builds()) {
        loaded_library lib(path);
        EXPECT_EQ(1, *lib.symbol<int>("NvOptimusEnablementCuda")) << path;
    }
}

TEST(CudaLibrary, AbiVersionAndStatusTexts) {
    struct text_case {
        int status;
        const char* text;
    };
    const text_case cases[] = {{0, "ok"},
                               {1, "unsupported dtype"},
                               {2, "unsupported shape"},
                               {3, "unsupported window size"},
                               {4, "unknown pixel op"},
                               {5, "invalid argument"},
                               {6, "internal error"},
                               {7, "no CUDA device"},
                               {8, "internal error"},
                               {1000, "internal error"},
                               {2147483647, "internal error"}};
    for (const std::string& path : builds()) {
        SCOPED_TRACE(path);
        loaded_library lib(path);
        EXPECT_EQ(1, lib.symbol<int()>("iq_cuda_abi_version")());
        auto text = lib.symbol<const char*(int)>("iq_cuda_error_string");
        for (const text_case& c : cases) EXPECT_STREQ(c.text, text(c.status)) << c.status;
        // Negative statuses carry the runtime's own message for the code.
        for (int status : {-1, -2, -9, -100, -999, -123456, -2147483647 - 1}) {
            const char* s = text(status);
            ASSERT_NE(nullptr, s) << status;
            EXPECT_GT(std::strlen(s), 0u) << status;
        }
        EXPECT_STRNE(text(-1), text(-2));
        EXPECT_STRNE(text(-9), text(-100));
    }
}

// These rejections come before any runtime call, so they are the same with or without a GPU.
TEST(CudaLibrary, WorkspaceQueriesRejectArgumentsBeforeAnyRuntimeCall) {
    for (const std::string& path : builds()) {
        SCOPED_TRACE(path);
        loaded_library lib(path);
        auto pixel = lib.symbol<iq_status(int64_t, int64_t, int, int*)>("iq_cuda_pixel_workspace");
        auto gmsd = lib.symbol<iq_status(int, int, int, int*)>("iq_cuda_gmsd_workspace");
        int n = -7;
        EXPECT_EQ(IQ_ERR_ARGUMENT, pixel(1, 100, 0, nullptr));
        EXPECT_EQ(IQ_ERR_SHAPE, pixel(0, 100, 0, &n));
        EXPECT_EQ(IQ_ERR_SHAPE, pixel(1, -1, 0, &n));
        EXPECT_EQ(IQ_ERR_ARGUMENT, gmsd(3, 3, 0, nullptr));
        EXPECT_EQ(IQ_ERR_SHAPE, gmsd(5, 5, 1, &n));
        EXPECT_EQ(IQ_ERR_SHAPE, gmsd(2, 100, 0, &n));
        EXPECT_EQ(-7, n);
        EXPECT_EQ(IQ_OK, gmsd(66, 34, 0, &n));
        EXPECT_EQ(2, n);
    }
}

#if defined(IQ_CUDA_LIBRARY)
// Without a driver every runtime call fails: the device count reports it, the workspace query
// swallows it and sizes for one multiprocessor. With a driver present both simply succeed.
TEST(CudaLibrary, RealLibraryReportsAMissingDriver) {
    loaded_library lib(IQ_CUDA_LIBRARY);
    auto count = lib.symbol<iq_status(int*)>("iq_cuda_device_count");
    int n = -7;
    const iq_status s = count(&n);
    EXPECT_EQ(s, count(nullptr));
    int blocks = -7;
    EXPECT_EQ(IQ_OK, lib.symbol<iq_status(int64_t, int64_t, int, int*)>("iq_cuda_pixel_workspace")(
                         1, 1000000000, 0, &blocks));
    if (s < 0) {
        EXPECT_EQ(0, n);
        EXPECT_EQ(9, blocks);  // (1 * 8) / 1 + 1
    } else {
        EXPECT_EQ(IQ_OK, s);
        EXPECT_GE(n, 1);
        EXPECT_GE(blocks, 9);
    }
    // VMAF's features go to host memory, written only once the device's work is done: without a
    // driver the call fails at device selection and leaves them alone.
    if (s < 0) {
        auto vmaf = lib.symbol<decltype(iq_cuda_vmaf_features)>("iq_cuda_vmaf_features");
        std::int64_t words = 0;
        ASSERT_EQ(IQ_OK, lib.symbol<decltype(iq_cuda_vmaf_workspace)>("iq_cuda_vmaf_workspace")(1, 40, 40, &words));
        std::vector<unsigned char> frame(40 * 40);
        std::vector<std::int64_t> workspace(static_cast<std::size_t>(words));
        std::vector<double> features(IQ_VMAF_FEATURE_COUNT, -7.0);
        EXPECT_GT(0, vmaf(frame.data(), frame.data(), 8, 1, 40, 40, nullptr, nullptr, 100, 100, workspace.data(), words,
                          features.data(), -1, nullptr));
        for (const double f : features) EXPECT_EQ(-7.0, f);
    }
}
#endif

}  // namespace
