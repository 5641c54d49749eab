// Hand-written AVX-512 logarithm look-ups of VMAF's VIF statistics, 8 positions a step.
#pragma once

#include <cstdint>

namespace iq {

// Over positions [0, n) of a row, adds to den_log the terms log2(den_arg) * 2048 - 2048 * 17 and
// to num_log log2(num_arg) * 2048 - log2(num_base) * 2048, each from the 2048-step table as the
// scalar code looks it up, for the positions whose argument is not 0 (every argument that is not 0
// lies in [2^17, 2^53)). table: 65538 entries (two beyond the last index for the 32-bit gathers).
// Returns the positions done, a multiple of 8; the caller adds the rest. AVX-512 build only.
int vmaf_vif_log_sums_avx512(const std::uint64_t* den_arg, const std::uint64_t* num_arg,
                             const std::uint64_t* num_base, int n, const std::uint16_t* table,
                             std::int64_t* den_log, std::int64_t* num_log);

}  // namespace iq
