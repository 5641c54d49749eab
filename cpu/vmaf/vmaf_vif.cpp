// VIF at four scales in libvmaf's fixed point: 16-bit filter taps, every intermediate rounded
// and shifted where libvmaf rounds and shifts, logarithms from its 2048-step table.
#include "vmaf_vif.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace iq {
namespace {

// Gaussian taps of each scale, summing to 65536.
constexpr std::uint16_t TAPS0[17] = {489,  935,  1640, 2640, 3896, 5274, 6547, 7455, 7784,
                                     7455, 6547, 5274, 3896, 2640, 1640, 935,  489};
constexpr std::uint16_t TAPS1[9] = {1244, 3663, 7925, 12590, 14692, 12590, 7925, 3663, 1244};
constexpr std::uint16_t TAPS2[5] = {3571, 16004, 26386, 16004, 3571};
constexpr std::uint16_t TAPS3[3] = {10904, 43728, 10904};
constexpr const std::uint16_t* TAPS[4] = {TAPS0, TAPS1, TAPS2, TAPS3};
constexpr int TAP_COUNT[4] = {17, 9, 5, 3};
constexpr int MAX_HALF = 8;

// The noise variance 2 in the statistics' units (variances of 8-bit-range values times 65536).
constexpr std::int32_t SIGMA_NSQ = 65536 << 1;

// round(log2(i) * 2048) for i in [32767, 65535], the table libvmaf builds with log2f.
struct log2_table {
    std::uint16_t value[65536];
    log2_table() {
        std::memset(value, 0, sizeof(value));
        for (unsigned i = 32767; i < 65536; ++i) {
            value[i] = static_cast<std::uint16_t>(std::round(std::log2f(static_cast<float>(i)) * 2048));
        }
    }
};

const std::uint16_t* log2_values() {
    static const log2_table table;
    return table.value;
}

// log2 * 2048 from the table, of a value at least 2^17: its top 16 bits index the table.
inline std::int32_t log2_of(const std::uint16_t* table, std::uint64_t v) {
    const int k = 48 - __builtin_clzll(v);
    return table[v >> k] + 2048 * k;
}

// Mirror without repeating the edge: -1 -> 1, n -> n - 2.
inline int reflect(int i, int n) {
    if (i < 0) return -i;
    if (i >= n) return 2 * (n - 1) - i;
    return i;
}

// One position's contribution from the filtered moments.
inline void accumulate(const std::uint16_t* table, double gain_limit, std::uint32_t mu1,
                       std::uint32_t mu2, std::uint32_t xx, std::uint32_t yy, std::uint32_t xy,
                       vif_sums& s) {
    const auto mu1_sq = static_cast<std::uint32_t>((static_cast<std::uint64_t>(mu1) * mu1 + 2147483648u) >> 32);
    const auto mu2_sq = static_cast<std::uint32_t>((static_cast<std::uint64_t>(mu2) * mu2 + 2147483648u) >> 32);
    const auto mu1_mu2 = static_cast<std::uint32_t>((static_cast<std::uint64_t>(mu1) * mu2 + 2147483648u) >> 32);
    const auto sigma1_sq = static_cast<std::int32_t>(xx - mu1_sq);
    const auto sigma2_sq = std::max(static_cast<std::int32_t>(yy - mu2_sq), 0);
    const auto sigma12 = static_cast<std::int32_t>(xy - mu1_mu2);
    if (sigma1_sq >= SIGMA_NSQ) {
        s.den_log += log2_of(table, static_cast<std::uint32_t>(SIGMA_NSQ + sigma1_sq)) - 2048 * 17;
        if (sigma12 > 0 && sigma2_sq > 0) {
            const double eps = 65536 * 1.0e-10;
            double g = sigma12 / (sigma1_sq + eps);
            const auto sv_sq = std::max(static_cast<std::int32_t>(sigma2_sq - g * sigma12), 0);
            g = std::min(g, gain_limit);
            const std::uint32_t numer1 = static_cast<std::uint32_t>(sv_sq) + SIGMA_NSQ;
            const auto numer1_tmp = static_cast<std::int64_t>(g * g * sigma1_sq) + numer1;
            s.num_log += log2_of(table, static_cast<std::uint64_t>(numer1_tmp)) - log2_of(table, numer1);
        }
    } else {
        s.num_non_log += sigma2_sq;
        s.den_non_log += 1;
    }
}

struct row_buffers {
    std::uint32_t* mu1;
    std::uint32_t* mu2;
    std::uint32_t* xx;
    std::uint32_t* yy;
    std::uint32_t* xy;
};

std::size_t row_bytes(int w) {
    return (static_cast<std::size_t>(w + 2 * MAX_HALF) * sizeof(std::uint32_t) + 63) / 64 * 64;
}

row_buffers rows_at(unsigned char* scratch, int w) {
    row_buffers rows{};
    std::uint32_t** slots[5] = {&rows.mu1, &rows.mu2, &rows.xx, &rows.yy, &rows.xy};
    for (std::uint32_t** slot : slots) {
        *slot = reinterpret_cast<std::uint32_t*>(scratch);
        scratch += row_bytes(w);
    }
    return rows;
}

// Extends a filtered row of w values (stored from index MAX_HALF) by half mirrored values on each side.
inline void mirror_row(std::uint32_t* row, int w, int half) {
    std::uint32_t* r = row + MAX_HALF;
    for (int f = 1; f <= half; ++f) {
        r[-f] = r[f];
        r[w - 1 + f] = r[w - 1 - f];
    }
}

// The VIF sums of one scale. S: sample type of the scale's planes. Vertical rounding: the means
// are shifted by mu_shift, the second moments by sq_shift, each rounding half up.
template <class S>
vif_sums scale_sums(const S* ref, const S* dis, int w, int h, int scale, int mu_shift, int sq_shift,
                    double gain_limit, const row_buffers& rows, int r0, int r1) {
    const std::uint16_t* table = log2_values();
    const std::uint16_t* taps = TAPS[scale];
    const int count = TAP_COUNT[scale];
    const int half = count / 2;
    const std::uint32_t mu_round = 1u << (mu_shift - 1);
    const std::uint64_t sq_round = sq_shift > 0 ? std::uint64_t{1} << (sq_shift - 1) : 0;
    vif_sums sums;
    for (int i = r0; i < r1; ++i) {
        std::uint32_t* mu1 = rows.mu1 + MAX_HALF;
        std::uint32_t* mu2 = rows.mu2 + MAX_HALF;
        std::uint32_t* xx = rows.xx + MAX_HALF;
        std::uint32_t* yy = rows.yy + MAX_HALF;
        std::uint32_t* xy = rows.xy + MAX_HALF;
        for (int j = 0; j < w; ++j) {
            std::uint32_t a1 = 0;
            std::uint32_t a2 = 0;
            std::uint64_t a11 = 0;
            std::uint64_t a22 = 0;
            std::uint64_t a12 = 0;
            for (int k = 0; k < count; ++k) {
                const std::size_t row = static_cast<std::size_t>(reflect(i - half + k, h)) * static_cast<std::size_t>(w);
                const std::uint32_t r = ref[row + static_cast<std::size_t>(j)];
                const std::uint32_t d = dis[row + static_cast<std::size_t>(j)];
                const std::uint32_t fr = taps[k] * r;
                const std::uint32_t fd = taps[k] * d;
                a1 += fr;
                a2 += fd;
                a11 += static_cast<std::uint64_t>(fr) * r;
                a22 += static_cast<std::uint64_t>(fd) * d;
                a12 += static_cast<std::uint64_t>(fr) * d;
            }
            mu1[j] = (a1 + mu_round) >> mu_shift;
            mu2[j] = (a2 + mu_round) >> mu_shift;
            xx[j] = static_cast<std::uint32_t>((a11 + sq_round) >> sq_shift);
            yy[j] = static_cast<std::uint32_t>((a22 + sq_round) >> sq_shift);
            xy[j] = static_cast<std::uint32_t>((a12 + sq_round) >> sq_shift);
        }
        mirror_row(rows.mu1, w, half);
        mirror_row(rows.mu2, w, half);
        mirror_row(rows.xx, w, half);
        mirror_row(rows.yy, w, half);
        mirror_row(rows.xy, w, half);
        for (int j = 0; j < w; ++j) {
            std::uint32_t m1 = 0;
            std::uint32_t m2 = 0;
            std::uint64_t s11 = 0;
            std::uint64_t s22 = 0;
            std::uint64_t s12 = 0;
            for (int k = 0; k < count; ++k) {
                const int p = j - half + k;
                m1 += taps[k] * mu1[p];
                m2 += taps[k] * mu2[p];
                s11 += static_cast<std::uint64_t>(taps[k]) * xx[p];
                s22 += static_cast<std::uint64_t>(taps[k]) * yy[p];
                s12 += static_cast<std::uint64_t>(taps[k]) * xy[p];
            }
            accumulate(table, gain_limit, m1, m2, static_cast<std::uint32_t>((s11 + 32768) >> 16),
                       static_cast<std::uint32_t>((s22 + 32768) >> 16),
                       static_cast<std::uint32_t>((s12 + 32768) >> 16), sums);
        }
    }
    return sums;
}

// Low-passes a scale with the next scale's taps and keeps every second row and column:
// out is (w / 2) x (h / 2). The vertical pass shifts by v_shift, the horizontal by 16.
template <class S>
void downsample(const S* src, int w, int h, int next_scale, int v_shift, std::uint32_t* row,
                std::uint16_t* out, int o0, int o1) {
    const std::uint16_t* taps = TAPS[next_scale];
    const int count = TAP_COUNT[next_scale];
    const int half = count / 2;
    const std::uint32_t v_round = 1u << (v_shift - 1);
    const int ow = w / 2;
    std::uint32_t* r = row + MAX_HALF;
    for (int oi = o0; oi < o1; ++oi) {
        const int i = 2 * oi;
        for (int j = 0; j < w; ++j) {
            std::uint32_t a = 0;
            for (int k = 0; k < count; ++k) {
                const std::size_t rr = static_cast<std::size_t>(reflect(i - half + k, h)) * static_cast<std::size_t>(w);
                a += taps[k] * static_cast<std::uint32_t>(src[rr + static_cast<std::size_t>(j)]);
            }
            r[j] = (a + v_round) >> v_shift;
        }
        mirror_row(row, w, half);
        std::uint16_t* o = out + static_cast<std::size_t>(oi) * static_cast<std::size_t>(ow);
        for (int oj = 0; oj < ow; ++oj) {
            const int j = 2 * oj;
            std::uint32_t a = 0;
            for (int k = 0; k < count; ++k) a += taps[k] * r[j - half + k];
            o[oj] = static_cast<std::uint16_t>((a + 32768) >> 16);
        }
    }
}

std::size_t plane_bytes(int w, int h) {
    return (static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * sizeof(std::uint16_t) + 63) / 64 * 64;
}

}  // namespace

void vif_sums::add(const vif_sums& o) {
    num_log += o.num_log;
    den_log += o.den_log;
    num_non_log += o.num_non_log;
    den_non_log += o.den_non_log;
}

std::size_t vif_pyramid_bytes(int width, int height) {
    std::size_t bytes = 0;
    for (int s = 1; s < 4; ++s) {
        width /= 2;
        height /= 2;
        bytes += 2 * plane_bytes(width, height);
    }
    return bytes;
}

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

std::size_t vif_row_bytes(int width) { return 5 * row_bytes(width); }

void vif_prepare() { static_cast<void>(log2_values()); }

// Scale 0 brings the moments to the units of 8-bit samples; the later scales work on 16-bit
// means of the scale above.
template <class T>
vif_sums vif_scale0_rows(const T* ref, const T* dis, int width, int height, int bit_depth,
                         double gain_limit, unsigned char* rows, int r0, int r1) {
    return scale_sums(ref, dis, width, height, 0, bit_depth, 2 * (bit_depth - 8), gain_limit,
                      rows_at(rows, width), r0, r1);
}

vif_sums vif_scale_rows(const vif_pyramid& p, int scale, double gain_limit, unsigned char* rows,
                        int r0, int r1) {
    return scale_sums(p.ref[scale], p.dis[scale], p.width[scale], p.height[scale], scale, 16, 16,
                      gain_limit, rows_at(rows, p.width[scale]), r0, r1);
}

template <class T>
void vif_downsample0_rows(const T* src, int width, int height, int bit_depth, unsigned char* rows,
                          std::uint16_t* out, int o0, int o1) {
    downsample(src, width, height, 1, bit_depth, reinterpret_cast<std::uint32_t*>(rows), out, o0, o1);
}

void vif_downsample_rows(const vif_pyramid& p, int scale, bool distorted, unsigned char* rows,
                         int o0, int o1) {
    const std::uint16_t* src = distorted ? p.dis[scale] : p.ref[scale];
    std::uint16_t* out = distorted ? p.dis[scale + 1] : p.ref[scale + 1];
    downsample(src, p.width[scale], p.height[scale], scale + 1, 16,
               reinterpret_cast<std::uint32_t*>(rows), out, o0, o1);
}

double vif_score(const vif_sums& s) {
    const auto num = static_cast<float>(
        static_cast<double>(s.num_log) / 2048.0 +
        (static_cast<double>(s.den_non_log) - (static_cast<double>(s.num_non_log) / 16384.0) / 65025.0));
    const auto den = static_cast<float>(static_cast<double>(s.den_log) / 2048.0 +
                                        static_cast<double>(s.den_non_log));
    return static_cast<double>(num / den);
}

template vif_sums vif_scale0_rows<std::uint8_t>(const std::uint8_t*, const std::uint8_t*, int, int,
                                                int, double, unsigned char*, int, int);
template vif_sums vif_scale0_rows<std::uint16_t>(const std::uint16_t*, const std::uint16_t*, int,
                                                 int, int, double, unsigned char*, int, int);
template void vif_downsample0_rows<std::uint8_t>(const std::uint8_t*, int, int, int,
                                                 unsigned char*, std::uint16_t*, int, int);
template void vif_downsample0_rows<std::uint16_t>(const std::uint16_t*, int, int, int,
                                                  unsigned char*, std::uint16_t*, int, int);

}  // namespace iq
