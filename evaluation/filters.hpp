// Rank filters and the motion blur on 4-D tensors (filters.cpp). The Gaussian blur and the
// smoothing are members of the tensor value (tensor/blur.cpp).
#pragma once

#include <ATen/core/Tensor.h>

#include <cstdint>

#include "tensor/quelt_tensor.hpp"

namespace quelt {
namespace ml_core {

// The maximum of a 4-D image over |size| x |size| windows of its last two dimensions (the
// minimum for a negative size), each window reaching (|size| - 1) / 2 elements before the
// element and the rest after it, edges replicated; same element type. max_filter_by_pooling
// is the plain form through max pooling in floating point.
at::Tensor max_filter(const at::Tensor& bchw, std::int64_t size);
at::Tensor max_filter_by_pooling(const at::Tensor& bchw, std::int64_t size);

// Smears each pixel of a {1, C, H, W} image along its motion vector ({B, 2, H, W}, x then y);
// pixels no sample reaches keep their colour. `upres` is accepted and not used. Refused:
// images or vectors of another shape.
QueltTensor vector_blur(const QueltTensor& image, const QueltTensor& vectors, int samples, int upres, double count_fac,
                        double filter_percentage);

}  // namespace ml_core
}  // namespace quelt
