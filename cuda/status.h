// Runtime errors as statuses: a failed runtime call becomes the negation of its error code.
#pragma once

#include "iq.h"
#include "kernels/device_compat.cuh"

namespace iq {

inline iq_status cuda_status(cudaError_t error) { return -static_cast<iq_status>(error); }

// For a runtime failure the library has handled itself (reported as a status, or ignored by
// design): clears the calling thread's last-error state, so that the next launch check of this
// or a later call does not report the same failure again.
inline void drop_last_error() { (void)cudaGetLastError(); }

}  // namespace iq
