// VMAF's kernels give the same features whatever order a block's threads run in between barriers
// and however many host threads share a grid: every shared value is written before the barrier
// that precedes its reads, and the sums are integers. A runtime failure is the call's status, with
// the features untouched.
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "iq.h"
#include "sim_test_support.h"

namespace {

using iq_test::SimTest;
namespace sim = iq::sim;

// Checks VMAF feature extraction by rerunning it under shuffled thread orders against a run on one
// host thread, and by injecting runtime errors. For the order test, features_of queries the
// workspace size, allocates that much and extracts the features of the middle frames of a
// sequence. The failure test calls the library directly with a single frame and no neighbours, so
// that it sees the raw status and can reuse one workspace across failing and succeeding calls.
class VmafThreadOrders : public SimTest {};

std::vector<double> features_of(const std::vector<std::uint16_t>& ref, const std::vector<std::uint16_t>& dis,
                                int frames, int height, int width) {
    std::int64_t words = 0;
    EXPECT_EQ(IQ_OK, iq_cuda_vmaf_workspace(frames, height, width, &words));
    std::vector<std::int64_t> workspace(static_cast<std::size_t>(words));
    std::vector<double> out(static_cast<std::size_t>(frames) * IQ_VMAF_FEATURE_COUNT, -1.0);
    const std::size_t plane = static_cast<std::size_t>(height) * width;
    // The buffers hold frames + 2 planes: the middle ones are measured, and the reference planes
    // just before and after them are passed as neighbours. With 2 frames of 45 x 70 a plane is
    // 3150 samples, so measuring starts at sample 3150 and the last neighbour at 9450.
    EXPECT_EQ(IQ_OK, iq_cuda_vmaf_features(ref.data() + plane, dis.data() + plane, 10, frames, height, width,
                                           ref.data(), ref.data() + (frames + 1) * plane, 100, 100, workspace.data(),
                                           words, out.data(), -1, nullptr));
    return out;
}

TEST_F(VmafThreadOrders, FeaturesDoNotDependOnTheOrderOfThreads) {
    const int frames = 2, height = 45, width = 70;
    std::mt19937_64 rng(7);
    std::vector<std::uint16_t> ref(static_cast<std::size_t>(frames + 2) * height * width), dis(ref.size());
    for (std::size_t i = 0; i < ref.size(); ++i) {
        // The pattern restarts with each plane, so the reference planes are all equal and only the
        // noise varies between frames. Its peak is 69 * 9 + 44 * 5 = 841, which leaves room in 10
        // bits for the noise of up to 23.
        const auto base = static_cast<int>((i % width) * 9 + (i / width % height) * 5) % 1024;
        ref[i] = static_cast<std::uint16_t>(base);
        dis[i] = static_cast<std::uint16_t>(std::min(1023, base + static_cast<int>(rng() % 24)));
    }
    sim::set_host_threads(1);
    const std::vector<double> want = features_of(ref, dis, frames, height, width);
    for (const std::uint64_t seed : {1u, 2u, 3u}) {
        sim::set_thread_order(sim::order::shuffled, seed);
        sim::set_host_threads(static_cast<int>(seed) + 1);
        const std::vector<double> got = features_of(ref, dis, frames, height, width);
        EXPECT_EQ(0, std::memcmp(want.data(), got.data(), want.size() * sizeof(double))) << "seed " << seed;
    }
}

TEST_F(VmafThreadOrders, RuntimeFailuresAreReportedAndWriteNothing) {
    const int height = 40, width = 48;
    std::vector<unsigned char> frame(static_cast<std::size_t>(height) * width, 90);
    std::int64_t words = 0;
    ASSERT_EQ(IQ_OK, iq_cuda_vmaf_workspace(1, height, width, &words));
    std::vector<std::int64_t> workspace(static_cast<std::size_t>(words));
    const auto run = [&](double* out) {
        return iq_cuda_vmaf_features(frame.data(), frame.data(), 8, 1, height, width, nullptr, nullptr, 100, 100,
                                     workspace.data(), words, out, -1, nullptr);
    };
    struct failure {
        sim::call call;
        cudaError_t error;
    };
    for (const failure f : {failure{sim::call::launch, cudaErrorLaunchOutOfResources},
                            failure{sim::call::get_device, cudaErrorInitializationError}}) {
        std::vector<double> out(IQ_VMAF_FEATURE_COUNT, -7.0);
        sim::fail_next(f.call, f.error);
        // The status is the negated CUDA error code. The injected error is used up by this call,
        // which is why the second run below can succeed.
        EXPECT_EQ(-static_cast<int>(f.error), run(out.data()));
        for (const double v : out) EXPECT_EQ(-7.0, v);
        EXPECT_EQ(cudaSuccess, cudaGetLastError()) << "the failure stays pending";
        EXPECT_EQ(IQ_OK, run(out.data())) << "the next call runs";
        // run passes the same buffer as reference and distorted frame, so an exact 1.0 is
        // expected.
        EXPECT_EQ(1.0, out[IQ_VMAF_ADM2]) << "identical frames";
    }
}

}  // namespace
