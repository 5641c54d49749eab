// Runs the metrics' library calls through the CPU build iq_loader.h chose, in iqm's words.
#include "cpu_backend.h"

#include <cstdint>

#include "iq.h"
#include "iq_loader.h"

namespace iqm {

namespace {

// Indexed by the build code, both for lib_->build and for the IQ_CPU_ constants in the notes of
// open_cpu_backend, so the order must follow those constants.
const char* const BUILD_NAMES[] = {"", "iq_cpu", "iq_cpu_avx2", "iq_cpu_avx512"};

class cpu_backend final : public metric_backend {
public:
    // Takes over the loaded table: the build is closed with the backend.
    explicit cpu_backend(std::unique_ptr<iq_cpu_library> lib) : lib_(std::move(lib)), name_(BUILD_NAMES[lib_->build]) {}
    // The body runs before the members are destroyed, so the table still exists while it is
    // unloaded.
    ~cpu_backend() override { iq_cpu_unload(lib_.get()); }
    // A copy would unload the same table a second time.
    cpu_backend(const cpu_backend&) = delete;
    cpu_backend& operator=(const cpu_backend&) = delete;

    // Must come before the first metric call: the pool is sized once, when it is created.
    void set_threads(int threads) { threads_ = f_->set_num_threads(threads); }
    // A pool of the calling thread alone (calls run inline, side by side from several threads);
    // the run is described with the caller's thread count.
    void set_caller_threads(int threads) override {
        // The pool size returned here is dropped, because threads_ is to hold the caller's count
        // and not the pool's single thread.
        f_->set_num_threads(1);
        threads_ = threads;
    }

    std::string name() const override { return name_; }

    std::string description() const override {
        return name_ + " (" + lib_->path + ", " + thread_text() + ", processor AVX2+FMA: " +
               (lib_->processor_avx2 ? "yes" : "no") + ", AVX-512: " + (lib_->processor_avx512 ? "yes" : "no") + ")";
    }

    std::string summary() const override { return name_ + ", " + thread_text(); }

    const iq_cpu_library& exports() const override { return *lib_; }

private:
    std::string thread_text() const {
        // threads_ stays 0 when no count was set, and the library is then asked for its own.
        const int threads = threads_ > 0 ? threads_ : f_->num_threads();
        return std::to_string(threads) + (threads == 1 ? " thread" : " threads");
    }

    // Must stay declared before f_ and name_: members are initialised in this order, and both of
    // those read lib_.
    std::unique_ptr<iq_cpu_library> lib_;
    // Does not own the table; it points at what lib_ holds and is good for as long as the backend
    // lives.
    const iq_cpu_library* f_ = lib_.get();
    std::string name_;
    int threads_ = 0;
};

// The exports of later revisions iqm calls; iq_cpu_ssimulacra2 is optional (only its metric needs it).
const char* missing_for_iqm(const iq_cpu_library& lib) {
    // The first gap found is the one reported; null means that the table has all iqm needs.
    if (lib.vmaf_features == nullptr) return "iq_cpu_vmaf_features";
    if (lib.vmaf_predict == nullptr) return "iq_cpu_vmaf_predict";
    if (lib.ms_ssim == nullptr) return "iq_cpu_ms_ssim";
    if (lib.status_text == nullptr) return "iq_cpu_status_text";
    if (lib.vmaf_predict_json == nullptr) return "iq_cpu_vmaf_predict_json";
    return nullptr;
}

std::string file_name_of(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The faster builds come from the same place as the baseline that vouched for them.
library_search beside(const std::string& base_path) {
    library_search s;
    const std::size_t slash = base_path.find_last_of('/');
    // A path without a slash is the bare name find_library returns for the system search, so the
    // faster builds are searched for the same way. "/opt/lib/libiq_cpu.so" gives the single
    // directory "/opt/lib".
    if (slash == std::string::npos) {
        s.system_search = true;
    } else {
        s.directories = {base_path.substr(0, slash)};
    }
    return s;
}

// Why the load failed, in iqm's words.
std::string load_failure(const iq_cpu_library& lib, const std::string& base_path, const library_search& search) {
    const std::string path = lib.failed_path;
    switch (lib.failure) {
    case IQ_CPU_LOAD_NOT_FOUND:
        // A failed path equal to the baseline's is reported with the directories of the original
        // search. Any other path is a faster build, which is looked for beside the baseline, so
        // the message names that place.
        if (path == base_path) return "libiq_cpu.so not found (looked in " + describe_search(search) + ")";
        return file_name_of(path) + " not found (looked in " + describe_search(beside(base_path)) + ")";
    case IQ_CPU_LOAD_NOT_OPENED:
        return path + ": cannot load (" + lib.dl_error + ")";
    case IQ_CPU_LOAD_EXPORT:
        return path + ": missing export " + lib.missing_export;
    case IQ_CPU_LOAD_REVISION:
        return path + ": interface revision " + std::to_string(lib.failed_revision) + ", iqm needs " +
               std::to_string(IQ_ABI_VERSION);
    default:
        return lib.error;
    }
}

}  // namespace

std::unique_ptr<metric_backend> open_cpu_backend(cpu_build build, int threads, const library_search& search,
                                                 std::string* notes, bool calls_in_parallel) {
    const std::string base_path = find_library("libiq_cpu.so", search);
    if (base_path.empty()) throw library_error("libiq_cpu.so not found (looked in " + describe_search(search) + ")");
    // automatic matches none of the three tests and becomes IQ_CPU_BEST, which leaves the choice
    // to iq_cpu_load.
    const int code = build == cpu_build::baseline ? IQ_CPU_BASELINE
                     : build == cpu_build::avx2   ? IQ_CPU_AVX2
                     : build == cpu_build::avx512 ? IQ_CPU_AVX512
                                                  : IQ_CPU_BEST;
    auto lib = std::make_unique<iq_cpu_library>();
    if (iq_cpu_load(lib.get(), base_path.c_str(), code) != 0) {
        // A processor that cannot run the build is reported in terms of the command-line choice;
        // load_failure words the other causes.
        if (lib->failure == IQ_CPU_LOAD_PROCESSOR) {
            throw library_error(code == IQ_CPU_AVX2
                                    ? "--backend cpu-avx2: this processor lacks AVX2 or FMA (iq_cpu_has_avx2 returned 0)"
                                    : "--backend cpu-avx512: this processor lacks AVX-512 (iq_cpu_has_avx512 returned 0)");
        }
        throw library_error(load_failure(*lib, base_path, search));
    }
    if (const char* missing = missing_for_iqm(*lib)) {
        const std::string message = std::string(lib->path) + ": missing export " + missing;
        // The message is built first because it reads the table. The unload has to be done by hand
        // here, since no cpu_backend owns the table yet whose destructor would do it.
        iq_cpu_unload(lib.get());
        throw library_error(message);
    }
    if (notes != nullptr) {
        for (const int b : {IQ_CPU_AVX512, IQ_CPU_AVX2}) {
            // Bit b of skipped stands for the build with code b: a code of 2 is tested with the
            // mask 4.
            if ((lib->skipped & (1 << b)) != 0) {
                *notes += "lib" + std::string(BUILD_NAMES[b]) + ".so not found beside " + base_path + "; trying the next build\n";
            }
        }
        // Needs AVX2 on the processor, so a baseline picked because the processor has nothing
        // faster adds no note.
        if (build == cpu_build::automatic && lib->processor_avx2 && lib->build == IQ_CPU_BASELINE) {
            *notes += "using the baseline build\n";
        }
    }
    // lib is null after this move; from here on the backend's destructor closes the library.
    auto backend = std::make_unique<cpu_backend>(std::move(lib));
    // The thread count must be set before the backend is handed out, ahead of the first metric
    // call. In parallel mode the pool is cut to one thread even when threads is 0; otherwise 0
    // leaves the pool's size to the library.
    if (calls_in_parallel) {
        backend->set_caller_threads(threads);
    } else if (threads > 0) {
        backend->set_threads(threads);
    }
    return backend;
}

}  // namespace iqm
