// Exports that describe the library and the machine: interface revision, device count, status
// messages, and the hint that asks hybrid-graphics drivers for the discrete GPU.
#include "iq.h"
#include "status.h"

namespace {

// The runtime's message for an old driver names no version. The runtime is linked in statically,
// so the library needs the driver of its own toolkit's major release (NVIDIA's minor-version
// compatibility covers the rest): R525 or newer for CUDA 12, R580 or newer for CUDA 13.
#if defined(CUDART_VERSION) && CUDART_VERSION < 13000
constexpr const char* OLD_DRIVER_TEXT =
    "the NVIDIA driver is too old for this library (built with CUDA 12): install driver R525 or newer";
#else
constexpr const char* OLD_DRIVER_TEXT =
    "the NVIDIA driver is too old for this library (built with CUDA 13): install driver R580 or newer";
#endif

}  // namespace

extern "C" {

// Read by the NVIDIA driver of hybrid-graphics laptops, never by the library.
IQ_API int NvOptimusEnablementCuda = 1;

IQ_API int iq_cuda_abi_version(void) { return IQ_ABI_VERSION; }

IQ_API iq_status iq_cuda_device_count(int* count) {
    int n = 0;
    const cudaError_t error = cudaGetDeviceCount(&n);
    if (error != cudaSuccess) {
        iq::drop_last_error();
        n = 0;
    }
    if (count != nullptr) *count = n;
    return iq::cuda_status(error);
}

IQ_API const char* iq_cuda_error_string(int status) {
    // Runtime codes are far below this; any larger code is equally unknown to the runtime, and
    // capping it keeps the conversion to the error enumeration within its range.
    constexpr long long LARGEST_RUNTIME_CODE = 16383;
    if (status < 0) {
        const long long code = -static_cast<long long>(status);
        if (code == cudaErrorInsufficientDriver) return OLD_DRIVER_TEXT;
        return cudaGetErrorString(static_cast<cudaError_t>(code < LARGEST_RUNTIME_CODE ? code : LARGEST_RUNTIME_CODE));
    }
    switch (status) {
        case IQ_OK: return "ok";
        case IQ_ERR_DTYPE: return "unsupported dtype";
        case IQ_ERR_SHAPE: return "unsupported shape";
        case IQ_ERR_WINDOW: return "unsupported window size";
        case IQ_ERR_PIXEL_OP: return "unknown pixel op";
        case IQ_ERR_ARGUMENT: return "invalid argument";
        case IQ_ERR_NO_DEVICE: return "no CUDA device";
        default: return "internal error";  // 6 and everything above 7
    }
}

}  // extern "C"
