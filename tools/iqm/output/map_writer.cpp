// Names, collisions and files of --map; the pictures come from ssim_map_picture.
#include "map_writer.h"

#include "output_files.h"
#include "png_codec.h"
#include "ssim_map_picture.h"

namespace iqm {

std::vector<std::string> map_file_names(const std::string& distorted, int planes) {
    const std::size_t slash = distorted.find_last_of('/');
    std::string stem = slash == std::string::npos ? distorted : distorted.substr(slash + 1);
    const std::size_t dot = stem.find_last_of('.');
    if (dot != std::string::npos && dot > 0) stem.resize(dot);
    if (planes == 1) return {stem + "-ssim.png"};
    static const char* const suffix[] = {"-r", "-g", "-b"};
    std::vector<std::string> names;
    for (int p = 0; p < planes; ++p)
        names.push_back(stem + "-ssim" + (p < 3 ? suffix[p] : "-" + std::to_string(p)) + ".png");
    return names;
}

map_writer::map_writer(map_options opt) : opt_(std::move(opt)) { ensure_directory(opt_.dir); }

std::vector<std::string> map_writer::write(const std::string& distorted, const metric_value& ssim,
                                           const image& reference, int taps) {
    const int planes = static_cast<int>(ssim.per_channel.size());
    const std::vector<std::string> names = map_file_names(distorted, planes);
    std::vector<std::string> paths;
    for (const std::string& n : names) {
        paths.push_back(join_path(opt_.dir, n));
        if (written_.count(paths.back()) != 0)
            throw output_error(paths.back() + ": already written for an earlier pair of this run (same file name)");
    }
    const std::size_t plane_size = static_cast<std::size_t>(ssim.map_height) * static_cast<std::size_t>(ssim.map_width);
    for (int p = 0; p < planes; ++p) {
        const float* plane = ssim.map.data() + static_cast<std::size_t>(p) * plane_size;
        const std::vector<std::uint8_t> png =
            opt_.overlay
                ? encode_png(map_overlay(plane, ssim.map_height, ssim.map_width, reference, (taps - 1) / 2))
                : map_picture_png(plane, ssim.map_height, ssim.map_width);
        write_output_file(paths[static_cast<std::size_t>(p)], png, opt_.force);
        written_.insert(paths[static_cast<std::size_t>(p)]);
    }
    return paths;
}

std::vector<std::string> map_writer::write_pair(pair_result& r, const image& reference,
                                                const compare_options& opt) {
    for (std::size_t k = 0; k < opt.metrics.size() && k < r.values.size(); ++k) {
        if (opt.metrics[k] != metric_id::ssim || !r.values[k] || r.values[k]->map.empty()) continue;
        metric_value& v = *r.values[k];
        std::vector<std::string> paths;
        try {
            paths = write(r.distorted, v, reference, opt.settings.ssim_window());
        } catch (...) {
            std::vector<float>().swap(v.map);
            throw;
        }
        std::vector<float>().swap(v.map);
        return paths;
    }
    return {};
}

}  // namespace iqm
