// quelt_src_logger: the one process-wide logger of quelt.
//
// Every component logs through quelt::Logging::logger.log(kInfo, "{} ...", args...).
// The template below formats in the caller's code and hands the finished text to the
// library (DelegateToLogger), first to the main logger, then to each optional logger
// that is set. A message below the main logger's level costs one comparison.
//
// Each translation unit that includes this header holds one LoggerInitializer, so the
// logger exists before the first and after the last use, even from static initialisers
// of other translation units.
#pragma once

#include <spdlog/spdlog.h>
#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#if defined(QUELT_LOGGER_BUILDING)
#define QUELT_LOGGER_API __attribute__((visibility("default")))
#else
#define QUELT_LOGGER_API
#endif

namespace quelt {
namespace Logging {

// The levels components log at: logger.log(kInfo, ...). They are spdlog's level numbers.
constexpr int kTrace = spdlog::level::trace;
constexpr int kDebug = spdlog::level::debug;
constexpr int kInfo = spdlog::level::info;
constexpr int kWarning = spdlog::level::warn;
constexpr int kError = spdlog::level::err;
constexpr int kCritical = spdlog::level::critical;

class QUELT_LOGGER_API Logger {
public:
    Logger();
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // Writes a finished text to one spdlog logger.
    static void DelegateToLogger(std::shared_ptr<spdlog::logger> target, spdlog::level::level_enum level,
                                 std::string text);

    // The main logger's current level.
    spdlog::level::level_enum getLoggingLevel() const;

    // Whether a message at `level` passes the main logger's level; callers check it before
    // building costly arguments.
    bool logging_at(int level) const { return level >= static_cast<int>(main_logger_->level()); }

    // Formats and writes one message; nothing happens below the main logger's level.
    template <typename... Args>
    void log(int level, fmt::format_string<Args...> format, Args&&... args) {
        if (!logging_at(level)) return;
        fmt::basic_memory_buffer<char, 500> buffer;
        fmt::format_to(std::back_inserter(buffer), format, std::forward<Args>(args)...);
        std::string text(buffer.data(), buffer.size());
        const auto lvl = static_cast<spdlog::level::level_enum>(level);
        DelegateToLogger(main_logger_, lvl, text);
        if (auto first = optionalLogger(0)) DelegateToLogger(std::move(first), lvl, text);
        if (auto second = optionalLogger(1)) DelegateToLogger(std::move(second), lvl, text);
    }

    // --- configuration (ours; not used by the engine's hot paths) ---

    // Sets the main logger's level (0 trace ... 5 critical, 6 off).
    void setLoggingLevel(spdlog::level::level_enum level);
    // The main logger (always present; writes to stderr).
    std::shared_ptr<spdlog::logger> mainLogger() const { return main_logger_; }
    // One of the two optional loggers (slot 0 or 1); empty when not set.
    std::shared_ptr<spdlog::logger> optionalLogger(int slot) const;
    // Sets or clears (nullptr) an optional logger; returns the previous one.
    std::shared_ptr<spdlog::logger> setOptionalLogger(int slot, std::shared_ptr<spdlog::logger> target);

private:
    std::shared_ptr<spdlog::logger> main_logger_;
    std::shared_ptr<spdlog::logger> optional_[2];
};

// The one logger object (constructed by the first LoggerInitializer).
QUELT_LOGGER_API extern Logger& logger;

class QUELT_LOGGER_API LoggerInitializer {
public:
    LoggerInitializer();
    ~LoggerInitializer();
    LoggerInitializer(const LoggerInitializer&) = delete;
    LoggerInitializer& operator=(const LoggerInitializer&) = delete;
};

// Keeps the logger alive for as long as this translation unit may log.
static LoggerInitializer logger_initializer_;

// Collects every message that passes the main logger's level while it lives, in an
// optional logger slot. Meant for tests: `CaptureLog capture; ...; capture.contains("text")`.
class QUELT_LOGGER_API CaptureLog {
public:
    struct Entry {
        spdlog::level::level_enum level;
        std::string text;
    };
    explicit CaptureLog(int slot = 1);
    ~CaptureLog();
    CaptureLog(const CaptureLog&) = delete;
    CaptureLog& operator=(const CaptureLog&) = delete;

    std::vector<Entry> entries() const;
    // True when some captured message (at `level` or above) contains `text`.
    bool contains(const std::string& text, spdlog::level::level_enum level = spdlog::level::trace) const;
    void clear();

private:
    struct Sink;
    int slot_;
    std::shared_ptr<Sink> sink_;
    std::shared_ptr<spdlog::logger> previous_;
};

}  // namespace Logging
}  // namespace quelt
