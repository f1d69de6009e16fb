/*
 * Turns the kernel's count of a thread's run-queue wait into streaks of busy or quiet runs that
 * decide when a session's spin setting flips; a due change stands until made() or keep() clears
 * it.
 */
#include "inference/runners/spin_choice.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

namespace quelt {
namespace ml_core {

std::optional<std::chrono::nanoseconds> thread_cpu_wait() {
    // "<time on a CPU> <time waiting on a run queue> <time slices>", in nanoseconds.
    const int fd = ::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char text[96];
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) return std::nullopt;
    text[n] = '\0';
    char* end = nullptr;
    std::strtoull(text, &end, 10);
    char* waited_end = nullptr;
    const unsigned long long waited = std::strtoull(end, &waited_end, 10);
    // Without a second number strtoull consumes nothing, so a short line gives none instead of a
    // wait of zero.
    if (waited_end == end) return std::nullopt;
    return std::chrono::nanoseconds(waited);
}

void SpinChoice::made(bool spinning, Clock::time_point now) {
    spinning_ = spinning;
    change_due_ = false;
    busy_runs_ = quiet_runs_ = 0;
    changed_ = now;
}

void SpinChoice::ran(std::chrono::nanoseconds waited, std::chrono::nanoseconds took, Clock::time_point now) {
    if (fixed_ || change_due_ || took.count() <= 0) return;
    const double share = static_cast<double>(waited.count()) / static_cast<double>(took.count());
    // A 10 ms run that waited 1 ms has share 0.1, between the two limits, and resets both streaks.
    busy_runs_ = share > kBusyShare ? busy_runs_ + 1 : 0;
    quiet_runs_ = share < kQuietShare ? quiet_runs_ + 1 : 0;
    if (spinning_)
        change_due_ = busy_runs_ >= kBusyRuns;
    else
        change_due_ = quiet_runs_ >= kQuietRuns && (!changed_ || now - *changed_ >= kRemakeAfter);
}

}  // namespace ml_core
}  // namespace quelt
