#include "quelt/ipc/ipc_evaluator.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/cancellation.hpp"
#include "core/graph_walk.hpp"
#include "core/block_pool.hpp"
#include "quelt/core/error.hpp"
#include "quelt/core/node.hpp"
#include "quelt/core/size_cap.hpp"
#include "quelt/logging.hpp"
#include "quelt/serialization/graph_io.hpp"
#include "quelt/worker_control/protocol.hpp"
#include "quelt/workload_management/world.hpp"
#include "serialization/ipc_messages.hpp"
#include "slim/manager.hpp"

namespace quelt {
namespace ipc {

using ml_core::ReturnCode;
using Result = std::pair<ReturnCode, std::shared_ptr<RawMemoryObject>>;

namespace {

constexpr std::chrono::milliseconds kPollPeriod{200};
constexpr std::size_t kBlockSize = ipc_engine::protocol::kDataBlockSize;

// Evaluations of every evaluator in the process run one after the other.
std::mutex& evaluation_mutex() {
    static std::mutex mutex;
    return mutex;
}

// The reply of the remote call under way, written by on_reply inside the call on the caller's
// thread. Guarded by the evaluation mutex.
struct Exchange {
    std::uint64_t token = 0;
    bool received = false;
    ComputationReply reply;
    std::string failure;  // why the reply could not be read
};
Exchange* current_exchange = nullptr;

void on_reply(char* block) {
    Exchange& exchange = *current_exchange;
    try {
        exchange.reply = reply_from_shared_memory(block, kBlockSize, exchange.token);
        exchange.received = true;
    } catch (const std::exception& error) {
        exchange.failure = error.what();
    }
}

bool no_stop() { return true; }

// Request buffers of several megabytes come in huge pages: the first touch of a fresh block of a
// hundred megabytes in small pages costs many times the copy into it.
class BlockAllocator final : public flatbuffers::Allocator {
public:
    std::uint8_t* allocate(std::size_t size) override {
        std::uint8_t* block = ml_core::allocate_block(size);
        held_ += size;
        return block;
    }
    void deallocate(std::uint8_t* block, std::size_t size) override {
        ml_core::release_block(block);
        held_ -= size;
    }
    std::size_t held() const { return held_; }

private:
    std::size_t held_ = 0;
};

// A buffer larger than this is not kept past its evaluation.
constexpr std::size_t kKeptRequestBuffer = std::size_t{512} << 20;

// The builder of every request of the process, used under the evaluation mutex. It keeps its
// buffer between evaluations, so that the input of the next evaluation (an image of the same
// size, typically) is written into pages the process already has; the buffer goes when the last
// scope ends (release_request_buffer), and right after its evaluation when it is larger than
// kKeptRequestBuffer.
struct RequestBuilder {
    BlockAllocator allocator;
    flatbuffers::FlatBufferBuilder builder{1024, &allocator};
};

RequestBuilder& request_builder() {
    // Never destroyed: evaluators in static objects may outlive this library's statics.
    static RequestBuilder* const instance = new RequestBuilder();
    return *instance;
}

// A thread kept for one task at a time: the cancel and the progress polling of the evaluation
// under way run on two of them. Starting and joining two threads per evaluation cost more than
// the rest of a small evaluation.
class KeptThread {
public:
    // Hands `task` to the thread (started the first time); the previous task must have returned.
    void run(std::function<void()> task) {
        std::lock_guard<std::mutex> lock(mutex_);
        // A forked child has the handle of a thread it does not have.
        if (owner_ != getpid()) {
            if (thread_.joinable()) thread_.detach();
            thread_ = std::thread([this] { serve(); });
            owner_ = getpid();
        }
        task_ = std::move(task);
        busy_ = true;
        wake_.notify_all();
    }
    // Returns once the task handed over last has returned.
    void wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [this] { return !busy_; });
    }

private:
    void serve() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return static_cast<bool>(task_); });
            const std::function<void()> task = std::move(task_);
            task_ = nullptr;
            lock.unlock();
            task();
            lock.lock();
            busy_ = false;
            done_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_, done_;
    std::function<void()> task_;
    bool busy_ = false;
    pid_t owner_ = 0;
    std::thread thread_;
};

// The two of the process, used under the evaluation mutex. Never destroyed: they wait for work
// for the life of the process.
KeptThread& cancel_poller() {
    static KeptThread* const thread = new KeptThread();
    return *thread;
}
KeptThread& progress_poller() {
    static KeptThread* const thread = new KeptThread();
    return *thread;
}

// How often a request being written looks for a cancel.
constexpr std::chrono::milliseconds kCancelLook{20};

// The graph's wire form, written as a call that a cancel may leave running: it holds the graph.
std::string written_graph(std::shared_ptr<BaseNodeOp> root) { return serialize_graph(root); }

// Takes `lock` (of the evaluation mutex) once the evaluation under way has ended, then waits for
// a graph's writing left running; false, without the lock, as soon as `callback` asks to stop.
bool wait_for_others(std::unique_lock<std::mutex>& lock, ml_core::ProgressCallback* callback) {
    const ml_core::CancelScope scope(callback);
    if (!ml_core::lock_unless_cancelled(lock)) return false;
    if (ml_core::detail::AbandonedCalls::instance().wait_unless_cancelled()) return true;
    lock.unlock();
    return false;
}

// Names one evaluation, so that the worker never takes a request of another caller (another slim
// library in the process, or another user of the worker) for part of it.
std::uint64_t next_token() {
    static std::atomic<std::uint64_t> counter{0};
    static const std::uint64_t base = std::random_device{}() * 0x100000001ULL;
    return base ^ (++counter * 0x9e3779b97f4a7c15ULL);
}

}  // namespace

class IpcEvaluatorImpl {
public:
    explicit IpcEvaluatorImpl(std::shared_ptr<BaseNodeOp> root)
        : root_(std::move(root)), manager(workload_management::QueltWorld::get_ipc_manager()) {}

    Result evaluate(const std::shared_ptr<ml_core::ProgressCallback>& callback);

private:
    void collect_fetchers();
    // Sends the graph, then answers the worker's requests for input data until a final reply.
    Result exchange_all(Exchange& exchange);
    // One remote call with the request in `builder`; the result of a call that failed.
    std::optional<Result> call_worker(Exchange& exchange);
    // The result a final reply gives; none for a request for data.
    std::optional<Result> final_result(ComputationReply& reply);
    // Fetches the data the reply asks for into the next request (`asked`: the ids sent so far);
    // the result of a request that is refused.
    std::optional<Result> request_missing_data(Exchange& exchange, std::set<std::int64_t>& asked);
    bool cancel_asked();
    // Writes the request with the graph into `builder`; the result of a cancel that came first.
    // A graph that carries large inputs takes seconds to write: while a callback that may cancel
    // is given, it is written on a thread of its own, and a cancel that the cancel thread passes
    // on meanwhile ends the evaluation at once, before anything goes to the worker (the writing
    // ends on its own; the next evaluation waits for it).
    std::optional<Result> write_graph_request(std::uint64_t token, const std::string& folder);
    // The result of a cancel that ended the evaluation before its graph went out.
    Result cancelled_while_sending();
    void start_threads(const std::shared_ptr<ml_core::ProgressCallback>& callback);
    void stop_threads();
    void cancel_loop();
    void progress_loop();
    void deliver_progress(std::uint64_t processed, std::uint64_t total);

    std::shared_ptr<BaseNodeOp> root_;
    std::shared_ptr<ml_core::ProgressCallback> progress;
    // The loops of the two pollers sleep on `wake` and return as soon as `stop` is set.
    std::mutex thread_mutex;
    std::condition_variable wake;
    bool stop = false;
    // Set once the cancel thread asked the worker to cancel: a cancel that lands between two
    // remote calls is not lost when the next call clears the worker's cancel flag.
    std::atomic<bool> cancel_sent{false};
    // Progress delivered so far in this evaluation, and the worker's final count (from the last
    // reply) that the progress thread delivers last.
    std::uint64_t delivered_processed = 0, delivered_total = 0;
    bool final_known = false;
    std::uint64_t final_processed = 0, final_total = 0;

    std::map<std::int64_t, std::shared_ptr<BaseNodeOp>> fetchers;
    ipc_engine::utils::Manager* manager;
    flatbuffers::FlatBufferBuilder& builder = request_builder().builder;
};

void IpcEvaluatorImpl::collect_fetchers() {
    for_each_node_once(
        root_, [](BaseNodeOp& node) { return node.get_children(); },
        [this](const std::shared_ptr<BaseNodeOp>& node, const std::vector<std::shared_ptr<BaseNodeOp>>&) {
            if (node->is_fetcher()) fetchers[static_cast<std::int64_t>(node->node_id)] = node;
        });
}

std::optional<Result> IpcEvaluatorImpl::write_graph_request(std::uint64_t token, const std::string& folder) {
    if (!progress) {
        // The worker evaluates under this process's size cap, and logs at its level.
        build_graph_request(builder, serialize_graph(root_), token, folder, kBlockSize, result_size_cap(),
                            Logging::logger.getLoggingLevel());
        return std::nullopt;
    }
    // Left to end on its own on a cancel (the next evaluation waits for it).
    ml_core::AbandonableCall<std::string> writer(written_graph, root_);
    while (!writer.ended_within(kCancelLook)) {
        if (!cancel_sent.load()) continue;
        writer.abandon();
        return cancelled_while_sending();
    }
    const std::string graph = writer.get();
    if (cancel_sent.load()) return cancelled_while_sending();
    build_graph_request(builder, graph, token, folder, kBlockSize, result_size_cap(),
                        Logging::logger.getLoggingLevel());
    if (cancel_sent.load()) return cancelled_while_sending();
    return std::nullopt;
}

Result IpcEvaluatorImpl::cancelled_while_sending() {
    builder.Clear();
    Logging::logger.log(Logging::kTrace, "ipc eval: user cancelled while the graph was written");
    return {ReturnCode::CANCELLED, nullptr};
}

bool IpcEvaluatorImpl::cancel_asked() { return cancel_sent.load() || (progress && progress->should_cancel()); }

Result IpcEvaluatorImpl::evaluate(const std::shared_ptr<ml_core::ProgressCallback>& callback) {
    // Another evaluation, and then a graph's writing left running after a cancel, are waited for
    // first: a cancel of this one ends either wait.
    std::unique_lock<std::mutex> lock(evaluation_mutex(), std::defer_lock);
    if (!wait_for_others(lock, callback.get())) {
        Logging::logger.log(Logging::kTrace, "ipc eval: user cancelled while it waited for another evaluation");
        return {ReturnCode::CANCELLED, nullptr};
    }
    Exchange exchange;
    exchange.token = next_token();
    current_exchange = &exchange;
    collect_fetchers();
    start_threads(callback);
    struct Stop {
        IpcEvaluatorImpl* impl;
        ~Stop() {
            impl->stop_threads();
            current_exchange = nullptr;
            if (request_builder().allocator.held() > kKeptRequestBuffer) request_builder().builder.Reset();
        }
    } stop_at_exit{this};
    return exchange_all(exchange);
}

Result IpcEvaluatorImpl::exchange_all(Exchange& exchange) {
    if (cancel_asked()) {
        Logging::logger.log(Logging::kTrace, "ipc eval: user cancelled");
        return {ReturnCode::CANCELLED, nullptr};
    }
    Logging::logger.log(Logging::kTrace, "send graph");
    std::error_code no_folder;
    const std::string folder = std::filesystem::current_path(no_folder).string();
    if (std::optional<Result> stopped = write_graph_request(exchange.token, folder)) return *std::move(stopped);
    std::set<std::int64_t> asked;
    for (;;) {
        if (std::optional<Result> failed = call_worker(exchange)) return *std::move(failed);
        if (std::optional<Result> finished = final_result(exchange.reply)) return *std::move(finished);
        if (std::optional<Result> refused = request_missing_data(exchange, asked)) return *std::move(refused);
    }
}

std::optional<Result> IpcEvaluatorImpl::call_worker(Exchange& exchange) {
    exchange.received = false;
    exchange.failure.clear();
    const bool called = manager->raw_remote_call(builder.GetBufferPointer(), builder.GetSize(), on_reply, no_stop);
    // Nothing of the request is kept: a large input is not held until the next evaluation.
    builder.Clear();
    if (!called) {
        // A worker ended after a cancel it did not answer in time still ends a cancelled evaluation.
        if (cancel_sent.load()) return Result{ReturnCode::CANCELLED, nullptr};
        Logging::logger.log(Logging::kError, "ipc eval: error");
        return Result{ReturnCode::ERROR, nullptr};
    }
    if (!exchange.received) {
        Logging::logger.log(Logging::kError, "ipc eval: error: {}", exchange.failure);
        return Result{ReturnCode::ERROR, nullptr};
    }
    return std::nullopt;
}

std::optional<Result> IpcEvaluatorImpl::final_result(ComputationReply& reply) {
    Logging::logger.log(Logging::kInfo, "Got new response with state:{}", static_cast<int>(reply.state));
    switch (reply.state) {
        case ReplyState::FINISHED: {
            std::lock_guard<std::mutex> threads(thread_mutex);
            final_known = true;
            final_processed = reply.nodes_processed;
            final_total = reply.nodes_total;
            return Result{ReturnCode::OK, std::move(reply.result)};
        }
        case ReplyState::CANCELLED:
            Logging::logger.log(Logging::kTrace, "ipc eval: user cancelled");
            return Result{ReturnCode::CANCELLED, nullptr};
        case ReplyState::ERROR:
            Logging::logger.log(Logging::kError, "ipc eval: error: {}", reply.error_text);
            return Result{ReturnCode::ERROR, nullptr};
        case ReplyState::NEEDS_DATA: break;
    }
    return std::nullopt;
}

std::optional<Result> IpcEvaluatorImpl::request_missing_data(Exchange& exchange, std::set<std::int64_t>& asked) {
    const std::int64_t id = exchange.reply.missing.front();
    const auto found = fetchers.find(id);
    std::shared_ptr<RawMemoryObject> data;
    ReturnCode state = ReturnCode::OK;
    std::string refusal;
    if (found == fetchers.end()) {
        refusal = fmt::format("the worker asked for the data of node {}, which is no input of the graph", id);
    } else if (!asked.insert(id).second) {
        refusal = fmt::format("the worker asked for the data of node {} again", id);
    } else if (cancel_asked()) {
        state = ReturnCode::CANCELLED;
    } else {
        std::tie(state, data) = found->second->fetch();
        if (state == ReturnCode::OK && !data) refusal = fmt::format("the fetch of node {} gave no data", id);
        // A cancel asked while the fetch ran is sent instead of its data.
        if (state == ReturnCode::OK && cancel_asked()) state = ReturnCode::CANCELLED;
    }
    if (!refusal.empty()) state = ReturnCode::ERROR;
    if (state != ReturnCode::OK) data.reset();
    Logging::logger.log(Logging::kTrace, "send missing data with state {}", static_cast<int>(state));
    try {
        build_data_request(builder, data, id, state, exchange.token, kBlockSize);
    } catch (const std::exception& error) {
        // Data larger than the block: the worker is told, so that it lets the graph go.
        refusal = error.what();
        build_data_request(builder, nullptr, id, ReturnCode::ERROR, exchange.token, kBlockSize);
    }
    // A cancel passed on while large data was written is sent instead of the data.
    if (refusal.empty() && state == ReturnCode::OK && cancel_sent.load())
        build_data_request(builder, nullptr, id, ReturnCode::CANCELLED, exchange.token, kBlockSize);
    data.reset();
    if (refusal.empty()) return std::nullopt;
    // The worker releases the graph on the failed fetch; its answer is not needed.
    manager->raw_remote_call(builder.GetBufferPointer(), builder.GetSize(), on_reply, no_stop);
    builder.Clear();
    Logging::logger.log(Logging::kError, "ipc eval: error: {}", refusal);
    return Result{ReturnCode::ERROR, nullptr};
}

void IpcEvaluatorImpl::start_threads(const std::shared_ptr<ml_core::ProgressCallback>& callback) {
    progress = callback;
    stop = false;
    cancel_sent.store(false);
    delivered_processed = delivered_total = 0;
    final_known = false;
    final_processed = final_total = 0;
    // Without a callback there is nothing to poll for and nothing to deliver.
    if (!progress) return;
    cancel_poller().run([this] { cancel_loop(); });
    progress_poller().run([this] { progress_loop(); });
}

void IpcEvaluatorImpl::stop_threads() {
    {
        std::lock_guard<std::mutex> lock(thread_mutex);
        stop = true;
    }
    wake.notify_all();
    if (progress) {
        cancel_poller().wait();
        progress_poller().wait();
    }
    progress.reset();
}

void IpcEvaluatorImpl::cancel_loop() {
    std::unique_lock<std::mutex> lock(thread_mutex);
    while (!wake.wait_for(lock, kPollPeriod, [this] { return stop; })) {
        if (!progress) continue;
        lock.unlock();
        // Asked again every period for as long as the callback wants to stop.
        if (progress->should_cancel()) {
            cancel_sent.store(true);
            manager->cancel_job();
        }
        lock.lock();
    }
}

void IpcEvaluatorImpl::deliver_progress(std::uint64_t processed, std::uint64_t total) {
    // Counts of another evaluation (left in the worker's block) or older than those delivered are
    // not passed on: the caller sees counts that start at zero and never decrease.
    if (total == 0 || processed > total) return;
    if (delivered_total != 0 && total != delivered_total) return;
    if (processed < delivered_processed || (processed == delivered_processed && total == delivered_total)) return;
    delivered_processed = processed;
    delivered_total = total;
    Logging::logger.log(Logging::kTrace, "{} {} / {}", true, processed, total);
    progress->set_nodes_processed(static_cast<int>(static_cast<std::uint32_t>(processed)),
                                  static_cast<int>(static_cast<std::uint32_t>(total)));
}

void IpcEvaluatorImpl::progress_loop() {
    std::unique_lock<std::mutex> lock(thread_mutex);
    for (;;) {
        const bool stopping = wake.wait_for(lock, kPollPeriod, [this] { return stop; });
        if (stopping) break;
        if (!progress) continue;
        lock.unlock();
        std::uint64_t processed = 0, total = 0;
        if (manager->get_progress(&processed, &total)) deliver_progress(processed, total);
        lock.lock();
    }
    if (!progress) return;
    if (final_known) {
        const std::uint64_t processed = final_processed, total = final_total;
        lock.unlock();
        deliver_progress(processed, total);
    } else {
        lock.unlock();
        std::uint64_t processed = 0, total = 0;
        if (manager->get_progress(&processed, &total)) deliver_progress(processed, total);
    }
}

void release_request_buffer() {
    std::lock_guard<std::mutex> lock(evaluation_mutex());
    request_builder().builder.Reset();
}

IpcEvaluator::IpcEvaluator(std::shared_ptr<ops::BaseOp> graph_op) : graph(std::move(graph_op)) {
    if (!graph || !graph->node) ml_core::raise_logged("the remote evaluator needs the handle of a node");
    impl = std::make_shared<IpcEvaluatorImpl>(graph->node);
}

std::pair<ml_core::ReturnCode, std::shared_ptr<RawMemoryObject>> IpcEvaluator::evaluateToRawMemory(
    std::shared_ptr<ml_core::ProgressCallback> progress) {
    return impl->evaluate(progress);
}

}  // namespace ipc
}  // namespace quelt
