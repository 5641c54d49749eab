// The kernels index elements, planes and partial slots with 32-bit signed ints: a call whose
// totals reach 2^31 is refused as a shape the library does not support.
#pragma once

#include <cstdint>
#include <initializer_list>

namespace iq {

// True when the product of the positive sizes stays below 2^31.
inline bool indexable(std::initializer_list<std::int64_t> sizes) {
    constexpr std::int64_t limit = std::int64_t(1) << 31;
    std::int64_t product = 1;
    for (const std::int64_t s : sizes) {
        if (s >= limit) return false;
        product *= s;  // both factors are below 2^31, so this cannot overflow
        if (product >= limit) return false;
    }
    return true;
}

}  // namespace iq
