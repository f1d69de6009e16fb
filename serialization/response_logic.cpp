/*
 * Answers one message per call of get_message_put_reply: the request in the block becomes a Job,
 * the evaluator is stepped until something stops it, and the reply goes into the same block. Since
 * the reply overwrites the request, whatever is still needed from it is copied out first. Between
 * calls the members carry the evaluation: evaluator and inputs hold the graph, graph_token says
 * whose it is, and asked_id with data_asked record which input the next data request must bring.
 * set_graph fills this state and release_graph empties it. Failures travel as exceptions to one
 * handler, which turns them into an error reply.
 */
#include "serialization/response_logic.hpp"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <unordered_set>

#include "evaluation/cancellation.hpp"
#include "evaluation/graph_evaluator_impl.hpp"
#include "evaluation/node_evaluation.hpp"
#include "tensor/quelt_ivalue.hpp"
#include "tensor/quelt_tensor.hpp"
#include "quelt/core/error.hpp"
#include "quelt/core/raw_memory.hpp"
#include "quelt/logging.hpp"
#include "quelt/serialization/graph_io.hpp"
#include "serialization/ipc_messages.hpp"

namespace quelt {

namespace ipc_engine {
namespace worker {

// Each hook gets a working default because the logic calls them without a test, and calling an
// empty std::function throws.
ResponseLogic::ResponseLogic()
    : check_cancelled([](bool* cancel) {
          *cancel = false;
          return true;
      }),
      report_progress([](std::uint64_t, std::uint64_t) {}),
      reserve_block([](std::size_t, std::string*) { return true; }) {}

ResponseLogic::~ResponseLogic() = default;

}  // namespace worker
}  // namespace ipc_engine

namespace ipc {
namespace worker {

using computation_graph::GraphEvaluatorImpl;
using ml_core::raise_logged;

namespace {

// The token of a request that verifies as one, else 0: an error reply names the request it answers
// whenever it can.
std::uint64_t token_of(const char* block, std::size_t block_size) {
    // The verifier asserts that its buffer stays below FLATBUFFERS_MAX_BUFFER_SIZE, so the size of
    // a larger block is clamped. Constructing it reads nothing from the block; the null test below
    // comes before the first read.
    flatbuffers::Verifier verifier(reinterpret_cast<const std::uint8_t*>(block),
                                   std::min<std::size_t>(block_size, FLATBUFFERS_MAX_BUFFER_SIZE - 1));
    if (block == nullptr || !verifier.VerifyBuffer<computation_request>(nullptr)) return 0;
    return flatbuffers::GetRoot<computation_request>(block)->token();
}

// Waits for the host's answer to whether the work is to be cancelled.
bool cancelled(const ipc_engine::worker::ResponseLogic& logic) {
    // Blocks until the hook returns true, so a host that installs its own hook must give an answer
    // at some point, or the worker stays here.
    bool cancel = false;
    while (!logic.check_cancelled(&cancel)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return cancel;
}

// Lets a node that runs for long ask, while it works, whether the host has cancelled.
class HostCancel : public ml_core::ProgressCallback {
public:
    explicit HostCancel(const ipc_engine::worker::ResponseLogic& logic) : logic_(logic) {}
    // Goes through the same waiting call as the loop between steps, so a node that asks may be
    // held up until the host has answered.
    bool should_cancel() override { return cancelled(logic_); }
    // Empty because progress is counted in whole nodes: the stepping loop reports it after each
    // step.
    void on_progress() override {}

private:
    const ipc_engine::worker::ResponseLogic& logic_;
};

}  // namespace

std::vector<std::shared_ptr<NodeOp>> collect_input_nodes(const std::shared_ptr<NodeOp>& root) {
    std::vector<std::shared_ptr<NodeOp>> inputs;
    if (!root) return inputs;
    // Each node once: a shared sub-graph is not walked again on every path to it.
    std::unordered_set<const NodeOp*> seen{root.get()};
    std::vector<std::shared_ptr<NodeOp>> work{root};
    // Walks by index because the loop appends to `work`, which may reallocate it; for the same
    // reason `node` is a copy and not a reference. Example: if the root has children B and C that
    // share a child D, B's visit queues D, C's insert into `seen` fails, and the order is root, B,
    // C, D.
    for (std::size_t next = 0; next < work.size(); ++next) {
        const std::shared_ptr<NodeOp> node = work[next];
        if (node->is_fetcher()) inputs.push_back(node);
        for (std::shared_ptr<NodeOp>& child : node->get_eval_children())
            if (child && seen.insert(child.get()).second) work.push_back(std::move(child));
    }
    return inputs;
}

ComputationGraphResponseLogic::ComputationGraphResponseLogic() = default;

ComputationGraphResponseLogic::~ComputationGraphResponseLogic() = default;

Job ComputationGraphResponseLogic::get_job_from_shared_memory(const char* block, std::size_t block_size) {
    // Passing graph_token lets the reader refuse a data request that belongs to another graph, or
    // that comes before any graph, so the checks below concern the graph held.
    const ComputationRequest request = from_shared_memory_callback(block, block_size, graph_token);
    Job job{request.graph, static_cast<std::uint8_t>(request.state), request.token, request.working_directory};
    if (!job.graph.empty()) {
        if (request.data) raise_logged("malformed IPC request: a graph request carries data");
        return job;
    }
    // Must come before the data checks, since a failed fetch brings no data and would otherwise be
    // refused as malformed instead of ending the evaluation with its own state.
    if (job.state != 0) return job;  // the caller's fetch failed: echoed, whatever it carries
    // data_asked is true from a NEEDS_DATA reply until its data is stored, so sending the same
    // data twice is refused here.
    if (!data_asked) raise_logged("IPC data request while no data was asked for");
    if (!request.data) raise_logged("IPC data request without the data of node {}", asked_id);
    if (request.data_id != asked_id)
        raise_logged("IPC data request for node {}, but node {} was asked for", request.data_id, asked_id);
    const RawMemoryObject& data = *request.data;
    if (data.get_memory_size() == 0) raise_logged("the fetched data of node {} holds no bytes", asked_id);
    // Checks every matching node before any result is set, so a refusal leaves the inputs
    // unchanged. Neither loop stops at the first match: several nodes may carry the same graph id,
    // and each needs the value.
    for (const std::shared_ptr<NodeOp>& node : inputs)
        if (node->graph_id == request.data_id) check_fetched_data(*node, request.data_id, data);
    // The tensor owns a copy: the block is overwritten by the reply.
    const ml_core::QueltIValue value(ml_core::tensor_from_memory(
        data.get_data_ptr(), data.get_memory_sizes(), data.get_order(), data.get_device(), data.get_type(),
        data.get_color_format(), data.get_value_range()));
    for (const std::shared_ptr<NodeOp>& node : inputs) {
        if (node->graph_id != request.data_id) continue;
        Logging::logger.log(Logging::kTrace, "Setting: {}", request.data_id);
        Logging::logger.log(Logging::kTrace, "Was {}", node->has_result());
        node->result = std::make_shared<ml_core::QueltIValue>(value);
        Logging::logger.log(Logging::kTrace, "Is {}", node->has_result());
    }
    data_asked = false;
    return job;
}

void ComputationGraphResponseLogic::set_graph(const Job& job) {
    // Drops the old graph first, so a failure further down cannot leave its token or inputs paired
    // with the new request.
    release_graph();
    Logging::logger.log(Logging::kDebug, "Graph set");
    // Relative paths in the graph (files read when nodes are built, files written when they run)
    // resolve against the caller's folder, as they would in the caller's process.
    if (!job.working_directory.empty()) {
        std::error_code error;
        // Changes the folder of the whole process, and release_graph does not change it back. The
        // error_code form lets the failure be raised with the folder's name.
        std::filesystem::current_path(job.working_directory, error);
        if (error)
            raise_logged("cannot work in the caller's folder {}: {}", job.working_directory, error.message());
    }
    std::shared_ptr<NodeOp> root = graph_from_message(job.graph);
    // Must run before the next line, which moves `root` away.
    inputs = collect_input_nodes(root);
    evaluator = std::make_shared<GraphEvaluatorImpl>(std::move(root), true);
    // Taken before the first step, so every progress report and reply of this evaluation gives the
    // same total.
    nodes_total = evaluator->processing_queue.size();
    evaluator->nodes_total = static_cast<std::int64_t>(nodes_total);
    graph_token = job.token;
}

// asked_id keeps its old value, which is harmless because it is read only after data_asked has
// been found true.
void ComputationGraphResponseLogic::release_graph() {
    evaluator.reset();
    inputs.clear();
    graph_token.reset();
    data_asked = false;
    nodes_total = 0;
}

bool ComputationGraphResponseLogic::get_message_put_reply(char* block, std::size_t block_size) {
    Logging::logger.log(Logging::kInfo, "Logic is processing a new message.");
    ComputationReply reply;
    // ERROR is the starting state, so a path that sets no state, such as the default case of the
    // switch below, answers with an error.
    reply.state = ReplyState::ERROR;
    // The result's tensor, which the reply borrows until it is written.
    at::Tensor dense;
    // A request that cannot be read and does not belong to the graph held leaves that graph alone:
    // it may come from another user of the worker.
    bool ours = true;
    try {
        // Read ahead of the full parse, so that a request refused there is still answered under
        // its own token.
        reply.token = token_of(block, block_size);
        Job job;
        try {
            job = get_job_from_shared_memory(block, block_size);
        } catch (const std::exception&) {
            // Example: with graph 7 held, a malformed request with token 9 gets an error reply
            // with token 9, `ours` becomes false, and graph 7 can still go on with its next data
            // request.
            ours = graph_token && reply.token == *graph_token;
            throw;
        }
        if (!job.graph.empty()) set_graph(job);
        reply.token = job.token;
        // A `break` inside the switch leaves just the switch, so those cases clear `stepping` to
        // end the loop; the two checks before it break out directly.
        for (bool stepping = true; stepping;) {
            // Asked before each step and ahead of the job's state, so a cancel takes precedence
            // over a failed fetch.
            if (cancelled(*this)) {
                Logging::logger.log(Logging::kWarning, "Response logic: Operation was cancelled.");
                reply.state = ReplyState::CANCELLED;
                break;
            }
            if (job.state != 0) {
                Logging::logger.log(Logging::kInfo, "error / cancelled in IPC worker");
                // State 2 gives a CANCELLED reply without text; any other nonzero state, such as
                // 1, gives ERROR with the text below.
                reply.state = job.state == 2 ? ReplyState::CANCELLED : ReplyState::ERROR;
                if (reply.state == ReplyState::ERROR) reply.error_text = "the caller could not fetch the data of an input node";
                break;
            }
            // A root found in the result cache leaves nothing to run.
            HostCancel host_cancel(*this);
            // Declared after host_cancel, so it is destroyed first and the scope never outlives
            // the callback it points to.
            const ml_core::CancelScope cancel_scope(&host_cancel);
            const int step = evaluator->processing_queue.empty() ? computation_graph::STEP_DONE
                                                                 : evaluator->evaluate_next();
            report_progress(static_cast<std::uint64_t>(evaluator->nodes_processed), nodes_total);
            switch (step) {
                case computation_graph::STEP_MORE:
                    break;
                case computation_graph::STEP_DONE: {
                    const ml_core::QueltIValue value = evaluator->root->get_result();
                    if (!value.is_tensor() || !value.get_tensor().tensor.defined())
                        raise_logged("the graph's result is {}, not a tensor", value.type_name());
                    const ml_core::QueltTensor tensor = value.get_tensor();
                    // The reply needs the elements in one gap-free block. contiguous() returns the
                    // same tensor when it already is one and copies otherwise, so type, sizes and
                    // device are taken from `dense`.
                    dense = tensor.tensor.contiguous();
                    const RawMemoryMetadata metadata(tensor.order, ml_core::get_data_type(dense), tensor.color_format,
                                                     tensor.value_range, ml_core::get_sizes(dense),
                                                     evaluator->root->hash(), ml_core::get_device(dense));
                    reply.result = std::make_shared<RawMemoryObject>(dense.data_ptr(), metadata, false);
                    reply.state = ReplyState::FINISHED;
                    stepping = false;
                    break;
                }
                case computation_graph::STEP_NEEDS_DATA: {
                    const std::shared_ptr<NodeOp> pending = evaluator->get_pending_fetcher();
                    if (!pending) raise_logged("the evaluation waits for data, but no input node lacks it");
                    Logging::logger.log(Logging::kTrace, "reply with missing data");
                    // Recorded for the next call: after asking for node 12, a data request for
                    // node 13 is refused.
                    asked_id = pending->graph_id;
                    data_asked = true;
                    reply.state = ReplyState::NEEDS_DATA;
                    reply.missing = {asked_id};
                    stepping = false;
                    break;
                }
                case computation_graph::STEP_CANCELLED:
                    reply.state = ReplyState::CANCELLED;
                    stepping = false;
                    break;
                default:
                    reply.error_text = fmt::format("{} reported an error",
                                                   evaluator->processing_queue.front()->get_name_with_id());
                    stepping = false;
                    break;
            }
        }
    } catch (const std::exception& error) {
        reply.state = ReplyState::ERROR;
        reply.error_text = error.what();
        if (reply.error_text.empty()) reply.error_text = "the worker failed without a text; see its log";
    }
    // Must be read before release_graph below, which resets the evaluator and the total.
    reply.nodes_processed = evaluator ? static_cast<std::uint64_t>(evaluator->nodes_processed) : 0;
    reply.nodes_total = evaluator ? nodes_total : 0;
    if (reply.state != ReplyState::NEEDS_DATA) {
        reply.missing.clear();
        if (reply.state != ReplyState::FINISHED) reply.result.reset();
    }
    bool written = false;
    try {
        put_reply_in_shared_memory(builder, block, block_size, reply, reserve_block);
        written = true;
    } catch (const std::exception& error) {
        // A result larger than the block: the caller learns why.
        ComputationReply failure;
        failure.state = ReplyState::ERROR;
        // The same token is needed here, as the caller refuses a reply to another request.
        failure.token = reply.token;
        failure.error_text = error.what();
        try {
            put_reply_in_shared_memory(builder, block, block_size, failure, reserve_block);
            written = true;
        } catch (const std::exception&) {
        }
    }
    // The graph, its inputs and its result are not kept past the end of the evaluation.
    reply.result.reset();
    // Let go after the result, which points into this tensor's memory.
    dense = at::Tensor();
    // NEEDS_DATA is the one state that keeps the graph, because the caller's next request
    // continues it.
    if (reply.state != ReplyState::NEEDS_DATA && ours) release_graph();
    builder.Clear();
    if (!written)
        Logging::logger.log(Logging::kError, "Critical error: Failed to save data to shared memory. But will signal that the job ended.");
    return written;
}

}  // namespace worker
}  // namespace ipc
}  // namespace quelt
