/*
 * Holds the calling side's half of the exchange with the worker: the data block with its mutex and
 * two events, and the small async block beside it. A request is copied into the data block under
 * the data mutex and announced through one event; the other event tells when the reply, which lies
 * over the request, can be read under the same mutex. Job number, cancel flag, heartbeat and
 * progress go through the async block without that mutex. The two halves meet where the data
 * mapping keeps its count of reserved bytes inside the async block. Failures are logged here and
 * reach the caller as false, a wait result or an empty optional.
 */
#include "communication.hpp"

#include "quelt/logging.hpp"
#include "quelt/platform/system.hpp"
#include "quelt/worker_control/protocol.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <system_error>
#include <thread>

namespace quelt {
namespace ipc_engine {
namespace utils {

namespace {

// The worker holds the data mutex for as long as it serves a request, so an access that comes too
// early waits here for up to 30 seconds before it fails.
constexpr std::chrono::milliseconds kDataMutexTimeout{30000};

using platform::LockResult;

// Messages of one guarded access to the data block.
struct AccessMessages {
    // Logged only where an abandoned block is refused; an access that takes the block over logs a
    // fixed warning instead.
    const char* abandoned;
    const char* timed_out;
    // Ends with a separator because the lock's own error text is appended directly to it.
    const char* failed;
    const char* not_owned;
};

std::unique_ptr<platform::SharedMemory> create_mapping(const std::string& kind, std::size_t size) {
    const std::string name = platform::unique_object_name(kind);
    std::string error;
    auto mapping = platform::SharedMemory::create(name, size, error);
    if (!mapping) {
        Logging::logger.log(Logging::kError,
                            "Could not create a file mapping with the name: {},  because of the error: {}.", name,
                            error);
    }
    return mapping;
}

std::unique_ptr<platform::NamedMutex> create_mutex(const std::string& kind) {
    const std::string name = platform::unique_object_name(kind);
    std::string error;
    auto mutex = platform::NamedMutex::create(name, error);
    if (!mutex) {
        Logging::logger.log(Logging::kError,
                            "Could not create a memory mutex with the name: {},  because of the error: {}.", name,
                            error);
    }
    return mutex;
}

// `what` serves the log line only; the object's name is made from `kind`.
std::unique_ptr<platform::NamedEvent> create_event(const std::string& kind, const char* what) {
    const std::string name = platform::unique_object_name(kind);
    std::string error;
    auto event = platform::NamedEvent::create(name, error);
    if (!event) {
        Logging::logger.log(Logging::kError,
                            "Could not create a memory signal {} with the name: {},  because of the error: {}.", what,
                            name, error);
    }
    return event;
}

// A request of this size or more is copied into the block on several threads: one thread does
// not reach the memory's bandwidth, and a large request's copy is most of a call's time.
constexpr std::size_t kThreadedCopy = std::size_t{16} << 20;
// Each thread copies at least this much; parts are handed out as threads become free, so a
// thread that loses its CPU to other work holds back one small part only.
constexpr std::size_t kBytesPerThread = std::size_t{8} << 20;
constexpr std::size_t kCopyPart = std::size_t{2} << 20;
// A few threads already reach the memory's bandwidth; more only wait for CPUs on a busy machine.
constexpr std::size_t kMostCopyThreads = 4;

// Copies `size` bytes between ranges that must not overlap; the target must already be reserved.
// The thread count follows the size: 16 MiB gives 16 / 8 = 2 threads, 24 MiB gives 3, and from 32
// MiB on the cap of 4 holds. The inner max is needed because hardware_concurrency may return 0
// when the count is unknown.
void copy_request(char* target, const char* source, std::size_t size) {
    const std::size_t threads =
        size < kThreadedCopy ? 1
                             : std::min({static_cast<std::size_t>(std::max(1u, std::thread::hardware_concurrency())),
                                         kMostCopyThreads, size / kBytesPerThread});
    if (threads <= 1) {
        std::memcpy(target, source, size);
        return;
    }
    // Rounded up so that a remainder gets its own part: 17 MiB makes 9 parts, the last one
    // starting at 16 MiB and holding 1 MiB.
    const std::size_t parts = (size + kCopyPart - 1) / kCopyPart;
    std::atomic<std::size_t> next{0};
    const auto copy_parts = [&] {
        // The atomic increment gives each index to one thread, so no two threads write the same
        // bytes. Relaxed order is enough, since the counter publishes no data; the joins below
        // make the copied bytes visible to this thread.
        for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < parts;) {
            const std::size_t begin = i * kCopyPart, bytes = std::min(kCopyPart, size - begin);
            std::memcpy(target + begin, source + begin, bytes);
        }
    };
    std::vector<std::thread> helpers;
    // Room is taken before the first helper starts, so the vector never has to grow while it holds
    // running threads.
    helpers.reserve(threads - 1);
    for (std::size_t i = 1; i < threads; ++i) {
        try {
            helpers.emplace_back(copy_parts);
        } catch (const std::system_error&) {
            break;  // the threads that started, and this one, copy the rest
        }
    }
    // The calling thread is one of the counted threads, hence one helper fewer. If no helper could
    // start, it copies every part itself.
    copy_parts();
    // The helpers use this function's locals by reference, and the caller releases the data mutex
    // after the copy, so none may outlive this call.
    for (std::thread& helper : helpers) helper.join();
}

// Runs `body` under the data mutex. An owner that died holding the mutex has left the block in
// an unknown state: a request may overwrite it (`take_over_abandoned`), a reply is not trusted.
template <typename Body>
bool with_data_mutex(platform::NamedMutex& mutex, const AccessMessages& messages, bool take_over_abandoned, Body body) {
    // True means that `body` ran and the mutex was released; what `body` achieved has to come back
    // through its captures. `body` must return normally, because the unlock is a plain call after
    // the switch.
    std::string error;
    const LockResult locked = mutex.lock(kDataMutexTimeout, &error);
    bool ok = false;
    switch (locked) {
        case LockResult::acquired:
            body();
            ok = true;
            break;
        case LockResult::abandoned:
            if (take_over_abandoned) {
                Logging::logger.log(Logging::kWarning,
                                    "The data mutex was left by a process that ended; its block is overwritten.");
                body();
                ok = true;
            } else {
                // `body` is skipped, but an abandoned mutex still belongs to this thread once
                // locked, so this case goes on to the unlock. The time-out and failure cases
                // return at once because they hold nothing.
                Logging::logger.log(Logging::kError, "{}", messages.abandoned);
            }
            break;
        case LockResult::timed_out: Logging::logger.log(Logging::kError, "{}", messages.timed_out); return false;
        case LockResult::failed: Logging::logger.log(Logging::kError, "{}{}", messages.failed, error); return false;
    }
    // A failed release makes the whole access fail, even when `body` has done its work.
    if (!mutex.unlock()) {
        Logging::logger.log(Logging::kError, "{}", messages.not_owned);
        return false;
    }
    return ok;
}

}  // namespace

// None of the four pointers may be null: the methods use them without a check.
CommunicationElements::CommunicationElements(std::unique_ptr<platform::SharedMemory> data_mapping,
                                             std::unique_ptr<platform::NamedMutex> data_mutex,
                                             std::unique_ptr<platform::NamedEvent> request_event,
                                             std::unique_ptr<platform::NamedEvent> finished_event)
    : data_mapping_(std::move(data_mapping)),
      data_mutex_(std::move(data_mutex)),
      request_event_(std::move(request_event)),
      finished_event_(std::move(finished_event)) {}

// The order matches the first four names the worker expects on its command line; the two async
// names follow as the fifth and sixth.
std::vector<std::string> CommunicationElements::get_names() const {
    return {data_mapping_->name(), data_mutex_->name(), request_event_->name(), finished_event_->name()};
}

// The record is a raw pointer into the async block, so the async elements are kept alive for as
// long as the mapping may write to it.
void CommunicationElements::share_reserved_record(std::shared_ptr<AsyncElements> async) {
    data_mapping_->share_record(async->reserved_record());
    record_holder_ = std::move(async);
}

// A request of exactly the block's size passes. An empty one copies nothing, so its pointer is not
// read, yet it still goes through the mutex.
bool CommunicationElements::copy_to_shared_memory(const void* request, std::size_t size) {
    if (size > data_mapping_->size()) {
        Logging::logger.log(Logging::kError, "The request of {} bytes does not fit into the data block of {} bytes.",
                            size, data_mapping_->size());
        return false;
    }
    static const AccessMessages messages{"Memory mutex was abandoned, which should never happen.",
                                         "Plugin process hang up processing the data.",
                                         "Error getting memory mutex: ", "Tried to release mutex which was not owned."};
    // The block takes memory as it is used: the range is reserved first, so that a full /dev/shm
    // fails the call instead of killing the process with SIGBUS. Under the data mutex, since the
    // worker gives memory back under it.
    std::string error;
    // Kept apart from `accessed`, which is true even when the reservation inside the body failed.
    bool reserved = false;
    const bool accessed = with_data_mutex(*data_mutex_, messages, true, [&] {
        reserved = data_mapping_->reserve(size, error);
        if (reserved && size > 0)
            copy_request(static_cast<char*>(data_mapping_->data()), static_cast<const char*>(request), size);
    });
    // When the access itself failed, that has been logged already.
    if (accessed && !reserved) {
        Logging::logger.log(Logging::kError, "The request of {} bytes cannot be placed in the data block: {}.", size,
                            error);
    }
    return accessed && reserved;
}

bool CommunicationElements::signal_request() { return request_event_->set(); }

// Clears a signal left by an earlier reply, which would end the next wait too soon. It belongs
// before signal_request: afterwards it could wipe out the signal of the new reply.
void CommunicationElements::discard_finished() { finished_event_->reset(); }

// A time-out is not logged, so a caller can wait in short slices and look at the worker's signs of
// life in between.
platform::WaitResult CommunicationElements::wait_finished(std::chrono::milliseconds timeout) {
    const auto result = finished_event_->wait(timeout);
    if (result == platform::WaitResult::failed) {
        Logging::logger.log(Logging::kError, "Failed for the reason: {}", last_error_text());
    }
    return result;
}

// The callback works on the block itself, not on a copy, and the worker cannot take the mutex
// until it returns. It is not called at all when the lock fails or was abandoned.
bool CommunicationElements::read_reply(const std::function<void(char*)>& callback) {
    static const AccessMessages messages{
        "Plugin shared memory mutex mutex was abandoned, which should never happen.",
        "Plugin process hang up processing the data.",
        "Error getting shared memory mutex: ", "Tried to release memory mutex which was not owned."};
    return with_data_mutex(*data_mutex_, messages, false, [&] { callback(static_cast<char*>(data_mapping_->data())); });
}

AsyncElements::AsyncElements(std::unique_ptr<platform::SharedMemory> mapping,
                             std::unique_ptr<platform::NamedMutex> mutex)
    : mapping_(std::move(mapping)), mutex_(std::move(mutex)), generator_(std::random_device{}()) {
    // Covers every field, the last of which ends at byte 148. The progress words start equal and
    // even, so a read before the first report succeeds with 0 of 0. It would also wipe a running
    // exchange, so the object must be built before a worker uses the block.
    std::memset(mapping_->data(), 0, protocol::kAsyncZeroedBytes);
}

std::vector<std::string> AsyncElements::get_names() const { return {mapping_->name(), mutex_->name()}; }

// The value is a random draw, neither a count nor a time: a reader can tell that it changed, not
// how often or when. The generator has no lock, so calls must not overlap.
void AsyncElements::write_heartbeat() {
    protocol::store_u64(mapping_->data(), protocol::kHeartbeat,
                        static_cast<std::uint64_t>(static_cast<std::int64_t>(distribution_(generator_))));
}

// The lock keeps this write apart from the one in begin_job, as the flag's protocol allows one
// writer at a time. The first write takes the sequence from 0 to 1, sets the flag, brings the copy
// to 2 and then the sequence to 2.
void AsyncElements::request_cancel() {
    std::lock_guard<std::mutex> lock(cancel_writer_);
    ++cancel_requests_;
    protocol::write_cancel_flag(mapping_->data(), true);
}

// Clears a cancel meant for the previous job, then stores the size and last the job number, so
// that the number is not announced ahead of what belongs to it.
void AsyncElements::begin_job(std::uint64_t job, std::size_t request_bytes) {
    std::lock_guard<std::mutex> lock(cancel_writer_);
    protocol::write_cancel_flag(mapping_->data(), false);
    protocol::store_u64(mapping_->data(), protocol::kRequestBytes, request_bytes);
    protocol::store_u64(mapping_->data(), protocol::kJobId, job);
}

// To be called once read_reply has returned: the worker may give back the block's memory after it
// sees its last reply marked as read.
void AsyncElements::reply_read(std::uint64_t job) { protocol::store_u64(mapping_->data(), protocol::kReadJobId, job); }

bool AsyncElements::read_progress(std::uint64_t* processed, std::uint64_t* total) const {
    return protocol::read_progress(mapping_->data(), processed, total);
}

// Stays 0 until the worker first answers; compare it with the number passed to begin_job to tell
// whose reply has come.
std::uint64_t AsyncElements::finished_job() const {
    return protocol::load_u64(mapping_->data(), protocol::kFinishedJobId);
}

std::uint64_t AsyncElements::taken_job() const { return protocol::load_u64(mapping_->data(), protocol::kTakenJobId); }

// Valid only while this object lives.
void* AsyncElements::reserved_record() const { return static_cast<char*>(mapping_->data()) + protocol::kDataReserved; }

std::uint64_t AsyncElements::worker_beat() const { return protocol::load_u64(mapping_->data(), protocol::kWorkerBeat); }

// All four objects or none: those made before a failure are released by their local owners on
// return.
std::optional<std::shared_ptr<CommunicationElements>> create_communication_elements() {
    // The size is the range set aside; copy_to_shared_memory reserves memory in it per request.
    auto data_mapping = create_mapping("memory_map_plugin_name_", protocol::kDataBlockSize);
    if (!data_mapping) return std::nullopt;
    auto data_mutex = create_mutex("memory_mutex_plugin_name_");
    if (!data_mutex) return std::nullopt;
    auto request_event = create_event("processing_request_plugin_name_", "processing event");
    if (!request_event) return std::nullopt;
    auto finished_event = create_event("processing_finished_plugin_name_", "processing finished event");
    if (!finished_event) return std::nullopt;
    return std::make_shared<CommunicationElements>(std::move(data_mapping), std::move(data_mutex),
                                                   std::move(request_event), std::move(finished_event));
}

std::optional<std::shared_ptr<AsyncElements>> create_async_elements() {
    auto mapping = create_mapping("async_memory_map_", protocol::kAsyncBlockSize);
    if (!mapping) return std::nullopt;
    auto mutex = create_mutex("async_memory_mutex_");
    if (!mutex) return std::nullopt;
    return std::make_shared<AsyncElements>(std::move(mapping), std::move(mutex));
}

std::string random_name_suffix(std::size_t length) { return platform::random_text(length); }

std::string last_error_text() { return platform::last_error_text(); }

}  // namespace utils
}  // namespace ipc_engine
}  // namespace quelt
