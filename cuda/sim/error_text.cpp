// Names and messages of the runtime error codes, in this layer's own words.
#include "sim_runtime.h"

namespace {

// One row per code. Both strings are literals in the table below, so they live as long as the
// program and callers of the lookups must not free them.
struct error_text {
    cudaError_t code;
    // Spelled by hand to match the enumerator; the compiler does not check that the two agree.
    const char* name;
    const char* message;
};

// Row order carries no meaning, because the lookup compares codes and does not index by value; a
// new code can go anywhere. If a code appeared twice, the earlier row would win. Being constexpr,
// the table needs no run-time initialisation and can be read from several host threads without a
// lock.
constexpr error_text TEXTS[] = {
    {cudaSuccess, "cudaSuccess", "no error"},
    {cudaErrorInvalidValue, "cudaErrorInvalidValue", "an argument of a runtime call was out of range"},
    {cudaErrorMemoryAllocation, "cudaErrorMemoryAllocation", "device memory could not be allocated"},
    {cudaErrorInitializationError, "cudaErrorInitializationError", "the runtime could not be initialised"},
    {cudaErrorCudartUnloading, "cudaErrorCudartUnloading", "the runtime is being unloaded"},
    {cudaErrorInvalidConfiguration, "cudaErrorInvalidConfiguration",
     "the launch configuration exceeds what the device or the kernel allows"},
    {cudaErrorInvalidSymbol, "cudaErrorInvalidSymbol", "no such device symbol"},
    {cudaErrorInvalidDevicePointer, "cudaErrorInvalidDevicePointer", "not a device pointer"},
    {cudaErrorStubLibrary, "cudaErrorStubLibrary", "a stub driver library was loaded instead of the driver"},
    {cudaErrorInsufficientDriver, "cudaErrorInsufficientDriver", "the installed driver is older than the runtime"},
    {cudaErrorDevicesUnavailable, "cudaErrorDevicesUnavailable", "every device is busy or unavailable"},
    {cudaErrorMissingConfiguration, "cudaErrorMissingConfiguration", "a kernel was called without a launch configuration"},
    {cudaErrorInvalidDeviceFunction, "cudaErrorInvalidDeviceFunction", "the function is not a kernel of this program"},
    {cudaErrorNoDevice, "cudaErrorNoDevice", "no device that can run kernels was found"},
    {cudaErrorInvalidDevice, "cudaErrorInvalidDevice", "the device ordinal does not name a device"},
    {cudaErrorInvalidKernelImage, "cudaErrorInvalidKernelImage", "the kernel image is not valid"},
    {cudaErrorNoKernelImageForDevice, "cudaErrorNoKernelImageForDevice", "no kernel image was built for this device"},
    {cudaErrorInvalidResourceHandle, "cudaErrorInvalidResourceHandle", "the stream or event handle is not valid"},
    {cudaErrorIllegalAddress, "cudaErrorIllegalAddress", "a kernel accessed memory outside any allocation"},
    {cudaErrorLaunchOutOfResources, "cudaErrorLaunchOutOfResources", "the launch needs more resources than the device has"},
    {cudaErrorLaunchTimeout, "cudaErrorLaunchTimeout", "the kernel ran past the watchdog limit"},
    {cudaErrorIllegalInstruction, "cudaErrorIllegalInstruction", "a kernel executed an illegal instruction"},
    {cudaErrorMisalignedAddress, "cudaErrorMisalignedAddress", "a kernel accessed a misaligned address"},
    {cudaErrorLaunchFailure, "cudaErrorLaunchFailure", "a kernel failed while it ran"},
    {cudaErrorNotPermitted, "cudaErrorNotPermitted", "the operation is not permitted"},
    {cudaErrorNotSupported, "cudaErrorNotSupported", "the operation is not supported on this device"},
    {cudaErrorSystemDriverMismatch, "cudaErrorSystemDriverMismatch", "the driver and its kernel module do not match"},
    {cudaErrorUnknown, "cudaErrorUnknown", "unknown error"},
};

// Linear scan shared by both public lookups; null means the code has no row, and each caller
// supplies its own fallback text.
const error_text* find(cudaError_t code) {
    // The reference matters: the address returned is that of the table row, whereas a copy would
    // be gone after the return.
    for (const error_text& t : TEXTS) {
        if (t.code == code) return &t;
    }
    return nullptr;
}

}  // namespace

// Never returns null, so the result can be printed unchecked. cudaSuccess has a row too and gives
// "no error".
const char* cudaGetErrorString(cudaError_t error) {
    const error_text* t = find(error);
    // Differs from the text of cudaErrorUnknown, which has a row of its own, so a code absent from
    // the table can be told from that one.
    return t ? t->message : "unrecognised error code";
}

// Same lookup and guarantee as cudaGetErrorString, but for the identifier: cudaErrorInvalidValue
// gives "cudaErrorInvalidValue".
const char* cudaGetErrorName(cudaError_t error) {
    const error_text* t = find(error);
    // The fallback is no row's name, so it cannot be mistaken for a listed code.
    return t ? t->name : "cudaErrorUnrecognised";
}
