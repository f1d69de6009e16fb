#include "core/parts.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

#if defined(__linux__)
#include <sched.h>
#include <unistd.h>
#endif

namespace quelt {
namespace ml_core {

namespace {

// The CPUs one group's quota allows; 0 for none (v2 "max", v1 -1) or a file that cannot be read.
std::size_t quota_cpus_of_group(const std::string& folder) {
    long long quota = 0, period = 0;
    std::ifstream v2(folder + "/cpu.max");
    std::string first;
    if (v2 >> first) {
        if (first == "max") return 0;
        std::istringstream(first) >> quota;
        v2 >> period;
    } else {
        std::ifstream(folder + "/cpu.cfs_quota_us") >> quota;
        std::ifstream(folder + "/cpu.cfs_period_us") >> period;
    }
    if (quota <= 0 || period <= 0) return 0;
    return static_cast<std::size_t>((quota + period - 1) / period);
}

// The least quota of `folder` and the groups above it, up to `root`.
std::size_t least_quota_up_to(const std::string& root, std::string path) {
    std::size_t least = 0;
    while (true) {
        const std::size_t cpus = quota_cpus_of_group(root + path);
        if (cpus > 0 && (least == 0 || cpus < least)) least = cpus;
        const std::size_t slash = path.find_last_of('/');
        if (path.empty() || slash == std::string::npos) return least;
        path.erase(slash);
    }
}

}  // namespace

std::size_t cgroup_quota_cpus(const std::string& proc_cgroup, const std::string& root) {
    std::size_t least = 0;
    std::istringstream lines(proc_cgroup);
    for (std::string line; std::getline(lines, line);) {
        // "hierarchy:controllers:path"; v2 has hierarchy 0 and no controllers, v1 a folder named
        // after its controllers (cpu,cpuacct) under the root.
        const std::size_t first = line.find(':'), second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        std::string path = line.substr(second + 1);
        if (path == "/") path.clear();
        std::string folder;
        if (line.compare(0, first, "0") == 0 && controllers.empty()) {
            folder = root;
        } else {
            bool has_cpu = false;
            std::istringstream names(controllers);
            for (std::string name; std::getline(names, name, ',');) has_cpu = has_cpu || name == "cpu";
            if (!has_cpu) continue;
            folder = root + "/" + controllers;
        }
        const std::size_t cpus = least_quota_up_to(folder, path);
        if (cpus > 0 && (least == 0 || cpus < least)) least = cpus;
    }
    return least;
}

std::size_t usable_cpus() {
    // A container's CPU limit rarely changes while the process runs: read once.
    static const std::size_t quota = [] {
#if defined(__linux__)
        std::ifstream file("/proc/self/cgroup");
        std::stringstream text;
        text << file.rdbuf();
        return cgroup_quota_cpus(text.str(), "/sys/fs/cgroup");
#else
        return std::size_t{0};
#endif
    }();
    // The affinity mask, a system call; the count of the machine's CPUs (a file read each time)
    // only where there is none.
    std::size_t cpus = 0;
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) cpus = static_cast<std::size_t>(CPU_COUNT(&set));
#endif
    if (cpus == 0) cpus = std::max(1u, std::thread::hardware_concurrency());
    return quota > 0 ? std::min(cpus, quota) : cpus;
}

namespace {

// Runs parts while there are any left to take; returns how many this thread ran.
std::size_t take_parts(std::atomic<std::size_t>& next, std::size_t parts, detail::PartFunction function,
                       const void* context) {
    std::size_t count = 0;
    for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < parts; ++count) function(context, i);
    return count;
}

std::size_t process_id() {
#if defined(__linux__)
    return static_cast<std::size_t>(getpid());
#else
    return 0;
#endif
}

// Helper threads started on first use and kept waiting for the next call: starting a thread
// per part and call costs more than a pass over a few megabytes, and far more when the CPUs are
// busy. One call uses them at a time.
class PartThreads {
public:
    // Whether this process is a fork of the one that started them: its copy of them has no
    // threads, and its state may have been copied in the middle of a call.
    bool forked() const { return process_id() != owner_; }

    // Runs the parts on the calling thread and up to `helpers` of these threads. False, with
    // nothing run, when another call has them.
    bool run(std::size_t parts, std::size_t helpers, detail::PartFunction function, const void* context) {
        std::unique_lock<std::mutex> call(call_mutex_, std::try_to_lock);
        if (!call.owns_lock() || parts > kIndexMask) return false;
        std::uint64_t call_number;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            start(helpers);
            call_number = ++call_number_;
            function_ = function;
            context_ = context;
            parts_ = parts;
            done_ = 0;
            seats_ = std::min(helpers, started_);
            next_.store((call_number & kIndexMask) << kIndexBits, std::memory_order_relaxed);
        }
        wake_.notify_all();
        const std::size_t done = take_parts(call_number, parts, function, context);
        std::unique_lock<std::mutex> lock(mutex_);
        seats_ = 0;
        done_ += done;
        // Only for parts other threads took: a thread that joined late and found none left is
        // not waited for.
        finished_.wait(lock, [&] { return done_ == parts; });
        return true;
    }

private:
    // The next part's index, tagged with the low bits of its call's number, so a thread that is
    // slow to look takes nothing from a later call.
    static constexpr unsigned kIndexBits = 32;
    static constexpr std::uint64_t kIndexMask = (std::uint64_t{1} << kIndexBits) - 1;

    // Runs parts of call `call_number` while there are any left; returns how many it ran.
    std::size_t take_parts(std::uint64_t call_number, std::size_t parts, detail::PartFunction function,
                           const void* context) {
        const std::uint64_t tag = call_number & kIndexMask;
        std::size_t count = 0;
        std::uint64_t next = next_.load(std::memory_order_relaxed);
        while (next >> kIndexBits == tag && (next & kIndexMask) < parts) {
            if (next_.compare_exchange_weak(next, next + 1, std::memory_order_relaxed)) {
                function(context, static_cast<std::size_t>(next & kIndexMask));
                ++count;
                next = next_.load(std::memory_order_relaxed);
            }
        }
        return count;
    }

    // Called with mutex_ held. A thread that cannot be started leaves its parts to the others.
    void start(std::size_t helpers) {
        while (started_ < helpers) {
            try {
                std::thread(&PartThreads::serve, this, call_number_).detach();
            } catch (const std::system_error&) {
                return;
            } catch (const std::bad_alloc&) {
                return;
            }
            ++started_;
        }
    }

    void serve(std::uint64_t seen) {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return call_number_ != seen; });
            seen = call_number_;
            if (seats_ == 0) continue;
            --seats_;
            const detail::PartFunction function = function_;
            const void* const context = context_;
            const std::size_t parts = parts_;
            lock.unlock();
            const std::size_t done = take_parts(seen, parts, function, context);
            lock.lock();
            if (done == 0) continue;
            done_ += done;  // the call waits for these parts, so it is still the current one
            if (done_ == parts_) finished_.notify_one();
        }
    }

    const std::size_t owner_ = process_id();
    std::mutex call_mutex_;
    std::mutex mutex_;  // guards everything below but next_
    std::condition_variable wake_, finished_;
    std::size_t started_ = 0;
    std::uint64_t call_number_ = 0;
    detail::PartFunction function_ = nullptr;
    const void* context_ = nullptr;
    std::size_t parts_ = 0;
    std::size_t done_ = 0;
    std::size_t seats_ = 0;  // threads that may still join the current call
    std::atomic<std::uint64_t> next_{0};
};

// Never destroyed: its threads wait for calls until the process ends.
PartThreads& part_threads() {
    static PartThreads* const threads = new PartThreads;
    return *threads;
}

// When another call has the kept threads: threads of this call's own.
void run_on_new_threads(std::size_t parts, std::size_t helpers, detail::PartFunction function, const void* context) {
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> workers;
    try {
        workers.reserve(helpers);
        for (std::size_t i = 0; i < helpers; ++i)
            workers.emplace_back([&] { take_parts(next, parts, function, context); });
    } catch (const std::system_error&) {
    } catch (const std::bad_alloc&) {
    }
    take_parts(next, parts, function, context);
    for (std::thread& worker : workers) worker.join();
}

}  // namespace

void detail::run_parts(std::size_t parts, std::size_t threads, PartFunction function, const void* context) {
    if (parts == 0) return;
    const std::size_t helpers = std::max<std::size_t>(1, std::min({threads, parts, kMaxPartThreads})) - 1;
    // A forked child of a process with threads runs its parts on the calling thread alone:
    // starting threads there is not safe everywhere (thread checkers stop such a child).
    if (helpers == 0 || part_threads().forked()) {
        for (std::size_t i = 0; i < parts; ++i) function(context, i);
        return;
    }
    if (!part_threads().run(parts, helpers, function, context)) run_on_new_threads(parts, helpers, function, context);
}

namespace {

// Copies of this many bytes or more go around the caches: they are far larger than what the
// caches keep, so the bytes written would only push out what is there, and an ordinary store
// reads each line from memory before it writes it (a third of the traffic of a copy).
constexpr std::size_t kStreamBytes = std::size_t{8} << 20;

void stream_copy(unsigned char* to, const unsigned char* from, std::size_t n) {
#if defined(__x86_64__)
    const std::size_t head = std::min(n, (64 - reinterpret_cast<std::uintptr_t>(to) % 64) % 64);
    std::memcpy(to, from, head);
    std::size_t i = head;
    for (; i + 64 <= n; i += 64) {
        const auto* in = reinterpret_cast<const __m128i*>(from + i);
        auto* out = reinterpret_cast<__m128i*>(to + i);
        const __m128i a = _mm_loadu_si128(in), b = _mm_loadu_si128(in + 1), c = _mm_loadu_si128(in + 2),
                      d = _mm_loadu_si128(in + 3);
        _mm_stream_si128(out, a);
        _mm_stream_si128(out + 1, b);
        _mm_stream_si128(out + 2, c);
        _mm_stream_si128(out + 3, d);
    }
    std::memcpy(to + i, from + i, n - i);
    _mm_sfence();  // the streamed stores are seen before the part is reported done
#else
    std::memcpy(to, from, n);
#endif
}

constexpr std::size_t kCopyThreads = 4;
}  // namespace

void copy_in_parts(void* target, const void* source, std::size_t n) {
    auto* to = static_cast<unsigned char*>(target);
    const auto* from = static_cast<const unsigned char*>(source);
    if (n < kStreamBytes) {
        std::memcpy(to, from, n);
        return;
    }
    // Four threads already reach the memory's bandwidth; more only wait for CPUs on a busy
    // machine. Parts of about 2 MiB are handed out as threads become free, so that a thread that
    // loses its CPU to other work holds back one small part, which the others do not wait for.
    const std::size_t threads = std::min<std::size_t>(parts_for(n, std::size_t{8} << 20), kCopyThreads);
    const std::size_t parts = threads == 1 ? 1 : std::max<std::size_t>(threads, n >> 21);
    const std::size_t part = ((n + parts - 1) / parts + 63) / 64 * 64;  // parts * part >= n
    run_parts(
        parts,
        [&](std::size_t i) {
            const std::size_t begin = std::min(n, i * part), end = std::min(n, begin + part);
            if (end > begin) stream_copy(to + begin, from + begin, end - begin);
        },
        threads);
}

}  // namespace ml_core
}  // namespace quelt
