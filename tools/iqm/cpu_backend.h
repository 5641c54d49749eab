// The CPU libraries as a backend: load iq_cpu, ask the processor, maybe switch to iq_cpu_avx2.
#pragma once

#include <memory>
#include <string>

#include "library_loader.h"
#include "metric_backend.h"

namespace iqm {

enum class cpu_build { automatic, baseline, avx2 };

// Loads libiq_cpu.so, checks its interface revision and asks iq_cpu_has_avx2; loads
// libiq_cpu_avx2.so from the same directory instead when the answer is 1 (automatic) or when
// asked to (avx2, refused on processors without AVX2 and FMA). threads > 0 sizes the worker
// pool before its first use. notes receives what a --verbose run prints. Throws library_error.
std::unique_ptr<metric_backend> open_cpu_backend(cpu_build build, int threads, const library_search& search,
                                                 std::string* notes);

}  // namespace iqm
