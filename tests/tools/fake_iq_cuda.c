/* A stand-in for the GPU library's revision and device queries, with FAKE_DEVICES devices, so
 * that tests can see what iqm's --backend cuda does with and without a device. */
#include "iq.h"

IQ_API int iq_cuda_abi_version(void) { return IQ_ABI_VERSION; }

/* A negative FAKE_DEVICES is the failure the device count reports, with a driver too old. */
IQ_API iq_status iq_cuda_device_count(int* count) {
    if (count) *count = FAKE_DEVICES < 0 ? 0 : FAKE_DEVICES;
    return FAKE_DEVICES < 0 ? FAKE_DEVICES : IQ_OK;
}

IQ_API const char* iq_cuda_error_string(int status) {
    if (status == -35) return "the NVIDIA driver is too old for this library";
    return status == 0 ? "ok" : "internal error";
}
