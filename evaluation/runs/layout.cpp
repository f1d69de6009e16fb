// Runs of the operations that change a tensor's labels, element type, device or shape, that
// join or wrap tensors, and that index a tensor or write into it by index.
#include <ATen/ATen.h>

#include <algorithm>
#include <optional>

#include "evaluation/runs/run_support.hpp"
#include "quelt/core/error.hpp"
#include "quelt/logging.hpp"

namespace quelt {

using ml_core::ColorFormatEnum;
using ml_core::QueltTensor;
using runs::input_tensor;
using runs::ok;

NodeOp::RunResult ToTypeOp::run() { return ok(input_tensor(params.input.value).to_type(params.data_type.value)); }
NodeOp::RunResult ToDeviceOp::run() { return ok(input_tensor(params.input.value).to_device(params.device.value)); }
NodeOp::RunResult ToValueRangeOp::run() {
    return ok(input_tensor(params.input.value).to_value_range(params.range.value));
}

NodeOp::RunResult ToColorOp::run() {
    const ml_core::LAB_NORMS norms = params.lab_norms.is_set ? params.lab_norms.value : ml_core::kDefaultLabNorms;
    return ok(input_tensor(params.input.value).to_color_format(params.color_format.value, norms));
}

NodeOp::RunResult EnsureOrderOp::run() { return ok(input_tensor(params.input.value).to_order(params.order.value)); }

NodeOp::RunResult PrepareForHostCopyOP::run() {
    return ok(input_tensor(params.input.value)
                  .prepare_for_host_copy(params.data_type.value, params.color_format.value, params.tensor_order.value,
                                         params.norm.value, params.device.value));
}

NodeOp::RunResult ViewOp::run() {
    return ok(input_tensor(params.input.value)
                  .view(params.new_sizes.value, params.order.value, params.color_format.value));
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
    if (params.size.value < 0)
        ml_core::raise_logged("neighbour count must be 0 or more, got " + std::to_string(params.size.value));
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
        ml_core::raise_logged("bracket index " + std::to_string(index) + " is outside the first dimension of size " +
                              std::to_string(size));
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

// Integer and index-tensor entries are clamped into their dimension: -1 becomes 0, 9 becomes
// 4 on a dimension of 5. Masks and other kinds pass unchanged.
void clamp_into(std::vector<at::indexing::TensorIndex>& indices, const std::vector<std::int64_t>& sizes) {
    for (std::size_t i = 0; i < indices.size(); ++i) {
        at::indexing::TensorIndex& index = indices[i];
        const bool position = index.is_integer() || (index.is_tensor() && index.tensor().scalar_type() != at::kBool);
        if (!position) continue;
        if (i >= sizes.size())
            ml_core::raise_logged("index entry " + std::to_string(i) + " is beyond the " + std::to_string(sizes.size()) +
                                  " dimensions of the input");
        const std::int64_t last = sizes[i] - 1;
        if (last < 0) ml_core::raise_logged("index entry " + std::to_string(i) + " selects from an empty dimension");
        if (index.is_integer()) index = at::indexing::TensorIndex(std::clamp<std::int64_t>(index.integer(), 0, last));
        else index = at::indexing::TensorIndex(index.tensor().clamp(0, last));
    }
}

}  // namespace

// The write goes into a copy (index_put leaves its input alone): the input's value may still be
// held by other parents or by the result cache.
NodeOp::RunResult IndexPutOp::run() {
    const QueltTensor input = input_tensor(params.input.value);
    std::vector<at::indexing::TensorIndex> indices = ml_core::to_tensor_indices(params.indices.value);
    clamp_into(indices, ml_core::get_sizes(input.tensor));
    switch (runs::first_given(params.val_p, params.val_d, params.val_f, params.val_i)) {
        case 0: return ok(input.index_put(indices, input_tensor(params.val_p.value).tensor));
        case 1: return ok(input.index_put(indices, static_cast<float>(params.val_d.value)));
        case 2: return ok(input.index_put(indices, params.val_f.value));
        case 3: return ok(input.index_put(indices, static_cast<float>(params.val_i.value)));
        default: ml_core::raise_logged("index put variant not implemented");
    }
}

NodeOp::RunResult MakeTensorListOp::run() {
    return ok(std::vector<QueltTensor>{input_tensor(params.inputs.value)});
}

}  // namespace quelt
