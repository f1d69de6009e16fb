// quelt::computation_graph::GraphEvaluator: evaluates a graph built with the operation handles
// on the caller's thread and hands back the result of its last operation (the root).
//
// The queue of nodes to run is built once, at construction: every child stands before all of
// its parents, each node appears once, and a node that holds a result or whose result the
// result cache holds is not queued (nor is anything only it needs). Evaluation then runs the
// queue front to back; a child's result is freed once all its parents have run, and the root
// keeps its result for as long as its node lives.
//
// Each evaluateTo... call returns a ReturnCode and the root's result in the requested form:
//   OK         the evaluation finished and the root's result has the requested kind;
//   ERROR      the root's result is of another kind (the result is then empty), or a memory
//              fetcher reported an error;
//   CANCELLED  the progress callback asked to stop (checked before every node; the queue
//              keeps the nodes not yet run, so a later call resumes), or a fetcher cancelled.
// A node whose run fails raises out of the call, with its text logged at error level; the
// failed node stays queued, so a later call runs it again. A failure the engine raised keeps its
// type and text; a library's failure (libtorch, OpenCV, the standard library) arrives as
// QueltError with one text naming the operation and the library's reason ("evaluation of IndexOp
// failed: index 7 is out of bounds for dimension 0 with size 5"), libtorch's C++ backtrace
// logged at debug level only. The reason of every ERROR and
// CANCELLED is logged too. Before a node runs, its result, the working memory its kernel needs
// and, for the root, the copy the call hands out are checked against the process's size cap
// (<quelt/core/size_cap.hpp>): a node above it raises MessageToUserException naming the
// operation, the sizes and the cap, before anything of it is allocated, and stays queued.
//
// One evaluator object must be used by one thread at a time. Evaluations from several threads
// of one graph, or of graphs that share nodes, take turns (each call waits while another thread
// evaluates nodes linked to its own), and each call gives what it would give alone: a call after
// another evaluation of linked nodes builds its queue again from the root. Graphs that share no
// nodes are evaluated on several threads at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "quelt/core/enums.hpp"
#include "quelt/core/progress.hpp"
#include "quelt/core/raw_memory.hpp"
#include "quelt/ops/base_op.hpp"
#include "quelt/core/export.hpp"

namespace quelt {
namespace computation_graph {

struct GraphEvaluatorImpl;

class QUELT_API GraphEvaluator {
public:
    // Builds the queue of the graph below `op`. Refused: an empty handle, or a handle whose
    // node is not an evaluable node ("the graph evaluator needs the handle of an evaluable
    // node").
    explicit GraphEvaluator(std::shared_ptr<ops::BaseOp> op, bool worker_mode = false);
    ~GraphEvaluator();
    GraphEvaluator(const GraphEvaluator&) = delete;
    GraphEvaluator& operator=(const GraphEvaluator&) = delete;

    // The root's tensor as raw memory that the returned object owns (a copy, laid out densely
    // in the order its metadata states; its hash is the root node's hash, all zero when an input
    // has no known identity). Without OK, or
    // when the root gives no tensor, the pointer is empty. The callback may be empty.
    std::pair<ml_core::ReturnCode, std::shared_ptr<RawMemoryObject>> evaluateToRawMemory(
        std::shared_ptr<ml_core::ProgressCallback> callback = nullptr);
    // Without a callback: no progress, no cancellation.
    // The root's tensor as a matrix that owns its data; empty without OK.
    std::pair<ml_core::ReturnCode, cv::Mat> evaluateToCVMat();
    // The root's integer list; empty without OK.
    std::pair<ml_core::ReturnCode, std::vector<std::int64_t>> evaluateToIntList();
    // The root's string; empty without OK.
    std::pair<ml_core::ReturnCode, std::string> evaluateToString();

    // The graph below the root in the dot language: one edge per entry of each node's list of
    // evaluation children. Nothing is evaluated.
    std::string to_dot_string();
    // Writes to_dot_string() to the file (created or truncated); a file that cannot be
    // written raises ("cannot write graph to <path>").
    void to_dot_file(const std::filesystem::path& path);

private:
    std::unique_ptr<GraphEvaluatorImpl> impl;
};

}  // namespace computation_graph
}  // namespace quelt
