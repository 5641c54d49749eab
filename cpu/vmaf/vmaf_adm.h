// VMAF's detail-loss measure ADM2 and its four scale values, in the fixed-point arithmetic of
// libvmaf's integer feature extractor, so that every score matches it bit for bit. Each scale
// runs in three passes over row ranges (wavelet; reference energy and decoupling; masking) so
// that a frame can be spread over the pool; integer row sums add up alike in any grouping.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vmaf_adm_constants.h"

namespace iq {

template <class B>
struct adm_bands {
    B* a;  // approximation: low-pass both ways
    B* v;  // vertical detail
    B* h;  // horizontal detail
    B* d;  // diagonal detail
};

// One scale's planes. After decoupling, dis.h/v/d hold the restored detail and ref.h/v/d the
// contrast-weighted impairment; flt holds the impairment's masking contribution.
template <class B>
struct adm_scale {
    adm_bands<B> ref;
    adm_bands<B> dis;
    B* flt[3];
    int width;
    int height;
    int scale;
};

// Scale 0 in 16 bits, scales 1..3 (coarse[1..3]) in 32, as libvmaf keeps them.
struct adm_frame {
    adm_scale<std::int16_t> fine;
    adm_scale<std::int32_t> coarse[4];
    int frame_width;
    int frame_height;
};

// Integer sums of a scale over some rows: masked restored detail (num) and reference energy (den),
// per orientation h, v, d.
struct adm_sums {
    std::int64_t num[3] = {0, 0, 0};
    std::uint64_t den[3] = {0, 0, 0};
    void add(const adm_sums& other);
};

struct adm_scale_value {
    float num;
    float den;
};

std::size_t adm_frame_bytes(int width, int height);
// Carves the planes of a width x height frame out of adm_frame_bytes 64-byte aligned bytes.
adm_frame adm_frame_at(unsigned char* scratch, int width, int height);
// Row buffer one wavelet task needs (64-byte aligned).
std::size_t adm_row_bytes(int width);
// Builds the shared reciprocal table; call before tasks start.
void adm_prepare();
// Whether the decoupling runs in its vector form (the default) or scalar everywhere, so that tests
// can hold one to the other; returns whether the build has a vector form.
bool adm_choose_vector_decoupling(bool vector);
// Rows of a scale's bands.
int adm_rows(const adm_frame& f, int scale);

// Wavelet rows [o0, o1) of scale 0 from the frame (uint8_t samples at 8 bits, uint16_t above).
template <class T>
void adm_dwt0_rows(const adm_frame& f, const T* src, bool distorted, int bit_depth,
                   unsigned char* rows, int o0, int o1);
// Wavelet rows [o0, o1) of scale 1..3 from the approximation of the scale above.
void adm_dwt_rows(const adm_frame& f, int scale, bool distorted, unsigned char* rows, int o0, int o1);
// Reference energy, then decoupling, of band rows [i0, i1). gain_limit caps the enhancement gain
// (1 disables it, 100 is the default).
adm_sums adm_decouple_rows(const adm_frame& f, int scale, double gain_limit, int i0, int i1);
// Masked restored detail of band rows [i0, i1); needs every row decoupled.
adm_sums adm_mask_rows(const adm_frame& f, int scale, int i0, int i1);

// A scale's numerator and denominator from its frame sums, as libvmaf rounds them.
adm_scale_value adm_scale_value_of(const adm_frame& f, int scale, const adm_sums& sums);
// ADM2 (out[0]) and the four scale values (out[1..4]).
void adm_finish(const adm_frame& f, const adm_scale_value values[4], double out[5]);

adm_scale_constants adm_constants_of(int width, int height, int scale);

}  // namespace iq
