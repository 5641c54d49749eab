// MS-SSIM is the library's (iq_cpu_ms_ssim builds the pyramid); iqm supplies the catalog's weights.
#include "ms_ssim.h"

#include "metric_catalog.h"

namespace iqm {

const std::vector<double>& ms_ssim_weights() { return option_entry(option_id::weights).default_values; }

int ms_ssim_min_side(int window_size) { return window_size << (static_cast<int>(ms_ssim_weights().size()) - 1); }

std::vector<double> ms_ssim(metric_backend& lib, const plane_data& x, const plane_data& y,
                            const ssim_params& p) {
    std::vector<double> result(static_cast<std::size_t>(x.planes));
    lib.ms_ssim(x, y, p, ms_ssim_weights(), result.data());
    return result;
}

}  // namespace iqm
