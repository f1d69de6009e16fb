// Runs of the operations that change a tensor's labels, element type, device or shape, that
// join or wrap tensors, and that index a tensor or write into it by index.
#include <ATen/core/Tensor.h>
#include <ATen/ops/where.h>
#include <ATen/TensorIndexing.h>

#include <algorithm>
#include <optional>
#include <typeinfo>

#include "evaluation/runs/run_support.hpp"
#include "quelt/core/error.hpp"
#include "quelt/logging.hpp"

namespace quelt {

using ml_core::ColorFormatEnum;
using ml_core::QueltTensor;
using runs::input_tensor;
using runs::ok;

// The operation classes are final, so comparing the exact type finds them; the evaluator asks
// this of every node it runs, and a type comparison costs less than a down-cast that walks the
// class hierarchy for each of the five classes.
std::optional<ml_core::ConversionStep> runs::conversion_step(const NodeOp& node) {
    using Kind = ml_core::ConversionStep::Kind;
    const std::type_info& type = typeid(node);
    ml_core::ConversionStep step;
    if (type == typeid(EnsureOrderOp)) {
        const auto& op = static_cast<const EnsureOrderOp&>(node);
        step.kind = Kind::ORDER;
        step.order = op.params.order.value;
    } else if (type == typeid(ToColorOp)) {
        const auto& op = static_cast<const ToColorOp&>(node);
        step.kind = Kind::COLOR;
        step.color_format = op.params.color_format.value;
        if (op.params.lab_norms.is_set) step.lab_norms = op.params.lab_norms.value;
    } else if (type == typeid(ToTypeOp)) {
        step.kind = Kind::TYPE;
        step.type = static_cast<const ToTypeOp&>(node).params.data_type.value;
    } else if (type == typeid(ToValueRangeOp)) {
        step.kind = Kind::RANGE;
        step.range = static_cast<const ToValueRangeOp&>(node).params.range.value;
    } else if (type == typeid(PrepareForHostCopyOP)) {
        const auto& op = static_cast<const PrepareForHostCopyOP&>(node);
        step.kind = Kind::HOST_COPY;
        step.type = op.params.data_type.value;
        step.color_format = op.params.color_format.value;
        step.order = op.params.tensor_order.value;
        step.range = op.params.norm.value;
        step.device = op.params.device.value;
    } else {
        return std::nullopt;
    }
    return step;
}

namespace {

// The conversion nodes run their step on their one input.
NodeOp::RunResult run_conversion(const NodeOp& node, const NodePtr& input) {
    return ok(ml_core::apply_conversion_step(input_tensor(input), *runs::conversion_step(node)));
}

}  // namespace

NodeOp::RunResult ToTypeOp::run() { return run_conversion(*this, params.input.value); }
NodeOp::RunResult ToDeviceOp::run() { return ok(input_tensor(params.input.value).to_device(params.device.value)); }
NodeOp::RunResult ToValueRangeOp::run() { return run_conversion(*this, params.input.value); }
NodeOp::RunResult ToColorOp::run() { return run_conversion(*this, params.input.value); }
NodeOp::RunResult EnsureOrderOp::run() { return run_conversion(*this, params.input.value); }
NodeOp::RunResult PrepareForHostCopyOP::run() { return run_conversion(*this, params.input.value); }

NodeOp::RunResult ViewOp::run() {
    return ok(
        input_tensor(params.input.value).view(params.new_sizes.value, params.order.value, params.color_format.value));
}

// The colour format is always passed, given or not.
NodeOp::RunResult RepeatOp::run() {
    return ok(input_tensor(params.input.value).repeat(params.sizes.value, params.color_format.value));
}

NodeOp::RunResult CloneOp::run() { return ok(input_tensor(params.input.value).clone()); }
NodeOp::RunResult ContiguousOp::run() { return ok(input_tensor(params.input.value).contiguous()); }

NodeOp::RunResult FlipOp::run() {
    const QueltTensor input = input_tensor(params.inputs.value);
    ml_core::dimension_index(params.dim.value, input.tensor.dim(), "flip");
    return ok(input.flip(params.dim.value));
}

NodeOp::RunResult FlipLROp::run() { return ok(input_tensor(params.inputs.value).flip_lr()); }

NodeOp::RunResult ExpandOneDimNeighboursOp::run() {
    if (params.size.value < 0) ml_core::raise_logged("neighbour count must be 0 or more, got {}", params.size.value);
    return ok(input_tensor(params.input.value).expand_one_dim_neighbours(params.size.value));
}

NodeOp::RunResult GridSampleOp::run() {
    return ok(QueltTensor::grid_sample(input_tensor(params.input.value), input_tensor(params.grid.value)));
}

// Element `dimension` of the first dimension; the order loses that dimension.
NodeOp::RunResult BracketsIndexOp::run() {
    const QueltTensor input = input_tensor(params.input.value);
    if (input.tensor.dim() == 0) ml_core::raise_logged("cannot bracket index a tensor without dimensions");
    const std::int64_t size = input.tensor.size(0);
    const std::int64_t index = params.dimension.value;
    if (index < -size || index >= size)
        ml_core::raise_logged("bracket index {} is outside the first dimension of size {}", index, size);
    return ok(input.select(params.dimension.value));
}

// Every input takes the first one's element type, device, order and value range.
NodeOp::RunResult CatOp::run() {
    const std::vector<QueltTensor> inputs = runs::input_tensors(params.inputs.value);
    if (inputs.empty()) ml_core::raise_logged("cat received empty vec");
    const at::Tensor& first = inputs.front().tensor;
    ml_core::dimension_index(params.dimension.value, first.dim(), "cat");
    std::optional<ColorFormatEnum> color_format;
    if (params.color_format.is_set) color_format = params.color_format.value;
    return ok(QueltTensor::cat(inputs, params.dimension.value, ml_core::get_device(first),
                               ml_core::get_data_type(first), color_format, /*convert_range=*/true));
}

// ---- indexing ----

namespace ml_core {

std::vector<at::indexing::TensorIndex> to_tensor_indices(const std::vector<QueltIndex>& indices) {
    const auto callback = std::make_shared<EmptyCallback>();
    std::vector<at::indexing::TensorIndex> converted;
    converted.reserve(indices.size());
    for (const QueltIndex& index : indices) converted.push_back(to_tensor_index(index, callback));
    return converted;
}

at::indexing::TensorIndex to_tensor_index(const QueltIndex& index, const std::shared_ptr<ProgressCallback>& callback) {
    switch (index.get_type()) {
        case QueltIndexKind::NONE: return at::indexing::TensorIndex(at::indexing::None);
        case QueltIndexKind::INT: return at::indexing::TensorIndex(index.integer);
        case QueltIndexKind::SLICE: {
            const Slice slice = index.get_slice();
            if (slice.step == 0) raise_logged("slice step cannot be zero");
            return at::indexing::TensorIndex(at::indexing::Slice(slice.start, slice.stop, slice.step));
        }
        case QueltIndexKind::NODEOP: return at::indexing::TensorIndex(evaluate_index_node(index, callback));
    }
    raise_logged("to torch not implemented");
}

at::Tensor evaluate_index_node(const QueltIndex& index, const std::shared_ptr<ProgressCallback>&) {
    const std::shared_ptr<ops::BaseOp> handle = index.get_node();
    auto node = handle ? std::dynamic_pointer_cast<NodeOp>(handle->node) : nullptr;
    if (!node) raise_logged("index entry holds no node");
    return node->evaluate().second.get_tensor().tensor.clone();
}

}  // namespace ml_core

NodeOp::RunResult IndexOp::run() {
    const QueltTensor input = input_tensor(params.input.value);
    const std::vector<at::indexing::TensorIndex> indices = ml_core::to_tensor_indices(params.indices.value);
    std::optional<ColorFormatEnum> color_format;
    if (params.color_format.is_set) color_format = params.color_format.value;
    // An integer index drops its dimension, and the order says so.
    std::vector<std::size_t> dropped;
    for (std::size_t i = 0; i < params.indices.value.size(); ++i)
        if (params.indices.value[i].is_int()) dropped.push_back(i);
    QueltTensor result = input.index(indices, color_format);
    result.order = ml_core::order_without_dimensions(input.order, dropped);
    // A tensor index of several dimensions adds dimensions the order cannot name.
    const auto* entry = ml_core::enum_entry<ml_core::OrderEnum>(result.order);
    if (entry != nullptr && entry->expected_dims >= 0 && entry->expected_dims != result.tensor.dim())
        result.order = ml_core::OrderEnum::UNKNOWN_ORDER;
    return ok(result);
}

namespace {

// Integer and index-tensor entries count from the end when negative, as IndexOp reads them
// (-1 is the last position), and are then clamped into their dimension: -9 becomes 0 and 9
// becomes 4 on a dimension of 5. Masks and other kinds pass unchanged.
std::vector<at::indexing::TensorIndex> clamped_into(const std::vector<at::indexing::TensorIndex>& indices,
                                                    const std::vector<std::int64_t>& sizes) {
    std::vector<at::indexing::TensorIndex> clamped;
    clamped.reserve(indices.size());
    for (std::size_t i = 0; i < indices.size(); ++i) {
        const at::indexing::TensorIndex& index = indices[i];
        const bool positions = index.is_integer() || (index.is_tensor() && index.tensor().scalar_type() != at::kBool);
        if (!positions) {
            clamped.push_back(index);
            continue;
        }
        if (i >= sizes.size())
            ml_core::raise_logged("index entry {} is beyond the {} dimensions of the input", i, sizes.size());
        const std::int64_t size = sizes[i];
        if (size < 1) ml_core::raise_logged("index entry {} selects from an empty dimension", i);
        if (index.is_integer()) {
            const std::int64_t from_start = index.integer() < 0 ? index.integer() + size : index.integer();
            clamped.emplace_back(std::clamp<std::int64_t>(from_start, 0, size - 1));
        } else {
            const at::Tensor given = index.tensor();
            clamped.emplace_back(at::where(given.lt(0), given.add(size), given).clamp(0, size - 1));
        }
    }
    return clamped;
}

}  // namespace

// The write goes into a copy (index_put leaves its input alone): the input's value may still be
// held by other parents or by the result cache.
NodeOp::RunResult IndexPutOp::run() {
    const QueltTensor input = input_tensor(params.input.value);
    const std::vector<at::indexing::TensorIndex> indices =
        clamped_into(ml_core::to_tensor_indices(params.indices.value), ml_core::get_sizes(input.tensor));
    switch (runs::first_given(params.val_p, params.val_d, params.val_f, params.val_i)) {
        case 0: return ok(input.index_put(indices, input_tensor(params.val_p.value).tensor));
        case 1: return ok(input.index_put(indices, static_cast<float>(params.val_d.value)));
        case 2: return ok(input.index_put(indices, params.val_f.value));
        case 3: return ok(input.index_put(indices, static_cast<float>(params.val_i.value)));
        default: ml_core::raise_logged("index put variant not implemented");
    }
}

NodeOp::RunResult MakeTensorListOp::run() { return ok(std::vector<QueltTensor>{input_tensor(params.inputs.value)}); }

}  // namespace quelt
