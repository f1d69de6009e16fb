// Drawing into images: soft dots, rectangles, keypoint markers and text.
#pragma once

#include <ATen/ATen.h>

#include <string>

#include "tensor/quelt_tensor.hpp"

namespace quelt {
namespace ml_core {

// The image (a BCHW value) plus a soft dot in channels 0 and 1 for every point (rows of x, y in
// a max_w x max_h frame), splatted bilinearly on a canvas downscale times smaller and resized
// back bicubically. Points outside the frame land on the canvas's border band.
// Refused: another order than BCHW, max_w or max_h not above 0, a downscale below 1, a
// downscaled canvas below 3 x 3, a points tensor without two columns.
QueltTensor draw_points(const QueltTensor& image, const at::Tensor& points, int max_w, int max_h, int downscale);

// The image (one RGB or ARGB image, float values in [0, 1]) with an anti-aliased outline for
// every row x1, y1, x2, y2 of boxes, in colour r, g, b (0..255) and the given thickness; the
// result keeps the image's element type. Another colour format logs "cannot draw rectangle".
QueltTensor draw_rectangles(const QueltTensor& image, const at::Tensor& boxes, int r, int g, int b, int thickness);

// The image with a cross at every keypoint (rows of x, y in pixels), drawn on the image
// enlarged upscale times and brought back to its size. Refused: an upscale below 1; a colour
// format other than RGB or ARGB logs "cannot draw rectangle".
QueltTensor draw_keypoints(const QueltTensor& image, const at::Tensor& keypoints, int upscale);

// A black 8-bit RGB image of height x width (BCHW, ZERO_TO_255) with `text` written in white,
// Hershey duplex at scale 1, its origin at (100, 100): smaller images show nothing of it.
// Refused: a width or height below 1.
QueltTensor write_text(const std::string& text, int width, int height);

}  // namespace ml_core
}  // namespace quelt
