// Hand-written AVX-512 statistics of VMAF's VIF: gains and logarithm look-ups, 16 positions a step.
#pragma once

#include <cstdint>

namespace iq {

struct vif_row_totals {
    std::int64_t num_log = 0, den_log = 0, num_non_log = 0, den_non_log = 0;
};

// VIF's per-position statistics of a row and their sums, 16 positions a step, as the scalar code
// computes them (vmaf_vif.cpp row_statistics: the same double operations in the same order, the
// same table look-ups): from sigma1_sq s1, sigma2_sq s2 and sigma12 s12 of positions [0, n),
// added to totals (table: the 2048-step logarithms, 65538 entries, two beyond the last index for
// the 32-bit gathers; entry 0 is 0); indices: 3 * n entries of scratch. Returns the positions done, a multiple of 16; the caller does the rest.
// sigma_nsq: the noise variance in the statistics' units. AVX-512 build only.
int vmaf_vif_statistics_avx512(const std::int32_t* s1, const std::int32_t* s2, const std::int32_t* s12, int n,
                               double gain_limit, std::int32_t sigma_nsq, const std::uint16_t* table,
                               std::uint16_t* indices, vif_row_totals* totals);

}  // namespace iq
