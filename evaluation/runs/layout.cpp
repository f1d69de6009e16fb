// Runs of the operations that change a tensor's labels, element type, device or shape, that
// join or wrap tensors, and that index a tensor or write into it by index.
#include <ATen/ATen.h>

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
    runs::checked_dimension(params.dim.value, input.tensor.dim(), "flip");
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
    runs::checked_dimension(params.dimension.value, first.dim(), "cat");
    std::optional<ColorFormatEnum> color_format;
    if (params.color_format.is_set) color_format = params.color_format.value;
    return ok(QueltTensor::cat(inputs, params.dimension.value, ml_core::get_device(first),
                               ml_core::get_data_type(first), color_format, /*convert_range=*/true));
}

NodeOp::RunResult MakeTensorListOp::run() {
    return ok(std::vector<QueltTensor>{input_tensor(params.inputs.value)});
}

}  // namespace quelt
