// Cancellation inside one node's run. The evaluator asks the caller's cancel request between
// nodes, and for the run of each node makes it the request that kernels on its thread ask while
// they work (CancelScope): a kernel that can run for seconds works in short pieces (bands of
// rows, samples, slices) and asks between them, or has a blocking library call interrupted, so
// that a cancel ends it within a fraction of a second. The request is asked on the evaluating
// thread only, as the evaluator asks it (not a public header).
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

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

namespace detail {

// Calls left to finish on their own after a cancel (run_abandonable). The next such call waits
// for them before it starts, so that at most one holds memory and CPUs beside the evaluations
// that go on; those still running when the process ends are joined as its objects are
// destroyed (this object is made after the libraries such a call uses, so it goes before them).
class AbandonedCalls {
public:
    static AbandonedCalls& instance() {
        static AbandonedCalls calls;
        return calls;
    }

    void keep(std::thread thread, std::shared_ptr<std::atomic<bool>> done) {
        const std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back({std::move(thread), std::move(done)});
    }

    // Waits until none runs; false as soon as the evaluation on this thread is asked to stop.
    bool wait_cancellable() {
        for (;;) {
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                const auto finished = std::stable_partition(calls_.begin(), calls_.end(),
                                                            [](const Call& call) { return !call.done->load(); });
                for (auto it = finished; it != calls_.end(); ++it) it->thread.join();
                calls_.erase(finished, calls_.end());
                if (calls_.empty()) return true;
            }
            if (cancel_requested()) return false;
            std::this_thread::sleep_for(kCancelPollPeriod);
        }
    }

    ~AbandonedCalls() {
        for (Call& call : calls_) call.thread.join();
    }

private:
    AbandonedCalls() = default;
    struct Call {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex mutex_;
    std::vector<Call> calls_;
};

}  // namespace detail

// Runs `work` (a blocking call that can neither ask for a cancel nor be interrupted) and returns
// its result; its exception reaches the caller. With `worth_a_thread` (the call is long enough
// that starting a thread costs nothing worth counting) while an evaluation that can be cancelled
// runs on this thread, `work` runs on a thread of its own and a cancel raises
// EvaluationCancelled at once: the call is abandoned, finishes in the background and its result
// is dropped. `work` must therefore own or share everything it reads and writes (capture tensors
// and matrices by value, never references to the caller's objects). A call abandoned earlier
// and still running is waited for first (a cancel ends that wait too). Otherwise `work` runs on
// the calling thread.
template <typename Work>
auto run_abandonable(bool worth_a_thread, Work work) -> decltype(work()) {
    using Result = decltype(work());
    if (!worth_a_thread || !cancellable()) return work();
    detail::AbandonedCalls& abandoned = detail::AbandonedCalls::instance();
    if (!abandoned.wait_cancellable()) throw EvaluationCancelled{};
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::packaged_task<Result()> task(std::move(work));
    std::future<Result> result = task.get_future();
    // The task (with the work's captures and, once run, its result) lives on the thread and is
    // destroyed there, whether or not anyone still waits for it.
    std::thread thread([task = std::move(task), done]() mutable {
        task();
        task = std::packaged_task<Result()>();
        done->store(true);
    });
    while (result.wait_for(kCancelPollPeriod) != std::future_status::ready) {
        if (cancel_requested()) {
            abandoned.keep(std::move(thread), std::move(done));
            throw EvaluationCancelled{};
        }
    }
    thread.join();
    return result.get();
}

}  // namespace ml_core
}  // namespace quelt
