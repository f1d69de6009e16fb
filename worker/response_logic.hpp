// The worker's side of an out-of-process evaluation: reads a request from the shared data block,
// rebuilds the graph a request carries, gives the fetched data of an input node to the
// evaluation, steps the evaluation (evaluation/stepped_evaluation.hpp) until the result is ready,
// data is missing, the work is cancelled or fails, and writes the reply over the request. One
// evaluation spans several request and reply pairs: the graph and its evaluation are kept between
// them, and released after each final reply (finished, error, cancelled).
//
// Every failure (a request that does not verify, a node that raises, a root that is not a tensor,
// a data request before any graph or for another one, a fetch without usable data) is answered
// with an error reply that carries the failure's text; the logic stays ready for the next request.
#pragma once

#include <flatbuffers/flatbuffers.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "evaluation/stepped_evaluation.hpp"

namespace quelt {
namespace ipc {
struct ComputationReply;
}  // namespace ipc

namespace ipc_engine {
namespace worker {

// What a worker host calls for each request, and the two hooks through which the logic asks for
// a cancel and reports progress (the host reads and writes its shared async block there).
class ResponseLogic {
public:
    ResponseLogic();
    virtual ~ResponseLogic();

    // Reads the request at the start of `block` (`block_size` bytes) and writes the reply over it.
    // False only when not even an error reply fits the block.
    virtual bool get_message_put_reply(char* block, std::size_t block_size) = 0;

    // Whether to cancel: returns false while the answer is not available yet (asked again after a
    // millisecond), otherwise true with the answer in `*cancel`. Default: never cancel.
    std::function<bool(bool* cancel)> check_cancelled;
    // Nodes processed and nodes in the evaluation, after each step. Default: nothing.
    std::function<void(std::uint64_t processed, std::uint64_t total)> report_progress;
    // Makes the first `bytes` of the block writable before the reply is written there (a block
    // that takes memory as it is used); false with the reason in `*error` when it cannot.
    // Default: the block is writable.
    std::function<bool(std::size_t bytes, std::string* error)> reserve_block;
};

}  // namespace worker
}  // namespace ipc_engine

namespace ipc {
namespace worker {

// The state byte of a request: how the caller's fetch of the data it sends went (the fetch's
// ReturnCode on the wire). A graph request carries FETCHED.
enum class JobState : std::uint8_t {
    FETCHED = 0,
    FETCH_FAILED = 1,
    FETCH_CANCELLED = 2,
};

// A request as the logic uses it; its data has already been given to the evaluation.
struct Job {
    std::string graph;  // a serialised graph; empty in a data request
    JobState state = JobState::FETCHED;
    std::uint64_t token = 0;
    std::string working_directory;
    std::int64_t size_cap = 0;  // the caller's size cap; 0: the worker's own
};

class ComputationGraphResponseLogic : public ipc_engine::worker::ResponseLogic {
public:
    ComputationGraphResponseLogic();
    ~ComputationGraphResponseLogic() override;

    bool get_message_put_reply(char* block, std::size_t block_size) override;

    // Whether a graph is held (between the graph request and the final reply).
    bool holds_graph() const { return evaluation != nullptr; }
    // Whether the last reply written reports a failure to the caller, who reports it in turn.
    bool reported_failure() const { return reported_failure_; }

private:
    // Reads and checks the request, gives its data to the input node asked for.
    Job get_job_from_shared_memory(const char* block, std::size_t block_size);
    // The reply to the request in the block; a failure becomes an error reply with its text.
    // `ours` is cleared for a request that cannot be read and does not name the graph held;
    // `token` is the request's, 0 when it cannot be read.
    ComputationReply answer(const char* block, std::size_t block_size, std::uint64_t token, bool& ours);
    // Echoes a failed fetch, or steps the evaluation until it finishes, waits for data or stops.
    ComputationReply evaluate_job(const Job& job);
    // Writes the reply over the request; when it does not fit, an error reply that says why.
    bool write_reply(char* block, std::size_t block_size, const ComputationReply& reply);
    // Rebuilds the graph of a graph request and makes its evaluation, under the caller's size
    // cap. A root whose result no reply in a block of `block_size` bytes could carry is refused
    // before anything runs.
    void set_graph(const Job& job, std::size_t block_size);
    void release_graph();

    std::unique_ptr<computation_graph::SteppedEvaluation> evaluation;
    std::optional<std::uint64_t> graph_token;  // the token of the graph held
    std::int64_t asked_id = 0;                 // the graph id of the input last asked for
    bool data_asked = false;
    // The evaluation reads input data where it lies in the data block: it must end with the
    // reply that is about to overwrite the block.
    bool reads_block = false;
    flatbuffers::FlatBufferBuilder builder;  // kept warm between replies
    bool reported_failure_ = false;
};

}  // namespace worker
}  // namespace ipc
}  // namespace quelt
