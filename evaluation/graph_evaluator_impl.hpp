// The state and the steps of the graph evaluator (include/quelt/evaluation/graph_evaluator.hpp).
// The worker-side request logic takes the steps through SteppedEvaluation
// (evaluation/stepped_evaluation.hpp).
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/evaluation_gate.hpp"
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
    // Builds the processing queue from the root (see build_processing_queue), holding the root's
    // evaluation gate.
    GraphEvaluatorImpl(std::shared_ptr<NodeOp> root, bool worker_mode);

    // Takes the root's evaluation gate for a call that runs or feeds the queue: waits while another
    // thread evaluates a graph that shares nodes with this one. When another evaluation ran under
    // the gate since this one's last turn, the nodes no longer hold what the queue was built on
    // (that evaluation freed results this one counted on, or left results it will not need), so
    // the queue is built again from the root, as at construction.
    EvaluationGate::Turn take_turn();

    // Fills processing_queue and the slots with their parent links. Every node below the root
    // is looked at once: a node that holds a result (after load_from_cache) is neither queued
    // nor walked into; every other node is queued after all of its children. The order is that
    // of a depth-first walk from the root that takes each node's children first to last and
    // queues a node in front of everything queued before at each arrival, walking shared
    // sub-graphs again on every path: nodes ordered by their last arrival in that walk, latest
    // first. Here the same order comes from one walk that takes children last to first and
    // appends each node once all its children are placed. Each parent link is recorded once.
    void build_processing_queue(const std::shared_ptr<NodeOp>& root);
    // Links slot `child` to slot `parent`; called once per (child, parent) pair.
    void add_parent(std::int32_t child, std::int32_t parent);
    // True unless a parent linked to slot `child` is not yet evaluated. Constant time: the count
    // of waiting parents falls as each parent is evaluated, so a child shared by many parents
    // is not walked over its parent list after each of them.
    bool all_parents_evaluated(std::int32_t child) const;
    // Frees the results of the slot's children whose parents are all evaluated (and of the
    // chain input `also`, when given, the same way).
    void release_children_results(std::int32_t slot, std::int32_t also = -1);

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
    void plan_one_pass_chain(std::int32_t bottom);
    // The run of the front node (slot `slot`), folded or in one pass where planned. `folded` is
    // set for a folded node (its inputs are released at its top's turn); `also` to the slot of
    // a one-pass chain's input at the top's turn, to be released with the top's children.
    ml_core::ReturnCode run_front(std::int32_t slot, std::int32_t& also, bool& folded);
    // The root's hash and a copy of its result (which must exist); the code is OK.
    EvaluationResult get_result();
    // The first fetcher from the front of the queue that holds no result; empty if none.
    std::shared_ptr<NodeOp> get_pending_fetcher();
    // For each child's node id, its linked parents in the order they were linked.
    std::map<int, std::vector<std::weak_ptr<NodeOp>>> parents() const;

    std::int64_t nodes_total = 0;
    std::int64_t nodes_processed = 0;
    std::deque<std::shared_ptr<NodeOp>> processing_queue;
    std::shared_ptr<NodeOp> root;
    bool worker_mode = false;
    // The gate's stamp that this evaluation's last turn left.
    EvaluationGate::Stamp stamp;
    // The size cap (<quelt/core/size_cap.hpp>) each node is checked against before it runs, in
    // bytes; 0 takes the process's cap. `root_copies` is the number of further copies of the
    // root's result that the evaluation's caller makes to hand it out, counted with the root.
    std::int64_t size_cap = 0;
    int root_copies = 0;
    // Set while the caller hands the root's tensor out as raw memory of its own. A root that a
    // one-pass chain computes then writes that copy in the same pass (prepared_copy), instead
    // of a second pass over the result after it.
    bool copy_root_to_raw_memory = false;
    struct PreparedCopy {
        struct Release {
            void operator()(unsigned char* block) const;
        };
        std::unique_ptr<unsigned char, Release> block;  // from ml_core::allocate_block
        const void* of = nullptr;                       // the data of the root's tensor it copies
        std::size_t bytes = 0;
    };
    PreparedCopy prepared_copy;

    // What the evaluator knows of each node the walk reached (queued, or holding a result
    // when the queue was built). Kept in flat lists, so that a node costs no allocation of
    // its own: slots are numbered in the order the walk reaches the nodes, the root first.
    struct Slot {
        std::shared_ptr<NodeOp> node;
        std::int32_t children_begin = 0;  // its distinct evaluation children: child_slots[begin, end)
        std::int32_t children_end = 0;
        std::int32_t parent_count = 0;  // linked parents
        std::int32_t waiting = 0;       // linked parents not yet evaluated
        std::int32_t first_link = -1;   // its parent links: links[first_link], then each one's next
        std::int32_t last_link = -1;
        bool arrived = false;    // the walk has looked at it
        bool queued = false;     // put into the processing queue
        bool evaluated = false;  // evaluated by this evaluator
        bool folded = false;     // a one-pass chain computes it at its top's turn
        bool chain_top = false;  // the top of a planned one-pass chain (one_pass_chains)
    };
    struct Link {
        std::int32_t parent;
        std::int32_t next;  // the child's next link, -1 at its last
    };
    std::vector<Slot> slots;
    std::vector<std::int32_t> child_slots;
    std::vector<Link> links;
    // The slots of processing_queue, front first from position queue_front on.
    std::vector<std::int32_t> queue_slots;
    std::size_t queue_front = 0;

    // A planned one-pass chain, by the slot of its top node: the input node (whose result is
    // released at the top's turn instead of the bottom's, so that a stop in between leaves it
    // held), its value and the steps.
    struct OnePassChain {
        std::int32_t input_slot;
        ml_core::QueltIValue input;
        std::vector<ml_core::ConversionStep> steps;
    };
    std::unordered_map<std::int32_t, OnePassChain> one_pass_chains;
    // Nodes whose runs a one pass took over, so far.
    std::int64_t nodes_folded = 0;
};

// The step that turns a result into raw memory: `tensor` laid out densely, in the order its
// label names whatever strides it has, with `hash`. With `copy` the object owns a copy of the
// bytes and shares nothing with the graph; without, it reads the tensor's memory and keeps the
// tensor alive for as long as the object lives.
std::shared_ptr<RawMemoryObject> raw_memory_of(const ml_core::QueltTensor& tensor, const ml_core::QueltHash& hash,
                                               bool copy);
// raw_memory_of with copy set, taking the copy that `prepared` holds when it is the copy of this
// tensor's bytes (the block then belongs to the object) instead of copying them again.
std::shared_ptr<RawMemoryObject> raw_memory_copy_of(const ml_core::QueltTensor& tensor, const ml_core::QueltHash& hash,
                                                    GraphEvaluatorImpl::PreparedCopy prepared);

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
