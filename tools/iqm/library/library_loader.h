// Finding and opening the libraries by file name at run time, and binding their exports.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "metric_backend.h"

namespace iqm {

// An open shared library; closed when destroyed.
class shared_library {
public:
    shared_library(void* handle, std::string path) : handle_(handle), path_(std::move(path)) {}
    ~shared_library();
    shared_library(const shared_library&) = delete;
    shared_library& operator=(const shared_library&) = delete;

    const std::string& path() const { return path_; }
    // Directory the library was found in ("" when the system's search found it).
    std::string directory() const;
    // Throws library_error naming the library and the missing export.
    template <class F>
    F* bind(const char* name) const {
        return reinterpret_cast<F*>(raw_symbol(name));
    }

private:
    void* raw_symbol(const char* name) const;
    void* handle_;
    std::string path_;
};

// Where the libraries are looked for, in order.
struct library_search {
    std::vector<std::string> directories;
    bool system_search = false;  // finally dlopen the bare name (LD_LIBRARY_PATH, ld.so cache)
};

// The default search: the install layout next to the executable (bin/../lib), then the
// executable's own directory; the build tree's library folders only when this is the binary the
// build made, running where it was made. Nothing else: no build folder and no system path.
library_search default_library_search();

// Opens file_name (e.g. "libiq_cpu.so") from the first place it exists. Returns null when it
// exists nowhere; throws library_error when a file exists but cannot be loaded.
std::unique_ptr<shared_library> open_library(const std::string& file_name, const library_search& search);

// "dir1, dir2, and the system's library path": for not-found messages.
std::string describe_search(const library_search& search);

}  // namespace iqm
