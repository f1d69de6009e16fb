// The worker's side of an out-of-process evaluation: reads a request from the shared data block,
// rebuilds the graph a request carries, stores the fetched data of input nodes, steps the graph
// evaluator in worker mode until the result is ready, data is missing, the work is cancelled or
// fails, and writes the reply over the request. One evaluation spans several request and reply
// pairs: the graph, its input nodes and the evaluator are kept between them, and released after
// each final reply (finished, error, cancelled).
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
#include <vector>

#include "quelt/core/export.hpp"
#include "quelt/core/node.hpp"

namespace quelt {
namespace computation_graph {
struct GraphEvaluatorImpl;
}  // namespace computation_graph

namespace ipc_engine {
namespace worker {

// What a worker host calls for each request, and the two hooks through which the logic asks for
// a cancel and reports progress (the host reads and writes its shared async block there).
// Exported, with the computation-graph logic below, for the worker program, which uses the
// engine library.
class QUELT_API ResponseLogic {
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

// A request as the logic uses it; its data has already been stored on the input nodes.
struct Job {
    std::string graph;       // a serialised graph; empty in a data request
    std::uint8_t state = 0;  // 0, or the status of the caller's failed fetch
    std::uint64_t token = 0;
    std::string working_directory;
};

// The input nodes below `root` (nodes whose data is fetched), each once, in the order of a
// breadth-first walk over the evaluation children.
std::vector<std::shared_ptr<NodeOp>> collect_input_nodes(const std::shared_ptr<NodeOp>& root);

class QUELT_API ComputationGraphResponseLogic : public ipc_engine::worker::ResponseLogic {
public:
    ComputationGraphResponseLogic();
    ~ComputationGraphResponseLogic() override;

    bool get_message_put_reply(char* block, std::size_t block_size) override;

    // Whether a graph is held (between the graph request and the final reply).
    bool holds_graph() const { return evaluator != nullptr; }

private:
    // Reads and checks the request, stores its data on the input node it names.
    Job get_job_from_shared_memory(const char* block, std::size_t block_size);
    void set_graph(const Job& job);
    void release_graph();

    std::shared_ptr<computation_graph::GraphEvaluatorImpl> evaluator;
    std::vector<std::shared_ptr<NodeOp>> inputs;
    std::optional<std::uint64_t> graph_token;  // the token of the graph held
    std::int64_t asked_id = 0;                 // the graph id of the input last asked for
    bool data_asked = false;
    std::uint64_t nodes_total = 0;
    flatbuffers::FlatBufferBuilder builder;  // kept warm between replies
};

}  // namespace worker
}  // namespace ipc
}  // namespace quelt
