// ADM in libvmaf's fixed point: a four-tap Daubechies wavelet per scale, the decoupling of the
// distorted bands into restored detail and additive impairment, Watson's contrast sensitivity
// and contrast masking, all with libvmaf's shifts, rounding and clamping. Scale 0 keeps its bands
// in 16 bits, the coarser scales in 32.
#include "vmaf_adm.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <type_traits>

#include "loop_hints.h"
#include "vmaf_decouple_avx512.h"

namespace iq {
namespace {

// The four wavelet taps times 2^15 (15826 / 32768 = 0.483). They sum to 46342, which is the square
// root of 2 in that scale, so a vertical and a horizontal low pass together double a flat area.
constexpr std::int32_t LO[4] = {15826, 27411, 7345, -4240};
// The low-pass taps reversed, with every second sign flipped. They sum to 0, so a constant added
// to the samples leaves the high-pass result unchanged. That is why dwt_scale0 subtracts its
// centring term from the low-pass sum alone.
constexpr std::int32_t HI[4] = {-4240, -7345, 27411, -15826};
constexpr std::int32_t LO_SUM = 46342;
constexpr double BORDER = 0.1;
constexpr double NOISE_WEIGHT = 0.03125;

// Whether the vector decoupling runs where the build has it (tests turn it off to compare).
std::atomic<int> vector_decoupling{1};

// 2^30 / i for i in [-32768, 32768], index i + 32768.
struct reciprocal_table {
    // Both end points are needed: index 0 serves the 16-bit value -32768, and index 65536 serves a
    // divisor that detail_ratio32 rounds up to 32768.
    std::int32_t value[65537];
    reciprocal_table() {
        value[32768] = 0;
        for (int i = 1; i <= 32768; ++i) {
            // The division truncates, so i = 3 gives 357913941. Negative divisors store the exact
            // negation, so a ratio's magnitude before rounding does not depend on the divisor's
            // sign.
            const std::int32_t r = 1073741824 / i;
            value[32768 + i] = r;
            value[32768 - i] = -r;
        }
    }
};

// The table is built on the first call, and C++ makes the initialisation of a local static
// thread-safe, so concurrent first callers wait for one build. adm_prepare makes this call early
// to keep that cost out of the first decoupling.
const std::int32_t* reciprocals() {
    static const reciprocal_table table;
    return table.value;
}

// Watson's quantisation step of the luma 7-9 wavelet at scale lambda, orientation theta (1
// vertical, 2 diagonal), viewed at 3 picture heights on a 1080-line display.
float quant_step(int lambda, int theta) {
    static const float AMPLITUDES[4][4] = {{0.62171f, 0.67234f, 0.72709f, 0.67234f},
                                           {0.34537f, 0.41317f, 0.49428f, 0.41317f},
                                           {0.18004f, 0.22727f, 0.28688f, 0.22727f},
                                           {0.091401f, 0.11792f, 0.15214f, 0.11792f}};
    const float a = 0.495f;
    const float k = 0.466f;
    const float f0 = 0.401f;
    const float g[4] = {1.501f, 1.0f, 0.534f, 1.0f};
    // Pixels per degree of visual angle: 3 heights * 1080 lines * pi / 180, about 56.5.
    const auto r = static_cast<float>(3.0 * 1080 * 3.14159265358979323846264338327 / 180.0);
    // The band's spatial frequency halves with each coarser lambda, and temp is its distance in
    // log10 from the frequency where the step is smallest. The explicit casts to float are part of
    // the result, so computing this in double throughout would move the weights.
    const auto temp = static_cast<float>(std::log10(std::pow(2.0, lambda + 1) * f0 * g[theta] / r));
    return static_cast<float>(2.0 * a * std::pow(10.0, k * temp * temp) / AMPLITUDES[lambda][theta]);
}

// Contrast sensitivity weights of a scale: horizontal and vertical bands, then diagonal.
struct csf_weights {
    float hv;
    float d;
};

// A weight is the reciprocal of the quantisation step, so a band where larger errors go unseen
// counts less. Horizontal and vertical detail share the step of orientation 1.
csf_weights weights(int scale) { return {1.0f / quant_step(scale, 1), 1.0f / quant_step(scale, 2)}; }

// Source index of tap k for output o of the wavelet along a line of n samples: 2o - 1 + k,
// mirrored about sample 0 on the left and about the edge on the right.
inline int dwt_index(int o, int k, int n) {
    // With n = 5, output 2 asks for 3, 4, 5, 6 and gets 3, 4, 4, 3, while output 0 asks for -1, 0,
    // 1, 2 and gets 1, 0, 1, 2. The left mirror does not repeat its edge sample, the right one
    // does.
    int i = 2 * o - 1 + k;
    if (i < 0) i = -i;
    if (i >= n) i = 2 * n - i - 1;
    return i;
}

// The entries the wavelet reads beyond a row of w values: -1 mirrors 1, w and w + 1 mirror
// w - 1 and w - 2 (dwt_index's rule).
inline void mirror_ends(std::int32_t* row, int w) {
    // w must be at least 2, because row[1] and row[w - 2] are read as samples. The buffer needs
    // one writable entry before the row and two after it. Entry w + 1 is read only when w is odd.
    row[-1] = row[1];
    row[w] = row[w - 1];
    row[w + 1] = row[w - 2];
}

// Neighbour index of the masking filter: mirrored about 0 on the left, about the edge on the right.
inline int mask_index(int i, int n) {
    if (i < 0) return -i;
    if (i >= n) return 2 * n - 1 - i;
    return i;
}

// The region a scale's score covers, and the one-sample wider one its masked inputs need.
struct region {
    int top, bottom, left, right;
};

region score_region(int w, int h) {
    // The cast truncates towards zero, so a small band gives 0 rather than a negative margin: w =
    // 4 gives -0.1, hence 0. With w = 100 the margin is 9 and the columns are [9, 91).
    const int left = static_cast<int>(w * BORDER - 0.5);
    const int top = static_cast<int>(h * BORDER - 0.5);
    return {top, h - top, left, w - left};
}

region input_region(int w, int h) {
    int left = static_cast<int>(w * BORDER - 0.5 - 1);
    int top = static_cast<int>(h * BORDER - 0.5 - 1);
    // The far edges come from the margins before those are clamped, then get clamped themselves.
    // With w = 100 the columns are [8, 94), which covers the neighbours 8 to 91 that masking the
    // score columns [9, 91) reads.
    int right = w - left + 2;
    int bottom = h - top + 2;
    left = std::max(left, 0);
    top = std::max(top, 0);
    right = std::min(right, w);
    bottom = std::min(bottom, h);
    return {top, bottom, left, right};
}

// Wavelet of the luma plane into 16-bit bands of (w + 1) / 2 x (h + 1) / 2. The vertical pass
// centres the samples on zero and shifts to 16-bit range.
template <class T>
void dwt_scale0(const T* src, int w, int h, int bit_depth, std::int32_t* tmp, const adm_bands<std::int16_t>& out,
                int o0, int o1) {
    const int ow = (w + 1) / 2;
    // Half the sample range serves twice: as the mid-grey level to subtract and as the rounding
    // term of the shift by bit_depth.
    const auto round_v = static_cast<std::int32_t>(1u << (bit_depth - 1));
    // Each row buffer holds the w values from index 1, mirrored one to the left and two to the
    // right, so that output j reads entries 2j .. 2j + 3 with no test.
    std::int32_t* lo = tmp + 1;
    // The low row occupies tmp[0] to tmp[w + 2], so the high row's left mirror entry lands on
    // tmp[w + 3] and the two never overlap.
    std::int32_t* hi = tmp + w + 4;
    for (int i = o0; i < o1; ++i) {
        const T* s[4];
        for (int k = 0; k < 4; ++k) s[k] = src + static_cast<std::size_t>(dwt_index(i, k, h)) * static_cast<std::size_t>(w);
        for (int j = 0; j < w; ++j) {
            // 32-bit arithmetic as in libvmaf: the sums wrap alike for the widest samples.
            std::uint32_t l = 0;
            std::uint32_t g = 0;
            for (int k = 0; k < 4; ++k) {
                l += static_cast<std::uint32_t>(LO[k] * static_cast<std::int32_t>(s[k][j]));
                g += static_cast<std::uint32_t>(HI[k] * static_cast<std::int32_t>(s[k][j]));
            }
            // Subtracting mid-grey times the tap sum equals centring each sample first. A flat
            // 8-bit area of 255 gives 46342 * 127 = 5885434, and (5885434 + 128) >> 8 = 22990.
            // Without it the low-pass value would not fit in 16 bits.
            l -= static_cast<std::uint32_t>(LO_SUM * round_v);
            lo[j] = static_cast<std::int16_t>(static_cast<std::int32_t>(l + static_cast<std::uint32_t>(round_v)) >> bit_depth);
            hi[j] = static_cast<std::int16_t>(static_cast<std::int32_t>(g + static_cast<std::uint32_t>(round_v)) >> bit_depth);
        }
        mirror_ends(lo, w);
        mirror_ends(hi, w);
        const std::size_t row = static_cast<std::size_t>(i) * static_cast<std::size_t>(ow);
        IQ_IVDEP
        for (int j = 0; j < ow; ++j) {
            // 32 bits are enough here: the row values fit in 16 bits and the absolute taps sum to
            // 54822, so a sum stays within 54822 * 32768, about 1.8e9. The flat row of 22990 from
            // above becomes (46342 * 22990 + 32768) >> 16 = 16257.
            std::int32_t al = 0, ah = 0, gl = 0, gh = 0;
            for (int k = 0; k < 4; ++k) {
                const int c = 2 * j - 1 + k;
                al += LO[k] * lo[c];
                ah += HI[k] * lo[c];
                gl += LO[k] * hi[c];
                gh += HI[k] * hi[c];
            }
            out.a[row + j] = static_cast<std::int16_t>((al + 32768) >> 16);
            out.v[row + j] = static_cast<std::int16_t>((ah + 32768) >> 16);
            out.h[row + j] = static_cast<std::int16_t>((gl + 32768) >> 16);
            out.d[row + j] = static_cast<std::int16_t>((gh + 32768) >> 16);
        }
    }
}

// Wavelet of scale s (1..3) from the previous scale's approximation band (w x h).
template <class A>
void dwt_coarse(const A* src, int w, int h, int scale, std::int32_t* tmp, const adm_bands<std::int32_t>& out,
                int o0, int o1) {
    // Indexed by scale - 1. Scale 1 skips the vertical shift because its 16-bit input times the
    // taps still fits in 32 bits, at most about 1.8e9. The two later scales start from 32-bit
    // bands and must shift before the row is stored.
    static const std::int64_t ROUND_V[3] = {0, 32768, 32768};
    static const int SHIFT_V[3] = {0, 16, 16};
    static const std::int64_t ROUND_H[3] = {16384, 32768, 16384};
    static const int SHIFT_H[3] = {15, 16, 15};
    const std::int64_t round_v = ROUND_V[scale - 1];
    const int shift_v = SHIFT_V[scale - 1];
    const std::int64_t round_h = ROUND_H[scale - 1];
    const int shift_h = SHIFT_H[scale - 1];
    const int ow = (w + 1) / 2;
    std::int32_t* lo = tmp + 1;
    std::int32_t* hi = tmp + w + 4;
    // Four half rows follow the two full ones. Each receives ow + 1 entries, since output j also
    // reads entry j + 1. Any change to this layout must be matched in adm_row_bytes.
    std::int32_t* const lo_odd = tmp + 2 * (w + 4);
    std::int32_t* const lo_even = lo_odd + (ow + 2);
    std::int32_t* const hi_odd = lo_even + (ow + 2);
    std::int32_t* const hi_even = hi_odd + (ow + 2);
    for (int i = o0; i < o1; ++i) {
        const A* s[4];
        for (int k = 0; k < 4; ++k) s[k] = src + static_cast<std::size_t>(dwt_index(i, k, h)) * static_cast<std::size_t>(w);
        for (int j = 0; j < w; ++j) {
            // The sums are 64-bit because a band value of up to 32 bits meets a tap of about 15
            // bits. The horizontal pass needs the same width.
            std::int64_t l = 0;
            std::int64_t g = 0;
            for (int k = 0; k < 4; ++k) {
                l += LO[k] * static_cast<std::int64_t>(s[k][j]);
                g += HI[k] * static_cast<std::int64_t>(s[k][j]);
            }
            lo[j] = static_cast<std::int32_t>((l + round_v) >> shift_v);
            hi[j] = static_cast<std::int32_t>((g + round_v) >> shift_v);
        }
        mirror_ends(lo, w);
        mirror_ends(hi, w);
        // The odd and even entries apart (odd[m] = row[2m - 1], even[m] = row[2m]), so that the
        // taps of consecutive outputs read consecutive values and the pass runs over vectors.
        for (int m = 0; m <= ow; ++m) {
            lo_odd[m] = lo[2 * m - 1];
            lo_even[m] = lo[2 * m];
            hi_odd[m] = hi[2 * m - 1];
            hi_even[m] = hi[2 * m];
        }
        const std::size_t row = static_cast<std::size_t>(i) * static_cast<std::size_t>(ow);
        IQ_IVDEP
        for (int j = 0; j < ow; ++j) {
            const std::int64_t l[4] = {lo_odd[j], lo_even[j], lo_odd[j + 1], lo_even[j + 1]};
            const std::int64_t g[4] = {hi_odd[j], hi_even[j], hi_odd[j + 1], hi_even[j + 1]};
            std::int64_t al = 0, ah = 0, gl = 0, gh = 0;
            for (int k = 0; k < 4; ++k) {
                al += LO[k] * l[k];
                ah += HI[k] * l[k];
                gl += LO[k] * g[k];
                gh += HI[k] * g[k];
            }
            out.a[row + j] = static_cast<std::int32_t>((al + round_h) >> shift_h);
            out.v[row + j] = static_cast<std::int32_t>((ah + round_h) >> shift_h);
            out.h[row + j] = static_cast<std::int32_t>((gl + round_h) >> shift_h);
            out.d[row + j] = static_cast<std::int32_t>((gh + round_h) >> shift_h);
        }
    }
}

// Whether the distorted (th, tv) lies within one degree of the reference (oh, ov).
// cos(1 degree)^2, rounded to float as libvmaf keeps it.
double cos_1deg_sq() {
    // The rounding to float is deliberate precision: the comparison in within_one_degree depends
    // on this exact value, and the vector decoupling is handed the same one.
    static const auto COS_1DEG_SQ = static_cast<float>(std::cos(1.0 * 3.14159265358979323846264338327 / 180.0) *
                                                       std::cos(1.0 * 3.14159265358979323846264338327 / 180.0));
    return static_cast<double>(COS_1DEG_SQ);
}

inline bool within_one_degree(std::int64_t oh, std::int64_t ov, std::int64_t th, std::int64_t tv) {
    static const double COS_1DEG_SQ = cos_1deg_sq();
    // Comparing squares avoids both the square root and the arc cosine: cos^2 = dot^2 / (o_mag *
    // t_mag). The casts to float decide borderline cases, so they must stay in place.
    const double dot = static_cast<double>(static_cast<float>(oh * th + ov * tv)) / 4096.0;
    const double o_mag = static_cast<double>(static_cast<float>(oh * oh + ov * ov)) / 4096.0;
    const double t_mag = static_cast<double>(static_cast<float>(th * th + tv * tv)) / 4096.0;
    // The sign test is needed because squaring would also accept opposite directions. If either
    // vector is zero, both sides are 0 and the answer is true.
    return dot >= 0.0 && dot * dot >= (o_mag * t_mag) * COS_1DEG_SQ;
}

// Ratio t / o in Q15, clamped to [0, 1]; o = 0 gives 1.
inline std::int64_t detail_ratio16(std::int32_t o, std::int32_t t, const std::int32_t* recip) {
    if (o == 0) return 32768;
    // The reciprocal carries 30 fractional bits, and the shift leaves 15. For o = 100 and t = 50:
    // 10737418 * 50 = 536870900, plus 16384, shifted by 15, is 16384, or one half. Opposite signs
    // give a negative value, which the clamp turns into 0, meaning no detail survives.
    const std::int64_t k = (static_cast<std::int64_t>(recip[o + 32768]) * t + 16384) >> 15;
    return std::clamp<std::int64_t>(k, 0, 32768);
}

// The same for 32-bit bands: a divisor of 2^15 or more is rounded to its top 15 bits first.
inline std::int64_t detail_ratio32(std::int32_t o, std::int32_t t, const std::int32_t* recip) {
    if (o == 0) return 32768;
    const std::uint32_t mag = static_cast<std::uint32_t>(std::abs(o));
    const std::int64_t sign = o < 0 ? -1 : 1;
    int shift = 0;
    std::uint32_t top = mag;
    if (mag >= 32768) {
        // For a top set bit n this is n - 14, which leaves 15 bits. A magnitude of 100000 has n =
        // 16, so the shift is 2 and top is 25000. Rounding can carry up to 32768 (from 65535, for
        // example), still inside the table.
        shift = 17 - __builtin_clz(mag);
        top = (mag + (1u << (shift - 1))) >> shift;
    }
    // The extra shift makes up for the shortened divisor. With o = 100000 and t = 50000: 42949 *
    // 50000 + 65536, shifted by 17, is 16384, one half again. The sign is applied separately
    // because the lookup uses the magnitude.
    const std::int64_t k = ((static_cast<std::int64_t>(recip[top + 32768]) * t) * sign + (std::int64_t{1} << (14 + shift))) >> (15 + shift);
    return std::clamp<std::int64_t>(k, 0, 32768);
}

// The restored part of one distorted band value: the reference scaled by the ratio, and where the
// two agree in direction, up to gain_limit times that, never beyond the distorted value.
template <class B>
inline B restore(std::int64_t k, B o, B t, bool aligned, double gain_limit) {
    const auto rst = static_cast<B>((k * o + 16384) >> 15);
    // With k or o zero, rst is already 0 and no gain can change it. Past this test k is positive,
    // so o and t have the same sign and the side to limit on follows from o alone.
    if (!aligned || k == 0 || o == 0) return rst;
    // With o = 100 and t = 300, k is 32768 and rst is 100. A gain limit of 100 gives min(10000,
    // 300) = 300, so the change counts as enhancement and leaves no impairment. A limit of 1 keeps
    // 100 and leaves 200 as impairment.
    const double gained = rst * gain_limit;
    if (o > 0) return static_cast<B>(std::min(gained, static_cast<double>(t)));
    return static_cast<B>(std::max(gained, static_cast<double>(t)));
}

// Contrast weights of a scale in fixed point: Q21/Q23 at scale 0 (libvmaf's constants for the
// default viewing conditions), Q32 from the floats at the coarser ones.
struct fixed_weights {
    std::uint32_t f[3];
};

fixed_weights fixed_of(int scale) {
    // The order is h, v, d, the same as the band arrays in decouple_rows and mask_rows; b indexes
    // all of them together.
    if (scale == 0) return {{36453, 36453, 49417}};
    const csf_weights cw = weights(scale);
    const auto hv = static_cast<std::uint32_t>(cw.hv * std::pow(2, 32));
    const auto d = static_cast<std::uint32_t>(cw.d * std::pow(2, 32));
    return {{hv, hv, d}};
}

// Decouples rows [i0, i1) of the input region: the restored detail replaces the distorted
// detail bands, the contrast-weighted impairment replaces the reference detail bands (whose
// energy the caller has taken first), and its masking contribution goes to p.flt.
template <class B>
void decouple_rows(const adm_scale<B>& p, int scale, double gain_limit, int i0, int i1) {
    const std::int32_t* recip = reciprocals();
    const region g = input_region(p.width, p.height);
    const fixed_weights fw = fixed_of(scale);
    const int w = p.width;
    // These alias the scale's own planes, so the pass works in place and a row must be decoupled
    // exactly once after its wavelet. The approximation bands are left alone, so the next scale
    // can still be computed from them afterwards.
    B* ref_band[3] = {p.ref.h, p.ref.v, p.ref.d};
    B* dis_band[3] = {p.dis.h, p.dis.v, p.dis.d};
    for (int i = std::max(g.top, i0); i < std::min(g.bottom, i1); ++i) {
        int first = g.left;
#if defined(IQ_CPU_AVX512)
        // The models' integral gain limits are exact in 32-bit lanes.
        if constexpr (std::is_same_v<B, std::int16_t>) {
            // A fractional limit falls through to the scalar loop, as does switching the vector
            // path off.
            if (gain_limit == std::floor(gain_limit) && vector_decoupling.load(std::memory_order_relaxed) != 0) {
                const std::size_t row = static_cast<std::size_t>(i) * static_cast<std::size_t>(w) + static_cast<std::size_t>(g.left);
                std::int16_t* const o[3] = {ref_band[0] + row, ref_band[1] + row, ref_band[2] + row};
                std::int16_t* const t[3] = {dis_band[0] + row, dis_band[1] + row, dis_band[2] + row};
                std::int16_t* const f[3] = {p.flt[0] + row, p.flt[1] + row, p.flt[2] + row};
                // The call returns how many columns it finished, counted from g.left, and the
                // scalar loop below takes over from there. Both must give identical integers, or
                // the result would change with the band's width.
                first += vmaf_decouple_fine_avx512(o, t, f, g.right - g.left, static_cast<std::int32_t>(gain_limit),
                                                   recip, cos_1deg_sq());
            }
        } else {
            // Gained values stay exact in 64-bit lanes as they are in double.
            if (gain_limit == std::floor(gain_limit) && gain_limit >= 0 && gain_limit <= 1048576 &&
                vector_decoupling.load(std::memory_order_relaxed) != 0) {
                const std::size_t row = static_cast<std::size_t>(i) * static_cast<std::size_t>(w) + static_cast<std::size_t>(g.left);
                std::int32_t* const o[3] = {ref_band[0] + row, ref_band[1] + row, ref_band[2] + row};
                std::int32_t* const t[3] = {dis_band[0] + row, dis_band[1] + row, dis_band[2] + row};
                std::int32_t* const f[3] = {p.flt[0] + row, p.flt[1] + row, p.flt[2] + row};
                first += vmaf_decouple_coarse_avx512(o, t, f, g.right - g.left, static_cast<std::int64_t>(gain_limit),
                                                     recip, cos_1deg_sq(), fw.f);
            }
        }
#endif
        for (int j = first; j < g.right; ++j) {
            const std::size_t at = static_cast<std::size_t>(i) * static_cast<std::size_t>(w) + static_cast<std::size_t>(j);
            // The three values of each side are copied before anything is written, because the
            // loop over b overwrites both bands at this position and the impairment still needs
            // the distorted original.
            const B o[3] = {ref_band[0][at], ref_band[1][at], ref_band[2][at]};
            const B t[3] = {dis_band[0][at], dis_band[1][at], dis_band[2][at]};
            // The direction comes from the horizontal and vertical bands only, but the answer also
            // decides the gain of the diagonal band.
            const bool aligned = within_one_degree(o[0], o[1], t[0], t[1]);
            for (int b = 0; b < 3; ++b) {
                std::int64_t k;
                if constexpr (std::is_same_v<B, std::int16_t>) {
                    k = detail_ratio16(o[b], t[b], recip);
                } else {
                    k = detail_ratio32(o[b], t[b], recip);
                }
                const B rst = restore<B>(k, o[b], t[b], aligned, gain_limit);
                dis_band[b][at] = rst;
                const auto add = static_cast<B>(t[b] - rst);
                if constexpr (std::is_same_v<B, std::int16_t>) {
                    static const int SHIFT[3] = {15, 15, 17};
                    static const std::int32_t ROUND[3] = {16384, 16384, 65535};
                    // The shifts bring Q21 and Q23 to the same six extra fractional bits, so the
                    // three bands can be summed in one threshold. An impairment of 200 in band h
                    // gives (36453 * 200 + 16384) >> 15 = 222, and its masking share is (4369 *
                    // 222 + 2048) >> 12 = 237.
                    const auto c = static_cast<std::int16_t>(
                        (static_cast<std::int32_t>(fw.f[b]) * add + ROUND[b]) >> SHIFT[b]);
                    ref_band[b][at] = c;
                    p.flt[b][at] = static_cast<std::int16_t>((4369 * std::abs(static_cast<std::int32_t>(c)) + 2048) >> 12);
                } else {
                    // Q32 shifted by 28 leaves four fractional bits. The product is taken in 64
                    // bits because both factors can use up to 32.
                    const auto c = static_cast<std::int32_t>((fw.f[b] * static_cast<std::int64_t>(add) + (1 << 27)) >> 28);
                    ref_band[b][at] = c;
                    // libvmaf's rounding constant here is 2^31 stored in an int32: -2^31.
                    p.flt[b][at] = static_cast<std::int32_t>(
                        (static_cast<std::int64_t>(143165577) * std::abs(c) - 2147483648LL) >> 32);
                }
            }
        }
    }
}

inline std::uint32_t ceil_log2(double v) { return static_cast<std::uint32_t>(std::ceil(std::log2(v))); }

// The rounding term for a shift. The exponent is computed in double, so a shift of 0 gives 2^-1,
// which truncates to 0 rather than wrapping around.
inline std::uint32_t half_of_power(std::uint32_t shift) { return static_cast<std::uint32_t>(std::pow(2, shift - 1.0)); }

// Shifts of the masking sums: per position (the cube) and per row.
struct mask_shifts {
    std::uint32_t cube[3];
    std::uint32_t row;
};

mask_shifts mask_shifts_of(int w, int h, bool fine) {
    mask_shifts m{};
    if (fine) {
        // Dividing each cube by roughly the width keeps a row sum in range. A 960-wide band gives
        // ceil(9.91 - 4) = 6, and 7 for the diagonal. adm_scale_value_of takes the same shifts
        // back out, so both must use this function.
        m.cube[0] = m.cube[1] = static_cast<std::uint32_t>(std::ceil(std::log2(w) - 4));
        m.cube[2] = static_cast<std::uint32_t>(std::ceil(std::log2(w) - 3));
    } else {
        // Rounding log2 up makes 2^shift at least w, so a full row of shifted cubes adds up to
        // about one unshifted cube at most.
        m.cube[0] = m.cube[1] = m.cube[2] = ceil_log2(w);
    }
    m.row = ceil_log2(h);
    return m;
}

// Contrast masking of the restored detail over rows [i0, i1) of the score region.
template <class B>
void mask_rows(const adm_scale<B>& p, int i0, int i1, std::int64_t accum[3]) {
    constexpr bool fine = std::is_same_v<B, std::int16_t>;
    const int w = p.width;
    const int h = p.height;
    const region g = score_region(w, h);
    const mask_shifts m = mask_shifts_of(w, h, fine);
    std::int64_t add_cub[3];
    for (int b = 0; b < 3; ++b) add_cub[b] = half_of_power(m.cube[b]);
    const std::int64_t add_row = half_of_power(m.row);
    const fixed_weights fw = fixed_of(p.scale);
    // By now the reference detail planes hold the weighted impairment and the distorted ones the
    // restored detail. Decoupling must have finished for rows i0 - 1 to i1 as well, since the 3x3
    // window reads p.flt one row above and below.
    const B* csf[3] = {p.ref.h, p.ref.v, p.ref.d};
    const B* rst[3] = {p.dis.h, p.dis.v, p.dis.d};
    const int r0 = std::max({g.top, 0, i0});
    const int r1 = std::min({g.bottom, h, i1});
    const int c0 = std::max(g.left, 0);
    const int c1 = std::min(g.right, w);
    for (int i = r0; i < r1; ++i) {
        std::int64_t inner[3] = {0, 0, 0};
        std::size_t rows[3];
        // Row -1 becomes row 1, while row h becomes h - 1, the edge row itself.
        for (int k = 0; k < 3; ++k) rows[k] = static_cast<std::size_t>(mask_index(i - 1 + k, h)) * static_cast<std::size_t>(w);
        const auto position = [&](int j, std::size_t left, std::size_t centre, std::size_t right) {
            const std::size_t cols[3] = {left, centre, right};
            // One threshold is summed over all three bands and then subtracted from each of them,
            // so impairment in one orientation also masks detail in the others.
            std::int32_t thr = 0;
            for (int b = 0; b < 3; ++b) {
                const B* f = p.flt[b];
                std::int32_t sum = 0;
                for (int y = 0; y < 3; ++y) {
                    sum += f[rows[y] + cols[0]] + f[rows[y] + cols[2]];
                    // The centre is left out of the flt sum because it weighs twice as much as a
                    // neighbour. It is added below from the impairment itself, with 8738 in place
                    // of 4369, or 286331153 in place of 143165577.
                    if (y != 1) sum += f[rows[y] + cols[1]];
                }
                const std::int32_t c = csf[b][rows[1] + cols[1]];
                if (fine) {
                    sum += static_cast<std::int16_t>((8738 * std::abs(c) + 2048) >> 12);
                } else {
                    sum += static_cast<std::int32_t>(
                        (static_cast<std::int64_t>(286331153) * std::abs(c) - 2147483648LL) >> 32);
                }
                thr += sum;
            }
            const std::size_t at = rows[1] + static_cast<std::size_t>(j);
            for (int b = 0; b < 3; ++b) {
                std::int32_t x;
                std::int32_t x_sq;
                if (fine) {
                    x = static_cast<std::int32_t>(rst[b][at]) * static_cast<std::int32_t>(fw.f[b]);
                    // The threshold has 11 fractional bits at this scale, while the weighted
                    // detail has 21, or 23 in the diagonal band. The shift by 10 or 12 lines them
                    // up before the subtraction.
                    const int sub = b == 2 ? 12 : 10;
                    x = std::abs(x) - static_cast<std::int32_t>(static_cast<std::uint32_t>(thr) << sub);
                    // Detail below the threshold is invisible and counts as 0. For rst = 100 in
                    // band h and thr = 1000: 3645300 - 1024000 = 2621300, whose square rounded and
                    // shifted by 29 is 12799.
                    x = std::max(x, 0);
                    const int sq = b == 2 ? 30 : 29;
                    x_sq = static_cast<std::int32_t>((static_cast<std::int64_t>(x) * x + (std::int64_t{1} << (sq - 1))) >> sq);
                } else {
                    x = static_cast<std::int32_t>((static_cast<std::int64_t>(rst[b][at]) * fw.f[b] + (1 << 27)) >> 28);
                    // No alignment is needed here: x and thr both carry four fractional bits.
                    x = std::max(std::abs(x) - thr, 0);
                    x_sq = static_cast<std::int32_t>((static_cast<std::int64_t>(x) * x + 536870912) >> 30);
                }
                // The cube is rounded and shifted per position, so the sum depends on neither the
                // order of columns nor the way the rows are split.
                inner[b] += (static_cast<std::int64_t>(x_sq) * x + add_cub[b]) >> m.cube[b];
            }
        };
        // Columns whose neighbours mirror at the edges, then the interior, read directly.
        const int inner0 = std::max(c0, 1);
        // The inner max keeps the three loops disjoint for tiny bands: with w = 2, column 0 goes
        // to the first loop and column 1 to the last. From a width of 15 the score region stays
        // clear of both edges and only the middle loop runs.
        const int inner1 = std::max(std::min(c1, w - 1), inner0);
        for (int j = c0; j < std::min(inner0, c1); ++j) {
            position(j, static_cast<std::size_t>(mask_index(j - 1, w)), static_cast<std::size_t>(j),
                     static_cast<std::size_t>(mask_index(j + 1, w)));
        }
        for (int j = inner0; j < inner1; ++j) {
            position(j, static_cast<std::size_t>(j - 1), static_cast<std::size_t>(j), static_cast<std::size_t>(j + 1));
        }
        for (int j = inner1; j < c1; ++j) {
            position(j, static_cast<std::size_t>(mask_index(j - 1, w)), static_cast<std::size_t>(j),
                     static_cast<std::size_t>(mask_index(j + 1, w)));
        }
        // Rounding happens once per row, so slices of any height add up to the same total as one
        // pass over the region.
        for (int b = 0; b < 3; ++b) accum[b] += (inner[b] + add_row) >> m.row;
    }
}

// Shifts of the reference energy sums.
struct energy_shifts {
    std::uint32_t sq;    // coarse scales: the square's shift
    std::uint64_t sq_add;
    std::uint32_t cube;  // coarse scales: the cube's shift
    std::uint64_t cube_add;
    std::uint32_t row;
    std::uint64_t row_add;
    double to_float;     // divisor of the frame sums
};

energy_shifts energy_shifts_of(int w, int h, int scale) {
    const region g = score_region(w, h);
    energy_shifts e{};
    if (scale == 0) {
        // A shift is used only when the region has more than 2^20 positions. A 1920 x 1080 band
        // scores 1538 * 866 = 1331908 positions, giving a shift of 1 and a divisor of 2^17; half
        // that size in each direction needs none.
        const int shift = std::max(static_cast<int>(std::ceil(std::log2((g.bottom - g.top) * (g.right - g.left)) - 20)), 0);
        e.row = static_cast<std::uint32_t>(shift);
        e.row_add = shift > 0 ? std::uint64_t{1} << (shift - 1) : 0;
        e.to_float = std::pow(2, 18 - shift);
    } else {
        static const std::uint32_t SHIFT_SQ[3] = {31, 30, 31};
        static const std::uint32_t TO_FLOAT[3] = {32, 27, 23};
        e.sq = SHIFT_SQ[scale - 1];
        e.sq_add = std::uint64_t{1} << e.sq;
        e.cube = ceil_log2(g.right - g.left);
        e.cube_add = half_of_power(e.cube);
        e.row = ceil_log2(g.bottom - g.top);
        e.row_add = half_of_power(e.row);
        // The row and cube shifts are taken off the exponent, which undoes them when the frame sum
        // is divided.
        e.to_float = std::pow(2, static_cast<double>(TO_FLOAT[scale - 1]) - e.row - e.cube);
    }
    return e;
}

// Cubed reference detail over rows [i0, i1) of the score region.
template <class B>
void energy_rows(const adm_scale<B>& p, int i0, int i1, std::uint64_t accum[3]) {
    constexpr bool fine = std::is_same_v<B, std::int16_t>;
    const int w = p.width;
    const region g = score_region(w, p.height);
    const energy_shifts e = energy_shifts_of(w, p.height, p.scale);
    const B* planes[3] = {p.ref.h, p.ref.v, p.ref.d};
    for (int i = std::max(g.top, i0); i < std::min(g.bottom, i1); ++i) {
        std::uint64_t inner[3] = {0, 0, 0};
        for (int j = g.left; j < g.right; ++j) {
            const std::size_t at = static_cast<std::size_t>(i) * static_cast<std::size_t>(w) + static_cast<std::size_t>(j);
            for (int b = 0; b < 3; ++b) {
                if (fine) {
                    // The magnitude of -32768 is 32768, which fits in an unsigned 16-bit value but
                    // not in a signed one. The plain cube has at most 45 bits, leaving room to sum
                    // a row in 64.
                    const auto v = static_cast<std::uint64_t>(static_cast<std::uint16_t>(std::abs(planes[b][at])));
                    inner[b] += v * v * v;
                } else {
                    const auto v = static_cast<std::uint64_t>(static_cast<std::uint32_t>(std::abs(planes[b][at])));
                    inner[b] += ((((v * v) + e.sq_add) >> e.sq) * v + e.cube_add) >> e.cube;
                }
            }
        }
        for (int b = 0; b < 3; ++b) accum[b] += (inner[b] + e.row_add) >> e.row;
    }
}

// Rounds up to whole 64-byte blocks: 100 values of 2 bytes take 256 bytes. Planes carved one after
// another then keep the 64-byte alignment of the start, if it has it.
std::size_t bytes_of(std::size_t count, std::size_t size) { return (count * size + 63) / 64 * 64; }

template <class B>
unsigned char* carve_scale(unsigned char* at, adm_scale<B>& p) {
    // The three flt planes are full size although only the input region is written, so one index
    // addresses a position in all eleven planes.
    const std::size_t count = static_cast<std::size_t>(p.width) * static_cast<std::size_t>(p.height);
    B** slots[11] = {&p.ref.a, &p.ref.v, &p.ref.h, &p.ref.d, &p.dis.a, &p.dis.v,
                     &p.dis.h, &p.dis.d, &p.flt[0], &p.flt[1], &p.flt[2]};
    for (B** s : slots) {
        *s = reinterpret_cast<B*>(at);
        at += bytes_of(count, sizeof(B));
    }
    return at;
}

float noise_floor(int w, int h) {
    const region g = score_region(w, h);
    // The cube root of a thirty-second of the scored area, about 21.9 for 770 x 434 positions. It
    // is added to each band in both numerator and denominator, which pulls the ratio of a nearly
    // flat frame towards 1.
    return std::pow(static_cast<float>((g.bottom - g.top) * (g.right - g.left) * NOISE_WEIGHT), 1.0f / 3.0f);
}

}  // namespace

void adm_sums::add(const adm_sums& o) {
    // The sums are integers already rounded per row, so partial sums from separate slices can be
    // combined in any order.
    for (int b = 0; b < 3; ++b) {
        num[b] += o.num[b];
        den[b] += o.den[b];
    }
}

std::size_t adm_frame_bytes(int width, int height) {
    int w = (width + 1) / 2;
    int h = (height + 1) / 2;
    // Eleven planes per scale and the same halving with round-up as adm_frame_at. The two must
    // change together, or the last planes would run past the buffer.
    std::size_t bytes = 11 * bytes_of(static_cast<std::size_t>(w) * static_cast<std::size_t>(h), sizeof(std::int16_t));
    for (int s = 1; s < 4; ++s) {
        w = (w + 1) / 2;
        h = (h + 1) / 2;
        bytes += 11 * bytes_of(static_cast<std::size_t>(w) * static_cast<std::size_t>(h), sizeof(std::int32_t));
    }
    return bytes;
}

adm_frame adm_frame_at(unsigned char* scratch, int width, int height) {
    adm_frame f{};
    // The frame only points into scratch and owns nothing, so the buffer must outlive it. coarse
    // is indexed by scale, from 1 to 3, and entry 0 is not set up.
    f.frame_width = width;
    f.frame_height = height;
    f.fine.width = (width + 1) / 2;
    f.fine.height = (height + 1) / 2;
    f.fine.scale = 0;
    scratch = carve_scale(scratch, f.fine);
    int w = f.fine.width;
    int h = f.fine.height;
    for (int s = 1; s < 4; ++s) {
        w = (w + 1) / 2;
        h = (h + 1) / 2;
        f.coarse[s].width = w;
        f.coarse[s].height = h;
        f.coarse[s].scale = s;
        scratch = carve_scale(scratch, f.coarse[s]);
    }
    return f;
}

// Two rows of width + 4 and, at the coarser scales, four half rows beside them.
std::size_t adm_row_bytes(int width) { return 4 * bytes_of(static_cast<std::size_t>(width) + 8, sizeof(std::int32_t)); }

void adm_prepare() { static_cast<void>(reciprocals()); }

bool adm_choose_vector_decoupling(bool vector) {
    // Relaxed order suffices because no other data is published through the flag. A row already in
    // progress keeps the path it chose.
    vector_decoupling.store(vector ? 1 : 0, std::memory_order_relaxed);
#if defined(IQ_CPU_AVX512)
    // The result tells whether this build has a vector path at all, not which setting was just
    // stored.
    return true;
#else
    return false;
#endif
}

int adm_rows(const adm_frame& f, int scale) { return scale == 0 ? f.fine.height : f.coarse[scale].height; }

template <class T>
void adm_dwt0_rows(const adm_frame& f, const T* src, bool distorted, int bit_depth, unsigned char* rows,
                   int o0, int o1) {
    dwt_scale0(src, f.frame_width, f.frame_height, bit_depth, reinterpret_cast<std::int32_t*>(rows),
               distorted ? f.fine.dis : f.fine.ref, o0, o1);
}

void adm_dwt_rows(const adm_frame& f, int scale, bool distorted, unsigned char* rows, int o0, int o1) {
    const adm_scale<std::int32_t>& p = f.coarse[scale];
    auto* tmp = reinterpret_cast<std::int32_t*>(rows);
    const adm_bands<std::int32_t>& out = distorted ? p.dis : p.ref;
    // Scale 1 is separate because its source is the 16-bit approximation band. Either way the
    // source rows 2 * o0 - 1 to 2 * o1, mirrored at the edges, must be complete before this call.
    if (scale == 1) {
        dwt_coarse(distorted ? f.fine.dis.a : f.fine.ref.a, f.fine.width, f.fine.height, 1, tmp, out, o0, o1);
    } else {
        const adm_scale<std::int32_t>& q = f.coarse[scale - 1];
        dwt_coarse(distorted ? q.dis.a : q.ref.a, q.width, q.height, scale, tmp, out, o0, o1);
    }
}

adm_sums adm_decouple_rows(const adm_frame& f, int scale, double gain_limit, int i0, int i1) {
    adm_sums s;
    if (scale == 0) {
        // Energy comes first because decoupling overwrites the reference detail with the
        // impairment. Both work on the same row slice, and neither reads other rows, so separate
        // slices can run in parallel.
        energy_rows(f.fine, i0, i1, s.den);
        decouple_rows(f.fine, 0, gain_limit, i0, i1);
    } else {
        energy_rows(f.coarse[scale], i0, i1, s.den);
        decouple_rows(f.coarse[scale], scale, gain_limit, i0, i1);
    }
    return s;
}

adm_sums adm_mask_rows(const adm_frame& f, int scale, int i0, int i1) {
    adm_sums s;
    if (scale == 0) {
        mask_rows(f.fine, i0, i1, s.num);
    } else {
        mask_rows(f.coarse[scale], i0, i1, s.num);
    }
    return s;
}

adm_scale_value adm_scale_value_of(const adm_frame& f, int scale, const adm_sums& s) {
    const int w = scale == 0 ? f.fine.width : f.coarse[scale].width;
    const int h = scale == 0 ? f.fine.height : f.coarse[scale].height;
    const float noise = noise_floor(w, h);
    const mask_shifts m = mask_shifts_of(w, h, scale == 0);
    float fn[3];
    if (scale == 0) {
        // The exponent removes 34 fractional bits of the cube, 39 in the diagonal band, and 18
        // more for the scaling of the fine bands, less the shifts already applied. For a 960 x 540
        // band it is 52 - 6 - 10 = 36.
        fn[0] = static_cast<float>(static_cast<double>(s.num[0]) / std::pow(2, 52 - m.cube[0] - m.row));
        fn[1] = static_cast<float>(static_cast<double>(s.num[1]) / std::pow(2, 52 - m.cube[1] - m.row));
        fn[2] = static_cast<float>(static_cast<double>(s.num[2]) / std::pow(2, 57 - m.cube[2] - m.row));
    } else {
        static const int FINAL[3] = {45, 39, 36};
        const auto final_shift = static_cast<float>(
            std::pow(2, FINAL[scale - 1] - static_cast<int>(m.cube[0]) - static_cast<int>(m.row)));
        for (int b = 0; b < 3; ++b) fn[b] = static_cast<float>(s.num[b]) / final_shift;
    }
    adm_scale_value v{};
    v.num = (std::pow(fn[0], 1.0f / 3.0f) + noise) + (std::pow(fn[1], 1.0f / 3.0f) + noise) +
            (std::pow(fn[2], 1.0f / 3.0f) + noise);
    const energy_shifts e = energy_shifts_of(w, h, scale);
    const csf_weights cw = weights(scale);
    const double rf[3] = {cw.hv, cw.hv, cw.d};
    float den[3];
    for (int b = 0; b < 3; ++b) {
        // The energy was summed without contrast weights, so the weight is applied here, cubed
        // because it belongs inside the cube.
        const double csf = static_cast<double>(s.den[b]) / e.to_float * std::pow(rf[b], 3);
        den[b] = std::pow(static_cast<float>(csf), 1.0f / 3.0f) + noise;
    }
    v.den = den[0] + den[1] + den[2];
    return v;
}

void adm_finish(const adm_frame& f, const adm_scale_value v[4], double out[5]) {
    double num = 0.0;
    double den = 0.0;
    for (int s = 0; s < 4; ++s) {
        num += v[s].num;
        den += v[s].den;
        out[1 + s] = static_cast<double>(v[s].num) / static_cast<double>(v[s].den);
    }
    // The limit grows with the frame's area and is 1e-10 at 1920 x 1080.
    const double limit = 1e-10 * (f.frame_width * f.frame_height) / (1920.0 * 1080.0);
    num = num < limit ? 0 : num;
    den = den < limit ? 0 : den;
    // out[0] pools all scales by dividing sums, so it is not the mean of the per-scale ratios in
    // out[1] to out[4]. A frame without measurable reference detail scores 1.
    out[0] = den == 0.0 ? 1.0 : num / den;
}

adm_scale_constants adm_constants_of(int width, int height, int scale) {
    adm_scale_constants c{};
    const region g = score_region(width, height);
    const region in = input_region(width, height);
    // Both regions are exported as top, bottom, left, right, with bottom and right exclusive. They
    // come from the same helpers the row passes use, so a caller working from these constants
    // covers the same positions.
    const int score[4] = {g.top, g.bottom, g.left, g.right};
    const int input[4] = {in.top, in.bottom, in.left, in.right};
    for (int k = 0; k < 4; ++k) {
        c.score[k] = score[k];
        c.input[k] = input[k];
    }
    const fixed_weights fw = fixed_of(scale);
    const mask_shifts m = mask_shifts_of(width, height, scale == 0);
    for (int b = 0; b < 3; ++b) {
        c.weight[b] = fw.f[b];
        c.mask_cube[b] = m.cube[b];
    }
    c.mask_row = m.row;
    const energy_shifts e = energy_shifts_of(width, height, scale);
    c.energy_sq = e.sq;
    c.energy_sq_add = e.sq_add;
    c.energy_cube = e.cube;
    c.energy_cube_add = e.cube_add;
    c.energy_row = e.row;
    c.energy_row_add = e.row_add;
    c.cos_1deg_sq = cos_1deg_sq();
    return c;
}

template void adm_dwt0_rows<std::uint8_t>(const adm_frame&, const std::uint8_t*, bool, int,
                                          unsigned char*, int, int);
template void adm_dwt0_rows<std::uint16_t>(const adm_frame&, const std::uint16_t*, bool, int,
                                           unsigned char*, int, int);

}  // namespace iq
