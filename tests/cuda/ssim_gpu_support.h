// Helpers of the GPU SSIM tests: one call of each SSIM export on guard-banded buffers, with the
// stream drained and the canaries checked, and the inputs of a test case.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include "iq.h"
#include "ssim_reference.h"
#include "test_support.h"

namespace iq_test {

// The GPU window sizes, and the constants of the SSIM tests: 8-bit range, standard K1 and K2,
// samples shifted to be centred on zero.
constexpr int WINDOWS[] = {3, 5, 7, 9, 11};
constexpr double SHIFT = 128.0;
constexpr double C1 = (0.01 * 255) * (0.01 * 255);
constexpr double C2 = (0.03 * 255) * (0.03 * 255);

// Waits until everything queued on the default stream has run (the execution layer has finished
// every launch when it returns; the call keeps the tests honest about stream order).
// A window whose weights rise from left to right (sum 1): results through it differ from those
// through its mirror image, so a kernel that applies the window mirrored is caught.
inline std::vector<float> ramp_window(int size) {
    std::vector<float> w(size);
    const double total = size * (size + 1) / 2.0;
    for (int i = 0; i < size; ++i) w[i] = static_cast<float>((i + 1) / total);
    return w;
}

inline void drain_stream() { ASSERT_EQ(cudaStreamSynchronize(nullptr), cudaSuccess); }

struct ssim_case {
    int batch, channels, height, width, win;
    ssim_shape_ref shape() const { return {batch * channels, height, width, win}; }
    std::string name() const {
        return std::to_string(batch) + "x" + std::to_string(channels) + "x" + std::to_string(height) +
               "x" + std::to_string(width) + " win " + std::to_string(win);
    }
};

// Outputs of iq_cuda_ssim (map empty unless requested).
struct ssim_outputs {
    iq_status status;
    std::vector<double> per_image;
    double mean;
    std::vector<float> map;
};

inline int blocks_for(const ssim_case& c) {
    int blocks = -1;
    EXPECT_EQ(iq_cuda_ssim_workspace(c.height, c.width, c.win, &blocks), IQ_OK);
    return blocks;
}

inline ssim_outputs run_ssim(const ssim_case& c, const void* x, const void* y, int dtype,
                             const std::vector<float>& window, double shift, double c1, double c2,
                             bool with_map) {
    const ssim_shape_ref s = c.shape();
    const int blocks = blocks_for(c);
    guarded_buffer<double> partials(static_cast<std::size_t>(s.planes) * blocks);
    guarded_buffer<double> per_image(c.batch), mean(1);
    guarded_buffer<float> map(with_map ? s.positions() : 0);
    ssim_outputs out;
    out.status = iq_cuda_ssim(x, y, dtype, c.batch, c.channels, c.height, c.width, window.data(), c.win,
                              shift, c1, c2, with_map ? map.data() : nullptr, partials.data(), blocks,
                              per_image.data(), mean.data(), -1, nullptr);
    drain_stream();
    EXPECT_TRUE(partials.intact() && per_image.intact() && mean.intact() && map.intact());
    out.per_image.assign(per_image.data(), per_image.data() + c.batch);
    out.mean = mean[0];
    out.map.assign(map.data(), map.data() + map.size());
    return out;
}

// Outputs of iq_cuda_ssim_cs.
struct ssim_cs_outputs {
    iq_status status;
    std::vector<double> ssim, cs;
};

inline ssim_cs_outputs run_ssim_cs(const ssim_case& c, const void* x, const void* y, int dtype,
                                   const std::vector<float>& window, double shift, double c1,
                                   double c2) {
    const ssim_shape_ref s = c.shape();
    const int blocks = blocks_for(c);
    guarded_buffer<double> ssim_partials(static_cast<std::size_t>(s.planes) * blocks);
    guarded_buffer<double> cs_partials(static_cast<std::size_t>(s.planes) * blocks);
    guarded_buffer<double> ssim(s.planes), cs(s.planes);
    ssim_cs_outputs out;
    out.status = iq_cuda_ssim_cs(x, y, dtype, c.batch, c.channels, c.height, c.width, window.data(),
                                 c.win, shift, c1, c2, ssim_partials.data(), cs_partials.data(), blocks,
                                 ssim.data(), cs.data(), -1, nullptr);
    drain_stream();
    EXPECT_TRUE(ssim_partials.intact() && cs_partials.intact() && ssim.intact() && cs.intact());
    out.ssim.assign(ssim.data(), ssim.data() + s.planes);
    out.cs.assign(cs.data(), cs.data() + s.planes);
    return out;
}

// Upstream gradient of a backward call: per position (map), one value for the batch mean
// (scalar), or per-plane weights of mean SSIM and mean CS (planes).
enum class upstream_kind { map, scalar, planes };

struct backward_outputs {
    iq_status status;
    std::vector<float> grad_x, grad_y;
};

struct upstream {
    upstream_kind kind;
    std::vector<float> grad_map;     // kind map
    float grad_scalar = 0.0f;        // kind scalar
    std::vector<float> grad_ssim;    // kind planes
    std::vector<float> grad_cs;      // kind planes
};

// Runs iq_cuda_ssim_backward or iq_cuda_ssim_cs_backward; want_x / want_y pick the outputs. The
// workspace holds exactly 3 or 4 maps between canaries.
inline backward_outputs run_backward(const ssim_case& c, const std::vector<float>& x,
                                     const std::vector<float>& y, const upstream& g,
                                     const std::vector<float>& window, double shift, double c1,
                                     double c2, bool want_x, bool want_y) {
    const ssim_shape_ref s = c.shape();
    guarded_buffer<float> workspace((want_y ? 4 : 3) * s.positions());
    guarded_buffer<float> gx(x.size()), gy(x.size());
    backward_outputs out;
    if (g.kind == upstream_kind::planes) {
        out.status = iq_cuda_ssim_cs_backward(x.data(), y.data(), g.grad_ssim.data(), g.grad_cs.data(),
                                              window.data(), c.win, c.batch, c.channels, c.height, c.width,
                                              shift, c1, c2, workspace.data(), want_x ? gx.data() : nullptr,
                                              want_y ? gy.data() : nullptr, -1, nullptr);
    } else {
        out.status = iq_cuda_ssim_backward(
            x.data(), y.data(), g.kind == upstream_kind::map ? g.grad_map.data() : nullptr,
            g.kind == upstream_kind::scalar ? &g.grad_scalar : nullptr, window.data(), c.win, c.batch,
            c.channels, c.height, c.width, shift, c1, c2, workspace.data(), want_x ? gx.data() : nullptr,
            want_y ? gy.data() : nullptr, -1, nullptr);
    }
    drain_stream();
    EXPECT_TRUE(workspace.intact() && gx.intact() && gy.intact());
    if (!want_x) {
        EXPECT_TRUE(gx.untouched());
    }
    if (!want_y) {
        EXPECT_TRUE(gy.untouched());
    }
    if (want_x) out.grad_x.assign(gx.data(), gx.data() + gx.size());
    if (want_y) out.grad_y.assign(gy.data(), gy.data() + gy.size());
    return out;
}

inline std::vector<float> to_floats(const std::vector<double>& v) {
    return std::vector<float>(v.begin(), v.end());
}
inline std::vector<double> to_doubles(const std::vector<float>& v) {
    return std::vector<double>(v.begin(), v.end());
}

}  // namespace iq_test
