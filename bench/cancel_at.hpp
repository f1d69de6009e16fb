// A progress callback that asks for a cancel from a given moment on, for the cancel-latency
// benchmarks of the engine and of the slim library.
#pragma once

#include <chrono>

#include "quelt/core/progress.hpp"

namespace quelt_bench {

class CancelAt : public quelt::ml_core::ProgressCallback {
public:
    using Clock = std::chrono::steady_clock;
    explicit CancelAt(Clock::time_point at) : at_(at) {}
    bool should_cancel() override { return Clock::now() >= at_; }
    void on_progress() override {}

private:
    Clock::time_point at_;
};

}  // namespace quelt_bench
