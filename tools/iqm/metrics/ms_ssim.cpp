// MS-SSIM is the library's (iq_cpu_ms_ssim builds the pyramid); iqm supplies the catalog's weights.
#include "ms_ssim.h"

#include "metric_catalog.h"

namespace iqm {

// Hands the catalog's weights to the library's MS-SSIM and derives the smallest side from the same
// list, so the number of weights sets the number of scales in both places.
const std::vector<double>& ms_ssim_weights() { return option_entry(option_id::weights).default_values; }

// Each further scale halves the sides, so the window doubles once per extra weight: 11 taps with
// five weights need 11 << 4 = 176.
int ms_ssim_min_side(int window_size) { return window_size << (static_cast<int>(ms_ssim_weights().size()) - 1); }

std::vector<double> ms_ssim(metric_backend& lib, const plane_data& x, const plane_data& y,
                            const ssim_params& p) {
    std::vector<double> result(static_cast<std::size_t>(x.planes));
    const std::vector<double>& weights = ms_ssim_weights();
    lib.check("iq_cpu_ms_ssim",
              lib.exports().ms_ssim(x.data(), y.data(), x.dtype, x.planes, 1, x.height, x.width, p.window.data(),
                                    static_cast<int>(p.window.size()), p.shift, p.c1, p.c2, weights.data(),
                                    static_cast<int>(weights.size()), result.data()));
    return result;
}

}  // namespace iqm
