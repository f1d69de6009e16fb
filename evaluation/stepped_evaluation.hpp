// An evaluation taken one step (one node) at a time, for a caller that answers the evaluation's
// requests for input data between steps: the worker's request logic. The graph evaluator's own
// evaluate runs on the same steps (GraphEvaluatorImpl::run_steps), so both take them alike.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "quelt/core/node.hpp"
#include "quelt/core/progress.hpp"
#include "quelt/core/raw_memory.hpp"

namespace quelt {
namespace computation_graph {

struct GraphEvaluatorImpl;

// What one step did (evaluate_next), or why a run of steps ended (run_steps).
enum StepStatus : int {
    STEP_DONE = 0,        // the front node was evaluated and the queue is empty
    STEP_MORE = 1,        // the front node was evaluated and nodes remain
    STEP_NEEDS_DATA = 2,  // worker mode: the front node is a fetcher without a result; nothing done
    STEP_ERROR = 3,       // the front node's run reported ERROR; it stays at the front
    STEP_CANCELLED = 4,   // the front node's run reported CANCELLED; it stays at the front
    STEP_STOPPED = 5,     // run_steps only: the cancel hook asked to stop before the front node ran
};

// What a run of steps asks and tells between the steps.
struct StepHooks {
    // Asked before each node runs, and by long kernels while one runs: true stops. May be null.
    ml_core::ProgressCallback* cancel = nullptr;
    // Told after each node that was evaluated: the nodes processed and the nodes in the queue
    // when the run began. May be empty.
    std::function<void(std::int64_t processed, std::int64_t total)> progress;
};

class SteppedEvaluation {
public:
    // Queues the graph below `root` in worker mode: an input node (a fetcher) without data stops
    // the evaluation with STEP_NEEDS_DATA until supply gives it.
    explicit SteppedEvaluation(std::shared_ptr<NodeOp> root);
    ~SteppedEvaluation();
    SteppedEvaluation(const SteppedEvaluation&) = delete;
    SteppedEvaluation& operator=(const SteppedEvaluation&) = delete;

    // Evaluates the front node; STEP_DONE at once when nothing is queued (a root that already
    // holds its result, or whose result the result cache holds). A run that raises leaves the
    // node at the front.
    StepStatus step();
    // Steps until the queue is empty (STEP_DONE) or a step stops (any other status).
    StepStatus run(const StepHooks& hooks);
    // The input node the evaluation waits for: the first fetcher in the queue without data;
    // empty when none waits.
    std::shared_ptr<NodeOp> waiting_for() const;
    // Gives the waiting input node a copy of `data`, checked against what the node declared.
    // Refused: nothing waits ("no input node waits for data").
    void supply(const RawMemoryObject& data);
    // As supply, but the node's value reads `data` where it lies (and holds it): for memory that
    // stays unchanged for as long as the evaluation and the values it hands out are read.
    void supply_in_place(std::shared_ptr<RawMemoryObject> data);
    // The input nodes in the queue that wait for data.
    std::int64_t inputs_waiting() const;
    // The root's result as raw memory that reads the result's tensor (the object keeps it alive),
    // laid out densely in the order its metadata states, with the root's hash. Refused: a result
    // that is not a tensor ("the graph's result is <kind>, not a tensor"), or none yet.
    std::shared_ptr<RawMemoryObject> result() const;

    // The size cap (<quelt/core/size_cap.hpp>) the nodes are checked against before they run,
    // in bytes, 0 or less for the process's; and the number of further copies of the root's
    // result that the caller makes to hand it out, counted with the root.
    void set_size_cap(std::int64_t bytes, int root_copies);

    std::int64_t nodes_processed() const;
    // The nodes queued when the evaluation was made.
    std::int64_t nodes_total() const;
    // The next node to run ("class quelt::AddOp 12"); empty when the queue is.
    std::string next_node() const;

private:
    std::unique_ptr<GraphEvaluatorImpl> impl;
};

}  // namespace computation_graph
}  // namespace quelt
