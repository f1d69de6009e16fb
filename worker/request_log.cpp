/*
 * Replaces the main logger's sinks with one that forwards to them and, between begin and end,
 * queues error lines; end then writes or drops the queue. The base class's mutex guards the flag
 * and queue against threads that log meanwhile.
 */
#include "worker/request_log.hpp"

#include <spdlog/details/log_msg_buffer.h>
#include <spdlog/sinks/base_sink.h>

#include <mutex>
#include <vector>

#include "quelt/logging.hpp"

namespace quelt {
namespace ipc {
namespace worker {

struct RequestLog::Sink final : spdlog::sinks::base_sink<std::mutex> {
    explicit Sink(std::vector<spdlog::sink_ptr> wrapped) : targets(std::move(wrapped)) {}

    void begin() {
        std::lock_guard<std::mutex> lock(mutex_);
        holding = true;
    }
    void end(bool failure_reported) {
        // The base class calls sink_it_ with this non-recursive mutex already held, so write must
        // not lock it.
        std::lock_guard<std::mutex> lock(mutex_);
        holding = false;
        if (!failure_reported)
            for (const auto& message : held) write(message);
        held.clear();
    }

    void sink_it_(const spdlog::details::log_msg& message) override {
        // At level info an error is held while a later warning passes straight on, so their order
        // can change.
        if (holding && message.level >= spdlog::level::err &&
            Logging::logger.getLoggingLevel() > spdlog::level::debug) {
            // The buffer copies the text, which the message only views.
            held.emplace_back(message);
            return;
        }
        write(message);
    }
    void flush_() override {
        for (const auto& target : targets) target->flush();
    }
    void write(const spdlog::details::log_msg& message) {
        for (const auto& target : targets)
            if (target->should_log(message.level)) target->log(message);
    }

    std::vector<spdlog::sink_ptr> targets;
    bool holding = false;
    std::vector<spdlog::details::log_msg_buffer> held;
};

RequestLog::RequestLog() : sink_(std::make_shared<Sink>(Logging::logger.mainLogger()->sinks())) {
    Logging::logger.mainLogger()->sinks() = {sink_};
}

RequestLog::~RequestLog() {
    // Lines still held from an unfinished request are written, not lost with the sink.
    sink_->end(false);
    Logging::logger.mainLogger()->sinks() = sink_->targets;
}

void RequestLog::begin() { sink_->begin(); }

void RequestLog::end(bool failure_reported) { sink_->end(failure_reported); }

}  // namespace worker
}  // namespace ipc
}  // namespace quelt
