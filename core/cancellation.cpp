#include "core/cancellation.hpp"

#include <algorithm>
#include <condition_variable>
#include <iostream>

#include "quelt/logging.hpp"
#include "quelt/platform/process_end.hpp"
#include "quelt/platform/sync.hpp"
#include "quelt/platform/system.hpp"

namespace quelt {
namespace ml_core {

namespace {

template <typename Mutex>
bool lock_in_steps(std::unique_lock<Mutex>& lock) {
    if (lock.try_lock()) return true;
    if (!cancellable()) {
        lock.lock();
        return true;
    }
    Mutex& mutex = *lock.mutex();
    while (!platform::lock_within(mutex, kCancelPollPeriod))
        if (cancel_requested()) return false;
    lock = std::unique_lock<Mutex>(mutex, std::adopt_lock);
    return true;
}

// At the process's end (exit, or main returning), hooked in each time a call is abandoned: see
// kExitWait. A call abandoned later hooks in again, after the libraries it uses.
void wait_at_exit(int status) {
    if (detail::AbandonedCalls::instance().wait_for(kExitWait)) return;
    Logging::logger.log(Logging::kInfo, "the process ends while calls left running after a cancel still run");
    for (int slot = 0; slot < 2; ++slot)
        if (const auto optional = Logging::logger.optionalLogger(slot)) optional->flush();
    std::cout.flush();
    std::clog.flush();
    platform::end_process_now(status);
}

}  // namespace

bool lock_unless_cancelled(std::unique_lock<std::mutex>& lock) { return lock_in_steps(lock); }
bool lock_unless_cancelled(std::unique_lock<std::recursive_mutex>& lock) { return lock_in_steps(lock); }

namespace detail {

AbandonedCalls& AbandonedCalls::instance() {
    // Never destroyed (see kExitWait): no destructor of a static object waits for a call.
    static AbandonedCalls* const calls = new AbandonedCalls();
    return *calls;
}

void AbandonedCalls::keep(std::thread thread, std::shared_ptr<const std::atomic<bool>> done) {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        join_ended();
        calls_.push_back({std::move(thread), std::move(done)});
    }
    platform::call_at_exit(&wait_at_exit);
}

bool AbandonedCalls::join_ended() {
    const int self = platform::current_process().pid;
    if (owner_ != self) {
        // A forked child: the threads are its parent's, not its own.
        for (Call& call : calls_) call.thread.detach();
        calls_.clear();
        owner_ = self;
    }
    const auto ended =
        std::stable_partition(calls_.begin(), calls_.end(), [](const Call& call) { return !call.done->load(); });
    for (auto it = ended; it != calls_.end(); ++it) it->thread.join();
    calls_.erase(ended, calls_.end());
    return calls_.empty();
}

bool AbandonedCalls::wait_unless_cancelled() {
    for (;;) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (join_ended()) return true;
        }
        if (cancel_requested()) return false;
        std::this_thread::sleep_for(kCancelPollPeriod);
    }
}

bool AbandonedCalls::wait_for(std::chrono::milliseconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    for (;;) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (join_ended()) return true;
        }
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(kCancelPollPeriod);
    }
}

namespace {

// The kept threads: each waits for one task at a time in its own slot, and goes back to the
// idle list when it has run it. Never destroyed: at the process's end the idle ones are
// blocked in their wait.
class KeptThreads {
public:
    static KeptThreads& instance() {
        static KeptThreads* const threads = new KeptThreads();
        return *threads;
    }

    void run(std::function<void()> task, std::function<void()> then) {
        Slot* slot = nullptr;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (!idle_.empty()) {
                slot = idle_.back();
                idle_.pop_back();
            }
        }
        if (slot == nullptr) {
            auto made = std::make_unique<Slot>();
            std::thread(&KeptThreads::serve, this, made.get()).detach();  // may throw: nothing kept then
            slot = made.release();
        }
        {
            const std::lock_guard<std::mutex> lock(slot->mutex);
            slot->task = std::move(task);
            slot->then = std::move(then);
        }
        slot->ready.notify_one();
    }

private:
    struct Slot {
        std::mutex mutex;
        std::condition_variable ready;
        std::function<void()> task;
        std::function<void()> then;
    };

    void serve(Slot* slot) {
        for (;;) {
            std::function<void()> task, then;
            {
                std::unique_lock<std::mutex> lock(slot->mutex);
                slot->ready.wait(lock, [slot] { return static_cast<bool>(slot->task); });
                task = std::move(slot->task);
                then = std::move(slot->then);
                slot->task = nullptr;
                slot->then = nullptr;
            }
            task();  // the task keeps its own exceptions (a packaged task)
            task = nullptr;
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                idle_.push_back(slot);
            }
            then();
            then = nullptr;
        }
    }

    std::mutex mutex_;  // guards idle_
    std::vector<Slot*> idle_;
};

}  // namespace

void run_on_kept_thread(std::function<void()> task, std::function<void()> then) {
    KeptThreads::instance().run(std::move(task), std::move(then));
}

}  // namespace detail

}  // namespace ml_core
}  // namespace quelt
