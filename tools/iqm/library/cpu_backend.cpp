// Binds the exports of a CPU build iqm calls and runs the metrics' library calls through them.
#include "cpu_backend.h"

#include <cstdint>
#include <type_traits>

#include "iq.h"

namespace iqm {

namespace {

struct cpu_exports {
    int (*abi_version)();
    int (*has_avx2)();
    int (*num_threads)();
    int (*set_num_threads)(int);
    iq_status (*pixel_reduce)(const void*, const void*, int, int64_t, int64_t, int, double, double, int,
                              double*);
    iq_status (*gmsd)(const void*, const void*, int, int, int, int, int, double, double, int, double*,
                      double*);
    iq_status (*ssim)(const void*, const void*, int, int, int, int, int, const float*, int, double, double,
                      double, float*, double*);
    iq_status (*ssim_cs)(const void*, const void*, int, int, int, int, int, const float*, int, double, double,
                         double, double*, double*);
    iq_status (*vmaf_features)(const void*, const void*, int, int, int, int, const void*, const void*, double,
                               double, double*);
    iq_status (*vmaf_predict)(const double*, int, int, double*);
    decltype(&iq_cpu_ms_ssim) ms_ssim;
    decltype(&iq_cpu_status_text) status_text;
    iq_status (*vmaf_predict_json)(const char*, size_t, const double*, int, double*, double*, double*);
    iq_status (*ssimulacra2)(const void*, const void*, int, int, int, int, double*, double*);
};

void check_revision(const shared_library& lib) {
    const int revision = lib.bind<int()>("iq_cpu_abi_version")();
    if (revision != IQ_ABI_VERSION) {
        throw library_error(lib.path() + ": interface revision " + std::to_string(revision) + ", iqm needs " +
                            std::to_string(IQ_ABI_VERSION));
    }
}

class cpu_backend final : public metric_backend {
public:
    cpu_backend(std::unique_ptr<shared_library> lib, std::string name, bool has_avx2, bool has_avx512)
        : lib_(std::move(lib)), name_(std::move(name)), has_avx2_(has_avx2), has_avx512_(has_avx512) {
        f_.abi_version = lib_->bind<int()>("iq_cpu_abi_version");
        f_.has_avx2 = lib_->bind<int()>("iq_cpu_has_avx2");
        f_.num_threads = lib_->bind<int()>("iq_cpu_num_threads");
        f_.set_num_threads = lib_->bind<int(int)>("iq_cpu_set_num_threads");
        f_.pixel_reduce = lib_->bind<std::remove_pointer_t<decltype(f_.pixel_reduce)>>("iq_cpu_pixel_reduce");
        f_.gmsd = lib_->bind<std::remove_pointer_t<decltype(f_.gmsd)>>("iq_cpu_gmsd");
        f_.ssim = lib_->bind<std::remove_pointer_t<decltype(f_.ssim)>>("iq_cpu_ssim");
        f_.ssim_cs = lib_->bind<std::remove_pointer_t<decltype(f_.ssim_cs)>>("iq_cpu_ssim_cs");
        f_.vmaf_features = lib_->bind<std::remove_pointer_t<decltype(f_.vmaf_features)>>("iq_cpu_vmaf_features");
        f_.vmaf_predict = lib_->bind<std::remove_pointer_t<decltype(f_.vmaf_predict)>>("iq_cpu_vmaf_predict");
        f_.ms_ssim = lib_->bind<std::remove_pointer_t<decltype(f_.ms_ssim)>>("iq_cpu_ms_ssim");
        f_.status_text = lib_->bind<std::remove_pointer_t<decltype(f_.status_text)>>("iq_cpu_status_text");
        f_.vmaf_predict_json =
            lib_->bind<std::remove_pointer_t<decltype(f_.vmaf_predict_json)>>("iq_cpu_vmaf_predict_json");
        // Added in revision 1.1: a library without it runs every other metric.
        try {
            f_.ssimulacra2 = lib_->bind<std::remove_pointer_t<decltype(f_.ssimulacra2)>>("iq_cpu_ssimulacra2");
        } catch (const library_error&) {
            f_.ssimulacra2 = nullptr;
        }
    }

    // Must come before the first metric call: the pool is sized once, when it is created.
    void set_threads(int threads) { threads_ = f_.set_num_threads(threads); }
    // A pool of the calling thread alone (calls run inline, side by side from several threads);
    // the run is described with the caller's thread count.
    void set_caller_threads(int threads) override {
        f_.set_num_threads(1);
        threads_ = threads;
    }

    std::string name() const override { return name_; }

    std::string description() const override {
        return name_ + " (" + lib_->path() + ", " + thread_text() + ", processor AVX2+FMA: " +
               (has_avx2_ ? "yes" : "no") + ", AVX-512: " + (has_avx512_ ? "yes" : "no") + ")";
    }

    std::string summary() const override { return name_ + ", " + thread_text(); }

    void pixel_reduce(const plane_data& x, const plane_data& y, int op, double psnr_offset, bool per_plane,
                      double* out) override {
        check("iq_cpu_pixel_reduce",
              f_.pixel_reduce(x.data(), y.data(), x.dtype, x.planes, static_cast<int64_t>(x.plane_size()), op,
                              0.0, psnr_offset, per_plane ? 1 : 0, out));
    }

    void ssim(const plane_data& x, const plane_data& y, const ssim_params& p, double* out,
              float* map) override {
        check("iq_cpu_ssim",
              f_.ssim(x.data(), y.data(), x.dtype, x.planes, 1, x.height, x.width, p.window.data(),
                      static_cast<int>(p.window.size()), p.shift, p.c1, p.c2, map, out));
    }

    void ssim_cs(const plane_data& x, const plane_data& y, const ssim_params& p, double* ssim,
                 double* cs) override {
        check("iq_cpu_ssim_cs",
              f_.ssim_cs(x.data(), y.data(), x.dtype, x.planes, 1, x.height, x.width, p.window.data(),
                         static_cast<int>(p.window.size()), p.shift, p.c1, p.c2, ssim, cs));
    }

    void ms_ssim(const plane_data& x, const plane_data& y, const ssim_params& p, const std::vector<double>& weights,
                 double* out) override {
        check("iq_cpu_ms_ssim",
              f_.ms_ssim(x.data(), y.data(), x.dtype, x.planes, 1, x.height, x.width, p.window.data(),
                         static_cast<int>(p.window.size()), p.shift, p.c1, p.c2, weights.data(),
                         static_cast<int>(weights.size()), out));
    }

    void gmsd(const plane_data& x, const plane_data& y, double c, double e2, bool downsample,
              double* gms_mean, double* gmsd) override {
        check("iq_cpu_gmsd", f_.gmsd(x.data(), y.data(), x.dtype, x.planes, 1, x.height, x.width, c, e2,
                                     downsample ? 1 : 0, gms_mean, gmsd));
    }

    void vmaf_features(const void* ref, const void* dis, int bit_depth, int frames, int height, int width,
                       const void* prev_ref, const void* next_ref, double adm_gain_limit, double vif_gain_limit,
                       double* features) override {
        check("iq_cpu_vmaf_features", f_.vmaf_features(ref, dis, bit_depth, frames, height, width, prev_ref,
                                                       next_ref, adm_gain_limit, vif_gain_limit, features));
    }

    void vmaf_predict_json(const std::string& json, const double* features, int frames, double* scores) override {
        check("iq_cpu_vmaf_predict_json",
              f_.vmaf_predict_json(json.data(), json.size(), features, frames, scores, nullptr, nullptr));
    }

    void vmaf_model_limits(const std::string& json, double* adm_gain_limit, double* vif_gain_limit) override {
        check("iq_cpu_vmaf_predict_json", f_.vmaf_predict_json(json.data(), json.size(), nullptr, 0, nullptr,
                                                               adm_gain_limit, vif_gain_limit));
    }

    void vmaf_predict(const double* features, int frames, int model, double* scores) override {
        check("iq_cpu_vmaf_predict", f_.vmaf_predict(features, frames, model, scores));
    }

    void ssimulacra2(const plane_data& x, const plane_data& y, double* score) override {
        if (!f_.ssimulacra2) throw backend_error(name_ + " (" + lib_->path() + ") has no iq_cpu_ssimulacra2");
        check("iq_cpu_ssimulacra2",
              f_.ssimulacra2(x.data(), y.data(), x.dtype, 1, x.height, x.width, score, nullptr));
    }

private:
    std::string thread_text() const {
        const int threads = threads_ > 0 ? threads_ : f_.num_threads();
        return std::to_string(threads) + (threads == 1 ? " thread" : " threads");
    }

    void check(const char* op, iq_status status) const {
        if (status != IQ_OK) {
            throw backend_error(name_ + ": " + op + " failed: " + f_.status_text(status) + " (status " +
                                std::to_string(status) + ")");
        }
    }

    std::unique_ptr<shared_library> lib_;
    std::string name_;
    bool has_avx2_;
    bool has_avx512_;
    int threads_ = 0;
    cpu_exports f_{};
};

// iq_cpu_has_avx512 came after the first interface revision: a baseline library without it
// answers no.
bool ask_avx512(const shared_library& base) {
    try {
        return base.bind<int()>("iq_cpu_has_avx512")() == 1;
    } catch (const library_error&) {
        return false;
    }
}

}  // namespace

std::unique_ptr<metric_backend> open_cpu_backend(cpu_build build, int threads, const library_search& search,
                                                 std::string* notes, bool calls_in_parallel) {
    std::unique_ptr<shared_library> base = open_library("libiq_cpu.so", search);
    if (!base) throw library_error("libiq_cpu.so not found (looked in " + describe_search(search) + ")");
    check_revision(*base);
    const bool avx2 = base->bind<int()>("iq_cpu_has_avx2")() == 1;
    const bool avx512 = ask_avx512(*base);

    if (build == cpu_build::avx2 && !avx2) {
        throw library_error(
            "--backend cpu-avx2: this processor lacks AVX2 or FMA (iq_cpu_has_avx2 returned 0)");
    }
    if (build == cpu_build::avx512 && !avx512) {
        throw library_error("--backend cpu-avx512: this processor lacks AVX-512 (iq_cpu_has_avx512 returned 0)");
    }
    // The faster builds must come from the same place as the baseline that vouched for them.
    library_search beside;
    if (base->directory().empty()) {
        beside.system_search = true;
    } else {
        beside.directories = {base->directory()};
        beside.system_search = false;
    }
    // Candidates, fastest first: the one asked for, or every one the processor runs.
    struct candidate {
        cpu_build build;
        bool runs;
        const char* name;
    };
    const candidate candidates[] = {{cpu_build::avx512, avx512, "iq_cpu_avx512"},
                                    {cpu_build::avx2, avx2, "iq_cpu_avx2"}};
    std::unique_ptr<shared_library> chosen;
    std::string name = "iq_cpu";
    for (const candidate& c : candidates) {
        if (!c.runs || (build != cpu_build::automatic && build != c.build)) continue;
        const std::string file = std::string("lib") + c.name + ".so";
        std::unique_ptr<shared_library> fast = open_library(file, beside);
        if (fast) {
            check_revision(*fast);
            chosen = std::move(fast);
            name = c.name;
            break;
        }
        if (build == c.build) throw library_error(file + " not found (looked in " + describe_search(beside) + ")");
        if (notes) *notes += file + " not found beside " + base->path() + "; trying the next build\n";
    }
    if (!chosen) {
        if (notes && build == cpu_build::automatic && avx2) *notes += "using the baseline build\n";
        chosen = std::move(base);
    }
    auto backend = std::make_unique<cpu_backend>(std::move(chosen), name, avx2, avx512);
    if (calls_in_parallel) {
        backend->set_caller_threads(threads);
    } else if (threads > 0) {
        backend->set_threads(threads);
    }
    return backend;
}

}  // namespace iqm
