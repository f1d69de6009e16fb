// Runs of the drawing and geometry operations: dots, rectangles and keypoint markers, image
// alignment, keypoints, border points and triangulation.
#include <ATen/core/Tensor.h>

#include <cstdint>
#include <string>

#include "evaluation/alignment.hpp"
#include "evaluation/cancellation.hpp"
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

// Feature detection, matching and warping are OpenCV calls that nothing interrupts and that take
// seconds on large images or with many features: from this size on, a cancel abandons them.
constexpr std::int64_t kAbandonableFeatureValues = std::int64_t{1} << 20;
constexpr int kAbandonableFeatures = 10000;

NodeOp::RunResult AlignImagesOp::run() {
    const ml_core::QueltTensor to_warp = input_tensor(params.to_warp.value), ref = input_tensor(params.ref.value);
    const bool long_run = to_warp.tensor.numel() + ref.tensor.numel() >= kAbandonableFeatureValues ||
                          params.max_matches.value >= kAbandonableFeatures;
    return ok(ml_core::run_abandonable(long_run, ml_core::align_images, to_warp, ref,
                                       params.percentage_of_matches.value, params.max_matches.value,
                                       params.min_matches.value));
}

NodeOp::RunResult KeypointsOnImageOp::run() {
    const ml_core::QueltTensor input = input_tensor(params.input.value);
    const bool long_run =
        input.tensor.numel() >= kAbandonableFeatureValues || params.max_matches.value >= kAbandonableFeatures;
    return ok(ml_core::run_abandonable(long_run, ml_core::keypoints_on_image, input, params.max_matches.value));
}

NodeOp::RunResult RemoveBorderPointsOp::run() {
    return ok(ml_core::remove_border_points(input_tensor(params.input_0.value), input_tensor(params.input_1.value),
                                            params.max_w.value, params.max_h.value, params.border.value));
}

// Fewer than four points cannot make a triangulation worth using (and three on a line none).
// Qhull cannot be interrupted: a triangulation of many points is abandoned on a cancel.
NodeOp::RunResult TriangulatePointsOp::run() {
    const ml_core::QueltTensor points = input_tensor(params.points.value);
    if (points.tensor.dim() < 1 || points.tensor.size(0) < 4) ml_core::raise_for_user("Not enough reference points.");
    constexpr std::int64_t kAbandonablePoints = std::int64_t{1} << 15;
    return ok(
        ml_core::run_abandonable(points.tensor.size(0) >= kAbandonablePoints, ml_core::triangulate_points, points));
}

}  // namespace quelt
