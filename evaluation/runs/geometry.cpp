// Runs of the drawing and geometry operations: dots, rectangles and keypoint markers, image
// alignment, keypoints, border points and triangulation.
#include <ATen/core/Tensor.h>

#include <string>

#include "evaluation/alignment.hpp"
#include "evaluation/drawing.hpp"
#include "evaluation/runs/run_support.hpp"
#include "evaluation/triangulation.hpp"
#include "quelt/logging.hpp"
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
        ml_core::raise_logged("draw_points cannot use {} {:f}", what, value);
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

NodeOp::RunResult AlignImagesOp::run() {
    return ok(ml_core::align_images(input_tensor(params.to_warp.value), input_tensor(params.ref.value),
                                    params.percentage_of_matches.value, params.max_matches.value,
                                    params.min_matches.value));
}

NodeOp::RunResult KeypointsOnImageOp::run() {
    return ok(ml_core::keypoints_on_image(input_tensor(params.input.value), params.max_matches.value));
}

NodeOp::RunResult RemoveBorderPointsOp::run() {
    return ok(ml_core::remove_border_points(input_tensor(params.input_0.value), input_tensor(params.input_1.value),
                                            params.max_w.value, params.max_h.value, params.border.value));
}

// Fewer than four points cannot make a triangulation worth using (and three on a line none).
NodeOp::RunResult TriangulatePointsOp::run() {
    const ml_core::QueltTensor points = input_tensor(params.points.value);
    if (points.tensor.dim() < 1 || points.tensor.size(0) < 4) ml_core::raise_for_user("Not enough reference points.");
    return ok(ml_core::triangulate_points(points));
}

}  // namespace quelt
