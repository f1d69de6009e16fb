// Image filters on 4-D tensors (blur.cpp) with their plain forms, which the fast paths replace
// where OpenCV takes the element type and give the values for every other type.
#pragma once

#include <ATen/ATen.h>

#include <cstdint>

namespace quelt {
namespace ml_core {

// The sigma of a Gaussian blur of `size` taps.
float gaussian_sigma(int size);
// The blur of a 4-D image with the taps along both last dimensions as two grouped
// convolutions over the edge-replicated image.
at::Tensor gaussian_blur_by_convolution(const at::Tensor& image, const at::Tensor& taps);

// The maximum of a 4-D image over |size| x |size| windows of its last two dimensions (the
// minimum for a negative size), each window reaching (|size| - 1) / 2 elements before the
// element and the rest after it, edges replicated; same element type. max_filter_by_pooling
// is the plain form through max pooling in floating point.
at::Tensor max_filter(const at::Tensor& bchw, std::int64_t size);
at::Tensor max_filter_by_pooling(const at::Tensor& bchw, std::int64_t size);

}  // namespace ml_core
}  // namespace quelt
