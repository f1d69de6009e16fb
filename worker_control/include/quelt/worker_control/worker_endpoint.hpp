// The worker's side of the exchange with the worker-control library: the six shared objects
// named on the worker's command line, served one request at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace quelt {
namespace platform {
class SharedMemory;
class NamedMutex;
class NamedEvent;
}  // namespace platform

namespace ipc_engine {
namespace worker {

class WorkerEndpoint {
public:
    // Opens the objects named by argv[1..6] (data mapping, data mutex, request event, finished
    // event, async mapping, async mutex). Null with `error` set on failure.
    static std::unique_ptr<WorkerEndpoint> open(int argc, const char* const* argv, std::string& error);
    ~WorkerEndpoint();

    // Waits up to `timeout` for a request; true when one came.
    bool wait_request(std::chrono::milliseconds timeout);
    // Serves the request under the data mutex: `handler` gets the data block (request at offset 0)
    // and writes the reply over it. Then the reply is announced. False when the data mutex could
    // not be taken.
    bool serve(const std::function<void(char* block, std::size_t size)>& handler);

    // Whether the caller asked to cancel the job under way. Also counts as a sign of life.
    bool cancel_requested();
    // Reports progress of the job under way. Also counts as a sign of life.
    void write_progress(std::uint32_t processed, std::uint32_t total);
    // Shows the caller that the request thread is alive while a job runs.
    void beat();
    // The caller's heartbeat.
    std::int64_t heartbeat() const;

private:
    WorkerEndpoint() = default;
    std::unique_ptr<platform::SharedMemory> data_;
    std::unique_ptr<platform::NamedMutex> data_mutex_;
    std::unique_ptr<platform::NamedEvent> request_;
    std::unique_ptr<platform::NamedEvent> finished_;
    std::unique_ptr<platform::SharedMemory> async_;
    std::unique_ptr<platform::NamedMutex> async_mutex_;
    std::uint64_t job_ = 0;
    std::uint64_t beats_ = 0;
    bool cancel_seen_ = false;
};

}  // namespace worker
}  // namespace ipc_engine
}  // namespace quelt
