// The worker manager: one worker process for all users of this library in the calling process.
#pragma once

#include "communication.hpp"
#include "worker_process.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace quelt {
namespace ipc_engine {
namespace worker_manager {

struct Interface {
    Interface() = default;
    // Ends a worker that no user forgot before the library is unloaded.
    ~Interface();
    Interface(const Interface&) = delete;
    Interface& operator=(const Interface&) = delete;

    std::atomic<bool> stop_heartbeat{false};
    // Replaced under `mutex`; read with atomic loads by the threads that take no lock.
    std::shared_ptr<utils::CommunicationElements> communication;
    std::shared_ptr<utils::AsyncElements> async;
    WorkerProcess process;
    std::mutex mutex;
    bool initialised = false;
    std::int32_t plugin_count = 0;
    std::thread heartbeat;
    std::string exe_path;
    bool show_console = false;

    // Guards starting and joining `heartbeat` (stop_heartbeat_blocking takes no Interface lock).
    std::mutex heartbeat_mutex;
    // Wakes the heartbeat thread early when it is told to stop.
    std::mutex heartbeat_sleep_mutex;
    std::condition_variable heartbeat_wake;
    // Numbers the requests, so that a reply is matched to its request.
    std::uint64_t last_job = 0;
};

// Writes a heartbeat into the Interface's async block once a second until told to stop.
void heartbeat_thread(Interface* iface);

}  // namespace worker_manager
}  // namespace ipc_engine
}  // namespace quelt
