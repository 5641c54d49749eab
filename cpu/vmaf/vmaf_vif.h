// VMAF's visual information fidelity at four scales, in the fixed-point arithmetic of libvmaf's
// integer feature extractor, so that every score matches it bit for bit. Work comes in row
// ranges so that a frame can be spread over the pool; the integer sums of any ranges add up to
// the same frame sums.
#pragma once

#include <cstddef>
#include <cstdint>

namespace iq {

// Integer sums of one scale, over any set of rows.
struct vif_sums {
    std::int64_t num_log = 0;
    std::int64_t den_log = 0;
    std::int64_t num_non_log = 0;
    std::int64_t den_non_log = 0;
    void add(const vif_sums& other);
};

// The low-passed, decimated planes of scales 1..3 (scale 0 is the caller's frame).
struct vif_pyramid {
    std::uint16_t* ref[4];
    std::uint16_t* dis[4];
    int width[4];
    int height[4];
};

std::size_t vif_pyramid_bytes(int width, int height);
// Carves the pyramid of a width x height frame out of vif_pyramid_bytes 64-byte aligned bytes.
vif_pyramid vif_pyramid_at(unsigned char* scratch, int width, int height);
// Row buffers one task needs at any scale of a frame of this width (64-byte aligned).
std::size_t vif_row_bytes(int width);
// Builds the shared logarithm table; call before tasks start.
void vif_prepare();

// Sums of scale 0 over rows [r0, r1) of the frame pair (uint8_t samples at 8 bits, uint16_t
// above). gain_limit caps the enhancement gain (1 disables it, 100 is the default).
template <class T>
vif_sums vif_scale0_rows(const T* ref, const T* dis, int width, int height, int bit_depth,
                         double gain_limit, unsigned char* rows, int r0, int r1);
// Sums of scale 1..3 over rows [r0, r1) of the pyramid's planes.
vif_sums vif_scale_rows(const vif_pyramid& p, int scale, double gain_limit, unsigned char* rows,
                        int r0, int r1);
// Rows [o0, o1) of scale 1 from the frame.
template <class T>
void vif_downsample0_rows(const T* src, int width, int height, int bit_depth, unsigned char* rows,
                          std::uint16_t* out, int o0, int o1);
// Rows [o0, o1) of scale + 1 (2 or 3) of the reference or distorted plane.
void vif_downsample_rows(const vif_pyramid& p, int scale, bool distorted, unsigned char* rows,
                         int o0, int o1);

// The filters of scale 0 for 8-bit frames: the scalar ones, or the vector ones (AVX2 and AVX-512
// builds) with separate or (AVX-512 with VNNI) fused 16-bit pair products. All give the same integers; the library
// uses the fastest the build and processor run, tests hold each to the others.
enum class vif_filters { scalar, vector_separate, vector_fused, fastest };
// Sets the filters of later calls; false (nothing changed) when the build or processor lacks them.
bool vif_choose_filters(vif_filters filters);

// round(log2(i) * 2048) at index i for i in [32767, 65535] (the logarithms' table; other entries 0).
const std::uint16_t* vif_log2_table();

// The scale's VIF from its frame sums, rounded as libvmaf rounds it (a float ratio).
double vif_score(const vif_sums& sums);

}  // namespace iq
