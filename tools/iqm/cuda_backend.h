// The GPU library as a backend choice (--backend cuda).
#pragma once

#include <memory>
#include <string>

#include "library_loader.h"
#include "metric_backend.h"

namespace iqm {

// Loads libiq_cuda.so, checks its interface revision and asks for devices. With no library or no
// device the answer is a library_error that says so. Measuring on the GPU also needs device
// buffers, which this host does not create yet; with a device present the error says that too.
std::unique_ptr<metric_backend> open_cuda_backend(const library_search& search, std::string* notes);

}  // namespace iqm
