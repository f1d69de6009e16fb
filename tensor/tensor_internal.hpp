// Helpers shared by the tensor layer's sources (not part of the tensor value's interface).
#pragma once

#include <ATen/core/Tensor.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "core/block_pool.hpp"

namespace quelt {
namespace ml_core {

// Converts to `type`. For integer types, values beyond the type's limits saturate and NaN
// becomes 0 instead of wrapping; fractions are rounded to nearest when `round` is set and
// truncated toward zero (the library's conversion) otherwise. Other types convert plainly.
// Floats to 8- and 16-bit integers take one pass over dense memory; to_type_saturated_by_steps
// is the plain form through library calls.
at::Tensor to_type_saturated(const at::Tensor& t, c10::ScalarType type, bool round);
at::Tensor to_type_saturated_by_steps(const at::Tensor& t, c10::ScalarType type, bool round);

// A new tensor for a large result that is written once. A fresh buffer of a hundred megabytes
// costs more in first-touch page faults than most work on it: large buffers come from the block
// pool (core/block_pool.hpp), and a freed one is handed out again for the next result of its
// size. `strides`, when given, must lay the sizes out densely (a permutation of the row-major
// strides, as a dense tensor's strides are).
at::Tensor empty_output(at::IntArrayRef sizes, const at::TensorOptions& options, at::IntArrayRef strides = {});
// The smallest result empty_output takes from the pool; smaller ones are plain tensors.
constexpr std::size_t kPooledOutputBytes = kKeptBlockBytes;
// A copy of a dense tensor in `type`, with the same strides, in a block from empty_output.
at::Tensor dense_copy_as(const at::Tensor& t, c10::ScalarType type);

// Runs fn(b, e) over consecutive parts [b, e) of [begin, end), each about `grain` long or more,
// on up to libtorch's thread count (run_parts, about four parts per thread). One thread, or work
// for one part, runs on the caller's thread. Parts go to whichever thread is free, the caller's
// included, so on a busy machine a thread still waiting for a CPU holds nothing up; a fixed
// split among all threads (at::parallel_for) ends with a wait for the slowest of them. `fn`
// must not throw.
void parallel_parts(std::int64_t begin, std::int64_t end, std::int64_t grain,
                    const std::function<void(std::int64_t, std::int64_t)>& fn);

// The resizes served in bands of rows.
enum class BandedResize { NEAREST = 0, BILINEAR = 1 };

// The library's nearest or bilinear resize of a B x C x H x W float or byte CPU image (channels
// first or last, dense) to height x width without antialiasing, bytes resized in floats and rounded to
// nearest, saturated; laid out like the input. Computed in bands of rows, with
// `between_bands` (when set) called on the calling thread before each band after the first:
// it may throw to stop the resize. None when the image is not served this way (the caller
// resizes through the library).
std::optional<at::Tensor> resize_in_bands(const at::Tensor& image, std::int64_t height, std::int64_t width,
                                          BandedResize mode, bool align_corners,
                                          const std::function<void()>& between_bands);

// The library's antialiased bilinear (or bicubic) resize of a B x C x H x W byte image (any
// strides, at most four channels) in floats, rounded to nearest and saturated back to bytes,
// computed in two passes straight from the bytes; channels-first result. None when the image or
// the sizes are not served that way (the caller resizes through the library).
std::optional<at::Tensor> antialiased_resize_of_bytes(const at::Tensor& image, std::int64_t height, std::int64_t width,
                                                      bool cubic, bool align_corners,
                                                      const std::function<void()>& between_bands = {});

// The library's bicubic resize without antialiasing, or its area resize (adaptive average
// pooling), of a B x C x H x W float or double CPU image (channels first or last, dense) to
// height x width, laid out like the input, computed in pieces a cancel of the evaluation can
// end (InterruptCancelException): plane by plane (channels of an image with its channels first,
// whole images otherwise), each plane abandoned at once on a cancel, with `between_bands` (when
// set) called on the calling thread between planes; an area resize whose pooling windows repeat
// within bands of about `area_band_values` values runs in such bands of rows on several threads
// instead. None when the image is not served this way (the caller resizes through the library).
std::optional<at::Tensor> resize_in_pieces(const at::Tensor& image, std::int64_t height, std::int64_t width, bool area,
                                           bool align_corners, const std::function<void()>& between_bands,
                                           std::int64_t area_band_values = std::int64_t{1} << 18);

}  // namespace ml_core
}  // namespace quelt
