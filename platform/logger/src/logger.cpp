#include "quelt/logging.hpp"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <cstdlib>
#include <mutex>
#include <new>
#include <stdexcept>
#include <type_traits>

namespace quelt {
namespace Logging {

namespace {
// Storage of the one Logger. It is constructed by the first LoggerInitializer and
// destroyed by the last one, whatever the order of static initialisation.
alignas(Logger) unsigned char logger_storage[sizeof(Logger)];
int initializer_count = 0;  // zero-initialised before any dynamic initialisation

// Warning by default: the engine's info lines (two per evaluated node) are diagnostics, asked
// for with QUELT_LOG_LEVEL=info.
spdlog::level::level_enum level_from_environment() {
    constexpr auto kDefault = spdlog::level::warn;
    const char* value = std::getenv("QUELT_LOG_LEVEL");
    if (value == nullptr || *value == '\0') return kDefault;
    char* end = nullptr;
    const long n = std::strtol(value, &end, 10);
    if (end != value && *end == '\0' && n >= 0 && n <= 6) return static_cast<spdlog::level::level_enum>(n);
    const std::string name(value);
    const auto named = spdlog::level::from_str(name);
    // from_str answers "off" for names it does not know; only "off" itself means off.
    return (named == spdlog::level::off && name != "off") ? kDefault : named;
}
}  // namespace

Logger& logger = reinterpret_cast<Logger&>(logger_storage);

Logger::Logger() {
    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    main_logger_ = std::make_shared<spdlog::logger>("quelt", std::move(sink));
    main_logger_->set_pattern("[%Y-%m-%d %H:%M:%S.%e] [%l] %v");
    main_logger_->set_level(level_from_environment());
    main_logger_->flush_on(spdlog::level::warn);
}

Logger::~Logger() {
    for (auto& slot : optional_) std::atomic_store(&slot, std::shared_ptr<spdlog::logger>());
    if (main_logger_) main_logger_->flush();
}

void Logger::DelegateToLogger(std::shared_ptr<spdlog::logger> target, spdlog::level::level_enum level,
                              std::string text) {
    if (!target) return;
    target->log(level, spdlog::string_view_t(text.data(), text.size()));
}

spdlog::level::level_enum Logger::getLoggingLevel() const { return main_logger_->level(); }

void Logger::setLoggingLevel(spdlog::level::level_enum level) { main_logger_->set_level(level); }

std::shared_ptr<spdlog::logger> Logger::optionalLogger(int slot) const {
    if (slot < 0 || slot > 1) return {};
    return std::atomic_load(&optional_[slot]);
}

std::shared_ptr<spdlog::logger> Logger::setOptionalLogger(int slot, std::shared_ptr<spdlog::logger> target) {
    // The logging library sits below the engine's error idiom (which logs through it): a plain throw.
    if (slot < 0 || slot > 1) throw std::out_of_range(fmt::format("optional logger slot must be 0 or 1, not {}", slot));
    return std::atomic_exchange(&optional_[slot], std::move(target));
}

LoggerInitializer::LoggerInitializer() {
    if (initializer_count++ == 0) new (&logger_storage) Logger();
}

LoggerInitializer::~LoggerInitializer() {
    if (--initializer_count == 0) reinterpret_cast<Logger*>(&logger_storage)->~Logger();
}

// ---------------------------------------------------------------- capture sink

struct CaptureLog::Sink : spdlog::sinks::base_sink<std::mutex> {
    std::vector<Entry> entries;
    std::mutex read_mutex;

    void sink_it_(const spdlog::details::log_msg& msg) override {
        std::lock_guard<std::mutex> lock(read_mutex);
        entries.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}
};

CaptureLog::CaptureLog(int slot) : slot_(slot), sink_(std::make_shared<Sink>()) {
    auto target = std::make_shared<spdlog::logger>("quelt-capture", sink_);
    target->set_level(spdlog::level::trace);
    previous_ = logger.setOptionalLogger(slot_, std::move(target));
}

CaptureLog::~CaptureLog() { logger.setOptionalLogger(slot_, std::move(previous_)); }

std::vector<CaptureLog::Entry> CaptureLog::entries() const {
    std::lock_guard<std::mutex> lock(sink_->read_mutex);
    return sink_->entries;
}

bool CaptureLog::contains(const std::string& text, spdlog::level::level_enum level) const {
    std::lock_guard<std::mutex> lock(sink_->read_mutex);
    for (const auto& e : sink_->entries)
        if (e.level >= level && e.text.find(text) != std::string::npos) return true;
    return false;
}

void CaptureLog::clear() {
    std::lock_guard<std::mutex> lock(sink_->read_mutex);
    sink_->entries.clear();
}

}  // namespace Logging
}  // namespace quelt
