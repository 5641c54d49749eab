// Exports that answer questions about the library and the machine. Built without architecture
// flags: a host may call them in a vector library on any x86-64 processor.
#include "cpu_features.h"
#include "iq.h"
#include "thread_pool.h"

extern "C" {

IQ_API int iq_cpu_abi_version(void) { return IQ_ABI_VERSION; }

IQ_API int iq_cpu_has_avx2(void) { return iq::avx2_fma_usable(iq::native_cpu_probe()); }

IQ_API int iq_cpu_has_avx512(void) { return iq::avx512_usable(iq::native_cpu_probe()); }

IQ_API int iq_cpu_num_threads(void) { return iq::pool_size(); }

IQ_API int iq_cpu_set_num_threads(int num_threads) { return iq::request_pool_size(num_threads); }

}  // extern "C"
