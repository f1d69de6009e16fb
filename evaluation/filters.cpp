// Rank filters and the motion blur: dilation and erosion by a square, and the blur of an image
// along per-pixel vectors.
#include "evaluation/filters.hpp"

#include <ATen/core/Tensor.h>
#include <ATen/ops/arange.h>
#include <ATen/ops/empty_like.h>
#include <ATen/ops/linalg_vector_norm.h>
#include <ATen/ops/max_pool2d.h>
#include <ATen/ops/meshgrid.h>
#include <ATen/ops/pad.h>
#include <ATen/ops/round.h>
#include <ATen/ops/stack.h>
#include <ATen/ops/zeros.h>
#include <ATen/TensorOperators.h>

#include <algorithm>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "evaluation/cancellation.hpp"
#include "tensor/image_filters.hpp"
#include "quelt/core/error.hpp"

namespace quelt {
namespace ml_core {

namespace {

// The maximum over windows of `window` elements along dimension `dim` (2 or 3) of a BCHW
// tensor, the window reaching (window - 1) / 2 elements (rounded down) before each element
// and the rest after it, edges replicated. The lines across `dim` are independent, so they are
// pooled in bands (rows for a window along rows, columns for one along columns) of about
// kPoolBandWork window elements each, a cancel of the evaluation asked between bands.
at::Tensor max_over_windows(const at::Tensor& t, std::int64_t window, int dim) {
    constexpr std::int64_t kPoolBandWork = std::int64_t{1} << 24;
    const std::int64_t before = (window - 1) / 2, after = window - before - 1;
    const int across = dim == 3 ? 2 : 3;
    const std::int64_t lines = t.size(across);
    const std::int64_t work = t.numel() * window;
    const std::int64_t bands = std::max<std::int64_t>(1, std::min(lines, (work + kPoolBandWork - 1) / kPoolBandWork));
    const auto pool = [&](const at::Tensor& part) {
        if (dim == 3)
            return at::max_pool2d(at::pad(part, {before, after, 0, 0}, "replicate"), {1, window}, {1, 1}, {0, 0},
                                  {1, 1}, false);
        return at::max_pool2d(at::pad(part, {0, 0, before, after}, "replicate"), {window, 1}, {1, 1}, {0, 0}, {1, 1},
                              false);
    };
    if (bands == 1) return pool(t);
    at::Tensor result = at::empty_like(t, at::MemoryFormat::Contiguous);
    const std::int64_t per_band = (lines + bands - 1) / bands;
    for (std::int64_t first = 0; first < lines; first += per_band) {
        if (cancel_requested()) throw InterruptCancelException();
        const std::int64_t count = std::min(per_band, lines - first);
        result.narrow(across, first, count).copy_(pool(t.narrow(across, first, count)));
    }
    return result;
}

// A window wider than 2 x side - 1 covers the whole line from every position, so it is
// narrowed to that: same values, bounded memory and time.
std::int64_t narrowed_window(std::int64_t window, std::int64_t side) {
    return std::max<std::int64_t>(1, std::min(window, 2 * side - 1));
}

}  // namespace

at::Tensor max_filter_by_pooling(const at::Tensor& bchw, std::int64_t size) {
    const std::int64_t n = size < 0 ? -size : size;
    const c10::ScalarType type = bchw.scalar_type();
    const c10::ScalarType work = at::isFloatingType(type)                ? type
                                 : type == at::kInt || type == at::kLong ? at::kDouble
                                                                         : at::kFloat;
    at::Tensor t = bchw.to(work, /*non_blocking=*/false, /*copy=*/true);
    if (size < 0) t = t.neg();
    t = max_over_windows(t, narrowed_window(n, t.size(3)), 3);
    t = max_over_windows(t, narrowed_window(n, t.size(2)), 2);
    if (size < 0) t = t.neg();
    return t.to(type);
}

// OpenCV's dilation and erosion by a rectangle, plane by plane, give the same values as the
// pooling form for the types they take, several times faster; a NaN, which pooling spreads
// over its windows and OpenCV does not, sends the image to the pooling form.
at::Tensor max_filter(const at::Tensor& bchw, std::int64_t size) {
    const std::int64_t n = size < 0 ? -size : size;
    if (bchw.dim() == 4 && n > 1) {
        const int rows = static_cast<int>(narrowed_window(n, std::min<std::int64_t>(bchw.size(2), 1 << 30)));
        const int cols = static_cast<int>(narrowed_window(n, std::min<std::int64_t>(bchw.size(3), 1 << 30)));
        // The square's maximum is the maximum along its rows, then along its columns (or over the
        // square at once).
        const auto pass = [size](int width, int height) {
            const cv::Mat window = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(width, height));
            const cv::Point anchor((width - 1) / 2, (height - 1) / 2);
            return [size, window, anchor](const cv::Mat& source, cv::Mat& target) {
                if (size > 0)
                    cv::dilate(source, target, window, anchor, 1, cv::BORDER_REPLICATE);
                else
                    cv::erode(source, target, window, anchor, 1, cv::BORDER_REPLICATE);
            };
        };
        const at::Tensor filtered = filter_planes_separable(bchw, pass(cols, 1), pass(1, rows), pass(cols, rows), cols,
                                                            rows, /*refuse_nan=*/true);
        if (filtered.defined()) return filtered;
    }
    return max_filter_by_pooling(bchw, size);
}

QueltTensor vector_blur(const QueltTensor& image, const QueltTensor& vectors_in, int samples, int /*upres*/,
                        double count_fac, double filter_percentage) {
    const at::Tensor& img = image.tensor;
    if (img.dim() != 4 || img.size(0) != 1)
        raise_logged("vector blur needs one BCHW image, got sizes {}", int_list_text(get_sizes(img)));
    const std::int64_t channels = img.size(1), height = img.size(2), width = img.size(3);
    const std::int64_t n = height * width;
    const at::Tensor& vt = vectors_in.tensor;
    if (vt.dim() != 4 || vt.size(0) < 1 || vt.size(1) != 2 || vt.size(2) != height || vt.size(3) != width)
        raise_logged("vector blur needs {{B, 2, {}, {}}} vectors, got sizes {}", height, width,
                     int_list_text(get_sizes(vt)));

    QueltTensor vectors = vectors_in.to_device(get_device(img));
    const double filter = static_cast<double>(vectors.get_height()) * filter_percentage;
    if (!(filter < 2147483647.0)) raise_logged("vector blur filter size out of range");
    const int k = filter > 0 ? static_cast<int>(filter) : 0;
    if (k > 1) vectors = vectors.gaussian_blur(k % 2 == 0 ? k + 1 : k);

    const auto floats = at::TensorOptions().dtype(at::kFloat).device(img.device());
    const at::Tensor src = img.to(at::kFloat, /*non_blocking=*/false, /*copy=*/true);
    at::Tensor acc = at::zeros({1, channels, height, width}, floats);
    at::Tensor weight = at::zeros({1, height, width}, floats);

    const std::vector<at::Tensor> grid = at::meshgrid({at::arange(height, floats), at::arange(width, floats)}, "ij");
    const at::Tensor base = at::stack({grid[1], grid[0]});
    const at::Tensor v = vectors.tensor[0].to(at::kFloat);
    const at::Tensor d = at::linalg_vector_norm(v, 2, {0}) * static_cast<float>(count_fac) + 1.0f;
    const at::Tensor colours = (src * d).view({1, channels, n});
    const at::Tensor weights = d.reshape({1, n});

    const float span = static_cast<float>(std::max(samples - 1, 1));
    for (int i = 0; i < samples; ++i) {
        if (cancel_requested()) throw InterruptCancelException();
        const float t = static_cast<float>(i) / span * 2.0f - 1.0f;
        const at::Tensor pos = at::round(base + v * t).to(at::kInt);
        const at::Tensor px = pos[0].clamp(0, width - 1).to(at::kLong);
        const at::Tensor py = pos[1].clamp(0, height - 1).to(at::kLong);
        const at::Tensor target = (py * width + px).reshape({1, 1, n});
        acc.view({1, channels, n}).scatter_add_(2, target.expand({1, channels, n}), colours);
        weight.view({1, n}).scatter_add_(1, target.view({1, n}), weights);
    }

    acc = acc / weight.clamp_min(1.0).unsqueeze(1);
    const at::Tensor covered = (weight > 0).to(at::kFloat).unsqueeze(1);
    const at::Tensor result = covered * acc + (1.0f - covered) * src;
    // A weighted mean of the image's own values: they stay in its range.
    return QueltTensor(result, OrderEnum::BCHW, image.color_format, image.value_range);
}

}  // namespace ml_core
}  // namespace quelt
