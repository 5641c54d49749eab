// dlopen by file name along a fixed list of directories; nothing is linked at build time.
#include "library_loader.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

namespace iqm {

shared_library::~shared_library() { dlclose(handle_); }

std::string shared_library::directory() const {
    const std::size_t slash = path_.find_last_of('/');
    return slash == std::string::npos ? std::string() : path_.substr(0, slash);
}

void* shared_library::raw_symbol(const char* name) const {
    void* p = dlsym(handle_, name);
    if (p == nullptr) throw library_error(path_ + ": missing export " + name);
    return p;
}

namespace {

std::string executable_directory() {
    char buf[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    const std::string path(buf, static_cast<std::size_t>(n));
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

bool same_directory(const std::string& a, const std::string& b) {
    struct stat sa {}, sb {};
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

}  // namespace

library_search default_library_search() {
    library_search s;
    s.system_search = false;
    const std::string exe = executable_directory();
    if (exe.empty()) return s;
    s.directories.push_back(exe + "/" IQM_LIBDIR_FROM_BINDIR);
    s.directories.push_back(exe);
    // Only the binary the build made, where it was made, knows the build tree: an installed or
    // copied iqm never loads libraries left behind in a build folder.
    if (!same_directory(exe, IQM_BUILD_TREE_BINDIR)) return s;
    s.directories.push_back(IQM_BUILD_TREE_LIBDIR);
    return s;
}

std::unique_ptr<shared_library> open_library(const std::string& file_name, const library_search& search) {
    for (const std::string& dir : search.directories) {
        const std::string path = dir + "/" + file_name;
        if (access(path.c_str(), F_OK) != 0) continue;
        void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) throw library_error(path + ": cannot load (" + dlerror() + ")");
        return std::make_unique<shared_library>(handle, path);
    }
    if (search.system_search) {
        void* handle = dlopen(file_name.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle != nullptr) return std::make_unique<shared_library>(handle, file_name);
    }
    return nullptr;
}

std::string describe_search(const library_search& search) {
    std::string s;
    for (const std::string& dir : search.directories) s += (s.empty() ? "" : ", ") + dir;
    if (search.system_search) s += std::string(s.empty() ? "" : ", ") + "the system's library path";
    return s.empty() ? "nowhere" : s;
}

}  // namespace iqm
