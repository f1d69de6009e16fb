#include "quelt/worker_control/worker_endpoint.hpp"

#include "quelt/platform/process.hpp"
#include "quelt/platform/shared_memory.hpp"
#include "quelt/platform/sync.hpp"
#include "quelt/worker_control/protocol.hpp"
#include "quelt/logging.hpp"

#include <algorithm>

namespace quelt {
namespace ipc_engine {
namespace worker {

namespace {

// How long the worker waits without a request before the data block goes back to its resting size.
constexpr std::chrono::seconds kIdleGiveBack{2};

}  // namespace

WorkerEndpoint::~WorkerEndpoint() = default;

std::unique_ptr<WorkerEndpoint> WorkerEndpoint::open(int argc, const char* const* argv, std::string& error) {
    if (argc != 7) {
        error = "expected the names of 6 shared objects, got " + std::to_string(argc < 1 ? 0 : argc - 1);
        return nullptr;
    }
    std::unique_ptr<WorkerEndpoint> endpoint(new WorkerEndpoint());
    auto failed = [&](const char* what, const char* name) {
        error = std::string("cannot open the ") + what + " " + name + ": " + error;
        return nullptr;
    };
    if (!(endpoint->data_ = platform::SharedMemory::open(argv[1], protocol::kDataBlockSize, error)))
        return failed("data block", argv[1]);
    if (!(endpoint->data_mutex_ = platform::NamedMutex::open(argv[2], error))) return failed("data mutex", argv[2]);
    if (!(endpoint->request_ = platform::NamedEvent::open(argv[3], error))) return failed("request event", argv[3]);
    if (!(endpoint->finished_ = platform::NamedEvent::open(argv[4], error))) return failed("finished event", argv[4]);
    if (!(endpoint->async_ = platform::SharedMemory::open(argv[5], protocol::kAsyncBlockSize, error)))
        return failed("async block", argv[5]);
    if (!(endpoint->async_mutex_ = platform::NamedMutex::open(argv[6], error))) return failed("async mutex", argv[6]);
    endpoint->data_->share_record(static_cast<char*>(endpoint->async_->data()) + protocol::kDataReserved);
    return endpoint;
}

bool WorkerEndpoint::wait_request(std::chrono::milliseconds timeout) {
    if (request_->wait(timeout) != platform::WaitResult::signalled) return false;
    job_ = protocol::load_u64(async_->data(), protocol::kJobId);
    // The caller learns that a worker which ends from now on ended working on this request.
    protocol::store_u64(async_->data(), protocol::kTakenJobId, job_);
    request_bytes_ = static_cast<std::size_t>(
        std::min<std::uint64_t>(protocol::load_u64(async_->data(), protocol::kRequestBytes), data_->size()));
    cancel_seen_ = false;
    return true;
}

bool WorkerEndpoint::serve(const std::function<void(char* block, std::size_t size)>& handler) {
    // A caller that waits for the mutex longer than this has given up on the worker anyway.
    const auto locked = data_mutex_->lock(std::chrono::milliseconds(30000));
    if (locked != platform::LockResult::acquired && locked != platform::LockResult::abandoned) return false;
    work_bytes_ = std::max(work_bytes_, request_bytes_);
    work_goes_on_ = false;
    handler(static_cast<char*>(data_->data()), data_->size());
    protocol::store_u64(async_->data(), protocol::kFinishedJobId, job_);
    if (!work_goes_on_) {
        // The reply lies within what the work needed, which is kept.
        give_back_beyond(work_bytes_);
        work_bytes_ = 0;
    }
    data_mutex_->unlock();
    idle_since_.reset();
    finished_->set();
    return true;
}

bool WorkerEndpoint::reserve(std::size_t bytes, std::string& error) {
    work_bytes_ = std::max(work_bytes_, bytes);
    return data_->reserve(bytes, error);
}

void WorkerEndpoint::give_back_beyond(std::size_t keep) {
    // Whole MiBs at least as large as the resting size: results of about one size in a row keep
    // their memory instead of giving back and taking a few pages each time.
    constexpr std::size_t kStep = protocol::kRestingDataBytes;
    const std::size_t kept = std::max(kStep, (keep + kStep - 1) / kStep * kStep);
    if (data_->reserved() <= kept) return;
    std::string error;
    if (!data_->give_back(kept, error))
        Logging::logger.log(Logging::kWarning, "The data block could not give back its memory: {}", error);
}

void WorkerEndpoint::give_back_when_idle() {
    if (data_->reserved() <= protocol::kRestingDataBytes) return;
    // The last reply is still to be read, or the next request is on its way: both need the block.
    const auto read = [this] { return protocol::load_u64(async_->data(), protocol::kReadJobId) == job_; };
    const auto next = [this] { return protocol::load_u64(async_->data(), protocol::kJobId) != job_; };
    if (!read() || next()) return;
    // Idle from the moment the caller is seen to have read the reply, however long that took.
    const auto now = std::chrono::steady_clock::now();
    if (!idle_since_) idle_since_ = now;
    if (now - *idle_since_ < kIdleGiveBack) return;
    const auto locked = data_mutex_->lock(std::chrono::milliseconds(0));
    if (locked != platform::LockResult::acquired && locked != platform::LockResult::abandoned) return;
    // The caller announces a request before it takes the mutex to write it.
    if (!next()) {
        give_back_beyond(protocol::kRestingDataBytes);
        work_bytes_ = 0;
    }
    data_mutex_->unlock();
}

bool WorkerEndpoint::cancel_requested() {
    beat();
    bool cancel = false;
    // A write under way is read again on the next query; the flag stays set until the next job.
    if (protocol::read_cancel_flag(async_->data(), cancel)) cancel_seen_ = cancel;
    return cancel_seen_;
}

void WorkerEndpoint::write_progress(std::uint32_t processed, std::uint32_t total) {
    beat();
    protocol::write_progress(async_->data(), processed, total);
}

void WorkerEndpoint::beat() {
    std::lock_guard<std::mutex> lock(beat_mutex_);
    protocol::store_u64(async_->data(), protocol::kWorkerBeat, ++beats_);
}

std::int64_t WorkerEndpoint::heartbeat() const {
    return static_cast<std::int64_t>(protocol::load_u64(async_->data(), protocol::kHeartbeat));
}

KeepAlive::KeepAlive(WorkerEndpoint& endpoint, bool active, std::chrono::milliseconds period,
                     std::chrono::milliseconds linger)
    : active_(active) {
    thread_ = std::thread([this, &endpoint, period, linger] {
        std::unique_lock<std::mutex> lock(mutex_);
        auto idle_since = std::chrono::steady_clock::now();
        while (!stop_) {
            if (active_) {
                if (!wake_.wait_for(lock, period, [this] { return stop_ || !active_; })) endpoint.beat();
                idle_since = std::chrono::steady_clock::now();
            } else if (std::chrono::steady_clock::now() - idle_since < linger) {
                // Looked at once a period for a while, so that requests in quick succession turn
                // it on without a wake-up each.
                wake_.wait_for(lock, period, [this] { return stop_ || active_; });
            } else {
                sleeping_ = true;
                wake_.wait(lock, [this] { return stop_ || active_; });
                sleeping_ = false;
            }
        }
    });
}

KeepAlive::~KeepAlive() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void KeepAlive::set_active(bool active) {
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        active_ = active;
        wake = active && sleeping_;
    }
    if (wake) wake_.notify_all();
}

int run_worker(const char* program, int argc, const char* const* argv, const RequestHandler& handler) {
    // Registered first, so that the objects go whenever the worker ends because its parent has,
    // also when the parent ends while the worker is still starting.
    if (argc == 7) platform::remove_with_parent(std::vector<std::string>(argv + 1, argv + 7));
    std::string error;
    if (!platform::end_with_parent(error)) {
        Logging::logger.log(Logging::kError, "{}: {}", program, error);
        return 1;
    }
    auto endpoint = WorkerEndpoint::open(argc, argv, error);
    if (!endpoint) {
        Logging::logger.log(Logging::kError, "{}: {}", program, error);
        return 2;
    }
    for (;;) {
        if (!endpoint->wait_request(std::chrono::seconds(1))) {
            endpoint->give_back_when_idle();
            continue;
        }
        bool replied = true;
        endpoint->serve([&](char* block, std::size_t size) { replied = handler(*endpoint, block, size); });
        if (!replied) {
            Logging::logger.log(Logging::kError, "{}: no reply could be written; ending", program);
            return 1;
        }
    }
}

}  // namespace worker
}  // namespace ipc_engine
}  // namespace quelt
