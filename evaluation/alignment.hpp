// Feature-based image kernels: aligning one image onto another, marking keypoints, and
// dropping point pairs near a frame's border.
#pragma once

#include "tensor/quelt_tensor.hpp"

namespace quelt {
namespace ml_core {

// to_warp warped onto ref (both one 3-channel RGB image, float in [0, 1] or bytes) through
// ORB features, brute-force Hamming matching of the best percentage_of_matches of the matches
// and a RANSAC homography; pixels the warped image does not fully cover show ref. The result
// has to_warp's element type and the range ZERO_TO_ONE. Fewer kept matches than min_matches
// raise MessageToUserException "Not enough matches detected.". Refused: max_matches below 1.
QueltTensor align_images(const QueltTensor& to_warp, const QueltTensor& ref, float percentage_of_matches,
                         int max_matches, int min_matches);

// The image (one 3-channel RGB image) with its at most max_matches ORB keypoints drawn; the
// input's element type, range ZERO_TO_ONE. Refused: max_matches below 1.
QueltTensor keypoints_on_image(const QueltTensor& input, int max_matches);

// The pairs (row i of input_0 with row i of input_1, columns x, y) whose four coordinates all
// lie strictly inside (border, max_w - border) x (border, max_h - border), in input order, as
// one {2, k, 2} tensor labelled HWC. Inputs that are not two-dimensional of equal sizes log
// "sizes no match".
QueltTensor remove_border_points(const QueltTensor& input_0, const QueltTensor& input_1, int max_w, int max_h,
                                 int border);

}  // namespace ml_core
}  // namespace quelt
