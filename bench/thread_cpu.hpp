// The calling thread's processor time: unlike the wall clock, time spent waiting for a core on
// a loaded machine does not inflate it.
#pragma once

#include <ctime>

namespace quelt_bench {

// In microseconds.
inline double thread_cpu_us() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

}  // namespace quelt_bench
