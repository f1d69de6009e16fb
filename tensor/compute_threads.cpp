#include "tensor/compute_threads.hpp"

#include <ATen/Parallel.h>
#include <opencv2/core/utility.hpp>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <mutex>

#include "core/parts.hpp"

namespace quelt {
namespace ml_core {

namespace {

bool in_environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

// A library's thread count: the current one, its default, and the one the engine set last (0
// for none), which is the engine's choice and not the caller's.
struct ThreadCount {
    int (*get)();
    void (*set)(int);
    int library_default;
    int set_last = 0;

    void fit(int cpus) {
        const int now = get();
        if (now != library_default && now != set_last) return;  // the caller's
        const int fitted = std::max(1, std::min(library_default, cpus));
        if (now != fitted) set(fitted);
        set_last = fitted;
    }
};

std::mutex& counts_mutex() {
    static std::mutex mutex;
    return mutex;
}

ThreadCount& torch_count() {
    // libtorch's default ignores the affinity mask; OpenCV's follows the mask the process had
    // when OpenCV first counted the CPUs.
    static ThreadCount torch{[] { return at::get_num_threads(); }, [](int n) { at::set_num_threads(n); },
                             at::intraop_default_num_threads()};
    return torch;
}

ThreadCount& opencv_count() {
    static ThreadCount opencv{[] { return cv::getNumThreads(); }, [](int n) { cv::setNumThreads(n); },
                              cv::getNumberOfCPUs()};
    return opencv;
}

}  // namespace

void fit_compute_threads() {
    const int cpus = static_cast<int>(std::min<std::size_t>(usable_cpus(), std::numeric_limits<int>::max()));
    std::lock_guard<std::mutex> lock(counts_mutex());
    if (!in_environment("OMP_NUM_THREADS") && !in_environment("MKL_NUM_THREADS")) torch_count().fit(cpus);
    if (!in_environment("OPENCV_FOR_THREADS_NUM")) opencv_count().fit(cpus);
}

}  // namespace ml_core
}  // namespace quelt
