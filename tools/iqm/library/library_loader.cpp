// The directories the libraries are looked for in; nothing is linked at build time.
#include "library_loader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>

namespace iqm {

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

std::string find_library(const std::string& file_name, const library_search& search) {
    for (const std::string& dir : search.directories) {
        const std::string path = dir + "/" + file_name;
        if (access(path.c_str(), F_OK) == 0) return path;
    }
    return search.system_search ? file_name : std::string();
}

std::string describe_search(const library_search& search) {
    std::string s;
    for (const std::string& dir : search.directories) s += (s.empty() ? "" : ", ") + dir;
    if (search.system_search) s += std::string(s.empty() ? "" : ", ") + "the system's library path";
    return s.empty() ? "nowhere" : s;
}

}  // namespace iqm
