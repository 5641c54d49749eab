// Hand-written AVX-512 decoupling of VMAF's ADM scales: the finest (16-bit bands, 16 positions a
// step) and the coarser ones (32-bit bands, 8 positions a step in 64-bit lanes).
#pragma once

#include <cstdint>

namespace iq {

// The 16-bit detail bands of one row at columns [0, n): o[b] (reference h, v, d; become the
// contrast-weighted impairment), t[b] (distorted; become the restored detail) and flt[b] (the
// impairment's masking contribution), exactly as the scalar code computes them, for an integral
// gain limit. recip: 2^30 / i at index i + 32768; cos_sq: cos(1 degree)^2 as libvmaf rounds it.
// Returns the columns done, a multiple of 16; the caller finishes the rest. Defined in the AVX-512
// build only.
int vmaf_decouple_fine_avx512(std::int16_t* const o[3], std::int16_t* const t[3], std::int16_t* const flt[3],
                              int n, std::int32_t gain, const std::int32_t* recip, double cos_sq);

// The same for the 32-bit bands of scales 1-3, whose contrast weights are fixed[b] in Q32, for an
// integral gain limit in [0, 2^20] (so that gained values are exact in 64 bits as in double).
// Returns the columns done, a multiple of 8.
int vmaf_decouple_coarse_avx512(std::int32_t* const o[3], std::int32_t* const t[3], std::int32_t* const flt[3],
                                int n, std::int64_t gain, const std::int32_t* recip, double cos_sq,
                                const std::uint32_t fixed[3]);

}  // namespace iq
