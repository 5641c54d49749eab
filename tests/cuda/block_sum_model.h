// Host model of the kernels' fixed-order block reduction (warp shuffle-down tree, then the warp
// sums in order), so tests can predict per-block partial sums bit for bit.
#pragma once

#include <cstddef>
#include <vector>

namespace iq_test {

// What thread 0 holds after the block reduces the per-thread values v (one per thread, whole
// warps, thread index order).
inline double model_block_sum(const std::vector<double>& v) {
    double total = 0.0;
    for (std::size_t w = 0; w * 32 < v.size(); ++w) {
        double lane[32];
        for (int l = 0; l < 32; ++l) lane[l] = v[w * 32 + l];
        for (int offset = 16; offset > 0; offset >>= 1) {
            double next[32];
            // A lane whose source lies outside the warp receives its own value.
            for (int l = 0; l < 32; ++l) next[l] = lane[l] + (l + offset < 32 ? lane[l + offset] : lane[l]);
            for (int l = 0; l < 32; ++l) lane[l] = next[l];
        }
        total = w == 0 ? lane[0] : total + lane[0];
    }
    return total;
}

}  // namespace iq_test
