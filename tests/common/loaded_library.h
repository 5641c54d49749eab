// Loads a private copy of a shared library, so that each instance starts with fresh process-wide
// state (its own worker pool), exactly as a host would load it by name.
#pragma once

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>

namespace iq_test {

class loaded_library {
public:
    explicit loaded_library(const std::string& path) {
        static std::atomic<int> counter{0};
        copy_ = "/tmp/iq_test_" + std::to_string(getpid()) + "_" + std::to_string(counter++) + ".so";
        {
            std::ifstream in(path, std::ios::binary);
            std::ofstream out(copy_, std::ios::binary);
            out << in.rdbuf();
        }
        handle_ = dlopen(copy_.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle_ == nullptr) throw std::runtime_error(std::string("dlopen failed: ") + dlerror());
    }
    ~loaded_library() {
        if (handle_ != nullptr) dlclose(handle_);
        std::remove(copy_.c_str());
    }
    loaded_library(const loaded_library&) = delete;
    loaded_library& operator=(const loaded_library&) = delete;

    template <class F>
    F* symbol(const char* name) const {
        void* p = dlsym(handle_, name);
        if (p == nullptr) throw std::runtime_error(std::string("missing symbol ") + name);
        return reinterpret_cast<F*>(p);
    }
    const std::string& path() const { return copy_; }

private:
    std::string copy_;
    void* handle_ = nullptr;
};

// Names a shared library exports (defined dynamic symbols), as the dynamic linker sees them.
inline std::set<std::string> exported_symbols(const std::string& path) {
    std::set<std::string> names;
    const std::string cmd = "nm -D --defined-only " + path;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), pclose);
    char line[512];
    while (pipe && fgets(line, sizeof line, pipe.get())) {
        char addr[64], kind[8], name[400];
        if (std::sscanf(line, "%63s %7s %399s", addr, kind, name) == 3) names.insert(name);
    }
    return names;
}

// Number of threads of this process.
inline int process_thread_count() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    }
    return -1;
}

}  // namespace iq_test
