// The state and the steps of the graph evaluator (include/quelt/evaluation/graph_evaluator.hpp).
// The worker-side request logic takes the steps through SteppedEvaluation
// (evaluation/stepped_evaluation.hpp).
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "evaluation/stepped_evaluation.hpp"
#include "tensor/conversion_chain.hpp"
#include "tensor/quelt_ivalue.hpp"
#include "quelt/core/enums.hpp"
#include "quelt/core/hash.hpp"
#include "quelt/core/node.hpp"
#include "quelt/core/progress.hpp"

namespace quelt {
namespace computation_graph {

// What an evaluation gives: the root's hash and a copy of its result with OK; all-zero hash,
// the none value and the code of the stop otherwise.
struct EvaluationResult {
    ml_core::QueltHash hash;
    ml_core::QueltIValue value;
    ml_core::ReturnCode code = ml_core::ReturnCode::OK;
};

struct GraphEvaluatorImpl {
    // Builds the processing queue from the root (see build_processing_queue).
    GraphEvaluatorImpl(std::shared_ptr<NodeOp> root, bool worker_mode);

    // Fills processing_queue, queued_ids and parents. Every node below the root is looked at
    // once: a node that holds a result (after load_from_cache) is neither queued nor walked
    // into; every other node is queued after all of its children. The order is that of a
    // depth-first walk from the root that takes each node's children first to last and queues
    // a node in front of everything queued before at each arrival, walking shared sub-graphs
    // again on every path: nodes ordered by their last arrival in that walk, latest first.
    // Here the same order comes from one walk that takes children last to first and appends
    // each node once all its children are placed. Each parent link is recorded once.
    void build_processing_queue(const std::shared_ptr<NodeOp>& root);
    // Links `child` to `parent`; called once per (child, parent) pair.
    void add_parent(const std::shared_ptr<NodeOp>& child, const std::shared_ptr<NodeOp>& parent);
    // True unless a parent linked to `child` is not yet evaluated. Constant time: the count of
    // waiting parents falls as each parent is evaluated, so a child shared by many parents is
    // not walked over its parent list after each of them.
    bool all_parents_evaluated(const std::shared_ptr<NodeOp>& child);
    // Frees the results of the node's children whose parents are all evaluated.
    void release_children_results(const std::shared_ptr<NodeOp>& node);
    // The same for a list of the node's children without repeats.
    void release_results_of(const NodeOp& node, std::vector<std::shared_ptr<NodeOp>> children);

    // Runs the queue (run_steps); before each node the callback (may be empty) can stop the
    // evaluation, after each node it is told the counts. A run that raises leaves the evaluation
    // (its text logged at error level with the node's description); that node stays queued.
    EvaluationResult evaluate(const std::shared_ptr<ml_core::ProgressCallback>& callback);
    // The evaluator's loop: steps until the queue is empty or a step stops. Before each node the
    // cancel hook may stop the run (STEP_STOPPED); long kernels ask it while their node runs;
    // after each evaluated node the progress hook is told the counts.
    StepStatus run_steps(const StepHooks& hooks);
    // Evaluates the front node; the queue must not be empty.
    int evaluate_next();
    // At the turn of a conversion node whose input holds its value: finds the chain of
    // conversion nodes above it in which every node but the top has that one parent only, is
    // neither the root nor tagged for caching, and notes the longest part of it that one pass
    // computes exactly (ml_core::converts_in_one_pass). The nodes below the top are folded:
    // at their turn nothing runs, they are counted and their inputs released as usual, and
    // they hold no result; the top computes the part in one pass from the held input. The
    // queue order, progress counts, cancellation points, errors of every other node and the
    // results the graph gives stay as the node-by-node evaluation has them.
    void plan_one_pass_chain(const std::shared_ptr<NodeOp>& bottom);
    // The front node's run, folded or in one pass where planned. `released` is set to the
    // nodes whose results may be released after it: its children, none for a folded node, and
    // the chain's input as well for a top.
    NodeOp::RunResult run_front(const std::shared_ptr<NodeOp>& node, std::vector<std::shared_ptr<NodeOp>>& released);
    // The root's hash and a copy of its result (which must exist); the code is OK.
    EvaluationResult get_result();
    // The first fetcher from the front of the queue that holds no result; empty if none.
    std::shared_ptr<NodeOp> get_pending_fetcher();

    std::int64_t nodes_total = 0;
    std::int64_t nodes_processed = 0;
    std::deque<std::shared_ptr<NodeOp>> processing_queue;
    std::map<int, std::vector<std::weak_ptr<NodeOp>>> parents;
    std::set<int> evaluated_ids;
    std::set<int> queued_ids;
    // For a child's node id, the number of its linked parents not yet evaluated.
    std::unordered_map<int, std::int64_t> waiting_parents;
    std::shared_ptr<NodeOp> root;
    bool worker_mode = false;
    // The size cap (<quelt/core/size_cap.hpp>) each node is checked against before it runs, in
    // bytes; 0 takes the process's cap. `root_copies` is the number of further copies of the
    // root's result that the evaluation's caller makes to hand it out, counted with the root.
    std::int64_t size_cap = 0;
    int root_copies = 0;

    // A planned one-pass chain, by the id of its top node: the input node (whose result is
    // released at the top's turn instead of the bottom's, so that a stop in between leaves it
    // held), its value and the steps.
    struct OnePassChain {
        std::shared_ptr<NodeOp> input_node;
        ml_core::QueltIValue input;
        std::vector<ml_core::ConversionStep> steps;
    };
    std::unordered_map<int, OnePassChain> one_pass_chains;
    std::unordered_set<int> folded_ids;
    // Nodes whose runs a one pass took over, so far.
    std::int64_t nodes_folded = 0;
};

// The step that turns a result into raw memory: `tensor` laid out densely, in the order its
// label names whatever strides it has, with `hash`. With `copy` the object owns a copy of the
// bytes and shares nothing with the graph; without, it reads the tensor's memory and keeps the
// tensor alive for as long as the object lives.
std::shared_ptr<RawMemoryObject> raw_memory_of(const ml_core::QueltTensor& tensor, const ml_core::QueltHash& hash,
                                               bool copy);

// ---- the graph in the dot language ----

// (parent description, child description) for each entry of each node's evaluation children,
// every node expanded once, from the root down.
std::vector<std::pair<std::string, std::string>> collect_dot_edges(const std::shared_ptr<NodeOp>& root);
// "digraph G {\n", one line `    "parent" -> "child";` per edge, "}\n".
std::string make_dot_string(const std::shared_ptr<NodeOp>& root);
// Writes make_dot_string to the file; a file that cannot be written raises
// ("cannot write graph to <path>").
void write_dot_file(const std::filesystem::path& path, const std::shared_ptr<NodeOp>& root);

}  // namespace computation_graph
}  // namespace quelt
