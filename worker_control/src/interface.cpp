#include "interface.hpp"

#include "quelt/logging.hpp"
#include "quelt/platform/system.hpp"
#include "quelt/worker_control.h"
#include "quelt/worker_control/protocol.hpp"

#include <chrono>
#include <exception>
#include <optional>

#define QUELT_EXPORT __attribute__((visibility("default")))

extern "C" QUELT_EXPORT quelt::ipc_engine::worker_manager::Interface worker_interface;
quelt::ipc_engine::worker_manager::Interface worker_interface;

namespace quelt {
namespace ipc_engine {
namespace worker_manager {

namespace {

using Clock = std::chrono::steady_clock;

// How long one wait for the finished event lasts before the worker is looked at again.
constexpr std::chrono::milliseconds kReplySlice{100};
// A worker that shows no sign of life, whose progress does not move and that uses no CPU for this
// long is taken as hung. Workers whose work may wait without using CPU beat from a thread of their
// own (KeepAlive), so a stopped or dead-locked worker is told apart within a few seconds.
constexpr std::chrono::seconds kStallLimit{3};
// A worker asked to cancel that has not answered after this long is ended: the caller wants to go
// on, and a job that ignores the cancel may run for any length of time.
constexpr std::chrono::seconds kCancelGrace{5};

bool worker_running(const Interface& iface) { return iface.process.is_alive().value_or(false); }

void start_heartbeat(Interface& iface) {
    std::lock_guard<std::mutex> lock(iface.heartbeat_mutex);
    if (iface.heartbeat.joinable()) return;
    iface.stop_heartbeat.store(false);
    iface.heartbeat = std::thread(heartbeat_thread, &iface);
}

void join_heartbeat(Interface& iface) {
    std::lock_guard<std::mutex> lock(iface.heartbeat_mutex);
    {
        std::lock_guard<std::mutex> sleep_lock(iface.heartbeat_sleep_mutex);
        iface.stop_heartbeat.exchange(true);
    }
    iface.heartbeat_wake.notify_all();
    if (iface.heartbeat.joinable() && iface.heartbeat.get_id() != std::this_thread::get_id()) {
        iface.heartbeat.join();
    }
}

// Ends the worker and releases every shared object (their names vanish with them).
void shut_down(Interface& iface) {
    iface.process.terminate();
    join_heartbeat(iface);
    std::atomic_store(&iface.async, std::shared_ptr<utils::AsyncElements>());
    std::atomic_store(&iface.communication, std::shared_ptr<utils::CommunicationElements>());
    iface.initialised = false;
}

// Starts a worker over new shared objects, ending the previous worker first so that one set of
// objects never has two workers. The user count is left alone. Under the Interface lock.
bool launch(Interface& iface) {
    shut_down(iface);
    platform::remove_stale_objects();
    auto communication = utils::create_communication_elements();
    if (!communication) {
        Logging::logger.log(Logging::kError,
                            "The worker could not be created because communication could not be set up");
        return false;
    }
    auto async = utils::create_async_elements();
    if (!async) {
        Logging::logger.log(Logging::kError, "The worker could not be created because async could not be set up");
        return false;
    }
    (*communication)->share_reserved_record(*async);
    std::atomic_store(&iface.communication, *communication);
    std::atomic_store(&iface.async, *async);
    start_heartbeat(iface);

    auto names = (*communication)->get_names();
    const auto async_names = (*async)->get_names();
    names.insert(names.end(), async_names.begin(), async_names.end());
    if (!iface.process.start(iface.exe_path, names, iface.show_console)) {
        Logging::logger.log(Logging::kError, "The worker could not be loaded because the child process did not start");
        shut_down(iface);
        return false;
    }
    iface.initialised = true;
    return true;
}

// Replaces a failed worker for the users that remain. Without users nothing is started: nobody
// would ever end it.
void restart(Interface& iface) {
    if (iface.plugin_count <= 0) {
        shut_down(iface);
        return;
    }
    Logging::logger.log(Logging::kInfo, "Restarting the worker.");
    launch(iface);
}

// What tells a busy worker apart from a hung one.
struct Activity {
    std::uint64_t beat = 0;
    std::uint64_t processed = 0;
    std::uint64_t total = 0;
    bool progress_read = false;
    std::optional<unsigned long long> cpu;

    bool operator!=(const Activity& other) const {
        return beat != other.beat ||
               (progress_read && other.progress_read && (processed != other.processed || total != other.total)) ||
               cpu != other.cpu;
    }
};

Activity sample(const Interface& iface, const utils::AsyncElements& async) {
    Activity activity;
    activity.beat = async.worker_beat();
    activity.progress_read = async.read_progress(&activity.processed, &activity.total);
    activity.cpu = iface.process.cpu_ticks();
    return activity;
}

// How a request sent to the worker ended.
enum class Outcome {
    replied,
    failed,
    // The worker ended before it took the request up: it died while idle, and a new worker can
    // be given the request as it is.
    not_taken,
};

// Waits for the reply to `job` for as long as the worker lives and works on it.
Outcome wait_for_reply(Interface& iface, utils::CommunicationElements& communication, utils::AsyncElements& async,
                       std::uint64_t job) {
    // Sampled only once a wait has run out: a quick reply costs no look at the process.
    std::optional<Activity> last;
    auto last_change = Clock::now();
    const std::uint64_t cancels_before = async.cancel_requests();
    std::optional<Clock::time_point> cancelled_at;
    for (;;) {
        switch (communication.wait_finished(kReplySlice)) {
            case platform::WaitResult::signalled:
                if (async.finished_job() == job) return Outcome::replied;
                Logging::logger.log(Logging::kWarning, "A finished signal of an earlier request was ignored.");
                continue;
            case platform::WaitResult::failed: return Outcome::failed;
            case platform::WaitResult::timed_out: break;
        }
        if (!worker_running(iface)) {
            if (async.taken_job() != job) return Outcome::not_taken;
            Logging::logger.log(Logging::kError, "The worker ended while it worked on the request.");
            return Outcome::failed;
        }
        const auto now = Clock::now();
        const Activity current = sample(iface, async);
        if (!last || current != *last) {
            last = current;
            last_change = now;
        } else if (now - last_change > kStallLimit) {
            Logging::logger.log(Logging::kError,
                                "The worker showed no sign of work for {} seconds and is taken as hung.",
                                kStallLimit.count());
            return Outcome::failed;
        }
        if (!cancelled_at && async.cancel_requests() != cancels_before) cancelled_at = now;
        if (cancelled_at && now - *cancelled_at > kCancelGrace) {
            Logging::logger.log(Logging::kError, "The worker did not answer within {} seconds of a cancel request.",
                                kCancelGrace.count());
            return Outcome::failed;
        }
    }
}

bool fail_call(Interface& iface) {
    Logging::logger.log(Logging::kError, "Failed to get response from worker.");
    restart(iface);
    return false;
}

// A worker that ended while it waited for requests is replaced before the next one is sent.
void replace_idle_death(Interface& iface) {
    Logging::logger.log(Logging::kWarning, "The worker ended while it was idle; a new worker is started.");
    restart(iface);
}

// Sends the request to the worker and waits for its reply to be ready.
Outcome send(Interface& iface, const void* request, std::size_t size, std::uint64_t& job) {
    const auto communication = iface.communication;
    const auto async = iface.async;
    job = ++iface.last_job;
    // Announced before the block is written: the worker gives back no memory a request is on its way to.
    async->begin_job(job, size);
    if (!communication->copy_to_shared_memory(request, size)) {
        Logging::logger.log(Logging::kError, ": Failed to copy data to shared memory: ");
        return Outcome::failed;
    }
    communication->discard_finished();
    if (!communication->signal_request()) {
        Logging::logger.log(Logging::kError, "Signaling plugin to perform job failed: ");
        return Outcome::failed;
    }
    Logging::logger.log(Logging::kInfo, "Signaled worker to process a job;");
    return wait_for_reply(iface, *communication, *async, job);
}

bool remote_call(Interface& iface, const void* request, std::size_t size, void (*reply)(char*)) {
    if (reply == nullptr) {
        Logging::logger.log(Logging::kError, "Remote call refused: no reply callback was given.");
        return false;
    }
    if (request == nullptr) {
        Logging::logger.log(Logging::kError, "Remote call refused: no request was given.");
        return false;
    }
    if (size > protocol::kDataBlockSize) {
        Logging::logger.log(Logging::kError,
                            "Remote call refused: the request of {} bytes is larger than the data block of {} bytes.",
                            size, protocol::kDataBlockSize);
        return false;
    }
    std::lock_guard<std::mutex> lock(iface.mutex);
    if (!worker_running(iface) && iface.initialised) replace_idle_death(iface);
    std::uint64_t job = 0;
    // A worker that ends as the request arrives, before it takes it up, gets one replacement.
    for (int attempt = 0;; ++attempt) {
        if (!iface.initialised) {
            Logging::logger.log(Logging::kError, "Remote call tried but the plugin was not initializedi.");
            return fail_call(iface);
        }
        const Outcome outcome = send(iface, request, size, job);
        if (outcome == Outcome::replied) break;
        if (outcome == Outcome::not_taken && attempt == 0) {
            replace_idle_death(iface);
            continue;
        }
        if (outcome == Outcome::not_taken)
            Logging::logger.log(Logging::kError, "The worker ended before it took the request up.");
        return fail_call(iface);
    }
    Logging::logger.log(Logging::kInfo, "Worker signalled that the processing was finished;");
    const auto communication = iface.communication;
    const bool read = communication->read_reply([reply](char* data) { reply(data); });
    Logging::logger.log(Logging::kInfo, "Remote call finished;");
    if (!read) return fail_call(iface);
    iface.async->reply_read(job);
    return true;
}

// Runs an export's body; nothing is thrown across the C interface.
template <typename Result, typename Body>
Result guarded(const char* what, Result failed, Body body) noexcept {
    try {
        return body();
    } catch (const std::exception& error) {
        try {
            Logging::logger.log(Logging::kError, "{} failed: {}", what, error.what());
        } catch (...) {
        }
    } catch (...) {
        try {
            Logging::logger.log(Logging::kError, "{} failed.", what);
        } catch (...) {
        }
    }
    return failed;
}

}  // namespace

Interface::~Interface() {
    try {
        shut_down(*this);
    } catch (...) {
    }
}

void heartbeat_thread(Interface* iface) {
    std::unique_lock<std::mutex> lock(iface->heartbeat_sleep_mutex);
    while (!iface->stop_heartbeat.load()) {
        const auto deadline = Clock::now() + std::chrono::seconds(1);
        if (iface->heartbeat_wake.wait_until(lock, deadline, [iface] { return iface->stop_heartbeat.load(); })) break;
        if (const auto async = std::atomic_load(&iface->async)) async->write_heartbeat();
    }
}

}  // namespace worker_manager
}  // namespace ipc_engine
}  // namespace quelt

using quelt::ipc_engine::worker_manager::guarded;
namespace wm = quelt::ipc_engine::worker_manager;
namespace Logging = quelt::Logging;

extern "C" {

QUELT_EXPORT bool start_worker(const char* worker_path, bool show_console) {
    return guarded("start_worker", false, [&] {
        auto& iface = worker_interface;
        std::lock_guard<std::mutex> lock(iface.mutex);
        Logging::logger.log(Logging::kInfo, "Worker manager was requested to start a worker. Current plugin count: {}",
                            iface.plugin_count);
        if (worker_path == nullptr || *worker_path == '\0') {
            Logging::logger.log(Logging::kError, "The worker could not be loaded because no worker path was given");
            return false;
        }
        iface.exe_path = worker_path;
        iface.show_console = show_console;
        if (!(iface.initialised && wm::worker_running(iface)) && !wm::launch(iface)) return false;
        ++iface.plugin_count;
        return true;
    });
}

QUELT_EXPORT bool raw_remote_call(const void* request, size_t size, void (*reply)(char*), bool (*)(void)) {
    return guarded("raw_remote_call", false, [&] { return wm::remote_call(worker_interface, request, size, reply); });
}

QUELT_EXPORT void cancel_job(void) {
    guarded("cancel_job", 0, [] {
        if (const auto async = std::atomic_load(&worker_interface.async)) async->request_cancel();
        return 0;
    });
}

QUELT_EXPORT bool get_progress(uint64_t* nodes_processed, uint64_t* nodes_total) {
    return guarded("get_progress", false, [&] {
        if (nodes_processed == nullptr || nodes_total == nullptr) return false;
        const auto async = std::atomic_load(&worker_interface.async);
        return async && async->read_progress(nodes_processed, nodes_total);
    });
}

QUELT_EXPORT bool is_worker_alive(void) {
    return guarded("is_worker_alive", false, [] { return wm::worker_running(worker_interface); });
}

QUELT_EXPORT int get_plugin_count(void) {
    return guarded("get_plugin_count", 0, [] {
        std::lock_guard<std::mutex> lock(worker_interface.mutex);
        return static_cast<int>(worker_interface.plugin_count);
    });
}

QUELT_EXPORT bool forget_worker(void) {
    guarded("forget_worker", false, [] {
        auto& iface = worker_interface;
        // Under the lock, so that a forget never releases objects a call of another thread uses.
        std::lock_guard<std::mutex> lock(iface.mutex);
        Logging::logger.log(Logging::kInfo,
                            "Worker manager was informed that plugin is no longer used. Current plugin count: {} ",
                            iface.plugin_count);
        if (iface.plugin_count > 0) --iface.plugin_count;
        // The users that remain keep their worker: a user leaving must not make the next call
        // of another one fail.
        if (iface.plugin_count == 0) wm::shut_down(iface);
        return true;
    });
    return true;
}

QUELT_EXPORT void stop_heartbeat_blocking(void) {
    guarded("stop_heartbeat_blocking", 0, [] {
        wm::join_heartbeat(worker_interface);
        return 0;
    });
}

}  // extern "C"
