// quelt::ipc::IpcEvaluator: the slim library's evaluator. It evaluates a graph built with the
// operation handles in the worker process and hands back the root's tensor, the same bytes and
// metadata the engine's in-process evaluator gives.
//
// The graph goes to the worker once per evaluation; the worker asks back for the data of each
// input node (the nodes whose data a RawMemoryFetcher gives), which is fetched here, on the
// caller's thread. The progress callback's cancel query is polled every 200 ms from a thread of
// the evaluator's own, and before the graph and each data request go out; progress is reported
// from another thread, never decreasing, ending at the worker's final count.
//
// evaluateToRawMemory returns:
//   OK         with the root's tensor as raw memory that the object owns;
//   ERROR      the worker failed (its text is logged here at error level), died, hung or was
//              stopped (the next evaluation starts a new worker), a fetch failed or gave no
//              data, or the root's result is not a tensor. Among the worker's failures: a node
//              above the size cap (<quelt/core/size_cap.hpp>; the worker evaluates under this
//              process's cap, sent with the graph), with the engine's text, and a root whose
//              result no reply in the data block could carry, refused before anything runs;
//   CANCELLED  the callback asked to stop, or a fetch was cancelled.
// Evaluations of all evaluators of the process run one after the other. Making an evaluator
// needs a live QueltWorld ("Please add QueltWorld to the scope before using IpcEngine!") and a
// worker that starts ("Failed to initialize IPC!").
#pragma once

#include <memory>
#include <utility>

#include "quelt/core/enums.hpp"
#include "quelt/core/progress.hpp"
#include "quelt/core/raw_memory.hpp"
#include "quelt/ops/base_op.hpp"
#include "quelt/core/export.hpp"

namespace quelt {
namespace ipc {

class IpcEvaluatorImpl;

class QUELT_API IpcEvaluator {
public:
    explicit IpcEvaluator(std::shared_ptr<ops::BaseOp> graph);
    // Copies share the graph and the state of the evaluator.
    IpcEvaluator(const IpcEvaluator& other) = default;
    IpcEvaluator(IpcEvaluator&& other) noexcept = default;
    IpcEvaluator& operator=(const IpcEvaluator& other) = default;
    IpcEvaluator& operator=(IpcEvaluator&& other) noexcept = default;
    ~IpcEvaluator() = default;

    // The callback may be empty: no progress, no cancellation.
    std::pair<ml_core::ReturnCode, std::shared_ptr<RawMemoryObject>> evaluateToRawMemory(
        std::shared_ptr<ml_core::ProgressCallback> progress = nullptr);

private:
    std::shared_ptr<ops::BaseOp> graph;
    std::shared_ptr<IpcEvaluatorImpl> impl;
};

}  // namespace ipc
}  // namespace quelt
