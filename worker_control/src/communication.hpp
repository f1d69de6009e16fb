// The six named objects the library shares with its worker: the data objects that carry one
// request and its reply, and the async objects (heartbeat, cancel flag, progress).
#pragma once

#include "quelt/platform/shared_memory.hpp"
#include "quelt/platform/sync.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace quelt {
namespace ipc_engine {
namespace utils {

class AsyncElements;

// The data block (mapped once for the object's life: a fresh mapping would cost a page fault per
// page on every call), its mutex, and the request and finished events.
class CommunicationElements {
public:
    CommunicationElements(std::unique_ptr<platform::SharedMemory> data_mapping,
                          std::unique_ptr<platform::NamedMutex> data_mutex,
                          std::unique_ptr<platform::NamedEvent> request_event,
                          std::unique_ptr<platform::NamedEvent> finished_event);

    // Data mapping, data mutex, request event, finished event.
    std::vector<std::string> get_names() const;
    // Keeps the record of the data block's reserved memory in `async`, which the worker reads and
    // writes as well: the worker gives memory back that this side may have reserved before.
    void share_reserved_record(std::shared_ptr<AsyncElements> async);
    // Copies the request to the start of the data block under the data mutex.
    bool copy_to_shared_memory(const void* request, std::size_t size);
    bool signal_request();
    // Drops a finished signal that belongs to no call under way.
    void discard_finished();
    platform::WaitResult wait_finished(std::chrono::milliseconds timeout);
    // Calls `callback` with the start of the data block under the data mutex.
    bool read_reply(const std::function<void(char*)>& callback);
    std::size_t block_size() const { return data_mapping_->size(); }

private:
    std::unique_ptr<platform::SharedMemory> data_mapping_;
    std::unique_ptr<platform::NamedMutex> data_mutex_;
    std::unique_ptr<platform::NamedEvent> request_event_;
    std::unique_ptr<platform::NamedEvent> finished_event_;
    std::shared_ptr<AsyncElements> record_holder_;  // holds the record of share_reserved_record
};

// The 1024-byte async block, kept mapped, and its mutex (created for the worker).
class AsyncElements {
public:
    AsyncElements(std::unique_ptr<platform::SharedMemory> mapping, std::unique_ptr<platform::NamedMutex> mutex);

    // Async mapping, async mutex.
    std::vector<std::string> get_names() const;
    // Stores the next heartbeat (a random number in [0, 1000000]).
    void write_heartbeat();
    // Sets the cancel flag for the job under way.
    void request_cancel();
    // Clears the cancel flag and announces the number and size of the job about to be sent.
    void begin_job(std::uint64_t job, std::size_t request_bytes);
    // Tells the worker that the reply of `job` has been read: the block is free for it again.
    void reply_read(std::uint64_t job);
    bool read_progress(std::uint64_t* processed, std::uint64_t* total) const;
    // The job the worker last answered.
    std::uint64_t finished_job() const;
    // The job the worker last took up.
    std::uint64_t taken_job() const;
    // Where both sides record the data block's reserved memory.
    void* reserved_record() const;
    // The worker's sign of life while it works on a request.
    std::uint64_t worker_beat() const;
    // How often request_cancel was called.
    std::uint64_t cancel_requests() const { return cancel_requests_.load(); }

private:
    std::unique_ptr<platform::SharedMemory> mapping_;
    std::unique_ptr<platform::NamedMutex> mutex_;
    std::mt19937 generator_;
    std::uniform_int_distribution<int> distribution_{0, 1000000};
    std::mutex cancel_writer_;  // cancel_job may come from any thread; the flag has one writer at a time
    std::atomic<std::uint64_t> cancel_requests_{0};
};

std::optional<std::shared_ptr<CommunicationElements>> create_communication_elements();
std::optional<std::shared_ptr<AsyncElements>> create_async_elements();

// `length` random characters for object names.
std::string random_name_suffix(std::size_t length);
// The system's text for the calling thread's last error.
std::string last_error_text();

}  // namespace utils
}  // namespace ipc_engine
}  // namespace quelt
