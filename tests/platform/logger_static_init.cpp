// A translation unit whose static initialiser logs before main() and before the test
// file's own statics: the logger must already be usable here.
#include "logger_static_init.hpp"

#include "quelt/logging.hpp"

namespace {
struct LogsAtStartup {
    LogsAtStartup() {
        quelt::Logging::CaptureLog capture(0);
        quelt::Logging::logger.log(quelt::Logging::kError, "static init {} {}", "says", 42);
        static_init_capture_ok = capture.contains("static init says 42", spdlog::level::err);
        static_init_level = static_cast<int>(quelt::Logging::logger.getLoggingLevel());
    }
};
LogsAtStartup logs_at_startup;
}  // namespace

bool static_init_capture_ok = false;
int static_init_level = -1;
