// The steps that the operation runs share.
#include "evaluation/runs/run_support.hpp"

#include "quelt/core/error.hpp"

namespace quelt {
namespace runs {

QueltIValue input_value(const NodePtr& node) {
    if (!node) ml_core::raise_logged("an input of the operation has no node");
    return node->get_result();
}

// The held value is read in place: copying it whole first would copy the tensor twice.
QueltTensor input_tensor(const NodePtr& node) {
    if (!node) ml_core::raise_logged("an input of the operation has no node");
    if (!node->result) return node->get_result().get_tensor();  // raises as get_result does
    return node->result->get_tensor();
}

std::vector<QueltTensor> input_tensors(const NodeList& nodes) {
    std::vector<QueltTensor> tensors;
    tensors.reserve(nodes.size());
    for (const QueltIValue& value : NodeOp::collect_results(nodes)) tensors.push_back(value.get_tensor());
    return tensors;
}

}  // namespace runs
}  // namespace quelt
