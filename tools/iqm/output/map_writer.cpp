// Names, collisions and files of --map; the pictures come from ssim_map_picture.
#include "map_writer.h"

#include "output_files.h"
#include "png_codec.h"
#include "ssim_map_picture.h"

namespace iqm {

namespace {

// Turns the maps held in a metric_value into PNG files in one folder. write_pair picks the values
// that carry a map and hands each to write or write_ssimulacra2, which settle all their file names
// through paths_of before drawing plane after plane through write_plane. The set written_ links
// these calls: write_plane adds each finished path and paths_of refuses one already there, so two
// pairs with the same stem cannot replace each other's maps, even with force.
std::string stem_of(const std::string& distorted) {
    const std::size_t slash = distorted.find_last_of('/');
    std::string stem = slash == std::string::npos ? distorted : distorted.substr(slash + 1);
    const std::size_t dot = stem.find_last_of('.');
    // Only the last extension goes, so "out/a.b.png" gives "a.b". A dot in first place is kept, so
    // ".png" does not become an empty stem.
    if (dot != std::string::npos && dot > 0) stem.resize(dot);
    return stem;
}

}  // namespace

std::vector<std::string> map_file_names(const std::string& distorted, int planes) {
    const std::string stem = stem_of(distorted);
    if (planes == 1) return {stem + "-ssim.png"};
    static const char* const suffix[] = {"-r", "-g", "-b"};
    std::vector<std::string> names;
    // Planes past the third have no letter and take their index: with four planes the last name
    // ends in "-ssim-3.png".
    for (int p = 0; p < planes; ++p)
        names.push_back(stem + "-ssim" + (p < 3 ? suffix[p] : "-" + std::to_string(p)) + ".png");
    return names;
}

std::vector<std::string> ssimulacra2_map_file_names(const std::string& distorted) {
    const std::string stem = stem_of(distorted);
    return {stem + "-ssimulacra2-x.png", stem + "-ssimulacra2-y.png", stem + "-ssimulacra2-b.png"};
}

map_writer::map_writer(map_options opt) : opt_(std::move(opt)) { ensure_directory(opt_.dir); }

std::vector<std::string> map_writer::paths_of(const std::vector<std::string>& names) const {
    std::vector<std::string> paths;
    for (const std::string& n : names) {
        paths.push_back(join_path(opt_.dir, n));
        // Checked for the whole list before the caller draws anything, so a clash on one plane
        // leaves none of that metric's planes written.
        if (written_.count(paths.back()) != 0)
            throw output_error(paths.back() + ": already written for an earlier pair of this run (same file name)");
    }
    return paths;
}

void map_writer::write_plane(const std::string& path, const float* plane, int height, int width,
                             const image& reference, int offset) {
    const std::vector<std::uint8_t> png = opt_.overlay ? encode_png(map_overlay(plane, height, width, reference, offset))
                                                       : map_picture_png(plane, height, width);
    write_output_file(path, png, opt_.force);
    // Reached only when write_output_file did not throw, so a path that failed is not counted as
    // taken.
    written_.insert(path);
}

std::vector<std::string> map_writer::write(const std::string& distorted, const metric_value& ssim,
                                           const image& reference, int taps) {
    const int planes = static_cast<int>(ssim.per_channel.size());
    const std::vector<std::string> paths = paths_of(map_file_names(distorted, planes));
    const std::size_t plane_size = static_cast<std::size_t>(ssim.map_height) * static_cast<std::size_t>(ssim.map_width);
    for (int p = 0; p < planes; ++p) {
        // Planes lie one after another, so plane p starts p * height * width floats in. The offset
        // is the distance from the window's edge to its centre: 11 taps give 5.
        write_plane(paths[static_cast<std::size_t>(p)], ssim.map.data() + static_cast<std::size_t>(p) * plane_size,
                    ssim.map_height, ssim.map_width, reference, (taps - 1) / 2);
    }
    return paths;
}

std::vector<std::string> map_writer::write_ssimulacra2(const std::string& distorted, const metric_value& ssimulacra2,
                                                       const image& reference) {
    const std::vector<std::string> paths = paths_of(ssimulacra2_map_file_names(distorted));
    const std::size_t plane_size =
        static_cast<std::size_t>(ssimulacra2.map_height) * static_cast<std::size_t>(ssimulacra2.map_width);
    std::vector<float> picture(plane_size);
    for (std::size_t p = 0; p < paths.size(); ++p) {
        const float* error = ssimulacra2.map.data() + p * plane_size;
        for (std::size_t i = 0; i < plane_size; ++i) picture[i] = 1.0f - error[i];
        write_plane(paths[p], picture.data(), ssimulacra2.map_height, ssimulacra2.map_width, reference, 0);
    }
    return paths;
}

std::vector<std::string> map_writer::write_pair(pair_result& r, const image& reference,
                                                const compare_options& opt) {
    std::vector<std::string> paths;
    try {
        // Entry k of r.values belongs to metric k of the options; the shorter list ends the loop.
        for (std::size_t k = 0; k < opt.metrics.size() && k < r.values.size(); ++k) {
            const metric_id m = opt.metrics[k];
            if ((m != metric_id::ssim && m != metric_id::ssimulacra2) || !r.values[k] || r.values[k]->map.empty())
                continue;
            const std::vector<std::string> more = m == metric_id::ssim
                                                      ? write(r.distorted, *r.values[k], reference, opt.settings.ssim_window())
                                                      : write_ssimulacra2(r.distorted, *r.values[k], reference);
            paths.insert(paths.end(), more.begin(), more.end());
            // Swapping with an empty temporary gives the memory back, where clear() would keep the
            // capacity.
            std::vector<float>().swap(r.values[k]->map);
        }
    } catch (...) {
        // On failure the maps not reached yet are released too, so a caller that carries on with
        // the next pair does not keep them. Files written before the failure stay.
        for (auto& v : r.values) {
            if (v) std::vector<float>().swap(v->map);
        }
        throw;
    }
    return paths;
}

}  // namespace iqm
