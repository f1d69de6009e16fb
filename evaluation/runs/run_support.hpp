// Steps that the operation runs share: reading an evaluation child's held result, choosing
// the first given of a node's alternative parameters, checking dimension indices from the
// caller, wrapping a value for the evaluator, and turning index entries into libtorch indices.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tensor/conversion_chain.hpp"
#include "tensor/quelt_ivalue.hpp"
#include "quelt/ops/nodes.hpp"

namespace quelt {
namespace runs {

using ml_core::QueltIValue;
using ml_core::QueltTensor;

// A copy of the held result of an evaluation child (the data of a tensor is shared). A
// missing node or a node without a result is an error.
QueltIValue input_value(const NodePtr& node);
// The tensor of that result; another kind of value raises std::bad_variant_access.
QueltTensor input_tensor(const NodePtr& node);
// The tensors of a list of children, in order.
std::vector<QueltTensor> input_tensors(const NodeList& nodes);

// The evaluator's OK with the value.
template <typename T>
NodeOp::RunResult ok(T value) {
    return {ml_core::ReturnCode::OK, QueltIValue(std::move(value))};
}

// The position of the first parameter whose has-flag is set, -1 when none is.
template <typename... P>
int first_given(const P&... params) {
    int position = 0;
    int found = -1;
    ((found < 0 && params.is_set ? found = position : 0, ++position), ...);
    return found;
}

// The step of an EnsureOrderOp, ToColorOp, ToTypeOp, ToValueRangeOp or PrepareForHostCopyOP
// node (whose run is that step on its one input); nothing for any other node.
std::optional<ml_core::ConversionStep> conversion_step(const NodeOp& node);

}  // namespace runs

namespace ml_core {

// One libtorch index per entry, in order; node entries are evaluated (see below) with one
// shared callback that is never asked.
std::vector<at::indexing::TensorIndex> to_tensor_indices(const std::vector<QueltIndex>& indices);
at::indexing::TensorIndex to_tensor_index(const QueltIndex& index, const std::shared_ptr<ProgressCallback>& callback);
// The tensor of the node held by a node entry, cloned. The node is an evaluation child of the
// indexing node, so it holds its result and evaluating it runs nothing.
at::Tensor evaluate_index_node(const QueltIndex& index, const std::shared_ptr<ProgressCallback>& callback);

}  // namespace ml_core
}  // namespace quelt
