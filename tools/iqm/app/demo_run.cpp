// The demo: generated scene and distortions through the same path as files, plus an explanation.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>

#include "demo_images.h"
#include "jpeg_codec.h"
#include "map_writer.h"
#include "output_files.h"
#include "png_codec.h"
#include "runs.h"

namespace iqm {

namespace {

// The demo's own files are replaced on every run.
void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    write_output_file(path, bytes, true);
}

// The demo's JPEG case is written as the JPEG it was decoded from, so that measuring the written
// files gives the table the demo prints.
void write_demo_files(const demo_set& set, const std::string& dir) {
    ensure_directory(dir);
    write_file(dir + "/reference.png", encode_png(set.reference));
    for (const demo_case& d : set.distorted) {
        if (d.name.rfind("jpeg-q", 0) == 0) {
            write_file(dir + "/" + d.name + ".jpg", encode_jpeg(set.reference, std::stoi(d.name.substr(6))));
        } else {
            write_file(dir + "/" + d.name + ".png", encode_png(d.img));
        }
    }
}

}  // namespace

int run_demo(metric_backend& lib, const options& opt) {
    const demo_set set = make_demo_set();
    if (!opt.demo_out.empty()) write_demo_files(set, opt.demo_out);

    report rep;
    rep.metrics = opt.compare.metrics;
    rep.library = lib.name();
    std::vector<std::string> notes;
    // With --demo-out, the SSIM maps of the three distortions go beside the images.
    compare_options compare = opt.compare;
    std::optional<map_writer> maps;
    std::size_t map_count = 0;
    bool ssim_measured = false;
    for (metric_id m : compare.metrics) ssim_measured = ssim_measured || m == metric_id::ssim;
    if (!opt.demo_out.empty() && ssim_measured) {
        compare.settings.keep_ssim_map = true;
        maps.emplace(map_options{opt.demo_out, false, true});
    }
    for (const demo_case& d : set.distorted) {
        const std::string file = d.name + (d.name.rfind("jpeg-q", 0) == 0 ? ".jpg" : ".png");
        pair_result r = compare_pair(lib, set.reference, "reference.png", d.img, file, compare, &notes);
        if (maps) map_count += maps->write_pair(r, set.reference, compare).size();
        r.label = d.name + " (" + d.description + ")";
        rep.rows.push_back(std::move(r));
    }
    for (const std::string& n : notes) tell("note: " + n);
    if (!opt.demo_out.empty()) {
        tell("wrote the demo images to " + opt.demo_out + "/ (reference.png, " + std::to_string(set.distorted.size()) +
             " distorted" + (map_count ? ", " + std::to_string(map_count) + " SSIM maps NAME-ssim-r/g/b.png" : "") +
             ")");
    }
    if (opt.format == output_format::table) {
        std::cout << "iqm demo: a generated " << set.reference.width << "x" << set.reference.height
                  << " RGB scene against three distorted versions of it\n"
                  << "library:  " << lib.summary() << "\n\n";
    }
    print_report(rep, opt.format);
    if (opt.format == output_format::table) {
        std::cout
            << "\nHigher " << titles_with_direction(metric_direction::higher) << " and lower "
            << titles_with_direction(metric_direction::lower)
            << " mean closer to the reference.\n"
               "Try: iqm --demo-out demo && iqm demo/reference.png demo/*.jpg demo/blur.png\n";
    }
    check_stdout();
    return 0;
}

}  // namespace iqm
