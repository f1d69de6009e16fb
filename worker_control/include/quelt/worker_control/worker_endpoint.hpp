// The worker's side of the exchange with the worker-control library: the six shared objects
// named on the worker's command line, served one request at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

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

    // Makes the first `bytes` of the data block writable before a reply is written there: the
    // block takes memory only as it is used. False with `error` set when there is no room.
    bool reserve(std::size_t bytes, std::string& error);
    // Called by the handler when its reply asks the caller for more for the same work (data for
    // it): the memory that work needed is kept for the requests that follow. Otherwise the reply
    // ends the work, and the memory the block took beyond that reply and the resting size goes.
    void work_goes_on() { work_goes_on_ = true; }
    // Gives back what the data block holds beyond its resting size once the worker has been idle
    // for a while and the caller has read the last reply. Called between requests.
    void give_back_when_idle();

    // Whether the caller asked to cancel the job under way. Also counts as a sign of life.
    bool cancel_requested();
    // Reports progress of the job under way. Also counts as a sign of life.
    void write_progress(std::uint32_t processed, std::uint32_t total);
    // Shows the caller that the worker is alive while a job runs. Any thread may call it.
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
    // Gives back the block's memory past the first `keep` bytes when it holds more; under the data mutex.
    void give_back_beyond(std::size_t keep);

    std::uint64_t job_ = 0;
    std::size_t request_bytes_ = 0;
    // The largest request or reply of the work under way, and whether the last reply ended it.
    std::size_t work_bytes_ = 0;
    bool work_goes_on_ = false;
    // Since when the worker has been idle with its last reply read; none while that is not so.
    std::optional<std::chrono::steady_clock::time_point> idle_since_;
    std::mutex beat_mutex_;  // the request thread and a KeepAlive thread both beat
    std::uint64_t beats_ = 0;
    bool cancel_seen_ = false;
};

// Beats for the endpoint from a thread of its own every `period` while it is active, so that work
// which uses no CPU and reports nothing for a long time (a node that waits) is not taken for a
// hung worker. Work that may hang for good must not run under it: only a cancel ends it. The
// thread lives as long as the object; a worker keeps one and turns it on per request, which costs
// no thread start on the way of each reply. Turning it on or off wakes the thread only when it has
// been idle for `linger`: until then it looks at the switch once a period, so that a request
// beats within two periods of its start and requests in quick succession cost no wake-up at all.
class KeepAlive {
public:
    explicit KeepAlive(WorkerEndpoint& endpoint, bool active = true,
                       std::chrono::milliseconds period = std::chrono::milliseconds(250),
                       std::chrono::milliseconds linger = std::chrono::seconds(5));
    ~KeepAlive();
    KeepAlive(const KeepAlive&) = delete;
    KeepAlive& operator=(const KeepAlive&) = delete;

    void set_active(bool active);

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool active_ = true;
    bool stop_ = false;
    bool sleeping_ = false;  // waiting without a time-out for set_active(true)
    std::thread thread_;
};

// Serves one request: gets the data block (request at offset 0, `size` bytes) and writes the
// reply over it. False when no reply could be written: the worker then ends with exit code 1,
// since its caller would otherwise wait for a reply that never comes.
using RequestHandler = std::function<bool(WorkerEndpoint& endpoint, char* block, std::size_t size)>;

// The whole life of a worker program: ties the process to its parent, opens the objects named
// on the command line and serves requests one at a time until the process is ended. Returns the
// exit code when the worker cannot start (1: not tied to its parent, 2: objects not opened) or
// its handler failed (1); `program` names the worker in its lines on standard error.
int run_worker(const char* program, int argc, const char* const* argv, const RequestHandler& handler);

}  // namespace worker
}  // namespace ipc_engine
}  // namespace quelt
