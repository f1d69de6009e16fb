// Drawing into images: soft dots, rectangles, keypoint markers and text.
#pragma once

#include <ATen/core/Tensor.h>

#include <string>

#include "tensor/quelt_tensor.hpp"

namespace quelt {
namespace ml_core {

// The image (a BCHW value) plus a soft dot in channels 0 and 1 for every point (rows of x, y in
// a max_w x max_h frame), splatted bilinearly on a canvas downscale times smaller and resized
// back bicubically. Points outside the frame land on the canvas's border band.
// Refused: another order than BCHW, max_w or max_h not above 0, a downscale below 1, a
// downscaled canvas below 3 x 3, a points tensor without two columns, points that are not finite.
QueltTensor draw_points(const QueltTensor& image, const at::Tensor& points, int max_w, int max_h, int downscale);

// The image (one RGB or ARGB image in any order, element type and range) with an anti-aliased
// outline for every row x1, y1, x2, y2 of boxes, in colour r, g, b (0..255) and the given
// thickness; the result has the image's labels and element type. Refused: a batch of several
// images, a channel count unlike the format's, boxes not of shape [n, 4]; another colour
// format logs "cannot draw rectangle".
QueltTensor draw_rectangles(const QueltTensor& image, const at::Tensor& boxes, int r, int g, int b, int thickness);

// The image with a cross at every keypoint (rows of x, y in pixels), drawn on the image
// enlarged upscale times and brought back to its size, with the image's labels and element
// type. Refused: an upscale below 1, a batch of several images, a channel count unlike the
// format's, keypoints not of shape [n, 2] or not finite; a colour format other than RGB or
// ARGB logs "cannot draw rectangle".
QueltTensor draw_keypoints(const QueltTensor& image, const at::Tensor& keypoints, int upscale);

// Checks shared by the OpenCV drawing and feature kernels, named `what` in their errors: one
// image (a batch of one), and the channel count of its colour format (3 for RGB, 4 for ARGB).
void require_single_image(const QueltTensor& image, const std::string& what);
void require_channels_of_format(const QueltTensor& image, const std::string& what);

// The image as FLOAT_32 in 0..1 (an image without a range is taken as it is).
QueltTensor as_unit_floats(const QueltTensor& image);

// A floating value labelled with its range, brought back to the labels of `like`: its value
// range (0..1 standing in for an image without one), element type (rounded for integers)
// and order. The colour format stays the value's.
QueltTensor back_like(QueltTensor value, const QueltTensor& like);

// A black 8-bit RGB image of height x width (BCHW, ZERO_TO_255) with `text` written in white,
// Hershey duplex at scale 1, its origin at (100, 100): smaller images show nothing of it.
// Refused: a width or height below 1.
QueltTensor write_text(const std::string& text, int width, int height);

}  // namespace ml_core
}  // namespace quelt
