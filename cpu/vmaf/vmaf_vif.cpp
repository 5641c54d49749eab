// VIF at four scales in libvmaf's fixed point: 16-bit filter taps, every intermediate rounded
// and shifted where libvmaf rounds and shifts, logarithms from its 2048-step table.
#include "vmaf_vif.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "loop_hints.h"
#include "vmaf_vif_logs_avx512.h"
#include "vmaf_vif_scale0_avx2.h"
#include "vmaf_vif_scale0_avx512.h"
#include "vmaf_vif_scale0_variants.h"
#include "vmaf_vif_wide_avx512.h"

namespace iq {
namespace {

// The scale-0 filters in use (vif_filters); fastest until a test chooses.
std::atomic<int> scale0_filters{static_cast<int>(vif_filters::fastest)};

// Rows and columns each side of the widest (17-tap) filter.
constexpr int MAX_HALF = 8;

// The noise variance 2 in the statistics' units (variances of 8-bit-range values times 65536).
constexpr std::int32_t SIGMA_NSQ = 65536 << 1;

// round(log2(i) * 2048) for i in [32767, 65535], the table libvmaf builds with log2f.
struct log2_table {
    // The largest entry, for 65535, rounds to 32768, so 16 bits are enough.
    std::uint16_t value[65536 + 2];  // two beyond the last index: the vector look-up reads 32 bits
    log2_table() {
        // Entries below 32767 and the two padding entries stay 0. The look-ups reach 32768 to
        // 65535, because log2_of shifts its argument until the top bit is bit 15.
        std::memset(value, 0, sizeof(value));
        for (unsigned i = 32767; i < 65536; ++i) {
            value[i] = static_cast<std::uint16_t>(std::round(std::log2f(static_cast<float>(i)) * 2048));
        }
    }
};

// The table is built on the first call, and the language makes concurrent first calls wait for
// that one construction. The pointer stays valid for later calls.
const std::uint16_t* log2_values() {
    static const log2_table table;
    return table.value;
}

// log2 * 2048 from the table, of a value at least 2^17: its top 16 bits index the table.
inline std::int32_t log2_of(const std::uint16_t* table, std::uint64_t v) {
    // k is the number of low bits dropped to leave 16. For v = 2^17 there are 46 leading zeros, so
    // k = 2, the index is 32768, and the result is 30720 + 4096 = 34816 = 17 * 2048. A zero v must
    // not get here, since the count of leading zeros is undefined for it.
    const int k = 48 - __builtin_clzll(v);
    return table[v >> k] + 2048 * k;
}

// Mirror without repeating the edge: -1 -> 1, n -> n - 2.
inline int reflect(int i, int n) {
    if (i < 0) return -i;
    if (i >= n) return 2 * (n - 1) - i;
    return i;
}

// The filtered moments of one row turned into the scale's sums. The AVX-512 build does whole
// vectors of positions in one routine; the rest (every position elsewhere) in two loops: the
// first, over vectors, computes every position's arguments of the logarithms (made harmless where
// a branch does not apply) and its linear-branch terms; the second looks the logarithms up.
inline void row_statistics(const std::uint16_t* table, double gain_limit, const std::int32_t* s1,
                           const std::int32_t* s2, const std::int32_t* s12, std::uint64_t* den_arg,
                           std::uint64_t* num_arg, std::uint64_t* num_base, int w, vif_sums& sums) {
    // Columns before first are already accounted for by the vector routine; at 0 the loops below
    // cover the whole row.
    int first = 0;
#if defined(IQ_CPU_AVX512)
    vif_row_totals totals;
    // den_arg is lent as 16-bit scratch here. That works because the loop below writes den_arg[j]
    // for every remaining column before the second loop reads it.
    first = vmaf_vif_statistics_avx512(s1, s2, s12, w, gain_limit, SIGMA_NSQ, table,
                                       reinterpret_cast<std::uint16_t*>(den_arg), &totals);
    sums.num_log += totals.num_log;
    sums.den_log += totals.den_log;
    sums.num_non_log += totals.num_non_log;
    sums.den_non_log += totals.den_non_log;
#endif
    // The small constant 1e-10 brought to the variances' scale of 65536. The divisor it is added
    // to is at least SIGMA_NSQ, so it affects the truncation of results rather than guarding
    // against zero.
    const double eps = 65536 * 1.0e-10;
    std::int64_t num_non_log = 0, den_non_log = 0;
    IQ_IVDEP
    for (int j = first; j < w; ++j) {
        const std::int32_t sigma1_sq = s1[j];
        const std::int32_t sigma2_sq = s2[j];
        const std::int32_t sigma12 = s12[j];
        // Below the noise variance, which includes slightly negative values from rounding, a
        // position takes the linear branch. Above it, a position without positive covariance and
        // distorted variance still adds to the denominator but nothing to the numerator.
        const bool logarithmic = sigma1_sq >= SIGMA_NSQ;
        const bool gained = logarithmic && sigma12 > 0 && sigma2_sq > 0;
        const std::int32_t v1 = logarithmic ? sigma1_sq : SIGMA_NSQ;
        const std::int32_t v12 = gained ? sigma12 : 0;
        const std::int32_t v2 = gained ? sigma2_sq : 0;
        double g = v12 / (v1 + eps);
        // The residual variance uses the gain before it is limited, so this line must stay ahead
        // of the clipping. With s1 = s2 = 262144 and s12 = 131072, g is just under 0.5 and sv_sq
        // is 196608.
        const auto sv_sq = std::max(static_cast<std::int32_t>(v2 - g * v12), 0);
        g = std::min(g, gain_limit);
        const std::int64_t numer1 = static_cast<std::int64_t>(sv_sq) + SIGMA_NSQ;
        // The conversion truncates, and the eps in g shows here: continuing with the same values
        // and a limit of at least 0.5, g * g * v1 falls just short of 65536 and becomes 65535, so
        // numer1_tmp is 65535 + 327680 = 393215.
        const auto numer1_tmp = static_cast<std::int64_t>(g * g * v1) + numer1;
        // 0 marks a position without that logarithm.
        den_arg[j] = logarithmic ? static_cast<std::uint64_t>(SIGMA_NSQ + v1) : 0;
        num_arg[j] = gained ? static_cast<std::uint64_t>(numer1_tmp) : 0;
        num_base[j] = static_cast<std::uint64_t>(numer1);
        // In the linear branch the distorted variance is summed and the position counted;
        // vif_score later combines the two into one numerator term.
        num_non_log += logarithmic ? 0 : sigma2_sq;
        den_non_log += logarithmic ? 0 : 1;
    }
    std::int64_t num_log = 0, den_log = 0;
    for (int j = first; j < w; ++j) {
        // Subtracting 17 * 2048, the logarithm of SIGMA_NSQ, turns the sum into a ratio to the
        // noise. den_arg is at least 2^18 here, so each logarithmic position adds at least 2048,
        // that is 1.0.
        if (den_arg[j] != 0) den_log += log2_of(table, den_arg[j]) - 2048 * 17;
        if (num_arg[j] != 0) num_log += log2_of(table, num_arg[j]) - log2_of(table, num_base[j]);
    }
    // Added rather than assigned, because sums carries the earlier rows and any columns done by
    // the vector routine.
    sums.num_log += num_log;
    sums.den_log += den_log;
    sums.num_non_log += num_non_log;
    sums.den_non_log += den_non_log;
}

// Per-task row buffers: the vertically filtered means and second moments (mirrored at both
// ends), wide accumulators, and the row's variances and covariance.
struct row_buffers {
    // These five rows have MAX_HALF spare entries at each end, and their first column is at index
    // MAX_HALF. The rows from s1 onwards start at index 0.
    std::uint32_t* mu1;
    std::uint32_t* mu2;
    std::uint32_t* xx;
    std::uint32_t* yy;
    std::uint32_t* xy;
    std::int32_t* s1;
    std::int32_t* s2;
    std::int32_t* s12;
    std::uint64_t* den_arg;
    std::uint64_t* num_arg;
    std::uint64_t* num_base;
    unsigned char* vector_scratch;  // the AVX-512 build's scale-0 filters
};

// Room for w columns and both margins, rounded up to a multiple of 64 bytes: w = 100 needs 116 * 4
// = 464 and gets 512. Buffers laid end to end thus keep the alignment of the scratch start, up to
// 64 bytes.
std::size_t padded_bytes(int w) {
    return (static_cast<std::size_t>(w + 2 * MAX_HALF) * sizeof(std::uint32_t) + 63) / 64 * 64;
}

std::size_t vector_bytes(int w) {
#if defined(IQ_CPU_AVX512)
    return (vmaf_vif_scale0_avx512_bytes(w) + 63) / 64 * 64;
#elif defined(IQ_CPU_AVX2)
    return (vmaf_vif_scale0_avx2_bytes(w) + 63) / 64 * 64;
#else
    static_cast<void>(w);
    return 0;
#endif
}

// 14 units: five padded 32-bit rows, three variance rows, and three 64-bit rows that take two
// units each. A buffer added to rows_at must be counted here too.
std::size_t row_bytes(int w) { return 14 * padded_bytes(w) + vector_bytes(w); }

// Carves the caller's scratch into the rows, in the proportions row_bytes counts. Nothing is
// allocated or cleared, and two tasks given the same scratch would overwrite each other, so each
// needs its own. The start must be aligned for 64-bit values.
row_buffers rows_at(unsigned char* scratch, int w) {
    row_buffers rows{};
    std::uint32_t** slots[5] = {&rows.mu1, &rows.mu2, &rows.xx, &rows.yy, &rows.xy};
    for (std::uint32_t** slot : slots) {
        *slot = reinterpret_cast<std::uint32_t*>(scratch);
        scratch += padded_bytes(w);
    }
    std::int32_t** sigma[3] = {&rows.s1, &rows.s2, &rows.s12};
    for (std::int32_t** slot : sigma) {
        *slot = reinterpret_cast<std::int32_t*>(scratch);
        scratch += padded_bytes(w);
    }
    std::uint64_t** args[3] = {&rows.den_arg, &rows.num_arg, &rows.num_base};
    for (std::uint64_t** slot : args) {
        *slot = reinterpret_cast<std::uint64_t*>(scratch);
        scratch += 2 * padded_bytes(w);
    }
    rows.vector_scratch = scratch;
    return rows;
}

// Extends a filtered row of w values (stored from index MAX_HALF) by half mirrored values on each side.
inline void mirror_row(std::uint32_t* row, int w, int half) {
    // Needs w > half, since the sources r[half] and r[w - 1 - half] have to be filtered columns.
    // For w = 10 the first step copies r[1] to r[-1] and r[8] to r[10].
    std::uint32_t* r = row + MAX_HALF;
    for (int f = 1; f <= half; ++f) {
        r[-f] = r[f];
        r[w - 1 + f] = r[w - 1 - f];
    }
}

// Gaussian taps of each scale, summing to 65536.
template <int SCALE>
struct scale_taps;
template <>
struct scale_taps<0> {
    // The widest filter, whose half width of 8 sets MAX_HALF. A longer one would need larger row
    // margins.
    static constexpr int COUNT = 17;
    static constexpr std::uint32_t T[17] = {489,  935,  1640, 2640, 3896, 5274, 6547, 7455, 7784,
                                            7455, 6547, 5274, 3896, 2640, 1640, 935,  489};
};
template <>
struct scale_taps<1> {
    static constexpr int COUNT = 9;
    static constexpr std::uint32_t T[9] = {1244, 3663, 7925, 12590, 14692, 12590, 7925, 3663, 1244};
};
template <>
struct scale_taps<2> {
    static constexpr int COUNT = 5;
    static constexpr std::uint32_t T[5] = {3571, 16004, 26386, 16004, 3571};
};
template <>
struct scale_taps<3> {
    static constexpr int COUNT = 3;
    static constexpr std::uint32_t T[3] = {10904, 43728, 10904};
};

// The VIF sums of rows [r0, r1) of one scale. S: sample type of the scale's planes. The vertical
// pass shifts the means by mu_shift and the second moments by sq_shift, each rounding half up.
// NARROW: 8-bit samples, whose filtered squares fit 32 bits. The taps are symmetric, so mirrored
// pairs of rows and columns share one multiplication; every sum is the same integer as libvmaf's.
template <int SCALE, class S, bool NARROW>
vif_sums scale_sums(const S* ref, const S* dis, int w, int h, int mu_shift, int sq_shift,
                    double gain_limit, const row_buffers& rows, int r0, int r1) {
    using taps = scale_taps<SCALE>;
    constexpr int COUNT = taps::COUNT;
    constexpr int HALF = COUNT / 2;
    const std::uint16_t* table = log2_values();
    // mu_shift must be at least 1. sq_shift may be 0, for 8-bit values, and the next line tests
    // for it because shifting by -1 is undefined.
    const std::uint32_t mu_round = 1u << (mu_shift - 1);
    const std::uint64_t sq_round = sq_shift > 0 ? std::uint64_t{1} << (sq_shift - 1) : 0;
    // Shifted views of the padded rows, so that indices from -8 upwards are valid in the
    // horizontal pass.
    std::uint32_t* const mu1 = rows.mu1 + MAX_HALF;
    std::uint32_t* const mu2 = rows.mu2 + MAX_HALF;
    std::uint32_t* const xx = rows.xx + MAX_HALF;
    std::uint32_t* const yy = rows.yy + MAX_HALF;
    std::uint32_t* const xy = rows.xy + MAX_HALF;
#if defined(IQ_CPU_AVX2)
    // Read once per call, so one call does not mix filters across its rows even if the choice
    // changes meanwhile.
    const auto filters = static_cast<vif_filters>(scale0_filters.load(std::memory_order_relaxed));
#endif
    vif_sums sums;
    for (int i = r0; i < r1; ++i) {
        const S* rr[COUNT];
        const S* dd[COUNT];
        for (int k = 0; k < COUNT; ++k) {
            // At row 0 of scale 0 the first tap reads row 8. The single fold requires h > HALF, so
            // at least 9 rows at scale 0.
            const std::size_t row = static_cast<std::size_t>(reflect(i - HALF + k, h)) * static_cast<std::size_t>(w);
            rr[k] = ref + row;
            dd[k] = dis + row;
        }
#if defined(IQ_CPU_AVX512)
        // These routines deliver the variances and covariance of the row directly, so both scalar
        // passes are bypassed and only the statistics remain before the next row.
        if constexpr (SCALE == 0 && NARROW) {
            if (filters != vif_filters::scalar) {
                if (filters == vif_filters::fastest) {
                    vmaf_vif_scale0_row_avx512(rr, dd, w, rows.vector_scratch, rows.s1, rows.s2, rows.s12);
                } else if (filters == vif_filters::vector_fused) {
                    vmaf_vif_scale0_row_vnni(rr, dd, w, rows.vector_scratch, rows.s1, rows.s2, rows.s12);
                } else {
                    vmaf_vif_scale0_row_plain(rr, dd, w, rows.vector_scratch, rows.s1, rows.s2, rows.s12);
                }
                row_statistics(table, gain_limit, rows.s1, rows.s2, rows.s12, rows.den_arg, rows.num_arg,
                               rows.num_base, w, sums);
                continue;
            }
        }
#elif defined(IQ_CPU_AVX2)
        // In this build each choice other than scalar runs the same row routine.
        if constexpr (SCALE == 0 && NARROW) {
            if (filters != vif_filters::scalar) {
                vmaf_vif_scale0_row_avx2(rr, dd, w, rows.vector_scratch, rows.s1, rows.s2, rows.s12);
                row_statistics(table, gain_limit, rows.s1, rows.s2, rows.s12, rows.den_arg, rows.num_arg,
                               rows.num_base, w, sums);
                continue;
            }
        }
#endif
        // Columns the vector filters of 16-bit planes have done in each pass.
        int v_done = 0;
        // Counts for the two passes are separate: the scalar loops finish whatever columns each
        // vector pass leaves over.
        int h_done = 0;
#if defined(IQ_CPU_AVX512)
        bool wide = false;
        if constexpr (!NARROW && std::is_same_v<S, std::uint16_t>) {
            if (filters != vif_filters::scalar) {
                // The vertical results must be complete for all w columns before mirroring, so the
                // scalar loop below continues from v_done.
                v_done = vmaf_vif_wide_vertical_avx512(rr, dd, COUNT, taps::T, w, mu_shift, sq_shift, mu1, mu2, xx,
                                                       yy, xy);
                wide = true;
            }
        }
#endif
        IQ_IVDEP
        for (int j = v_done; j < w; ++j) {
            const std::uint32_t rc = rr[HALF][j];
            const std::uint32_t dc = dd[HALF][j];
            std::uint32_t a1 = taps::T[HALF] * rc;
            std::uint32_t a2 = taps::T[HALF] * dc;
            if constexpr (NARROW) {
                // Uses a1 while it still holds only the centre term, so it must precede the loop
                // that adds the pairs. 32 bits suffice: with taps summing to 65536, the largest
                // value is 255 * 255 * 65536 = 4261478400, below 2^32.
                std::uint32_t a11 = a1 * rc;
                std::uint32_t a22 = a2 * dc;
                std::uint32_t a12 = a1 * dc;
                for (int k = 0; k < HALF; ++k) {
                    const std::uint32_t ra = rr[k][j], rb = rr[COUNT - 1 - k][j];
                    const std::uint32_t da = dd[k][j], db = dd[COUNT - 1 - k][j];
                    a1 += taps::T[k] * (ra + rb);
                    a2 += taps::T[k] * (da + db);
                    a11 += taps::T[k] * (ra * ra + rb * rb);
                    a22 += taps::T[k] * (da * da + db * db);
                    a12 += taps::T[k] * (ra * da + rb * db);
                }
                xx[j] = a11;
                yy[j] = a22;
                xy[j] = a12;
            } else {
                // Samples wider than 8 bits overflow 32 bits when squared and weighted, so the
                // moments accumulate in 64 bits and are narrowed after the shift.
                std::uint64_t a11 = static_cast<std::uint64_t>(a1) * rc;
                std::uint64_t a22 = static_cast<std::uint64_t>(a2) * dc;
                std::uint64_t a12 = static_cast<std::uint64_t>(a1) * dc;
                for (int k = 0; k < HALF; ++k) {
                    const std::uint64_t ra = rr[k][j], rb = rr[COUNT - 1 - k][j];
                    const std::uint64_t da = dd[k][j], db = dd[COUNT - 1 - k][j];
                    a1 += taps::T[k] * static_cast<std::uint32_t>(ra + rb);
                    a2 += taps::T[k] * static_cast<std::uint32_t>(da + db);
                    a11 += taps::T[k] * (ra * ra + rb * rb);
                    a22 += taps::T[k] * (da * da + db * db);
                    a12 += taps::T[k] * (ra * da + rb * db);
                }
                xx[j] = static_cast<std::uint32_t>((a11 + sq_round) >> sq_shift);
                yy[j] = static_cast<std::uint32_t>((a22 + sq_round) >> sq_shift);
                xy[j] = static_cast<std::uint32_t>((a12 + sq_round) >> sq_shift);
            }
            // The means end up on a scale of 256 per 8-bit level: 10 at 8 bits gives 10 * 65536 >>
            // 8 = 2560, and 40 at 10 bits gives the same.
            mu1[j] = (a1 + mu_round) >> mu_shift;
            mu2[j] = (a2 + mu_round) >> mu_shift;
        }
        // mirror_row adds MAX_HALF itself, so it takes the unshifted rows and not mu1 and its
        // companions. The margins must be filled before either horizontal pass reads beyond the
        // row's ends.
        mirror_row(rows.mu1, w, HALF);
        mirror_row(rows.mu2, w, HALF);
        mirror_row(rows.xx, w, HALF);
        mirror_row(rows.yy, w, HALF);
        mirror_row(rows.xy, w, HALF);
#if defined(IQ_CPU_AVX512)
        if (wide) {
            h_done = vmaf_vif_wide_horizontal_avx512(mu1, mu2, xx, yy, xy, COUNT, taps::T, w, rows.s1, rows.s2,
                                                     rows.s12);
        }
#endif
        IQ_IVDEP
        for (int j = h_done; j < w; ++j) {
            // The filtered means stay unshifted to keep their precision for the products. A 16-bit
            // mean times 65536 still fits in 32 bits.
            std::uint32_t m1 = taps::T[HALF] * mu1[j];
            std::uint32_t m2 = taps::T[HALF] * mu2[j];
            std::uint64_t s11 = static_cast<std::uint64_t>(taps::T[HALF]) * xx[j];
            std::uint64_t s22 = static_cast<std::uint64_t>(taps::T[HALF]) * yy[j];
            std::uint64_t s12 = static_cast<std::uint64_t>(taps::T[HALF]) * xy[j];
            for (int k = 0; k < HALF; ++k) {
                const int a = j - HALF + k;
                const int b = j + HALF - k;
                m1 += taps::T[k] * (mu1[a] + mu1[b]);
                m2 += taps::T[k] * (mu2[a] + mu2[b]);
                s11 += taps::T[k] * (static_cast<std::uint64_t>(xx[a]) + xx[b]);
                s22 += taps::T[k] * (static_cast<std::uint64_t>(yy[a]) + yy[b]);
                s12 += taps::T[k] * (static_cast<std::uint64_t>(xy[a]) + xy[b]);
            }
            // Adding 2^31 rounds the shift by 32. A flat area of level 10 has m1 = 2560 * 65536,
            // whose square shifted is 6553600 = 100 * 65536, equal to its second moment, so the
            // variance comes out as 0.
            const auto mu1_sq = static_cast<std::uint32_t>((static_cast<std::uint64_t>(m1) * m1 + 2147483648u) >> 32);
            const auto mu2_sq = static_cast<std::uint32_t>((static_cast<std::uint64_t>(m2) * m2 + 2147483648u) >> 32);
            const auto mu1_mu2 = static_cast<std::uint32_t>((static_cast<std::uint64_t>(m1) * m2 + 2147483648u) >> 32);
            // The unsigned subtraction may wrap, and the cast turns it back into a signed
            // difference. Rounding can leave s1 slightly negative, which row_statistics sends to
            // the linear branch.
            rows.s1[j] = static_cast<std::int32_t>(static_cast<std::uint32_t>((s11 + 32768) >> 16) - mu1_sq);
            // Clamped at 0 because the linear branch sums this value directly. The covariance
            // below keeps its sign, which row_statistics tests.
            rows.s2[j] = std::max(static_cast<std::int32_t>(static_cast<std::uint32_t>((s22 + 32768) >> 16) - mu2_sq), 0);
            rows.s12[j] = static_cast<std::int32_t>(static_cast<std::uint32_t>((s12 + 32768) >> 16) - mu1_mu2);
        }
        row_statistics(table, gain_limit, rows.s1, rows.s2, rows.s12, rows.den_arg, rows.num_arg, rows.num_base, w, sums);
    }
    return sums;
}

// Low-passes a scale with the next scale's taps and keeps every second row and column:
// out is (w / 2) x (h / 2). The vertical pass shifts by v_shift, the horizontal by 16.
template <int NEXT, class S>
void downsample(const S* src, int w, int h, int v_shift, std::uint32_t* row, std::uint16_t* out, int o0, int o1) {
    using taps = scale_taps<NEXT>;
    constexpr int COUNT = taps::COUNT;
    constexpr int HALF = COUNT / 2;
    const std::uint32_t v_round = 1u << (v_shift - 1);
    // Halving rounds down, so an odd last column or row gets no output sample of its own, though
    // it still feeds the filter.
    const int ow = w / 2;
    std::uint32_t* r = row + MAX_HALF;
    for (int oi = o0; oi < o1; ++oi) {
        // o0 and o1 count output rows, so bands write separate parts of out; the source rows they
        // read overlap.
        const int i = 2 * oi;
        const S* rows[COUNT];
        for (int k = 0; k < COUNT; ++k) {
            rows[k] = src + static_cast<std::size_t>(reflect(i - HALF + k, h)) * static_cast<std::size_t>(w);
        }
        // All columns are filtered, including the odd ones, because the horizontal pass reads them
        // as neighbours of the kept even columns.
        IQ_IVDEP
        for (int j = 0; j < w; ++j) {
            std::uint32_t a = taps::T[HALF] * static_cast<std::uint32_t>(rows[HALF][j]);
            for (int k = 0; k < HALF; ++k) {
                a += taps::T[k] * (static_cast<std::uint32_t>(rows[k][j]) + rows[COUNT - 1 - k][j]);
            }
            r[j] = (a + v_round) >> v_shift;
        }
        mirror_row(row, w, HALF);
        std::uint16_t* o = out + static_cast<std::size_t>(oi) * static_cast<std::size_t>(ow);
        IQ_IVDEP
        for (int oj = 0; oj < ow; ++oj) {
            const int j = 2 * oj;
            std::uint32_t a = taps::T[HALF] * r[j];
            for (int k = 0; k < HALF; ++k) a += taps::T[k] * (r[j - HALF + k] + r[j + HALF - k]);
            // Taps summing to 65536 keep the level through this pass. An 8-bit level of 10 is
            // stored as 2560 at scale 1 and stays 2560 in a flat area further down.
            o[oj] = static_cast<std::uint16_t>((a + 32768) >> 16);
        }
    }
}

std::size_t plane_bytes(int w, int h) {
    return (static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * sizeof(std::uint16_t) + 63) / 64 * 64;
}

}  // namespace

// The sums are integers, so bands can be merged in any order with the same result.
void vif_sums::add(const vif_sums& o) {
    num_log += o.num_log;
    den_log += o.den_log;
    num_non_log += o.num_non_log;
    den_non_log += o.den_non_log;
}

// Two planes for each of scales 1 to 3; scale 0 is read from the caller's frames. For 1920x1080
// the planes take 1036800, 259200 and 64832 bytes, doubled and summed to 2721664.
std::size_t vif_pyramid_bytes(int width, int height) {
    std::size_t bytes = 0;
    for (int s = 1; s < 4; ++s) {
        width /= 2;
        height /= 2;
        bytes += 2 * plane_bytes(width, height);
    }
    return bytes;
}

// Follows the sizes of vif_pyramid_bytes, with the reference plane ahead of the distorted one at
// each scale. Only pointers and dimensions are set: the planes are filled later by the
// downsampling, and the pointers of scale 0 are not assigned.
vif_pyramid vif_pyramid_at(unsigned char* scratch, int width, int height) {
    vif_pyramid p{};
    p.width[0] = width;
    p.height[0] = height;
    for (int s = 1; s < 4; ++s) {
        p.width[s] = p.width[s - 1] / 2;
        p.height[s] = p.height[s - 1] / 2;
        p.ref[s] = reinterpret_cast<std::uint16_t*>(scratch);
        scratch += plane_bytes(p.width[s], p.height[s]);
        p.dis[s] = reinterpret_cast<std::uint16_t*>(scratch);
        scratch += plane_bytes(p.width[s], p.height[s]);
    }
    return p;
}

std::size_t vif_row_bytes(int width) { return row_bytes(width); }

// Builds the table ahead of time, so that the first row task does not pay for it.
void vif_prepare() { static_cast<void>(log2_values()); }

bool vif_choose_filters(vif_filters filters) {
#if defined(IQ_CPU_AVX512)
    // The fused variant depends on a run-time check of the processor; the other choices need
    // nothing beyond the build itself.
    const bool available = filters != vif_filters::vector_fused || vmaf_vif_scale0_has_vnni();
#elif defined(IQ_CPU_AVX2)
    const bool available = filters != vif_filters::vector_fused;
#else
    const bool available = filters == vif_filters::scalar || filters == vif_filters::fastest;
#endif
    // An unavailable choice leaves the current one in place and returns false. Relaxed order is
    // enough because no other data is published through this value.
    if (available) scale0_filters.store(static_cast<int>(filters), std::memory_order_relaxed);
    return available;
}

const std::uint16_t* vif_log2_table() { return log2_values(); }

// Scale 0 brings the moments to the units of 8-bit samples; the later scales work on 16-bit
// means of the scale above.
template <class T>
vif_sums vif_scale0_rows(const T* ref, const T* dis, int width, int height, int bit_depth,
                         double gain_limit, unsigned char* rows, int r0, int r1) {
    const row_buffers b = rows_at(rows, width);
    if constexpr (sizeof(T) == 1) {
        return scale_sums<0, T, true>(ref, dis, width, height, bit_depth, 0, gain_limit, b, r0, r1);
    } else {
        // Squares grow with twice the extra depth: 10-bit samples are shifted by 4, which makes 40
        // * 40 count as 10 * 10 does at 8 bits. bit_depth must not be below 8, or the shift would
        // be negative.
        return scale_sums<0, T, false>(ref, dis, width, height, bit_depth, 2 * (bit_depth - 8), gain_limit, b, r0, r1);
    }
}

// Expects scale 1, 2 or 3, any other value being treated as 3. The planes of that scale must
// already hold the rows from r0 to r1 and those the filter reaches on either side.
vif_sums vif_scale_rows(const vif_pyramid& p, int scale, double gain_limit, unsigned char* rows,
                        int r0, int r1) {
    const row_buffers b = rows_at(rows, p.width[scale]);
    const auto run = [&](auto kernel) {
        // Shifting both moments by 16 gives the same units as scale 0, since these planes already
        // carry 256 per level. SIGMA_NSQ therefore holds at every scale.
        return kernel(p.ref[scale], p.dis[scale], p.width[scale], p.height[scale], 16, 16, gain_limit, b, r0, r1);
    };
    if (scale == 1) return run(scale_sums<1, std::uint16_t, false>);
    if (scale == 2) return run(scale_sums<2, std::uint16_t, false>);
    return run(scale_sums<3, std::uint16_t, false>);
}

template <class T>
void vif_downsample0_rows(const T* src, int width, int height, int bit_depth, unsigned char* rows,
                          std::uint16_t* out, int o0, int o1) {
    // One padded row at the start of the scratch is used, so the buffer sized by vif_row_bytes is
    // large enough.
    downsample<1>(src, width, height, bit_depth, reinterpret_cast<std::uint32_t*>(rows), out, o0, o1);
}

// Makes scale + 1 from scale, for scale 1 or 2, with the taps of the scale being made. Scale 1
// must be finished over the rows read here before scale 2 is started from it.
void vif_downsample_rows(const vif_pyramid& p, int scale, bool distorted, unsigned char* rows,
                         int o0, int o1) {
    const std::uint16_t* src = distorted ? p.dis[scale] : p.ref[scale];
    std::uint16_t* out = distorted ? p.dis[scale + 1] : p.ref[scale + 1];
    auto* row = reinterpret_cast<std::uint32_t*>(rows);
    if (scale == 1) {
        downsample<2>(src, p.width[scale], p.height[scale], 16, row, out, o0, o1);
    } else {
        downsample<3>(src, p.width[scale], p.height[scale], 16, row, out, o0, o1);
    }
}

// Dividing by 2048 undoes the table's scale. Each position adds at least 1 to the denominator, so
// it is zero only for empty sums. Numerator and denominator are narrowed to float before the
// division, which affects the last digits. 100 linear positions with no distorted variance give
// 100 / 100 = 1.
double vif_score(const vif_sums& s) {
    const auto num = static_cast<float>(
        static_cast<double>(s.num_log) / 2048.0 +
        (static_cast<double>(s.den_non_log) - (static_cast<double>(s.num_non_log) / 16384.0) / 65025.0));
    const auto den = static_cast<float>(static_cast<double>(s.den_log) / 2048.0 +
                                        static_cast<double>(s.den_non_log));
    return static_cast<double>(num / den);
}

// The template bodies live in this file, so callers elsewhere can link only to the sample types
// instantiated here.
template vif_sums vif_scale0_rows<std::uint8_t>(const std::uint8_t*, const std::uint8_t*, int, int,
                                                int, double, unsigned char*, int, int);
template vif_sums vif_scale0_rows<std::uint16_t>(const std::uint16_t*, const std::uint16_t*, int,
                                                 int, int, double, unsigned char*, int, int);
template void vif_downsample0_rows<std::uint8_t>(const std::uint8_t*, int, int, int,
                                                 unsigned char*, std::uint16_t*, int, int);
template void vif_downsample0_rows<std::uint16_t>(const std::uint16_t*, int, int, int,
                                                  unsigned char*, std::uint16_t*, int, int);

}  // namespace iq
