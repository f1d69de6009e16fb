// A blocking call run so that a cancel can abandon it: the caller gets InterruptCancelException
// at once, the call finishes on its own thread, the next such call waits for it (a cancel ends
// that wait too), and a process that ends while one still runs exits cleanly and soon. A wait
// for a lock that another run holds ends on a cancel.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/cancellation.hpp"

namespace {

using quelt::ml_core::AbandonableCall;
using quelt::ml_core::CancelScope;
using quelt::ml_core::InterruptCancelException;
using quelt::ml_core::run_abandonable;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Asks to stop from `after` its making on.
class CancelAfter : public quelt::ml_core::ProgressCallback {
public:
    explicit CancelAfter(milliseconds after) : at_(Clock::now() + after) {}
    bool should_cancel() override { return Clock::now() >= at_; }
    void on_progress() override {}

private:
    Clock::time_point at_;
};

// A call that cannot be asked to stop: sleeps `length`, then counts itself ended.
int sleeper(milliseconds length, std::shared_ptr<std::atomic<int>> ended) {
    std::this_thread::sleep_for(length);
    ++*ended;
    return 42;
}

milliseconds since(Clock::time_point start) { return std::chrono::duration_cast<milliseconds>(Clock::now() - start); }

TEST(RunAbandonable, ACancelReturnsAtOnceAndTheNextCallWaitsForTheAbandonedOne) {
    auto ended = std::make_shared<std::atomic<int>>(0);
    {
        CancelAfter cancel(milliseconds(100));
        const CancelScope scope(&cancel);
        const auto start = Clock::now();
        EXPECT_THROW(run_abandonable(true, sleeper, milliseconds(1500), ended), InterruptCancelException);
        EXPECT_LT(since(start), milliseconds(600));
        EXPECT_EQ(*ended, 0);
    }
    {
        // The next call is itself cancelled while it waits for the abandoned one.
        CancelAfter cancel(milliseconds(100));
        const CancelScope scope(&cancel);
        const auto start = Clock::now();
        EXPECT_THROW(run_abandonable(true, [] { return 1; }), InterruptCancelException);
        EXPECT_LT(since(start), milliseconds(600));
        EXPECT_EQ(*ended, 0);
    }
    CancelAfter never(milliseconds(3600 * 1000));
    const CancelScope scope(&never);
    EXPECT_EQ(run_abandonable(true, sleeper, milliseconds(10), ended), 42);
    // The abandoned call had ended before this one started.
    EXPECT_EQ(*ended, 2);
}

TEST(RunAbandonable, RunsOnTheCallingThreadWhenNothingCanCancelOrTheCallIsShort) {
    const auto caller = std::this_thread::get_id();
    const auto thread_of_call = [] { return std::this_thread::get_id(); };
    EXPECT_EQ(run_abandonable(true, thread_of_call), caller);
    CancelAfter never(milliseconds(3600 * 1000));
    const CancelScope scope(&never);
    EXPECT_EQ(run_abandonable(false, thread_of_call), caller);
    EXPECT_NE(run_abandonable(true, thread_of_call), caller);
}

TEST(RunAbandonable, TheCallsFailureReachesTheCaller) {
    CancelAfter never(milliseconds(3600 * 1000));
    const CancelScope scope(&never);
    try {
        run_abandonable(true, []() -> int { throw std::runtime_error("no room for the result"); });
        FAIL() << "no failure";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "no room for the result");
    }
}

// Counts the copies of a witness alive and says on which thread the last one went.
struct Probe {
    std::atomic<int> copies{0};
    std::atomic<bool> hold{true};
    std::promise<std::thread::id> last_gone;
};
struct Witness {
    explicit Witness(std::shared_ptr<Probe> p) : probe(std::move(p)) { ++probe->copies; }
    Witness(const Witness& other) : probe(other.probe) { ++probe->copies; }
    ~Witness() {
        if (--probe->copies == 0) probe->last_gone.set_value(std::this_thread::get_id());
    }
    std::shared_ptr<Probe> probe;
};

// The call's arguments are its own: copies made as it starts, which live on after its caller
// left it and go on its thread as it ends.
TEST(RunAbandonable, TheArgumentsOfAnAbandonedCallLiveUntilItEndsAndGoOnItsThread) {
    auto probe = std::make_shared<Probe>();
    std::future<std::thread::id> last_gone = probe->last_gone.get_future();
    {
        const Witness witness(probe);
        CancelAfter cancel(milliseconds(50));
        const CancelScope scope(&cancel);
        EXPECT_THROW(run_abandonable(
                         true,
                         [](const Witness& held) {
                             while (held.probe->hold.load()) std::this_thread::sleep_for(milliseconds(5));
                             return 0;
                         },
                         witness),
                     InterruptCancelException);
    }
    // The caller's witness has gone; the call's copy is still held.
    EXPECT_EQ(probe->copies.load(), 1);
    EXPECT_EQ(last_gone.wait_for(milliseconds(0)), std::future_status::timeout);
    probe->hold = false;
    ASSERT_EQ(last_gone.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_NE(last_gone.get(), std::this_thread::get_id());
}

template <typename Mutex>
void check_lock_waits() {
    Mutex mutex;
    std::promise<void> held, release;
    std::thread holder([&] {
        const std::lock_guard<Mutex> lock(mutex);
        held.set_value();
        release.get_future().wait();
    });
    held.get_future().wait();
    {
        CancelAfter cancel(milliseconds(50));
        const CancelScope scope(&cancel);
        std::unique_lock<Mutex> lock(mutex, std::defer_lock);
        const auto start = Clock::now();
        EXPECT_FALSE(quelt::ml_core::lock_unless_cancelled(lock));
        EXPECT_FALSE(lock.owns_lock());
        EXPECT_GE(since(start), milliseconds(40));
        EXPECT_LT(since(start), milliseconds(1000));
    }
    {
        // Uncancelled, the wait ends once the lock is free, and the lock is taken.
        CancelAfter never(milliseconds(3600 * 1000));
        const CancelScope scope(&never);
        std::unique_lock<Mutex> lock(mutex, std::defer_lock);
        std::thread releaser([&] {
            std::this_thread::sleep_for(milliseconds(100));
            release.set_value();
        });
        EXPECT_TRUE(quelt::ml_core::lock_unless_cancelled(lock));
        EXPECT_TRUE(lock.owns_lock());
        lock.unlock();
        releaser.join();
    }
    holder.join();
    // Without an evaluation that can be cancelled, a plain lock.
    std::unique_lock<Mutex> lock(mutex, std::defer_lock);
    EXPECT_TRUE(quelt::ml_core::lock_unless_cancelled(lock));
    EXPECT_TRUE(lock.owns_lock());
}

// A blocking call that can be interrupted runs on a kept thread while a cancel can reach it: the
// same thread call after call (none is started for each), two at once on two threads; a cancel
// calls the interrupt, and the call's failure reaches the caller.
TEST(RunInterruptible, RunsOnAKeptThreadAndIsInterruptedOnACancel) {
    using quelt::ml_core::run_interruptible;
    bool interrupted = false;
    const auto caller = std::this_thread::get_id();
    const auto thread_of_call = [] { return std::this_thread::get_id(); };
    const auto nothing = [] {};
    EXPECT_EQ(run_interruptible(thread_of_call, nothing, &interrupted), caller) << "nothing can cancel it";
    {
        CancelAfter never(milliseconds(3600 * 1000));
        const CancelScope scope(&never);
        const auto first = run_interruptible(thread_of_call, nothing, &interrupted);
        EXPECT_NE(first, caller);
        EXPECT_EQ(run_interruptible(thread_of_call, nothing, &interrupted), first) << "the thread is kept";
        EXPECT_THROW(run_interruptible([]() -> int { throw std::runtime_error("refused"); }, nothing, &interrupted),
                     std::runtime_error);
        EXPECT_FALSE(interrupted);
    }
    // Two calls at once, each in a scope of its own thread, hold each other's start: two threads.
    std::promise<void> both_started;
    std::shared_future<void> go = both_started.get_future().share();
    std::atomic<int> started{0};
    const auto meeting = [&] {
        if (++started == 2) both_started.set_value();
        go.wait();
        return std::this_thread::get_id();
    };
    const auto in_scope = [&] {
        CancelAfter never(milliseconds(3600 * 1000));
        const CancelScope scope(&never);
        bool own = false;
        return run_interruptible(meeting, nothing, &own);
    };
    auto other = std::async(std::launch::async, in_scope);
    const auto here = in_scope();
    EXPECT_NE(here, other.get());

    CancelAfter cancel(milliseconds(50));
    const CancelScope scope(&cancel);
    std::atomic<bool> stop{false};
    const auto start = Clock::now();
    const int result = run_interruptible(
        [&] {
            while (!stop) std::this_thread::sleep_for(milliseconds(1));
            return 7;
        },
        [&] { stop = true; }, &interrupted);
    EXPECT_EQ(result, 7);
    EXPECT_TRUE(interrupted);
    EXPECT_LT(since(start), milliseconds(1000));
}

TEST(LockUnlessCancelled, AWaitForALockAnotherThreadHoldsEndsOnACancelOrWithTheLock) {
    {
        SCOPED_TRACE("std::mutex");
        check_lock_waits<std::mutex>();
    }
    {
        SCOPED_TRACE("std::recursive_mutex");
        check_lock_waits<std::recursive_mutex>();
    }
    // A recursive mutex this thread holds is taken again at once, also under a cancel.
    std::recursive_mutex mutex;
    const std::lock_guard<std::recursive_mutex> outer(mutex);
    CancelAfter cancel(milliseconds(0));
    const CancelScope scope(&cancel);
    std::unique_lock<std::recursive_mutex> inner(mutex, std::defer_lock);
    EXPECT_TRUE(quelt::ml_core::lock_unless_cancelled(inner));
}

// The process ends while the abandoned call still sleeps: it is waited for (within the bound), and
// the exit is the clean one the program asked for.
TEST(RunAbandonableDeathTest, AProcessEndingWhileAnAbandonedCallRunsExitsCleanly) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            auto ended = std::make_shared<std::atomic<int>>(0);
            CancelAfter cancel(milliseconds(50));
            const CancelScope scope(&cancel);
            try {
                run_abandonable(true, sleeper, milliseconds(500), ended);
            } catch (const InterruptCancelException&) {
                std::exit(*ended == 0 ? 3 : 4);
            }
            std::exit(5);
        },
        testing::ExitedWithCode(3), "");
}

// A library's static state, made by the first call that uses it; its destructor (run as the
// process ends) marks it torn down and, as a library's teardown does, takes a while.
struct LibraryState {
    std::atomic<bool> alive{true};
    ~LibraryState() {
        alive = false;
        std::this_thread::sleep_for(milliseconds(100));
    }
};
LibraryState& library_state() {
    static LibraryState state;
    return state;
}

// A library call that uses the library's state for 20 s and fails the process (abort) if it
// finds that state torn down while it runs; `started` once it has made the state.
int library_call(std::shared_ptr<std::atomic<bool>> started) {
    const LibraryState& state = library_state();
    started->store(true);
    for (const auto until = Clock::now() + std::chrono::seconds(20); Clock::now() < until;) {
        if (!state.alive.load()) std::abort();
        std::this_thread::sleep_for(milliseconds(1));
    }
    return 0;
}

// Asks to stop once the call has started.
class CancelOnceStarted : public quelt::ml_core::ProgressCallback {
public:
    explicit CancelOnceStarted(std::shared_ptr<std::atomic<bool>> started) : started_(std::move(started)) {}
    bool should_cancel() override { return started_->load(); }
    void on_progress() override {}

private:
    std::shared_ptr<std::atomic<bool>> started_;
};

// The process ends beside an abandoned call that runs on for far longer than the bounded wait,
// inside a library whose static state the call made: the process ends once the wait is over,
// with the status the program gave, and the library's state stays whole while the call runs.
TEST(RunAbandonableDeathTest, AProcessEndingBesideALongAbandonedCallEndsAfterTheBoundWithItsStatus) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto start = Clock::now();
    EXPECT_EXIT(
        {
            auto started = std::make_shared<std::atomic<bool>>(false);
            CancelOnceStarted cancel(started);
            const CancelScope scope(&cancel);
            try {
                run_abandonable(true, library_call, started);
            } catch (const InterruptCancelException&) {
                std::exit(3);
            }
            std::exit(5);
        },
        testing::ExitedWithCode(3), "");
    // The child starts this program anew, waits kExitWait and ends; the call would take 20 s.
    EXPECT_LT(since(start), quelt::ml_core::kExitWait + milliseconds(4000));
}

}  // namespace
