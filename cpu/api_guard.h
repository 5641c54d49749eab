// The C boundary's safety net: nothing thrown inside the library ever reaches the host.
#pragma once

#include <new>

#include "iq.h"

namespace iq {

// Runs f and returns its status; exhausted memory or any other exception becomes
// IQ_ERR_INTERNAL. Callers write their outputs only after all fallible work has finished, so a
// failure leaves the outputs untouched.
template <class F>
iq_status guarded(F&& f) noexcept {
    try {
        return f();
    } catch (...) {
        return IQ_ERR_INTERNAL;
    }
}

}  // namespace iq
