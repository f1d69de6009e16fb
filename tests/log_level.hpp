// Test helper: sets the main logger's level while it lives. The default level is warning, so
// a test that reads the engine's info or debug lines asks for them with `LogLevel info;`.
#pragma once

#include "quelt/logging.hpp"

namespace quelt_test {

class LogLevel {
public:
    explicit LogLevel(spdlog::level::level_enum level = spdlog::level::info)
        : previous_(quelt::Logging::logger.getLoggingLevel()) {
        quelt::Logging::logger.setLoggingLevel(level);
    }
    ~LogLevel() { quelt::Logging::logger.setLoggingLevel(previous_); }
    LogLevel(const LogLevel&) = delete;
    LogLevel& operator=(const LogLevel&) = delete;

private:
    spdlog::level::level_enum previous_;
};

}  // namespace quelt_test
