// Runs of the filter operations: Gaussian blur, two-channel smoothing, motion blur along
// vectors, and writing a 3-D lookup table.
#include <ATen/ATen.h>

#include <cstdint>

#include "evaluation/lut_cube.hpp"
#include "evaluation/runs/run_support.hpp"
#include "quelt/core/error.hpp"
#include "quelt/ops/nodes.hpp"

namespace quelt {

using runs::input_tensor;
using runs::ok;

// The blur takes an odd number of taps: an even size grows by one (the remainder takes the
// sign of the size, so sizes below 1 stay refused by the kernel).
NodeOp::RunResult GaussianBlurOp::run() {
    const std::int64_t size = params.size.value;
    const std::int64_t taps = size - size % 2 + 1;
    if (taps < 1 || taps > INT32_MAX) ml_core::raise_logged("gaussian blur size must be at least 1, got {}", size);
    return ok(input_tensor(params.input.value).gaussian_blur(static_cast<int>(taps)));
}

NodeOp::RunResult Smooth1D2ChannelsOp::run() {
    return ok(input_tensor(params.input.value).smooth1d_two_channels(params.width.value));
}

NodeOp::RunResult VectorBlurForward::run() {
    return ok(ml_core::vector_blur(input_tensor(params.img.value), input_tensor(params.vectors.value),
                                   params.samples.value, params.upres.value, params.count_fac.value,
                                   params.filter_percentage.value));
}

// The table is written as its input holds it (no order or colour conversion); the node's
// value is none.
NodeOp::RunResult SaveLUTCubeOp::run() {
    const at::Tensor table = ml_core::clone_tensor(input_tensor(params.input.value).tensor);
    ml_core::write_lut_cube(params.path.value, table, params.size.value);
    return ok(nullptr);
}

}  // namespace quelt
