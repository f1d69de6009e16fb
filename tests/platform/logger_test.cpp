/*
 * Exercises the process-wide logger: level filtering, formatting, the two optional slots, threads
 * and the starting level. A typical test installs a CaptureLog, logs through the shared logger and
 * then inspects the captured entries. The logger outlives the tests, so its state must be put
 * back: captures end with their scope, and the tests that set a level hold a LevelGuard. Tests
 * that leave the level alone log at kError, which passes the default level of warning.
 */
#include "quelt/logging.hpp"

#include "logger_static_init.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

using quelt::Logging::CaptureLog;
using quelt::Logging::kDebug;
using quelt::Logging::kError;
using quelt::Logging::kInfo;
using quelt::Logging::logger;

namespace {

// Restores the main logger's level after a test changes it.
struct LevelGuard {
    // Read when the guard is constructed, so the guard must be declared before the test's first
    // setLoggingLevel.
    spdlog::level::level_enum saved = logger.getLoggingLevel();
    // Without this, LevelsFilterBeforeFormatting would leave the logger at off, and later tests
    // would capture nothing.
    ~LevelGuard() { logger.setLoggingLevel(saved); }
};

// A type whose formatting is counted: proves that nothing is formatted below the level.
struct Counted {
    static std::atomic<int> formatted;
};
std::atomic<int> Counted::formatted{0};

}  // namespace

// Parsing of "{}" is inherited from the int formatter. The specialisation has to stand before the
// first log call that takes a Counted.
template <>
struct fmt::formatter<Counted> : fmt::formatter<int> {
    template <typename Ctx>
    auto format(const Counted&, Ctx& ctx) const {
        ++Counted::formatted;
        // The fixed 7 makes the expected text "value 7", whatever object is passed.
        return fmt::formatter<int>::format(7, ctx);
    }
};

TEST(Logger, LoggingFromAStaticInitialiserOfAnotherTranslationUnitWorks) {
    // Set by tests/platform/logger_static_init.cpp before main() ran.
    EXPECT_TRUE(static_init_capture_ok);
    // The variable starts at -1 by constant initialisation, which comes before any constructor
    // runs, so the value written at startup is not overwritten later.
    EXPECT_GE(static_init_level, 0);
}

TEST(Logger, LevelsFilterBeforeFormatting) {
    LevelGuard guard;
    CaptureLog capture;
    struct Case {
        spdlog::level::level_enum main_level;
        // spdlog numbers its levels from trace 0 to critical 5, with off at 6. A message passes
        // when its number is at least the main level: info is 2, so 1 is dropped and 2 passes,
        // while off drops even 5.
        int message_level;
        bool passes;
    };
    const Case cases[] = {
        {spdlog::level::trace, 0, true}, {spdlog::level::info, 0, false}, {spdlog::level::info, 1, false},
        {spdlog::level::info, 2, true},  {spdlog::level::info, 4, true},  {spdlog::level::err, 3, false},
        {spdlog::level::err, 4, true},   {spdlog::level::err, 5, true},   {spdlog::level::off, 5, false},
    };
    for (const auto& c : cases) {
        capture.clear();
        Counted::formatted = 0;
        logger.setLoggingLevel(c.main_level);
        EXPECT_EQ(logger.getLoggingLevel(), c.main_level);
        logger.log(c.message_level, "value {}", Counted{});
        const auto entries = capture.entries();
        SCOPED_TRACE(testing::Message() << "main " << c.main_level << " message " << c.message_level);
        // Exactly one formatting for a message that passes; a second one would give 2 and fail.
        EXPECT_EQ(Counted::formatted.load(), c.passes ? 1 : 0);
        // An ASSERT, because entries[0] below must exist.
        ASSERT_EQ(entries.size(), c.passes ? 1u : 0u);
        if (c.passes) {
            EXPECT_EQ(entries[0].text, "value 7");
            EXPECT_EQ(static_cast<int>(entries[0].level), c.message_level);
        }
    }
}

TEST(Logger, FormatsEveryArgumentKindTheEngineUses) {
    CaptureLog capture;
    const std::string text = "std::string";
    // This is -1099511627776, too wide for 32 bits; the unsigned value below, 2^63, does not fit a
    // signed 64-bit integer either.
    const int64_t big = -(int64_t(1) << 40);
    const uint64_t ubig = uint64_t(1) << 63;
    logger.log(kError, "{} {} {} {} {} {}", "c-string", text, -12, big, ubig, true);
    logger.log(kError, "{}", "a fixed message given as an argument");
    logger.log(kError, "a fixed message as the format itself");
    const auto entries = capture.entries();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].text, "c-string std::string -12 -1099511627776 9223372036854775808 true");
    EXPECT_EQ(entries[1].text, "a fixed message given as an argument");
    EXPECT_EQ(entries[2].text, "a fixed message as the format itself");
}

TEST(Logger, LongMessagesGrowPastTheInlineBuffer) {
    CaptureLog capture;
    // With the brackets the finished text has 5002 characters, and comparing it whole shows a cut
    // at either end.
    const std::string long_text(5000, 'x');
    logger.log(kError, "<{}>", long_text);
    const auto entries = capture.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].text, "<" + long_text + ">");
}

TEST(Logger, DelegateWritesTheFinishedTextToTheGivenLogger) {
    CaptureLog capture(0);
    // The delegate writes to exactly the logger it is given, at the given level,
    // whatever the main logger's level.
    quelt::Logging::Logger::DelegateToLogger(logger.optionalLogger(0), spdlog::level::warn, "direct {} text");
    // A null logger is skipped quietly, so the capture still holds one entry.
    quelt::Logging::Logger::DelegateToLogger(nullptr, spdlog::level::warn, "ignored");
    const auto entries = capture.entries();
    ASSERT_EQ(entries.size(), 1u);
    // The braces survive because finished text is not formatted a second time.
    EXPECT_EQ(entries[0].text, "direct {} text");
    EXPECT_EQ(entries[0].level, spdlog::level::warn);
}

TEST(Logger, BothOptionalLoggersReceiveWhatPassedTheMainLevel) {
    LevelGuard guard;
    logger.setLoggingLevel(spdlog::level::info);
    CaptureLog first(0);
    CaptureLog second(1);
    logger.log(kInfo, "to {}", "both");
    logger.log(kDebug, "to none");
    EXPECT_TRUE(first.contains("to both"));
    EXPECT_TRUE(second.contains("to both"));
    EXPECT_FALSE(first.contains("to none"));
    EXPECT_FALSE(second.contains("to none"));
}

TEST(Logger, NestedCapturesRestoreTheSlot) {
    CaptureLog outer(1);
    {
        CaptureLog inner(1);
        logger.log(kError, "inner message");
        EXPECT_TRUE(inner.contains("inner message"));
    }
    // The inner capture's end must put the outer one back in slot 1, not leave the slot empty.
    logger.log(kError, "outer message");
    EXPECT_TRUE(outer.contains("outer message"));
    EXPECT_FALSE(outer.contains("inner message"));
}

TEST(Logger, ManyThreadsLogAndSwapOptionalLoggersSafely) {
    CaptureLog capture(0);
    constexpr int kThreads = 8;
    constexpr int kMessages = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kMessages; ++i) {
                logger.log(kError, "thread {} message {}", t, i);
                // Runs at i = 0, 50, ... 450, ten times per thread. It uses slot 1, so the capture
                // in slot 0 must still receive all 8 * 500 = 4000 messages.
                if (i % 50 == 0) CaptureLog churn(1);  // set and clear the other slot meanwhile
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(capture.entries().size(), size_t(kThreads * kMessages));
}

// Without QUELT_LOG_LEVEL the logger starts at warning. The logger_level_from_environment_* tests
// run this with QUELT_LOG_LEVEL set before the process started and the level it must give in
// QUELT_TEST_EXPECTED_LOG_LEVEL.
TEST(Logger, StartsAtTheLevelTheEnvironmentNames) {
    const char* value = std::getenv("QUELT_LOG_LEVEL");
    const char* expected = std::getenv("QUELT_TEST_EXPECTED_LOG_LEVEL");
    // A level set without an expected value leaves nothing to compare with, so the test is
    // skipped.
    if (expected == nullptr && value != nullptr) GTEST_SKIP() << "QUELT_LOG_LEVEL is set from outside";
    const int level = expected != nullptr ? std::atoi(expected) : static_cast<int>(spdlog::level::warn);
    EXPECT_EQ(static_cast<int>(logger.getLoggingLevel()), level) << "QUELT_LOG_LEVEL=" << (value ? value : "(unset)");
    EXPECT_EQ(static_init_level, level);  // already in force for static initialisers
}

TEST(Logger, SlotsOutsideZeroAndOneAreRefused) {
    EXPECT_EQ(logger.optionalLogger(2), nullptr);
    // The nearest values on either side of the valid range. Reading a bad slot gives null, whereas
    // setting one throws.
    for (const int slot : {-1, 2}) {
        try {
            logger.setOptionalLogger(slot, nullptr);
            ADD_FAILURE() << "slot " << slot << " taken";
        } catch (const std::out_of_range& error) {
            EXPECT_EQ(std::string(error.what()), "optional logger slot must be 0 or 1, not " + std::to_string(slot));
        }
    }
}
