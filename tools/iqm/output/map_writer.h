// --map: the SSIM and SSIMULACRA2 maps of every measured pair as PNG files named after the distorted file.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "pair_measure.h"
#include "image.h"
#include "metrics.h"

namespace iqm {

struct map_options {
    std::string dir;       // empty: no maps
    bool overlay = false;  // blend over the reference
    bool force = false;    // replace existing files
};

// The map files of a distorted file: "<stem>-ssim.png" for one measured plane (gray or
// --luma), "<stem>-ssim-r.png", "-g", "-b" for colour, where stem is the distorted file's name
// without folder and extension. SSIMULACRA2's: "<stem>-ssimulacra2-x.png", "-y", "-b".
std::vector<std::string> map_file_names(const std::string& distorted, int planes);
std::vector<std::string> ssimulacra2_map_file_names(const std::string& distorted);

class map_writer {
public:
    // Creates the folder when missing; throws output_error.
    explicit map_writer(map_options opt);

    // Writes one PNG per plane of ssim.map and returns their paths. Throws output_error when a
    // file exists (without force), cannot be written, or would take the name of a map written
    // earlier in this run.
    std::vector<std::string> write(const std::string& distorted, const metric_value& ssim, const image& reference,
                                   int taps);

    // SSIMULACRA2's three maps (ssimulacra2.map, full size), each drawn as 1 - error on the SSIM
    // scale, so that no loss is the lightest colour; the same rules as write.
    std::vector<std::string> write_ssimulacra2(const std::string& distorted, const metric_value& ssimulacra2,
                                               const image& reference);

    // The maps of a measured pair (its SSIM and SSIMULACRA2 values, measured with keep_ssim_map
    // and keep_ssimulacra2_map), after which the maps' memory is released. Returns the paths written.
    std::vector<std::string> write_pair(pair_result& r, const image& reference, const compare_options& opt);

private:
    std::vector<std::string> paths_of(const std::vector<std::string>& names) const;
    void write_plane(const std::string& path, const float* plane, int height, int width, const image& reference,
                     int offset);

    map_options opt_;
    std::set<std::string> written_;
};

}  // namespace iqm
