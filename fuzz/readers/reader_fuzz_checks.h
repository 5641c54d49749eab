// What every successful decode must hand over, whatever the input: a consistent image.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "image.h"

namespace iqm_fuzz {

// Aborts (a finding) when the image breaks the readers' promises.
inline void check_image(const iqm::image& img) {
    const bool ok = img.width > 0 && img.height > 0 && img.width <= iqm::MAX_SIDE && img.height <= iqm::MAX_SIDE &&
                    (img.channels == 1 || img.channels == 3) && (img.bits == 8 || img.bits == 16) &&
                    img.max_value >= 1 && img.max_value <= (1 << img.bits) - 1 &&
                    (img.bits == 8 ? img.samples8.size() == img.sample_count() && img.samples16.empty()
                                   : img.samples16.size() == img.sample_count() && img.samples8.empty());
    if (!ok) std::abort();
    if (img.bits == 16) {
        for (std::uint16_t s : img.samples16)
            if (s > img.max_value) std::abort();
    } else {
        for (std::uint8_t s : img.samples8)
            if (s > img.max_value) std::abort();
    }
}

}  // namespace iqm_fuzz
