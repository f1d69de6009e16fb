#include "worker/response_logic.hpp"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "core/size_cap.hpp"
#include "quelt/core/error.hpp"
#include "quelt/core/raw_memory.hpp"
#include "quelt/logging.hpp"
#include "quelt/serialization/graph_io.hpp"
#include "serialization/ipc_messages.hpp"

namespace quelt {

namespace ipc_engine {
namespace worker {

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

using computation_graph::SteppedEvaluation;
using ml_core::raise_logged;

namespace {

// What is read of a request before anything else: its token (0 when it does not verify as a
// request), so that an error reply names the request it answers whenever it can, and the log
// level its caller sent (-1: none).
struct RequestHead {
    std::uint64_t token = 0;
    int log_level = -1;
};

RequestHead head_of(const char* block, std::size_t block_size) {
    flatbuffers::Verifier verifier(reinterpret_cast<const std::uint8_t*>(block),
                                   std::min<std::size_t>(block_size, FLATBUFFERS_MAX_BUFFER_SIZE - 1));
    if (block == nullptr || !verifier.VerifyBuffer<computation_request>(nullptr)) return {};
    const auto* request = flatbuffers::GetRoot<computation_request>(block);
    return {request->token(), request->log_level()};
}

// Waits for the host's answer to whether the work is to be cancelled.
bool cancelled(const ipc_engine::worker::ResponseLogic& logic) {
    bool cancel = false;
    while (!logic.check_cancelled(&cancel)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return cancel;
}

// The host's answer as the evaluation asks it: before each node, and from long kernels while one
// runs.
class HostCancel : public ml_core::ProgressCallback {
public:
    explicit HostCancel(const ipc_engine::worker::ResponseLogic& logic) : logic_(logic) {}
    bool should_cancel() override { return cancelled(logic_); }
    void on_progress() override {}

private:
    const ipc_engine::worker::ResponseLogic& logic_;
};

// The root's result size is known from its descriptor when the graph is built: a result that no
// reply could carry is refused before anything is evaluated.
void refuse_result_beyond_block(NodeOp& root, std::size_t block_size) {
    const std::optional<std::int64_t> bytes = descriptor_bytes(root.descriptor);
    if (!bytes) return;
    const std::uint64_t room =
        largest_result_data(block_size, static_cast<std::size_t>(root.descriptor.meta_tensor().sizes_size()));
    if (static_cast<std::uint64_t>(*bytes) <= room) return;
    raise_logged(
        "the result of {}, {}, takes {} bytes, more than the {} bytes a reply can carry in the worker's data block "
        "of {} bytes",
        operation_name(root), descriptor_layout_text(root.descriptor), *bytes, room, block_size);
}

}  // namespace

ComputationGraphResponseLogic::ComputationGraphResponseLogic() = default;

ComputationGraphResponseLogic::~ComputationGraphResponseLogic() = default;

Job ComputationGraphResponseLogic::get_job_from_shared_memory(const char* block, std::size_t block_size) {
    const ComputationRequest request = from_shared_memory_callback(block, block_size, graph_token);
    Job job{request.graph, static_cast<JobState>(request.state), request.token, request.working_directory,
            request.size_cap};
    if (!job.graph.empty()) {
        if (request.data) raise_logged("malformed IPC request: a graph request carries data");
        return job;
    }
    if (job.state != JobState::FETCHED) return job;  // the caller's fetch failed: echoed, whatever it carries
    if (!data_asked) raise_logged("IPC data request while no data was asked for");
    if (!request.data) raise_logged("IPC data request without the data of node {}", asked_id);
    if (request.data_id != asked_id)
        raise_logged("IPC data request for node {}, but node {} was asked for", request.data_id, asked_id);
    if (request.data->get_memory_size() == 0) raise_logged("the fetched data of node {} holds no bytes", asked_id);
    // The last input the evaluation waits for is read where it lies in the block: the evaluation
    // then runs to its end within this request, its result is moved out of the block's way
    // before the reply is written there, and the graph goes with that final reply. An earlier
    // input is copied, since the next request overwrites the block.
    if (evaluation->inputs_waiting() == 1) {
        evaluation->supply_in_place(request.data);
        reads_block = true;
    } else {
        evaluation->supply(*request.data);
    }
    data_asked = false;
    return job;
}

void ComputationGraphResponseLogic::set_graph(const Job& job, std::size_t block_size) {
    release_graph();
    Logging::logger.log(Logging::kDebug, "Graph set");
    // Relative paths in the graph (files read when nodes are built, files written when they run)
    // resolve against the caller's folder, as they would in the caller's process.
    // Asking where the worker is costs less than moving it; a folder removed since reads as none.
    std::error_code here_unknown;
    if (!job.working_directory.empty() && std::filesystem::current_path(here_unknown) != job.working_directory) {
        std::error_code error;
        std::filesystem::current_path(job.working_directory, error);
        if (error) raise_logged("cannot work in the caller's folder {}: {}", job.working_directory, error.message());
    }
    const std::shared_ptr<NodeOp> root = graph_from_message(job.graph);
    refuse_result_beyond_block(*root, block_size);
    evaluation = std::make_unique<SteppedEvaluation>(root);
    // The reply is built from a copy of the root's result.
    evaluation->set_size_cap(job.size_cap, 1);
    graph_token = job.token;
}

void ComputationGraphResponseLogic::release_graph() {
    evaluation.reset();
    reads_block = false;
    graph_token.reset();
    data_asked = false;
}

ComputationReply ComputationGraphResponseLogic::evaluate_job(const Job& job) {
    ComputationReply reply;
    if (job.state != JobState::FETCHED) {
        Logging::logger.log(Logging::kInfo, "error / cancelled in IPC worker");
        reply.state = job.state == JobState::FETCH_CANCELLED ? ReplyState::CANCELLED : ReplyState::ERROR;
        if (reply.state == ReplyState::ERROR) reply.error_text = "the caller could not fetch the data of an input node";
        return reply;
    }
    HostCancel cancel(*this);
    computation_graph::StepHooks hooks;
    hooks.cancel = &cancel;
    hooks.progress = [this](std::int64_t processed, std::int64_t total) {
        report_progress(static_cast<std::uint64_t>(processed), static_cast<std::uint64_t>(total));
    };
    const computation_graph::StepStatus status = evaluation->run(hooks);
    // A step that stops is reported as each step is: the caller learns the total also when the
    // first node waits for data.
    if (status == computation_graph::STEP_NEEDS_DATA || status == computation_graph::STEP_ERROR ||
        status == computation_graph::STEP_CANCELLED)
        hooks.progress(evaluation->nodes_processed(), evaluation->nodes_total());
    switch (status) {
        case computation_graph::STEP_DONE:
        case computation_graph::STEP_MORE:
            reply.result = evaluation->result();
            reply.state = ReplyState::FINISHED;
            break;
        case computation_graph::STEP_NEEDS_DATA: {
            const std::shared_ptr<NodeOp> pending = evaluation->waiting_for();
            if (!pending) raise_logged("the evaluation waits for data, but no input node lacks it");
            // The next request overwrites the input the evaluation reads in place.
            if (reads_block)
                raise_logged("the evaluation waits for the data of {} after its last input",
                             pending->get_name_with_id());
            Logging::logger.log(Logging::kTrace, "reply with missing data");
            asked_id = pending->graph_id;
            data_asked = true;
            reply.state = ReplyState::NEEDS_DATA;
            reply.missing = {asked_id};
            break;
        }
        case computation_graph::STEP_STOPPED:
            Logging::logger.log(Logging::kWarning, "Response logic: Operation was cancelled.");
            reply.state = ReplyState::CANCELLED;
            break;
        case computation_graph::STEP_CANCELLED: reply.state = ReplyState::CANCELLED; break;
        case computation_graph::STEP_ERROR:
            reply.state = ReplyState::ERROR;
            reply.error_text = fmt::format("{} reported an error", evaluation->next_node());
            break;
    }
    return reply;
}

ComputationReply ComputationGraphResponseLogic::answer(const char* block, std::size_t block_size, std::uint64_t token,
                                                       bool& ours) {
    try {
        Job job;
        try {
            job = get_job_from_shared_memory(block, block_size);
        } catch (const std::exception&) {
            ours = graph_token && token == *graph_token;
            throw;
        }
        if (!job.graph.empty()) {
            // A graph that carries large inputs takes seconds to rebuild: a cancel that came while
            // it was sent is answered before.
            if (cancelled(*this)) {
                Logging::logger.log(Logging::kWarning, "Response logic: Operation was cancelled.");
                ComputationReply reply;
                reply.state = ReplyState::CANCELLED;
                reply.token = job.token;
                return reply;
            }
            set_graph(job, block_size);
        }
        ComputationReply reply = evaluate_job(job);
        reply.token = job.token;
        return reply;
    } catch (const std::exception& error) {
        ComputationReply reply;
        reply.state = ReplyState::ERROR;
        reply.token = token;
        reply.error_text = error.what();
        if (reply.error_text.empty()) reply.error_text = "the worker failed without a text; see its log";
        return reply;
    }
}

bool ComputationGraphResponseLogic::write_reply(char* block, std::size_t block_size, const ComputationReply& reply) {
    reported_failure_ = false;
    try {
        put_reply_in_shared_memory(builder, block, block_size, reply, reserve_block);
        reported_failure_ = reply.state == ReplyState::ERROR;
        return true;
    } catch (const std::exception& error) {
        // A result larger than the block: the caller learns why.
        ComputationReply failure;
        failure.state = ReplyState::ERROR;
        failure.token = reply.token;
        failure.error_text = error.what();
        try {
            put_reply_in_shared_memory(builder, block, block_size, failure, reserve_block);
            reported_failure_ = true;
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }
}

bool ComputationGraphResponseLogic::get_message_put_reply(char* block, std::size_t block_size) {
    const RequestHead head = head_of(block, block_size);
    // The worker logs at its caller's level, also one the caller set after it started the worker.
    if (head.log_level >= 0 && head.log_level <= spdlog::level::off)
        Logging::logger.setLoggingLevel(static_cast<spdlog::level::level_enum>(head.log_level));
    Logging::logger.log(Logging::kInfo, "Logic is processing a new message.");
    // A request that cannot be read and does not belong to the graph held leaves that graph alone:
    // it may come from another user of the worker.
    bool ours = true;
    ComputationReply reply = answer(block, block_size, head.token, ours);
    reply.nodes_processed = evaluation ? static_cast<std::uint64_t>(evaluation->nodes_processed()) : 0;
    reply.nodes_total = evaluation ? static_cast<std::uint64_t>(evaluation->nodes_total()) : 0;
    if (reply.state != ReplyState::NEEDS_DATA) {
        reply.missing.clear();
        if (reply.state != ReplyState::FINISHED) reply.result.reset();
    }
    const bool written = write_reply(block, block_size, reply);
    // The graph, its inputs and its result are not kept past the end of the evaluation.
    reply.result.reset();
    if (reply.state != ReplyState::NEEDS_DATA && ours) release_graph();
    builder.Clear();
    if (!written)
        Logging::logger.log(
            Logging::kError,
            "Critical error: Failed to save data to shared memory. But will signal that the job ended.");
    return written;
}

}  // namespace worker
}  // namespace ipc
}  // namespace quelt
