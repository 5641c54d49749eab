// The demo: generated scene and distortions through the same path as files, plus an explanation.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>

#include "demo_images.h"
#include "jpeg_codec.h"
#include "png_codec.h"
#include "runs.h"

namespace iqm {

namespace {

// Measures generated images instead of files: run_demo builds the set, writes it out if asked,
// runs compare_pair on each distorted image against the one reference, and prints the report. The
// measuring uses the images in memory; written files are not read back. Writing comes first, so an
// input_error there ends the run before anything is measured.
void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "wb"), std::fclose);
    if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f.get()) != bytes.size()) {
        throw input_error(path + ": cannot write: " + std::strerror(errno));
    }
}

// The demo's JPEG case is written as the JPEG it was decoded from, so that measuring the written
// files gives the table the demo prints.
void write_demo_files(const demo_set& set, const std::string& dir) {
    // An existing directory is reused; missing parents are not created.
    if (mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST)
        throw input_error(dir + ": cannot create: " + std::strerror(errno));
    write_file(dir + "/reference.png", encode_png(set.reference));
    for (const demo_case& d : set.distorted) {
        if (d.name.rfind("jpeg-q", 0) == 0) {
            // "jpeg-q50" gives quality 50. The reference is encoded, since encoding d.img would
            // compress it a second time.
            write_file(dir + "/" + d.name + ".jpg", encode_jpeg(set.reference, std::stoi(d.name.substr(6))));
        } else {
            write_file(dir + "/" + d.name + ".png", encode_png(d.img));
        }
    }
    tell("wrote the demo images to " + dir + "/ (reference.png and " + std::to_string(set.distorted.size()) +
         " distorted)");
}

}  // namespace

int run_demo(metric_backend& lib, const options& opt) {
    const demo_set set = make_demo_set();
    if (!opt.demo_out.empty()) write_demo_files(set, opt.demo_out);

    report rep;
    rep.metrics = opt.compare.metrics;
    rep.library = lib.name();
    std::vector<std::string> notes;
    for (const demo_case& d : set.distorted) {
        // Keep this prefix test and these extensions the same as in write_demo_files, or the
        // report names files that were not written.
        const std::string file = d.name + (d.name.rfind("jpeg-q", 0) == 0 ? ".jpg" : ".png");
        pair_result r = compare_pair(lib, set.reference, "reference.png", d.img, file, opt.compare, &notes);
        r.label = d.name + " (" + d.description + ")";
        rep.rows.push_back(std::move(r));
    }
    for (const std::string& n : notes) tell("note: " + n);
    // Other formats get the report alone on standard output, without prose around it.
    if (opt.format == output_format::table) {
        std::cout << "iqm demo: a generated " << set.reference.width << "x" << set.reference.height
                  << " RGB scene against three distorted versions of it\n"
                  << "library:  " << lib.summary() << "\n\n";
    }
    print_report(rep, opt.format);
    if (opt.format == output_format::table) {
        std::cout
            << "\nHigher PSNR, SSIM and MS-SSIM and lower MSE, MAE and GMSD mean closer to the reference.\n"
               "Try: iqm --demo-out demo && iqm demo/reference.png demo/*.jpg demo/blur.png\n";
    }
    // print_report checked the stream before the closing lines were written, so they need their
    // own check.
    check_stdout();
    return 0;
}

}  // namespace iqm
