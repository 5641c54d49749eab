// Motion between consecutive reference frames: the difference is blurred with a 5-tap filter,
// vertically (shifted to 16-bit range) then horizontally, and its absolute values summed.
#include "vmaf_motion.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <type_traits>

#include "loop_hints.h"

namespace iq {
namespace {

// The taps sum to 65536, so a filter pass followed by a 16-bit shift keeps the level of a flat
// area.
constexpr std::int64_t TAPS[5] = {3571, 16004, 26386, 16004, 3571};

// Mirror without repeating the edge: -1 -> 1, n -> n - 2.
inline int reflect(int i, int n) {
    // A single fold, so an index may lie at most n - 1 outside the range: with n = 5, 5 maps to 3
    // and 6 to 2. The 5-tap window reaches two beyond each end and therefore needs n >= 3.
    if (i < 0) return -i;
    if (i >= n) return 2 * (n - 1) - i;
    return i;
}

}  // namespace

// Each row is computed from the frames alone and row is overwritten for every i, so bands may be
// summed separately and added, provided each concurrent caller has its own row.
template <class T>
std::uint64_t motion_sad_rows(const T* prev, const T* cur, int width, int height, int bit_depth,
                              std::int32_t* row, int r0, int r1) {
    // 8-bit differences filter within 32 bits; wider ones need 64.
    using acc = std::conditional_t<sizeof(T) == 1, std::int32_t, std::int64_t>;
    // Half of the divisor, so the shift by bit_depth rounds to nearest. That shift also removes
    // the depth from the units: a uniform difference of 1 at 8 bits and of 4 at 10 bits both
    // become 256.
    const acc v_round = static_cast<acc>(acc{1} << (bit_depth - 1));
    const auto w = static_cast<std::size_t>(width);
    std::uint64_t sad = 0;
    for (int i = r0; i < r1; ++i) {
        const T* p[5];
        const T* c[5];
        for (int k = 0; k < 5; ++k) {
            const std::size_t r = static_cast<std::size_t>(reflect(i - 2 + k, height)) * w;
            p[k] = prev + r;
            c[k] = cur + r;
        }
        // Collects the bits of the whole filtered row. If it stays 0, each horizontal sum would
        // round to 0 as well, so the second pass can be skipped without changing the total.
        std::int32_t any = 0;
        IQ_IVDEP
        for (std::size_t j = 0; j < w; ++j) {
            acc a = static_cast<acc>(TAPS[2]) * (static_cast<acc>(p[2][j]) - static_cast<acc>(c[2][j]));
            a += static_cast<acc>(TAPS[0]) * ((static_cast<acc>(p[0][j]) - static_cast<acc>(c[0][j])) +
                                              (static_cast<acc>(p[4][j]) - static_cast<acc>(c[4][j])));
            a += static_cast<acc>(TAPS[1]) * ((static_cast<acc>(p[1][j]) - static_cast<acc>(c[1][j])) +
                                              (static_cast<acc>(p[3][j]) - static_cast<acc>(c[3][j])));
            row[j] = static_cast<std::int32_t>((a + v_round) >> bit_depth);
            any |= row[j];
        }
        if (any == 0) continue;
        // The two columns at each edge mirror; the rest read their neighbours directly.
        std::uint64_t row_sad = 0;
        const auto at = [&](int j) {
            std::int64_t a = 0;
            for (int k = 0; k < 5; ++k) a += TAPS[k] * row[reflect(j - 2 + k, width)];
            return static_cast<std::uint64_t>(std::llabs((a + 32768) >> 16));
        };
        const int edge = std::min(2, width);
        for (int j = 0; j < edge; ++j) row_sad += at(j);
        IQ_IVDEP
        for (int j = 2; j < width - 2; ++j) {
            const std::int64_t a = TAPS[2] * static_cast<std::int64_t>(row[j]) +
                                   TAPS[0] * (static_cast<std::int64_t>(row[j - 2]) + row[j + 2]) +
                                   TAPS[1] * (static_cast<std::int64_t>(row[j - 1]) + row[j + 1]);
            // Rounding comes before the absolute value and goes half up, so the sign matters: a =
            // 32768 gives 1, a = -32768 gives 0. Keep the order here and in the edge lambda the
            // same.
            const std::int64_t v = (a + 32768) >> 16;
            row_sad += static_cast<std::uint64_t>(v < 0 ? -v : v);
        }
        // Starting no earlier than edge keeps narrow rows from counting a column twice: at width 3
        // the first loop takes columns 0 and 1, this one takes column 2.
        for (int j = std::max(width - 2, edge); j < width; ++j) row_sad += at(j);
        sad += row_sad;
    }
    return sad;
}

// Dividing by 256 undoes the scale left by the vertical shift: a uniform 8-bit difference of 1
// sums to 256 per pixel and scores 1.0. The frame must have at least one pixel, and the result is
// capped at 10000.
double motion_score(std::uint64_t sad, int width, int height) {
    const double pixels = static_cast<double>(static_cast<unsigned>(width) * static_cast<unsigned>(height));
    return std::min(static_cast<double>(sad) / 256. / pixels, 10000.0);
}

template std::uint64_t motion_sad_rows<std::uint8_t>(const std::uint8_t*, const std::uint8_t*, int,
                                                     int, int, std::int32_t*, int, int);
template std::uint64_t motion_sad_rows<std::uint16_t>(const std::uint16_t*, const std::uint16_t*,
                                                      int, int, int, std::int32_t*, int, int);

}  // namespace iq
