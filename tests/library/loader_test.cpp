// iq_loader.h: the build it opens by the processor's answers and the files present, forced builds,
// missing and foreign files, and unloading (the pool's threads end) and loading again.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "cpu_builds.h"
#include "iq.h"
#include "iq_loader.h"
#include "loaded_library.h"
#include "test_support.h"

namespace {

using iq_test::cpu_build;
using iq_test::loaded_library;

// A folder of its own holding copies of the named build files.
class library_folder {
public:
    explicit library_folder(const std::vector<const cpu_build*>& builds) {
        static int counter = 0;
        dir_ = "/tmp/iq_loader_test_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
        mkdir(dir_.c_str(), 0700);
        for (const cpu_build* b : builds) {
            const std::string to = file(b->name);
            std::ifstream in(b->path, std::ios::binary);
            std::ofstream out(to, std::ios::binary);
            out << in.rdbuf();
            files_.push_back(to);
        }
    }
    ~library_folder() {
        for (const std::string& f : files_) std::remove(f.c_str());
        rmdir(dir_.c_str());
    }
    std::string file(const char* build) const { return dir_ + "/lib" + build + ".so"; }
    std::string baseline() const { return file("iq_cpu"); }

private:
    std::string dir_;
    std::vector<std::string> files_;
};

const cpu_build& build_named(const char* name) {
    for (const cpu_build& b : iq_test::cpu_builds()) {
        if (std::strcmp(b.name, name) == 0) return b;
    }
    throw std::runtime_error(name);
}

int fastest_runnable() {
    if (iq_test::runs_here(build_named("iq_cpu_avx512"))) return IQ_CPU_AVX512;
    if (iq_test::runs_here(build_named("iq_cpu_avx2"))) return IQ_CPU_AVX2;
    return IQ_CPU_BASELINE;
}

const char* const FILE_OF[] = {"", "iq_cpu", "iq_cpu_avx2", "iq_cpu_avx512"};

// Mean SSIM of two fixed 8-bit planes through ssim.
std::vector<double> some_ssim(decltype(&iq_cpu_ssim) ssim) {
    std::mt19937_64 rng(11);
    const auto a = iq_test::random_image(rng, 2, 40, 70);
    const iq_test::typed_images x = iq_test::encode(IQ_DTYPE_U8, a), y = iq_test::encode(IQ_DTYPE_U8, iq_test::distort(rng, a, 0.05));
    const std::vector<float> w = iq_test::gaussian_window(7, 1.5);
    std::vector<double> out(2);
    EXPECT_EQ(IQ_OK, ssim(x.data(), y.data(), IQ_DTYPE_U8, 2, 1, 40, 70, w.data(), 7, 127.5, 6.5025, 58.5225, nullptr,
                          out.data()));
    return out;
}

TEST(Loader, BestOpensTheFastestBuildTheProcessorRunsWithEveryExport) {
    const library_folder folder({&build_named("iq_cpu"), &build_named("iq_cpu_avx2"), &build_named("iq_cpu_avx512")});
    iq_cpu_library lib;
    ASSERT_EQ(0, iq_cpu_load(&lib, folder.baseline().c_str(), IQ_CPU_BEST)) << lib.error;
    EXPECT_EQ(fastest_runnable(), lib.build);
    EXPECT_EQ(folder.file(FILE_OF[lib.build]), std::string(lib.path));
    EXPECT_STREQ("", lib.error);
    const void* exports[] = {(void*)lib.abi_version, (void*)lib.has_avx2, (void*)lib.has_avx512, (void*)lib.num_threads,
                             (void*)lib.set_num_threads, (void*)lib.pixel_reduce, (void*)lib.gmsd, (void*)lib.ssim,
                             (void*)lib.ssim_cs, (void*)lib.ssim_backward, (void*)lib.ssim_cs_backward,
                             (void*)lib.ms_ssim, (void*)lib.ms_ssim_backward, (void*)lib.status_text, (void*)lib.vmaf_features,
                             (void*)lib.vmaf_predict, (void*)lib.vmaf_predict_json, (void*)lib.ssimulacra2,
                             (void*)lib.ssimulacra2_backward, (void*)lib.ssimulacra2_maps};
    for (std::size_t i = 0; i < std::size(exports); ++i) EXPECT_NE(nullptr, exports[i]) << "export " << i;
    // The table's functions are the build's own: the same bits as the build loaded by hand.
    const loaded_library direct(build_named(FILE_OF[lib.build]).path);
    EXPECT_EQ(some_ssim(direct.symbol<decltype(iq_cpu_ssim)>("iq_cpu_ssim")), some_ssim(lib.ssim));
    EXPECT_STREQ("unsupported shape", lib.status_text(IQ_ERR_SHAPE));
    iq_cpu_unload(&lib);
    EXPECT_EQ(nullptr, lib.handle);
    EXPECT_EQ(nullptr, (void*)lib.ssim);
}

TEST(Loader, ForcedBuildsOpenThatBuildOrSayWhyNot) {
    const library_folder folder({&build_named("iq_cpu"), &build_named("iq_cpu_avx2"), &build_named("iq_cpu_avx512")});
    for (int build : {IQ_CPU_BASELINE, IQ_CPU_AVX2, IQ_CPU_AVX512}) {
        SCOPED_TRACE(FILE_OF[build]);
        iq_cpu_library lib;
        const int status = iq_cpu_load(&lib, folder.baseline().c_str(), build);
        if (iq_test::runs_here(build_named(FILE_OF[build]))) {
            ASSERT_EQ(0, status) << lib.error;
            EXPECT_EQ(build, lib.build);
            EXPECT_EQ(folder.file(FILE_OF[build]), std::string(lib.path));
        } else {
            EXPECT_EQ(-1, status);
            EXPECT_NE(nullptr, std::strstr(lib.error, "cannot run")) << lib.error;
            EXPECT_EQ(IQ_CPU_LOAD_PROCESSOR, lib.failure);
            EXPECT_EQ(nullptr, lib.handle);
        }
        iq_cpu_unload(&lib);
    }
    iq_cpu_library lib;
    EXPECT_EQ(-1, iq_cpu_load(&lib, folder.baseline().c_str(), 7));
    EXPECT_NE(nullptr, std::strstr(lib.error, "unknown CPU build code 7")) << lib.error;
}

TEST(Loader, MissingAndForeignFiles) {
    // Only the baseline: the best is the baseline; a forced faster build names its missing file.
    const library_folder alone({&build_named("iq_cpu")});
    iq_cpu_library lib;
    ASSERT_EQ(0, iq_cpu_load(&lib, alone.baseline().c_str(), IQ_CPU_BEST)) << lib.error;
    EXPECT_EQ(IQ_CPU_BASELINE, lib.build);
    iq_cpu_unload(&lib);
    const int forced = fastest_runnable();
    if (forced != IQ_CPU_BASELINE) {
        EXPECT_EQ(-1, iq_cpu_load(&lib, alone.baseline().c_str(), forced));
        EXPECT_NE(nullptr, std::strstr(lib.error, alone.file(FILE_OF[forced]).c_str())) << lib.error;
        EXPECT_EQ(nullptr, lib.handle);
    }
    // The AVX2 build beside the baseline but no AVX-512 file: the best the folder and processor allow.
    const library_folder two({&build_named("iq_cpu"), &build_named("iq_cpu_avx2")});
    ASSERT_EQ(0, iq_cpu_load(&lib, two.baseline().c_str(), IQ_CPU_BEST)) << lib.error;
    EXPECT_EQ(forced == IQ_CPU_BASELINE ? IQ_CPU_BASELINE : IQ_CPU_AVX2, lib.build);
    iq_cpu_unload(&lib);
    // No baseline file, and a shared library that is not this one.
    EXPECT_EQ(-1, iq_cpu_load(&lib, (alone.baseline() + ".missing").c_str(), IQ_CPU_BEST));
    EXPECT_NE(nullptr, std::strstr(lib.error, "cannot open")) << lib.error;
    EXPECT_EQ(-1, iq_cpu_load(&lib, "libm.so.6", IQ_CPU_BEST));
    EXPECT_NE(nullptr, std::strstr(lib.error, "is not an iq_cpu library")) << lib.error;
    EXPECT_EQ(nullptr, lib.handle);
}

// What a host reads after a load: the processor's answers, the faster builds passed over for want
// of their file, and on failure the reason and the file; a faster file that is there but is no
// library is an error, not a silent fallback to the next build down.
TEST(Loader, FailuresSayWhatAndWhichFile) {
    const int fastest = fastest_runnable();
    const library_folder alone({&build_named("iq_cpu")});
    iq_cpu_library lib;
    ASSERT_EQ(0, iq_cpu_load(&lib, alone.baseline().c_str(), IQ_CPU_BEST)) << lib.error;
    EXPECT_EQ(iq_test::runs_here(build_named("iq_cpu_avx2")), lib.processor_avx2 == 1);
    EXPECT_EQ(iq_test::runs_here(build_named("iq_cpu_avx512")), lib.processor_avx512 == 1);
    const int want_skipped = (lib.processor_avx512 ? 1 << IQ_CPU_AVX512 : 0) | (lib.processor_avx2 ? 1 << IQ_CPU_AVX2 : 0);
    EXPECT_EQ(want_skipped, lib.skipped);
    EXPECT_EQ(IQ_CPU_LOAD_OK, lib.failure);
    iq_cpu_unload(&lib);

    EXPECT_EQ(-1, iq_cpu_load(&lib, (alone.baseline() + ".missing").c_str(), IQ_CPU_BEST));
    EXPECT_EQ(IQ_CPU_LOAD_NOT_FOUND, lib.failure);
    EXPECT_EQ(alone.baseline() + ".missing", std::string(lib.failed_path));
    EXPECT_EQ(-1, iq_cpu_load(&lib, "libm.so.6", IQ_CPU_BEST));
    EXPECT_EQ(IQ_CPU_LOAD_EXPORT, lib.failure);
    EXPECT_STREQ("iq_cpu_abi_version", lib.missing_export);
    EXPECT_EQ(-1, iq_cpu_load(&lib, alone.baseline().c_str(), 9));
    EXPECT_EQ(IQ_CPU_LOAD_BUILD_CODE, lib.failure);
    if (fastest == IQ_CPU_BASELINE) return;

    // The fastest build's file is there but is not a shared library.
    {
        std::ofstream junk(alone.file(FILE_OF[fastest]));
        junk << "not a shared library";
    }
    for (const int build : {static_cast<int>(IQ_CPU_BEST), fastest}) {
        EXPECT_EQ(-1, iq_cpu_load(&lib, alone.baseline().c_str(), build));
        EXPECT_EQ(IQ_CPU_LOAD_NOT_OPENED, lib.failure);
        EXPECT_EQ(alone.file(FILE_OF[fastest]), std::string(lib.failed_path));
        EXPECT_NE(nullptr, std::strstr(lib.error, alone.file(FILE_OF[fastest]).c_str())) << lib.error;
        EXPECT_STRNE("", lib.dl_error);
        EXPECT_EQ(nullptr, lib.handle);
    }
    std::remove(alone.file(FILE_OF[fastest]).c_str());
}

// Each load starts a fresh pool (a first request sizes it) and each unload ends its threads.
TEST(Loader, UnloadEndsThePoolAndALaterLoadStartsAfresh) {
    const library_folder folder({&build_named("iq_cpu"), &build_named("iq_cpu_avx2"), &build_named("iq_cpu_avx512")});
    const int threads_before = iq_test::process_thread_count();
    std::vector<double> first;
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        iq_cpu_library lib;
        ASSERT_EQ(0, iq_cpu_load(&lib, folder.baseline().c_str(), IQ_CPU_BEST)) << lib.error;
        EXPECT_EQ(2 + round, lib.set_num_threads(2 + round));
        const std::vector<double> v = some_ssim(lib.ssim);
        if (round == 0) first = v;
        EXPECT_EQ(first, v);
        EXPECT_EQ(threads_before + 1 + round, iq_test::process_thread_count());
        iq_cpu_unload(&lib);
        EXPECT_EQ(threads_before, iq_test::process_thread_count());
    }
}

}  // namespace
