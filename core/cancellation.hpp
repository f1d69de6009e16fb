// Cancellation inside one node's run. The evaluator asks the caller's cancel request between
// nodes, and for the run of each node makes it the request that kernels on its thread ask while
// they work (CancelScope): a kernel that can run for seconds works in short pieces (bands of
// rows, samples, slices) and asks between them, has a blocking library call interrupted, or
// leaves a call that can be neither to end on its own (AbandonableCall), so that a cancel ends
// it within a fraction of a second. A stop is raised as InterruptCancelException, the one cancel
// exception of the engine, and the node's run then reports CANCELLED. The request is asked on
// the evaluating thread only, as the evaluator asks it (not a public header).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/parts.hpp"
#include "quelt/core/error.hpp"
#include "quelt/core/progress.hpp"

namespace quelt {
namespace ml_core {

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

// How often a wait beside a call or for a lock asks for a cancel.
constexpr std::chrono::milliseconds kCancelPollPeriod{10};

// Runs part(i) for every i below `parts` as run_parts does, and hands out no more parts once the
// evaluation on the calling thread is asked to stop; the calling thread asks before each part it
// takes. A stop raises InterruptCancelException once the parts under way have ended, so parts
// must be short (a few tens of milliseconds) for the cancel to take effect soon.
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
    if (stop.load()) throw InterruptCancelException();
}

// Runs `work` (a blocking call that cannot ask for a cancel itself) and returns its result;
// its exception reaches the caller. While it runs on a thread of its own, the calling thread
// asks for a cancel every kCancelPollPeriod and, on the first, calls `interrupt` (which must
// make `work` end soon) and sets `*interrupted`. The call is waited for to its end, so `work`
// may use the caller's objects. It runs on a kept thread (detail::run_on_kept_thread); without
// an evaluation to cancel, on the calling thread.
namespace detail {
// Runs `task` on a thread kept for such calls: an idle one, or a new one that is kept once the
// task ends. A call of a blocking library then starts no thread, and finds the per-thread
// buffers the library made in the calls before (a fresh thread faults them in again). `then`
// runs on that thread once it is idle again, so that the next call finds it.
void run_on_kept_thread(std::function<void()> task, std::function<void()> then);
}  // namespace detail

template <typename Work, typename Interrupt>
auto run_interruptible(Work&& work, Interrupt&& interrupt, bool* interrupted) -> decltype(work()) {
    *interrupted = false;
    if (!cancellable()) return work();
    using Result = decltype(work());
    // Held by the kept thread too: it may still be leaving the task when the result is ready.
    auto task = std::make_shared<std::packaged_task<Result()>>(std::forward<Work>(work));
    auto released = std::make_shared<std::promise<void>>();
    std::future<Result> result = task->get_future();
    const std::future<void> done = released->get_future();
    detail::run_on_kept_thread([task] { (*task)(); }, [released] { released->set_value(); });
    while (done.wait_for(kCancelPollPeriod) != std::future_status::ready) {
        if (!*interrupted && cancel_requested()) {
            *interrupted = true;
            interrupt();
        }
    }
    return result.get();
}

// Locks `lock`'s mutex (a std::mutex or std::recursive_mutex that another run may hold for
// seconds: a model's, the model server's) and returns true; while an evaluation that can be
// cancelled runs on this thread, returns false instead, without the lock, as soon as it is asked
// to stop. The mutex is taken as soon as it is free, not at the next look at the request.
bool lock_unless_cancelled(std::unique_lock<std::mutex>& lock);
bool lock_unless_cancelled(std::unique_lock<std::recursive_mutex>& lock);

// ---- calls left running after a cancel ----

namespace detail {

// The calls of this process that a cancel left running (AbandonableCall::abandon), until each
// has ended. Never destroyed: a call may still run while the process ends. What the process's
// end does with them is said at kExitWait.
class AbandonedCalls {
public:
    static AbandonedCalls& instance();

    // Takes over the thread of an abandoned call; `done` is set once the call and everything it
    // held are gone.
    void keep(std::thread thread, std::shared_ptr<const std::atomic<bool>> done);
    // Waits until none runs and returns true; false as soon as the evaluation on this thread is
    // asked to stop. Without such an evaluation, waits to the end.
    bool wait_unless_cancelled();
    // Waits up to `bound` for every call to end; true when none runs.
    bool wait_for(std::chrono::milliseconds bound);

private:
    AbandonedCalls() = default;
    struct Call {
        std::thread thread;
        std::shared_ptr<const std::atomic<bool>> done;
    };
    // Joins the calls that have ended; true when none runs. Under mutex_.
    bool join_ended();

    std::mutex mutex_;
    std::vector<Call> calls_;
    int owner_ = 0;  // the process the threads belong to (a forked child has none of them)
};

}  // namespace detail

// A process that ends (exit, or main returning) while a call it abandoned still runs waits up to
// kExitWait for such calls. When they have ended by then, the process ends as usual. Otherwise
// it ends at once with the status it was given, its output streams flushed, and the destructors
// of its static objects and its exit handlers left unrun: the calls run inside libraries
// (libtorch, oneDNN, onnxruntime, OpenCV) whose static state those destructors tear down, and a
// call still inside one would fault (an exit status of 139 instead of the program's). Joining the
// calls instead would make the exit wait for seconds of work nobody wants. The wait is hooked in
// as a call is abandoned, after the libraries the call uses have made their static state, so it
// runs before that state is torn down (exit handlers run in the reverse order of their making).
constexpr std::chrono::milliseconds kExitWait{500};

// A blocking call run on a thread of its own, which the caller waits for in short steps and may
// leave running (abandon) when its evaluation is cancelled: the call then ends on its own and
// its result is dropped. `work` captures nothing (a function or a lambda without captures) and
// everything it uses comes in `args`, which are taken by value, moved to the call's thread and
// destroyed there: an abandoned call never reaches the caller's objects after the caller has
// gone on. The call's exception reaches get().
template <typename Result>
class AbandonableCall {
public:
    template <typename Work, typename... Args>
    explicit AbandonableCall(Work work, Args... args) {
        static_assert(std::is_empty_v<Work> || std::is_function_v<std::remove_pointer_t<Work>>,
                      "the work of a call that may be abandoned captures nothing: pass what it uses as arguments");
        static_assert(
            !(std::is_pointer_v<Args> || ...),
            "the arguments of a call that may be abandoned are values, not pointers into the caller's objects");
        auto done = std::make_shared<std::atomic<bool>>(false);
        std::packaged_task<Result()> task(
            [work, held = std::make_tuple(std::move(args)...)]() mutable { return std::apply(work, std::move(held)); });
        result_ = task.get_future();
        done_ = done;
        // The task, with the call's arguments and, once run, its result, is destroyed on the
        // thread, whether or not anyone still waits for it.
        thread_ = std::thread([task = std::move(task), done = std::move(done)]() mutable {
            task();
            task = std::packaged_task<Result()>();
            done->store(true);
        });
    }
    AbandonableCall(const AbandonableCall&) = delete;
    AbandonableCall& operator=(const AbandonableCall&) = delete;
    // A call neither taken nor abandoned (its caller failed meanwhile) is waited for.
    ~AbandonableCall() {
        if (thread_.joinable()) thread_.join();
    }

    // Waits up to `period`; true once the call has ended.
    bool ended_within(std::chrono::milliseconds period) {
        return result_.wait_for(period) == std::future_status::ready;
    }
    // Waits for the call to end; its result, or its exception raised.
    Result get() {
        thread_.join();
        return result_.get();
    }
    // Leaves the call to end on its own (the process's abandoned calls keep its thread).
    void abandon() { detail::AbandonedCalls::instance().keep(std::move(thread_), std::move(done_)); }

private:
    std::future<Result> result_;
    std::shared_ptr<const std::atomic<bool>> done_;
    std::thread thread_;
};

// Runs work(args...) (a blocking call that can neither ask for a cancel nor be interrupted) and
// returns its result; its exception reaches the caller. With `worth_a_thread` (the call is long
// enough that starting a thread costs nothing worth counting) while an evaluation that can be
// cancelled runs on this thread, it is an AbandonableCall, and a cancel raises
// InterruptCancelException at once: the call is abandoned and finishes in the background.
// A call abandoned earlier and still running is waited for first, so that at most one holds
// memory and CPUs beside the evaluations that go on (a cancel ends that wait too). Otherwise the
// call runs on the calling thread. `work` and `args` as AbandonableCall takes them.
template <typename Work, typename... Args>
auto run_abandonable(bool worth_a_thread, Work work, Args... args) {
    using Result = std::invoke_result_t<Work&, Args...>;
    if (!worth_a_thread || !cancellable()) return std::invoke(work, std::move(args)...);
    if (!detail::AbandonedCalls::instance().wait_unless_cancelled()) throw InterruptCancelException();
    AbandonableCall<Result> call(work, std::move(args)...);
    while (!call.ended_within(kCancelPollPeriod)) {
        if (cancel_requested()) {
            call.abandon();
            throw InterruptCancelException();
        }
    }
    return call.get();
}

}  // namespace ml_core
}  // namespace quelt
