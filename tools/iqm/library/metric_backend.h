// The library build the metrics call: its exports' table, how it is described, and the check that
// turns a failed call into an error naming it.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "iq.h"
#include "iq_loader.h"

namespace iqm {

// A library that cannot be used: not found, of another interface revision, or missing an
// export. Ends the run before any image is read.
class library_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A library call that returned a failure status; the message names the operation and status.
class backend_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ssim_params {
    std::vector<float> window;  // separable weights, applied along rows and columns
    double shift = 0;           // sample offset, only for float accuracy
    double c1 = 0;
    double c2 = 0;
};

class metric_backend {
public:
    virtual ~metric_backend() = default;
    // Library build in use, e.g. "iq_cpu_avx2".
    virtual std::string name() const = 0;
    // One line for people: build, file, thread count, processor support.
    virtual std::string description() const = 0;
    // Build and thread count only, e.g. "iq_cpu_avx2, 2 threads".
    virtual std::string summary() const = 0;
    // For a library opened for calls in parallel: how many of the caller's threads make calls at
    // once, which the description and summary report.
    virtual void set_caller_threads(int threads) = 0;

    // The build's exports as include/iq_loader.h bound them: the measure functions call the library
    // through this table (every export of the first revision, and those iqm needs, are there;
    // iq_cpu_ssimulacra2 may be null).
    virtual const iq_cpu_library& exports() const = 0;

    // Throws backend_error naming the build, the operation and the status's words unless status is
    // IQ_OK.
    void check(const char* op, iq_status status) const {
        if (status != IQ_OK) {
            throw backend_error(name() + ": " + op + " failed: " + exports().status_text(status) + " (status " +
                                std::to_string(status) + ")");
        }
    }
};

}  // namespace iqm
