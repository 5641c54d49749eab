// Motion between consecutive reference frames: the difference is blurred with a 5-tap filter,
// vertically (shifted to 16-bit range) then horizontally, and its absolute values summed.
#include "vmaf_motion.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>

namespace iq {
namespace {

constexpr std::int64_t TAPS[5] = {3571, 16004, 26386, 16004, 3571};

// Mirror without repeating the edge: -1 -> 1, n -> n - 2.
inline int reflect(int i, int n) {
    if (i < 0) return -i;
    if (i >= n) return 2 * (n - 1) - i;
    return i;
}

}  // namespace

template <class T>
std::uint64_t motion_sad_rows(const T* prev, const T* cur, int width, int height, int bit_depth,
                              std::int32_t* row, int r0, int r1) {
    const std::int64_t v_round = std::int64_t{1} << (bit_depth - 1);
    const auto w = static_cast<std::size_t>(width);
    std::uint64_t sad = 0;
    for (int i = r0; i < r1; ++i) {
        std::int32_t any = 0;
        for (std::size_t j = 0; j < w; ++j) {
            std::int64_t a = 0;
            for (int k = 0; k < 5; ++k) {
                const std::size_t r = static_cast<std::size_t>(reflect(i - 2 + k, height)) * w + j;
                a += TAPS[k] * (static_cast<std::int64_t>(prev[r]) - static_cast<std::int64_t>(cur[r]));
            }
            row[j] = static_cast<std::int32_t>((a + v_round) >> bit_depth);
            any |= row[j];
        }
        if (any == 0) continue;
        std::uint64_t row_sad = 0;
        for (int j = 0; j < width; ++j) {
            std::int64_t a = 0;
            for (int k = 0; k < 5; ++k) a += TAPS[k] * row[reflect(j - 2 + k, width)];
            row_sad += static_cast<std::uint64_t>(std::llabs((a + 32768) >> 16));
        }
        sad += row_sad;
    }
    return sad;
}

double motion_score(std::uint64_t sad, int width, int height) {
    const double pixels = static_cast<double>(static_cast<unsigned>(width) * static_cast<unsigned>(height));
    return std::min(static_cast<double>(sad) / 256. / pixels, 10000.0);
}

template std::uint64_t motion_sad_rows<std::uint8_t>(const std::uint8_t*, const std::uint8_t*, int,
                                                     int, int, std::int32_t*, int, int);
template std::uint64_t motion_sad_rows<std::uint16_t>(const std::uint16_t*, const std::uint16_t*,
                                                      int, int, int, std::int32_t*, int, int);

}  // namespace iq
