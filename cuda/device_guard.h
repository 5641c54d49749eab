// Scoped device selection of a kernel-launching call: switches the calling thread to the
// requested device and hands its previous device back on every way out.
#pragma once

#include "iq.h"
#include "status.h"

namespace iq {

// device < 0, or the device already current: no switch at all. After construction, status is 0
// or the runtime error of the failed query or switch (the call returns -status; nothing needs
// restoring then). Destruction switches back when the guard switched.
struct device_guard {
    int previous = -1;
    bool switched = false;
    int status = 0;

    explicit device_guard(int device) {
        status = cudaGetDevice(&previous);
        if (status == cudaSuccess && device >= 0 && device != previous) {
            status = cudaSetDevice(device);
            switched = status == cudaSuccess;
        }
        if (status != cudaSuccess) drop_last_error();
    }

    // A failure to switch back is ignored: it cannot change the call's result.
    ~device_guard() {
        if (switched && cudaSetDevice(previous) != cudaSuccess) drop_last_error();
    }

    device_guard(const device_guard&) = delete;
    device_guard& operator=(const device_guard&) = delete;
};

}  // namespace iq
