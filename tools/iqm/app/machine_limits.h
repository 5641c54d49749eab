// What this process may use of the machine: processors (affinity and cgroup CPU quota) and memory
// (what the system reports available, and what a cgroup memory limit leaves).
#pragma once

#include <cstdint>
#include <string>

namespace iqm {

// Processors this process may keep busy: those of its CPU affinity, fewer when a cgroup CPU quota
// (v2 cpu.max, v1 cpu.cfs_quota_us / cpu.cfs_period_us, the tightest along the cgroup's path) allows
// less, rounded up. At least 1. std::thread::hardware_concurrency counts neither limit.
int usable_processors();

// Bytes this process could still take before the system or its cgroup runs out: MemAvailable of
// /proc/meminfo, less when a cgroup memory limit (v2 memory.max, v1 memory.limit_in_bytes) leaves
// less beyond the cgroup's usage (page cache it could drop counted as free), or when an
// address-space limit (ulimit -v) leaves less beyond what the process maps now. 0 when unknown.
std::uint64_t available_memory();

// The same, reading the files under `root` ("" is the machine itself: /proc and /sys), so that
// machines with other cgroup layouts can be tried; affinity is the processor count of the CPU mask.
int usable_processors(const std::string& root, int affinity);
std::uint64_t available_memory(const std::string& root);

}  // namespace iqm
