// Cancellation inside one node's run. The evaluator asks the caller's cancel request between
// nodes, and for the run of each node makes it the request that kernels on its thread ask while
// they work (CancelScope): a kernel that can run for seconds works in short pieces (bands of
// rows, samples, slices) and asks between them, or has a blocking library call interrupted, so
// that a cancel ends it within a fraction of a second. The request is asked on the evaluating
// thread only, as the evaluator asks it (not a public header).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <future>
#include <thread>
#include <utility>

#include "core/parts.hpp"
#include "quelt/core/progress.hpp"

namespace quelt {
namespace ml_core {

// Thrown by a kernel that stops because the caller asked; its run reports CANCELLED.
struct EvaluationCancelled {};

namespace detail {
inline thread_local ProgressCallback* current_callback = nullptr;
}

// Makes `callback` the one kernels on this thread ask, for the life of the object.
class CancelScope {
public:
    explicit CancelScope(ProgressCallback* callback) : previous_(detail::current_callback) {
        detail::current_callback = callback;
    }
    ~CancelScope() { detail::current_callback = previous_; }
    CancelScope(const CancelScope&) = delete;
    CancelScope& operator=(const CancelScope&) = delete;

private:
    ProgressCallback* previous_;
};

// True when the evaluation running on this thread has been asked to stop.
inline bool cancel_requested() {
    return detail::current_callback != nullptr && detail::current_callback->should_cancel();
}

// Whether a cancel request can reach this thread (an evaluation with a callback runs on it).
inline bool cancellable() { return detail::current_callback != nullptr; }

// How often a blocking call that is run beside (run_interruptible) asks for a cancel.
constexpr std::chrono::milliseconds kCancelPollPeriod{10};

// Runs part(i) for every i below `parts` as run_parts does, and hands out no more parts once the
// evaluation on the calling thread is asked to stop; the calling thread asks before each part it
// takes. A stop raises EvaluationCancelled once the parts under way have ended, so parts must be
// short (a few tens of milliseconds) for the cancel to take effect soon.
template <typename Part>
void run_parts_cancellable(std::size_t parts, const Part& part, std::size_t threads) {
    if (!cancellable()) {
        run_parts(parts, part, threads);
        return;
    }
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<bool> stop{false};
    run_parts(
        parts,
        [&](std::size_t i) {
            if (stop.load(std::memory_order_relaxed)) return;
            if (std::this_thread::get_id() == caller && cancel_requested()) {
                stop.store(true, std::memory_order_relaxed);
                return;
            }
            part(i);
        },
        threads);
    if (stop.load()) throw EvaluationCancelled{};
}

// Runs `work` (a blocking call that cannot ask for a cancel itself) and returns its result;
// its exception reaches the caller. While it runs on a thread of its own, the calling thread
// asks for a cancel every kCancelPollPeriod and, on the first, calls `interrupt` (which must
// make `work` end soon) and sets `*interrupted`. Without an evaluation to cancel, `work` runs
// on the calling thread.
template <typename Work, typename Interrupt>
auto run_interruptible(Work&& work, Interrupt&& interrupt, bool* interrupted) -> decltype(work()) {
    *interrupted = false;
    if (!cancellable()) return work();
    auto running = std::async(std::launch::async, std::forward<Work>(work));
    while (running.wait_for(kCancelPollPeriod) != std::future_status::ready) {
        if (!*interrupted && cancel_requested()) {
            *interrupted = true;
            interrupt();
        }
    }
    return running.get();
}

}  // namespace ml_core
}  // namespace quelt
