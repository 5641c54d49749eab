// The CPU libraries as a backend: load iq_cpu, ask the processor, maybe switch to a vector build.
#pragma once

#include <memory>
#include <string>

#include "library_loader.h"
#include "metric_backend.h"

namespace iqm {

enum class cpu_build { automatic, baseline, avx2, avx512 };

// Loads libiq_cpu.so, checks its interface revision and asks iq_cpu_has_avx512 and
// iq_cpu_has_avx2; automatic loads the fastest build the processor runs from the same directory
// (libiq_cpu_avx512.so, then libiq_cpu_avx2.so, falling back when a file is missing); avx2 and
// avx512 load that build or fail (also on a processor that cannot run it). threads > 0 sizes the worker
// pool before its first use. With calls_in_parallel the caller runs that many calls at once on its
// own threads instead (clips measure whole frames side by side): the library's pool is kept to the
// calling thread, so that calls neither wait for one another nor split their work. notes receives
// what a --verbose run prints. Throws library_error.
std::unique_ptr<metric_backend> open_cpu_backend(cpu_build build, int threads, const library_search& search,
                                                 std::string* notes, bool calls_in_parallel = false);

}  // namespace iqm
