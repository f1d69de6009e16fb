// A blocking call run so that a cancel can abandon it: the caller gets EvaluationCancelled at
// once, the call finishes on its own thread, the next such call waits for it (a cancel ends that
// wait too), and a process that ends while one still runs exits cleanly.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <thread>

#include "core/cancellation.hpp"

namespace {

using quelt::ml_core::CancelScope;
using quelt::ml_core::EvaluationCancelled;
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
auto sleeper(milliseconds length, std::shared_ptr<std::atomic<int>> ended) {
    return [length, ended] {
        std::this_thread::sleep_for(length);
        ++*ended;
        return 42;
    };
}

milliseconds since(Clock::time_point start) { return std::chrono::duration_cast<milliseconds>(Clock::now() - start); }

TEST(RunAbandonable, ACancelReturnsAtOnceAndTheNextCallWaitsForTheAbandonedOne) {
    auto ended = std::make_shared<std::atomic<int>>(0);
    {
        CancelAfter cancel(milliseconds(100));
        const CancelScope scope(&cancel);
        const auto start = Clock::now();
        EXPECT_THROW(run_abandonable(true, sleeper(milliseconds(1500), ended)), EvaluationCancelled);
        EXPECT_LT(since(start), milliseconds(600));
        EXPECT_EQ(*ended, 0);
    }
    {
        // The next call is itself cancelled while it waits for the abandoned one.
        CancelAfter cancel(milliseconds(100));
        const CancelScope scope(&cancel);
        const auto start = Clock::now();
        EXPECT_THROW(run_abandonable(true, [] { return 1; }), EvaluationCancelled);
        EXPECT_LT(since(start), milliseconds(600));
        EXPECT_EQ(*ended, 0);
    }
    CancelAfter never(milliseconds(3600 * 1000));
    const CancelScope scope(&never);
    EXPECT_EQ(run_abandonable(true, sleeper(milliseconds(10), ended)), 42);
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

// The process ends while the abandoned call still sleeps: it is joined as the process's objects
// are destroyed, and the exit is the clean one the program asked for.
TEST(RunAbandonableDeathTest, AProcessEndingWhileAnAbandonedCallRunsExitsCleanly) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            auto ended = std::make_shared<std::atomic<int>>(0);
            CancelAfter cancel(milliseconds(50));
            const CancelScope scope(&cancel);
            try {
                run_abandonable(true, sleeper(milliseconds(500), ended));
            } catch (const EvaluationCancelled&) {
                std::exit(*ended == 0 ? 3 : 4);
            }
            std::exit(5);
        },
        testing::ExitedWithCode(3), "");
}

}  // namespace
