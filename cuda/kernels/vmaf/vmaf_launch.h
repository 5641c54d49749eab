// Host launchers of VMAF's kernels (vmaf_vif_kernels.cu, vmaf_adm_kernels.cu,
// vmaf_motion_kernels.cu). Each returns the runtime's last error after its launch. Samples are
// unsigned char at 8 bits and unsigned short above; partial sums are 64-bit words that wrap.
#pragma once

#include <cstdint>

#include "device_compat.cuh"
#include "vmaf_adm_constants.h"

namespace iq {

// Quantities summed per frame, in the totals' order: VIF scale s's log-numerator, log-denominator,
// linear numerator and linear denominator at 4s..4s+3; ADM scale s's energies (h, v, d) at
// 16 + 6s.. and masked detail (h, v, d) 3 further; motion from the previous and to the next frame.
constexpr int VMAF_VIF_TOTALS = 0;
constexpr int VMAF_ADM_TOTALS = 16;
constexpr int VMAF_MOTION_TOTALS = 40;
constexpr int VMAF_TOTALS = 42;

// Where each quantity's partial sums lie (offset into the partials, count; count 0 sums to 0).
struct vmaf_sum_plan {
    int offset[VMAF_TOTALS];
    int count[VMAF_TOTALS];
};

int vmaf_tiles(int width, int height);  // 32 x 8 tiles of a width x height plane

// VIF's sums of one scale (0..3): partials[k * tiles + tile] for k = 0..3 (VMAF_VIF_TOTALS order).
// Scale 0 reads the frame (bit_depth 8: unsigned char), scales 1..3 the pyramid's planes.
cudaError_t launch_vmaf_vif(int scale, const void* ref, const void* dis, int bit_depth, int width, int height,
                            double gain_limit, const std::uint16_t* log2_table, unsigned long long* partials,
                            cudaStream_t stream);
// Scale + 1 of both planes (width / 2 x height / 2) from scale `scale` (0: the frame).
cudaError_t launch_vmaf_vif_downsample(int scale, const void* ref, const void* dis, int bit_depth, int width,
                                       int height, std::uint16_t* ref_out, std::uint16_t* dis_out,
                                       cudaStream_t stream);

// One plane's ADM bands: approximation, vertical, horizontal, diagonal detail.
struct vmaf_adm_bands {
    void* a;
    void* v;
    void* h;
    void* d;
};
// A scale's planes: reference and distorted bands, the masking planes (h, v, d).
struct vmaf_adm_planes {
    vmaf_adm_bands ref;
    vmaf_adm_bands dis;
    void* flt[3];
};
// What the decoupling and masking of a scale need besides its planes: adm_constants_of's values.
using vmaf_adm_params = adm_scale_constants;

// The wavelet of scale 0 from both frames (width x height samples) into 16-bit bands of
// (width + 1) / 2 x (height + 1) / 2, or of scale 1..3 from the approximations of the scale above
// (width x height; 16-bit for scale 1, else 32-bit) into 32-bit bands.
cudaError_t launch_vmaf_adm_dwt(int scale, const void* ref, const void* dis, int bit_depth, int width, int height,
                                const vmaf_adm_bands& ref_out, const vmaf_adm_bands& dis_out, cudaStream_t stream);
// Energy and decoupling of a scale whose bands are width x height: energies to
// partials[b * height + row] (b = h, v, d).
cudaError_t launch_vmaf_adm_decouple(int scale, const vmaf_adm_planes& p, int width, int height,
                                     const vmaf_adm_params& c, double gain_limit, unsigned long long* partials,
                                     cudaStream_t stream);
// Masked detail of a scale to partials[b * height + row].
cudaError_t launch_vmaf_adm_mask(int scale, const vmaf_adm_planes& p, int width, int height,
                                 const vmaf_adm_params& c, unsigned long long* partials, cudaStream_t stream);

// Motion's sum of |blur(a - b)| per tile of the two frames: partials[tile].
cudaError_t launch_vmaf_motion(const void* a, const void* b, int bit_depth, int width, int height,
                               unsigned long long* partials, cudaStream_t stream);
// totals[q] = the sum of quantity q's partials, for every q.
cudaError_t launch_vmaf_sums(const unsigned long long* partials, const vmaf_sum_plan& plan,
                             unsigned long long* totals, cudaStream_t stream);

}  // namespace iq
