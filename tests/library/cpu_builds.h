// The three CPU builds as a host chooses between them: file, name and the query that must answer
// 1 before a host may load it.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "iq_loader.h"
#include "loaded_library.h"

namespace iq_test {

struct cpu_build {
    const char* name;
    const char* path;
    const char* needs;  // the query of the baseline build that must answer 1, or null
    int code;           // the build for iq_cpu_load
};

inline const std::vector<cpu_build>& cpu_builds() {
    static const std::vector<cpu_build> builds = {
        {"iq_cpu", IQ_CPU_LIBRARY, nullptr, IQ_CPU_BASELINE},
        {"iq_cpu_avx2", IQ_CPU_AVX2_LIBRARY, "iq_cpu_has_avx2", IQ_CPU_AVX2},
        {"iq_cpu_avx512", IQ_CPU_AVX512_LIBRARY, "iq_cpu_has_avx512", IQ_CPU_AVX512},
    };
    return builds;
}

// Whether this processor can run the build: iq_cpu_load decides, as it does for every host. Only
// the processor may say no; a build file that does not open is a failure, never a skip.
inline bool runs_here(const cpu_build& build) {
    iq_cpu_library lib;
    const bool runs = iq_cpu_load(&lib, IQ_CPU_LIBRARY, build.code) == 0;
    const bool refused = !runs && lib.failure == IQ_CPU_LOAD_PROCESSOR;
    const std::string error = lib.error;
    iq_cpu_unload(&lib);
    if (!runs && !refused) throw std::runtime_error("cannot load " + std::string(build.name) + ": " + error);
    return runs;
}

// The builds this processor can run.
inline std::vector<cpu_build> runnable_cpu_builds() {
    std::vector<cpu_build> out;
    for (const cpu_build& b : cpu_builds()) {
        if (runs_here(b)) out.push_back(b);
    }
    return out;
}

}  // namespace iq_test

// Skips the current test, saying why, when the processor cannot run the build.
#define IQ_SKIP_UNLESS_RUNS_HERE(build)                                                          \
    do {                                                                                         \
        if (!iq_test::runs_here(build)) GTEST_SKIP() << "this processor cannot run " << (build).name; \
    } while (0)
