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

IQ_API const char* iq_cpu_status_text(int status) {
    switch (status) {
        case IQ_OK: return "ok";
        case IQ_ERR_DTYPE: return "unsupported dtype";
        case IQ_ERR_SHAPE: return "unsupported shape";
        case IQ_ERR_WINDOW: return "unsupported window size";
        case IQ_ERR_PIXEL_OP: return "unknown pixel op";
        case IQ_ERR_ARGUMENT: return "invalid argument";
        case IQ_ERR_NO_DEVICE: return "no CUDA device";
        default: return "internal error";  // 6, and every code no CPU operation returns
    }
}

}  // extern "C"
