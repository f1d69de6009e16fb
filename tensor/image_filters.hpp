// The image filters' shared parts (blur.cpp): the plane-by-plane OpenCV filtering that the fast
// paths run on, and the plain convolution form of the Gaussian blur that they replace.
#pragma once

#include <ATen/core/Tensor.h>

#include <cstdint>
#include <functional>
#include <string>

#include <opencv2/core.hpp>

namespace quelt {
namespace ml_core {

// A filter of one band of rows of a plane into the same rows of the target plane; it must write
// `target` in place (same size and type).
using PlaneFilter = std::function<void(const cv::Mat& source, cv::Mat& target)>;

// Runs `filter` on every last-two-dimension plane of a 4-D tensor of bytes, shorts, floats or
// doubles whose sides fit an OpenCV matrix, into a new contiguous tensor of the same sizes and
// type; an empty tensor when it cannot. Planes are split into bands of rows run on several
// threads, each band of about the same work (`taps` window taps a pixel), so that a cancel of
// the evaluation, asked between bands, takes effect within a fraction of a second (it raises
// InterruptCancelException). Each band is a region of the whole plane, so a filter looks at the real
// rows beyond it and replicates only at the plane's edges. The result comes from empty_output:
// the first touch of a large image's fresh pages costs more than a small kernel's work on them.
// With `refuse_nan`, a floating image that holds a NaN gives an empty tensor too (for filters
// whose OpenCV form treats NaN otherwise than the plain form).
at::Tensor filter_planes(const at::Tensor& image, const PlaneFilter& filter, bool refuse_nan = false,
                         std::int64_t taps = 1);
// A separable filter as two such passes: `along_rows` (a window of one row, `row_taps` wide)
// over the image, then `along_columns` (a window of one column, `column_taps` high) over its
// result. A wide window filtered in one pass per band would filter the rows of the band's
// vertical reach again for every band; in two passes each row is filtered once. A window that
// reaches at most an eighth of a band's rows beyond it is filtered by `both` (the whole window,
// the same values) in one pass instead: that saves the second pass over memory and its
// intermediate image, which for a small window cost more than the few rows filtered again.
at::Tensor filter_planes_separable(const at::Tensor& image, const PlaneFilter& along_rows,
                                   const PlaneFilter& along_columns, const PlaneFilter& both, std::int64_t row_taps,
                                   std::int64_t column_taps, bool refuse_nan = false);

// The sigma of a Gaussian blur of `size` taps.
float gaussian_sigma(int size);
// The blur of a 4-D image with the taps along both last dimensions as two grouped
// convolutions over the edge-replicated image.
at::Tensor gaussian_blur_by_convolution(const at::Tensor& image, const at::Tensor& taps);
// The same in bands of lines (rows for the pass along rows, columns for the pass along
// columns), a cancel of the evaluation asked between bands; the same values.
at::Tensor gaussian_blur_by_convolution_in_bands(const at::Tensor& image, const at::Tensor& taps);

}  // namespace ml_core
}  // namespace quelt
