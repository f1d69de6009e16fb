// Runs of the drawing and geometry operations: dots, rectangles and keypoint markers.
#include <ATen/ATen.h>

#include <string>

#include "evaluation/drawing.hpp"
#include "evaluation/runs/run_support.hpp"
#include "quelt/core/error.hpp"
#include "quelt/ops/nodes.hpp"

namespace quelt {

using runs::input_tensor;
using runs::ok;

namespace {

// A frame size stored as a float, truncated to an int; NaN and values beyond the int range
// are refused instead of converted.
int frame_size(float value, const char* what) {
    if (!(value > -2147483648.0f && value < 2147483648.0f))
        ml_core::raise_logged(std::string("draw_points cannot use ") + what + " " + std::to_string(value));
    return static_cast<int>(value);
}

}  // namespace

NodeOp::RunResult DrawPointsOp::run() {
    const ml_core::QueltTensor image = input_tensor(params.input.value);
    const at::Tensor points = input_tensor(params.points.value).tensor.to(image.tensor.device());
    return ok(ml_core::draw_points(image, points, frame_size(params.max_w.value, "max_w"),
                                   frame_size(params.max_h.value, "max_h"), params.downscale.value));
}

NodeOp::RunResult DrawRectanglesOp::run() {
    return ok(ml_core::draw_rectangles(input_tensor(params.img.value), input_tensor(params.bounding_boxes.value).tensor,
                                       params.r.value, params.g.value, params.b.value, params.thickness.value));
}

NodeOp::RunResult DrawKeypointsOp::run() {
    return ok(ml_core::draw_keypoints(input_tensor(params.img.value), input_tensor(params.keypoints.value).tensor,
                                      params.upscale.value));
}

}  // namespace quelt
