// Times this library (both CPU builds, one thread and the full pool) and OpenCV's quality module
// on the same raw inputs, and prints one JSON object per measurement.
//
//   iq_peer_bench DIR LIBDIR
// DIR holds the inputs written by peer_bench.py (NAME_ref.raw / NAME_dist.raw); LIBDIR holds the
// built libiq_cpu.so, libiq_cpu_avx2.so and libiq_cpu_avx512.so (each where the processor runs it).
#include <opencv2/core.hpp>
#include <opencv2/quality.hpp>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "iq.h"
#include "loaded_library.h"

namespace {

// One named workload with its shape and pixels. The byte vectors are filled for every set, the
// float vectors only when is_float is set, and each filled vector holds batch * channels * height
// * width elements.
struct input_set {
    std::string name;
    int batch, channels, height, width;  // planar for us; OpenCV gets the interleaved copy
    bool is_float;
    std::vector<unsigned char> ref_u8, dist_u8;
    std::vector<float> ref_f32, dist_f32;
};

// A file that cannot be opened gives an empty vector rather than an error; main's size check then
// stops the run.
std::vector<unsigned char> read_raw(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Best-of timing: repeats f for at least min_seconds after one warm-up call; seconds per call.
double time_call(const std::function<void()>& f, double min_seconds = 1.0) {
    // The untimed first call absorbs one-off costs such as starting threads and filling caches.
    f();
    double best = 1e30, spent = 0;
    int runs = 0;
    // Both conditions must be met before stopping: a 10 ms call repeats about 100 times to fill
    // one second, while a 2 s call still runs three times.
    while (spent < min_seconds || runs < 3) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // Interference from other work can only lengthen a run, so the minimum is the steadiest
        // estimate.
        best = std::min(best, s);
        spent += s;
        ++runs;
    }
    return best;
}

// Pixels are image positions, not channel samples: a 1080p frame is 2.0736 Mpix in gray and in RGB
// alike, and a call of 10 ms gives 207.36 Mpix/s. The strings go into the JSON unescaped, so they
// must not contain quotes or backslashes.
void report(const std::string& impl, const std::string& metric, const input_set& in, double seconds, double value) {
    const double mpix = static_cast<double>(in.batch) * in.height * in.width * 1e-6;
    std::printf("{\"impl\": \"%s\", \"metric\": \"%s\", \"input\": \"%s\", \"mpix_per_s\": %.3f, \"value\": %.9g}\n",
                impl.c_str(), metric.c_str(), in.name.c_str(), mpix / seconds, value);
    // Flushing per row lets a reader on a pipe see each result as soon as it is measured.
    std::fflush(stdout);
}

// An 11-tap Gaussian with sigma 1.5 centred on tap 5, normalised in double before rounding to
// float. The centre weight starts as 1, the raw sum is about 3.759, and the stored centre is
// therefore about 0.266.
std::vector<float> gaussian_window() {
    std::vector<float> w(11);
    double s = 0, v[11];
    for (int i = 0; i < 11; ++i) s += v[i] = std::exp(-(i - 5.0) * (i - 5.0) / (2 * 1.5 * 1.5));
    for (int i = 0; i < 11; ++i) w[i] = static_cast<float>(v[i] / s);
    return w;
}

// Times four metrics of one build at one thread count. The count is set before any metric call
// because the pool takes its size once, at first use.
void bench_ours(const std::string& lib_path, const std::string& build, int threads, const input_set& in) {
    iq_test::loaded_library lib(lib_path);
    lib.symbol<int(int)>("iq_cpu_set_num_threads")(threads);
    // iq.h supplies only the function types here; the functions themselves are looked up by name
    // in the loaded library, so several builds can be timed by one program. The library must
    // therefore match the header's signatures.
    auto ssim = lib.symbol<decltype(iq_cpu_ssim)>("iq_cpu_ssim");
    auto ssim_cs = lib.symbol<decltype(iq_cpu_ssim_cs)>("iq_cpu_ssim_cs");
    auto gmsd = lib.symbol<decltype(iq_cpu_gmsd)>("iq_cpu_gmsd");
    auto reduce = lib.symbol<decltype(iq_cpu_pixel_reduce)>("iq_cpu_pixel_reduce");
    // The cast gives both branches a common type, since float and byte pointers have none of their
    // own.
    const void* x = in.is_float ? static_cast<const void*>(in.ref_f32.data()) : in.ref_u8.data();
    const void* y = in.is_float ? static_cast<const void*>(in.dist_f32.data()) : in.dist_u8.data();
    const int dtype = in.is_float ? IQ_DTYPE_F32 : IQ_DTYPE_U8;
    const int planes = in.batch * in.channels;
    const std::vector<float> w = gaussian_window();
    // The constants suit data in 0..255, float input included: c1 is 6.5025 and c2 is 58.5225.
    const double c1 = std::pow(0.01 * 255, 2), c2 = std::pow(0.03 * 255, 2);
    // SSIM yields one value per plane and GMSD one per image, so the RGB set needs three SSIM
    // slots but a single GMSD slot.
    std::vector<double> s(planes), cs(planes), g(in.batch), gm(in.batch);
    const std::string impl = "iq " + build + " " + std::to_string(threads) + "t";
    auto mean = [](const std::vector<double>& v) {
        double t = 0;
        for (double d : v) t += d;
        return t / static_cast<double>(v.size());
    };
    double t = time_call([&] { ssim(x, y, dtype, in.batch, in.channels, in.height, in.width, w.data(), 11, 128.0, c1, c2, nullptr, s.data()); });
    report(impl, "SSIM", in, t, mean(s));
    t = time_call([&] { ssim_cs(x, y, dtype, in.batch, in.channels, in.height, in.width, w.data(), 11, 128.0, c1, c2, s.data(), cs.data()); });
    report(impl, "SSIM+CS", in, t, mean(cs));
    // Runs with the 2 x 2 downsampling on. The call writes means to gm and deviations to g; the
    // deviation is the GMSD score, so g is what gets reported.
    t = time_call([&] { gmsd(x, y, dtype, in.batch, in.channels, in.height, in.width, 170.0, 0.0, 1, gm.data(), g.data()); });
    report(impl, "GMSD", in, t, mean(g));
    double psnr = 0;
    const std::int64_t elements = static_cast<std::int64_t>(in.channels) * in.height * in.width;
    // The peak term 20 * log10(255) is about 48.13 dB. psnr has room for one double, so this call
    // must produce a single value even for the batch of 32 images.
    t = time_call([&] { reduce(x, y, dtype, in.batch, elements, IQ_PIXEL_SQUARED, 0, 20 * std::log10(255.0), 0, &psnr); });
    report(impl, "PSNR", in, t, psnr);
}

// OpenCV works on interleaved images; the planar inputs are interleaved once, outside the timing.
std::vector<cv::Mat> opencv_images(const input_set& in, bool ref) {
    std::vector<cv::Mat> out;
    const int type = in.is_float ? CV_MAKETYPE(CV_32F, in.channels) : CV_MAKETYPE(CV_8U, in.channels);
    for (int n = 0; n < in.batch; ++n) {
        // The matrix is created afresh for each image because copying a cv::Mat shares its pixels;
        // one reused matrix would leave every list entry showing the last image.
        cv::Mat m(in.height, in.width, type);
        for (int r = 0; r < in.height; ++r) {
            for (int c = 0; c < in.width; ++c) {
                for (int ch = 0; ch < in.channels; ++ch) {
                    // Steps through whole planes on the source side, while the destination steps
                    // through channels within a pixel. In the RGB set, channel 1 of the first
                    // pixel is read from index 2,073,600 and written to position 1 of row 0.
                    const std::size_t i = ((static_cast<std::size_t>(n) * in.channels + ch) * in.height + r) * in.width + c;
                    if (in.is_float) {
                        m.ptr<float>(r)[c * in.channels + ch] = (ref ? in.ref_f32 : in.dist_f32)[i];
                    } else {
                        m.ptr<unsigned char>(r)[c * in.channels + ch] = (ref ? in.ref_u8 : in.dist_u8)[i];
                    }
                }
            }
        }
        out.push_back(m);
    }
    return out;
}

void bench_opencv(const input_set& in) {
    const auto refs = opencv_images(in, true), dists = opencv_images(in, false);
    // One timed call covers every image of the batch, matching the batch pixel count that report
    // divides by the time. The value is the mean score over images, taken from the last
    // repetition.
    auto run = [&](const char* metric, auto compute) {
        double value = 0;
        const double t = time_call([&] {
            double sum = 0;
            for (int n = 0; n < in.batch; ++n) sum += compute(refs[n], dists[n]);
            value = sum / in.batch;
        });
        report("OpenCV quality", metric, in, t, value);
    };
    // A cv::Scalar has four entries, of which only the first in.channels carry scores here;
    // averaging all four would drag a gray result down to a quarter.
    auto first_channels = [&](const cv::Scalar& s) {
        double t = 0;
        for (int c = 0; c < in.channels; ++c) t += s[c];
        return t / in.channels;
    };
    // noArray() declines the quality map, so only the scores come back.
    run("SSIM", [&](const cv::Mat& a, const cv::Mat& b) { return first_channels(cv::quality::QualitySSIM::compute(a, b, cv::noArray())); });
    run("GMSD", [&](const cv::Mat& a, const cv::Mat& b) { return first_channels(cv::quality::QualityGMSD::compute(a, b, cv::noArray())); });
    run("PSNR", [&](const cv::Mat& a, const cv::Mat& b) { return first_channels(cv::quality::QualityPSNR::compute(a, b, cv::noArray())); });
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s INPUT_DIR LIB_DIR [ours|opencv|all]\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1], libdir = argv[2], which = argc > 3 ? argv[3] : "all";
    // Keeps OpenCV to one thread, so its rows compare with the library's "1t" rows.
    cv::setNumThreads(1);
    std::vector<input_set> sets = {
        {"1080p gray u8", 1, 1, 1080, 1920, false, {}, {}, {}, {}},
        {"1080p gray f32", 1, 1, 1080, 1920, true, {}, {}, {}, {}},
        {"1080p RGB u8", 1, 3, 1080, 1920, false, {}, {}, {}, {}},
        {"32 x 256x256 u8", 32, 1, 256, 256, false, {}, {}, {}, {}},
    };
    // Must stay in step with sets, entry by entry. "gray" appears twice because the float set is
    // built from the same byte files as the first.
    const char* files[] = {"gray", "gray", "rgb", "batch"};
    for (std::size_t i = 0; i < sets.size(); ++i) {
        input_set& in = sets[i];
        in.ref_u8 = read_raw(dir + "/" + files[i] + "_ref.raw");
        in.dist_u8 = read_raw(dir + "/" + files[i] + "_dist.raw");
        // Files hold one byte per element even for the float set; 1080p RGB needs 6,220,800. Later
        // code reads through raw pointers using these dimensions, so a short file must be stopped
        // here.
        const std::size_t n = static_cast<std::size_t>(in.batch) * in.channels * in.height * in.width;
        if (in.ref_u8.size() != n || in.dist_u8.size() != n) {
            std::fprintf(stderr, "input %s has the wrong size\n", files[i]);
            return 1;
        }
        if (in.is_float) {
            // Converts byte values unchanged, without scaling to 0..1, so both element types share
            // the same constants and should give comparable scores.
            in.ref_f32.assign(in.ref_u8.begin(), in.ref_u8.end());
            in.dist_f32.assign(in.dist_u8.begin(), in.dist_u8.end());
        }
    }
    const int cores = static_cast<int>(std::thread::hardware_concurrency());
    // The builds this processor runs, as the baseline build's queries answer.
    std::vector<const char*> builds = {"iq_cpu"};
    {
        // The baseline build is asked first so that a wider build is loaded only where the
        // processor can run it. The block ends this library object's life before timing begins.
        iq_test::loaded_library base(libdir + "/libiq_cpu.so");
        if (base.symbol<int()>("iq_cpu_has_avx2")() == 1) builds.push_back("iq_cpu_avx2");
        if (base.symbol<int()>("iq_cpu_has_avx512")() == 1) builds.push_back("iq_cpu_avx512");
    }
    for (const input_set& in : sets) {
        if (which == "all" || which == "ours") {
            for (const char* build : builds) {
                for (int threads : {1, cores}) bench_ours(libdir + "/lib" + build + ".so", build, threads, in);
            }
        }
        if (which == "all" || which == "opencv") bench_opencv(in);
    }
    return 0;
}
