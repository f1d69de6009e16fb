// Splitting work over large memory blocks into parts run on several threads kept for it: the
// common sources cannot use libtorch's thread pool, and the engine's image filters use the
// same threads for their bands of rows (not a public header).
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>

namespace quelt {
namespace ml_core {

// More threads than this do not make a pass over memory faster: a few already reach the
// memory's bandwidth.
constexpr std::size_t kMaxPartThreads = 8;

// The CPUs this process may use: its affinity mask (which taskset and cpusets narrow), and no
// more than a cgroup CPU quota (a container's CPU limit) allows; at least 1. The mask is read on
// every call; the quota once per process.
std::size_t usable_cpus();

// The whole CPUs a cgroup CPU quota allows, rounded up, for a process whose /proc/self/cgroup
// reads `proc_cgroup`, with the cgroup file systems under `root` (/sys/fs/cgroup): the least of
// its group's quota and of every group above it (cgroup v2 cpu.max, v1 cpu.cfs_quota_us over
// cpu.cfs_period_us); 0 when none is set or none can be read.
std::size_t cgroup_quota_cpus(const std::string& proc_cgroup, const std::string& root);

// Threads for `bytes` of work, each with at least `per_part` bytes: at most one per usable CPU
// and at most kMaxPartThreads.
inline std::size_t parts_for(std::size_t bytes, std::size_t per_part) {
    // Work for one part needs no look at the CPUs (a system call).
    if (bytes / per_part < 2) return 1;
    return std::max<std::size_t>(1, std::min<std::size_t>({usable_cpus(), kMaxPartThreads, bytes / per_part}));
}

namespace detail {
using PartFunction = void (*)(const void* context, std::size_t part);
void run_parts(std::size_t parts, std::size_t threads, PartFunction function, const void* context);
}  // namespace detail

// Runs part(i) for every i below `parts` on at most `threads` threads, the calling thread one of
// them. Parts are handed out in order to whichever thread is free, so a thread that shares its
// CPU with other work takes fewer of them. The helper threads are started once per process and
// wait between calls. `part` must not throw.
template <typename Part>
void run_parts(std::size_t parts, const Part& part, std::size_t threads) {
    detail::run_parts(
        parts, threads, [](const void* context, std::size_t i) { (*static_cast<const Part*>(context))(i); }, &part);
}

// One thread per part.
template <typename Part>
void run_parts(std::size_t parts, const Part& part) {
    run_parts(parts, part, parts);
}

// memcpy of n bytes. Blocks of several megabytes are copied in parts on the part threads (one
// thread does not reach the memory's bandwidth), with stores that go around the caches.
void copy_in_parts(void* target, const void* source, std::size_t n);

}  // namespace ml_core
}  // namespace quelt
