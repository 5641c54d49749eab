// Reads /proc/self/mountinfo and /proc/self/cgroup to find this process's cgroup folders, then the
// limits along the path from its cgroup up to the hierarchy's root: a parent's limit binds too.
#include "machine_limits.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <vector>

namespace iqm {

namespace {

std::string read_text(const std::string& path) {
    std::ifstream in(path);
    if (!in) return "";
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::string part;
    std::istringstream in(s);
    while (std::getline(in, part, sep)) out.push_back(part);
    return out;
}

// mountinfo writes space, tab, newline and backslash in paths as \ooo.
std::string unescape(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' &&
            s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
            out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

struct cgroup_mount {
    bool v2 = false;
    std::vector<std::string> controllers;  // v1: the controllers of the hierarchy
    std::string root;                      // the hierarchy's folder shown at the mount point
    std::string point;
};

std::vector<cgroup_mount> cgroup_mounts(const std::string& root) {
    std::vector<cgroup_mount> out;
    std::istringstream in(read_text(root + "/proc/self/mountinfo"));
    for (std::string line; std::getline(in, line);) {
        const std::size_t dash = line.find(" - ");
        if (dash == std::string::npos) continue;
        std::istringstream head(line.substr(0, dash)), tail(line.substr(dash + 3));
        std::string id, parent, dev, mroot, point, fstype, source, super;
        if (!(head >> id >> parent >> dev >> mroot >> point) || !(tail >> fstype >> source >> super)) continue;
        cgroup_mount m;
        if (fstype == "cgroup2") {
            m.v2 = true;
        } else if (fstype == "cgroup") {
            m.controllers = split(super, ',');
        } else {
            continue;
        }
        m.root = unescape(mroot);
        m.point = unescape(point);
        out.push_back(m);
    }
    return out;
}

// The folders of this process's cgroup that hold `controller`'s files (v1) or any controller's
// (v2), each followed by its parents up to the mount point.
std::vector<std::string> cgroup_folders(const std::string& root, const std::string& controller) {
    const std::vector<cgroup_mount> mounts = cgroup_mounts(root);
    std::vector<std::string> out;
    std::istringstream in(read_text(root + "/proc/self/cgroup"));
    for (std::string line; std::getline(in, line);) {
        const std::size_t a = line.find(':');
        const std::size_t b = a == std::string::npos ? a : line.find(':', a + 1);
        if (b == std::string::npos) continue;
        const std::string controllers = line.substr(a + 1, b - a - 1);
        const std::string path = line.substr(b + 1);
        const bool v2 = line.compare(0, a, "0") == 0 && controllers.empty();
        const std::vector<std::string> names = split(controllers, ',');
        if (!v2 && std::find(names.begin(), names.end(), controller) == names.end()) continue;
        for (const cgroup_mount& m : mounts) {
            if (m.v2 != v2) continue;
            if (!v2 && std::find(m.controllers.begin(), m.controllers.end(), controller) == m.controllers.end())
                continue;
            // The cgroup's path relative to what the mount shows; outside it, only the mount is known.
            std::string rel;
            if (m.root == "/") {
                rel = path;
            } else if (path.compare(0, m.root.size(), m.root) == 0 &&
                       (path.size() == m.root.size() || path[m.root.size()] == '/')) {
                rel = path.substr(m.root.size());
            }
            while (!rel.empty() && rel.back() == '/') rel.pop_back();
            for (;;) {
                out.push_back(root + m.point + rel);
                if (rel.empty()) break;
                rel.erase(rel.rfind('/'));
            }
        }
    }
    return out;
}

bool read_number(const std::string& path, double* v) {
    std::istringstream in(read_text(path));
    return static_cast<bool>(in >> *v);
}

// A named line of memory.stat, 0 when missing.
double stat_value(const std::string& stat, const std::string& name) {
    std::istringstream in(stat);
    std::string key;
    double v = 0;
    while (in >> key >> v) {
        if (key == name) return v;
    }
    return 0;
}

// Processors a CPU quota allows in one folder, or infinity when it sets none.
double quota_processors(const std::string& dir) {
    std::istringstream v2(read_text(dir + "/cpu.max"));
    std::string quota;
    double period = 0;
    if (v2 >> quota >> period) {
        if (quota == "max" || period <= 0) return std::numeric_limits<double>::infinity();
        return std::strtod(quota.c_str(), nullptr) / period;
    }
    double q = 0, p = 0;
    if (read_number(dir + "/cpu.cfs_quota_us", &q) && read_number(dir + "/cpu.cfs_period_us", &p) && q > 0 &&
        p > 0)
        return q / p;
    return std::numeric_limits<double>::infinity();
}

// Bytes a memory limit leaves in one folder, or infinity when it sets none.
double cgroup_room(const std::string& dir) {
    double limit = 0, usage = 0;
    std::string text = read_text(dir + "/memory.max");
    if (!text.empty()) {
        if (text.compare(0, 3, "max") == 0) return std::numeric_limits<double>::infinity();
        limit = std::strtod(text.c_str(), nullptr);
        read_number(dir + "/memory.current", &usage);
        usage -= stat_value(read_text(dir + "/memory.stat"), "inactive_file");
    } else if (read_number(dir + "/memory.limit_in_bytes", &limit)) {
        if (limit >= 0x1p60) return std::numeric_limits<double>::infinity();  // v1 writes "no limit" as ~2^63
        read_number(dir + "/memory.usage_in_bytes", &usage);
        const std::string stat = read_text(dir + "/memory.stat");
        const double hierarchical = stat_value(stat, "total_inactive_file");
        usage -= hierarchical > 0 ? hierarchical : stat_value(stat, "inactive_file");
    } else {
        return std::numeric_limits<double>::infinity();
    }
    return std::max(0.0, limit - std::max(0.0, usage));
}

int affinity_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
    return CPU_COUNT(&set);
}

}  // namespace

int usable_processors(const std::string& root, int affinity) {
    double limit = affinity > 0 ? affinity : 1;
    for (const std::string& dir : cgroup_folders(root, "cpu")) limit = std::min(limit, quota_processors(dir));
    return std::max(1, static_cast<int>(std::ceil(limit - 1e-9)));
}

std::uint64_t available_memory(const std::string& root) {
    double avail = std::numeric_limits<double>::infinity();
    std::istringstream meminfo(read_text(root + "/proc/meminfo"));
    std::string key, unit;
    double kib = 0;
    while (meminfo >> key >> kib) {
        std::getline(meminfo, unit);
        if (key == "MemAvailable:") avail = kib * 1024;
    }
    for (const std::string& dir : cgroup_folders(root, "memory")) avail = std::min(avail, cgroup_room(dir));
    return std::isfinite(avail) ? static_cast<std::uint64_t>(avail) : 0;
}

int usable_processors() { return usable_processors("", affinity_processors()); }

// An address-space limit (ulimit -v) binds as well: what it leaves beyond what is mapped now.
std::uint64_t available_memory() {
    std::uint64_t avail = available_memory("");
    rlimit as{};
    if (getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY) {
        std::istringstream statm(read_text("/proc/self/statm"));
        std::uint64_t pages = 0;
        statm >> pages;
        const std::uint64_t mapped = pages * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
        const std::uint64_t left = as.rlim_cur > mapped ? as.rlim_cur - mapped : 1;
        avail = avail == 0 ? left : std::min(avail, left);
    }
    return avail;
}

}  // namespace iqm
