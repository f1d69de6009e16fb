// The thread count of a benchmark row, for libtorch and OpenCV alike: a positive count, or 0 for
// each library's own default (all cores). Log output is kept to warnings so it stays out of
// the timings.
#pragma once

#include <ATen/Parallel.h>
#include <opencv2/core.hpp>

#include <cstdint>

#include "quelt/logging.hpp"

namespace quelt_bench {

inline void set_threads(std::int64_t threads) {
    static const int torch_default = at::get_num_threads();
    static const int cv_default = cv::getNumThreads();
    quelt::Logging::logger.setLoggingLevel(spdlog::level::warn);
    at::set_num_threads(threads > 0 ? static_cast<int>(threads) : torch_default);
    cv::setNumThreads(threads > 0 ? static_cast<int>(threads) : cv_default);
}

}  // namespace quelt_bench
