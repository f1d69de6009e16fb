// The image filters' shared parts (blur.cpp): the plane-by-plane OpenCV filtering that the fast
// paths run on, and the plain convolution form of the Gaussian blur that they replace.
#pragma once

#include <ATen/ATen.h>

#include <cstdint>
#include <functional>
#include <string>

#include <opencv2/core.hpp>

namespace quelt {
namespace ml_core {

// Runs `filter(source, target)` on every last-two-dimension plane of a 4-D tensor of bytes,
// shorts, floats or doubles whose sides fit an OpenCV matrix, into a new contiguous tensor of
// the same sizes and type; an empty tensor when it cannot. Planes are split into bands of rows
// run on several threads: each band is a region of the whole plane, so a filter looks at the
// real rows beyond it and replicates only at the plane's edges. The result comes from
// empty_output: the first touch of a large image's fresh pages costs more than a small
// kernel's work on them. `filter` must write `target` in place (same size and type). With
// `refuse_nan`, a floating image that holds a NaN gives an empty tensor too (for filters whose
// OpenCV form treats NaN otherwise than the plain form).
at::Tensor filter_planes(const at::Tensor& image, const std::function<void(const cv::Mat&, cv::Mat&)>& filter,
                         bool refuse_nan = false);

// The sigma of a Gaussian blur of `size` taps.
float gaussian_sigma(int size);
// The blur of a 4-D image with the taps along both last dimensions as two grouped
// convolutions over the edge-replicated image.
at::Tensor gaussian_blur_by_convolution(const at::Tensor& image, const at::Tensor& taps);

}  // namespace ml_core
}  // namespace quelt
