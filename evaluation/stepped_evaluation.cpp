/*
 * Runs a graph one queued node at a time for a caller that feeds in input data between steps. The
 * queue, the counters and the root live in a GraphEvaluatorImpl built in worker mode. When step or
 * run reports STEP_NEEDS_DATA, the caller hands over data through supply or supply_in_place, which
 * store a value on the waiting fetcher, and then steps again. Stepping, supplying and reading the
 * result each hold the evaluator's turn until they return; the counters, the queue queries and
 * set_size_cap take none.
 */
#include "evaluation/stepped_evaluation.hpp"

#include "evaluation/graph_evaluator_impl.hpp"
#include "evaluation/node_evaluation.hpp"
#include "quelt/core/error.hpp"
#include "quelt/logging.hpp"
#include "tensor/quelt_ivalue.hpp"
#include "tensor/quelt_tensor.hpp"

namespace quelt {
namespace computation_graph {

SteppedEvaluation::SteppedEvaluation(std::shared_ptr<NodeOp> root)
    : impl(std::make_unique<GraphEvaluatorImpl>(std::move(root), true)) {}

// Defined here because the header only declares GraphEvaluatorImpl, and unique_ptr needs the
// complete type to delete it.
SteppedEvaluation::~SteppedEvaluation() = default;

StepStatus SteppedEvaluation::step() {
    const EvaluationGate::Turn turn = impl->take_turn();
    // The cast relies on evaluate_next returning the numbers of StepStatus.
    return impl->processing_queue.empty() ? STEP_DONE : static_cast<StepStatus>(impl->evaluate_next());
}

StepStatus SteppedEvaluation::run(const StepHooks& hooks) {
    const EvaluationGate::Turn turn = impl->take_turn();
    return impl->run_steps(hooks);
}

std::shared_ptr<NodeOp> SteppedEvaluation::waiting_for() const { return impl->get_pending_fetcher(); }

namespace {

std::shared_ptr<NodeOp> node_to_supply(GraphEvaluatorImpl& impl, const RawMemoryObject& data) {
    const std::shared_ptr<NodeOp> node = impl.get_pending_fetcher();
    if (!node) ml_core::raise_logged("no input node waits for data");
    // Checked before anything is stored: if this raises, the node still has no result and goes on
    // waiting.
    check_fetched_data(*node, node->graph_id, data);
    return node;
}

void set_supplied(NodeOp& node, ml_core::QueltIValue value) {
    Logging::logger.log(Logging::kTrace, "Setting: {}", node.graph_id);
    Logging::logger.log(Logging::kTrace, "Was {}", node.has_result());
    // Only the result is set and the queue is left as it is, so the supplied node is still passed
    // by a later step.
    node.result = std::make_shared<ml_core::QueltIValue>(std::move(value));
    Logging::logger.log(Logging::kTrace, "Is {}", node.has_result());
}

}  // namespace

void SteppedEvaluation::supply_in_place(std::shared_ptr<RawMemoryObject> data) {
    const EvaluationGate::Turn turn = impl->take_turn();
    // Must come before the dereference below.
    if (!data) ml_core::raise_logged("no data to supply");
    const std::shared_ptr<NodeOp> node = node_to_supply(*impl, *data);
    const RawMemoryObject& memory = *data;
    ml_core::QueltTensor tensor = ml_core::tensor_over_memory(
        memory.get_data_ptr(), memory.get_memory_sizes(), memory.get_order(), memory.get_device(), memory.get_type(),
        memory.get_color_format(), memory.get_value_range(), data);
    set_supplied(*node, ml_core::QueltIValue(std::move(tensor)));
}

std::int64_t SteppedEvaluation::inputs_waiting() const {
    std::int64_t waiting = 0;
    // Supplied fetchers can still be queued, so the result is tested too: three queued fetchers
    // with one supplied give 2.
    for (const std::shared_ptr<NodeOp>& node : impl->processing_queue)
        if (node->is_fetcher() && !node->has_result()) ++waiting;
    return waiting;
}

void SteppedEvaluation::supply(const RawMemoryObject& data) {
    const EvaluationGate::Turn turn = impl->take_turn();
    const std::shared_ptr<NodeOp> node = node_to_supply(*impl, data);
    // The value owns a copy: the caller's memory may be overwritten once this returns.
    const ml_core::QueltIValue value(ml_core::tensor_from_memory(data.get_data_ptr(), data.get_memory_sizes(),
                                                                 data.get_order(), data.get_device(), data.get_type(),
                                                                 data.get_color_format(), data.get_value_range()));
    set_supplied(*node, value);
}

std::shared_ptr<RawMemoryObject> SteppedEvaluation::result() const {
    const EvaluationGate::Turn turn = impl->take_turn();
    const ml_core::QueltIValue value = impl->root->get_result();
    // A tensor value whose tensor is undefined is refused as well, since it has no memory to
    // expose.
    if (!value.is_tensor() || !value.get_tensor().tensor.defined())
        ml_core::raise_logged("the graph's result is {}, not a tensor", value.type_name());
    return raw_memory_of(value.get_tensor(), impl->root->hash(), false);
}

void SteppedEvaluation::set_size_cap(std::int64_t bytes, int root_copies) {
    // Negative caps are stored as 0, so -5 and 0 both select the process's cap.
    impl->size_cap = bytes > 0 ? bytes : 0;
    impl->root_copies = root_copies;
}

std::int64_t SteppedEvaluation::nodes_processed() const { return impl->nodes_processed; }

std::int64_t SteppedEvaluation::nodes_total() const { return impl->nodes_total; }

std::string SteppedEvaluation::next_node() const {
    return impl->processing_queue.empty() ? std::string() : impl->processing_queue.front()->get_name_with_id();
}

}  // namespace computation_graph
}  // namespace quelt
