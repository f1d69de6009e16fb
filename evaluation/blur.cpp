// Blurs, smoothing and rank filters: the separable Gaussian blur of an image, dilation and
// erosion by a square, the Gaussian smoothing of a two-channel sequence and the motion blur
// along per-pixel vectors.
#include <ATen/ATen.h>
#include <ATen/Parallel.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "core/parts.hpp"
#include "evaluation/cancellation.hpp"
#include "evaluation/filters.hpp"
#include "tensor/quelt_tensor.hpp"
#include "tensor/tensor_internal.hpp"
#include "quelt/core/error.hpp"

namespace quelt {
namespace ml_core {

namespace {

// The OpenCV depth of an element type that the image filters take, or -1.
int cv_filter_depth(c10::ScalarType type) {
    switch (type) {
        case at::kByte: return CV_8U;
        case at::kShort: return CV_16S;
        case at::kFloat: return CV_32F;
        case at::kDouble: return CV_64F;
        default: return -1;
    }
}

// Whether a band of floating values holds a NaN (read row by row, without an early exit, so
// that the loop vectorises).
template <typename T>
bool holds_nan(const cv::Mat& band) {
    bool found = false;
    for (int row = 0; row < band.rows && !found; ++row) {
        const T* values = band.ptr<T>(row);
        int odd = 0;
        for (int col = 0; col < band.cols; ++col) odd |= values[col] != values[col];
        found = odd != 0;
    }
    return found;
}

bool band_holds_nan(const cv::Mat& band) {
    if (band.depth() == CV_32F) return holds_nan<float>(band);
    if (band.depth() == CV_64F) return holds_nan<double>(band);
    return false;
}

// Runs `filter(source, target)` on every last-two-dimension plane of a 4-D tensor whose type
// has a cv_filter_depth and whose sides fit an OpenCV matrix, into a new contiguous tensor of
// the same sizes and type; an empty tensor when it cannot. Planes are split into bands of rows
// run on several threads: each band is a region of the whole plane, so a filter looks at the
// real rows beyond it and replicates only at the plane's edges. The result comes from
// empty_output: the first touch of a large image's fresh pages costs more than a small
// kernel's work on them. `filter` must write `target` in place (same size and type). With
// `refuse_nan`, a floating image that holds a NaN gives an empty tensor too (for filters whose
// OpenCV form treats NaN otherwise than the plain form).
at::Tensor filter_planes(const at::Tensor& image, const std::function<void(const cv::Mat&, cv::Mat&)>& filter,
                         bool refuse_nan = false) {
    const int depth = cv_filter_depth(image.scalar_type());
    constexpr std::int64_t kSideLimit = 1 << 30;
    if (depth < 0 || image.dim() != 4 || image.size(2) > kSideLimit || image.size(3) > kSideLimit ||
        !image.device().is_cpu())
        return {};
    const at::Tensor source = image.contiguous();
    at::Tensor target = empty_output(source.sizes(), source.options());
    const std::int64_t planes = source.size(0) * source.size(1);
    const int rows = static_cast<int>(source.size(2)), cols = static_cast<int>(source.size(3));
    if (planes == 0 || rows == 0 || cols == 0) return target;
    // Bands of at least 32 rows, about four per thread over all planes.
    const std::int64_t wanted = std::max<std::int64_t>(1, 4 * at::get_num_threads() / planes);
    const std::int64_t bands = std::min<std::int64_t>(wanted, std::max(1, rows / 32));
    const std::int64_t band_rows = (rows + bands - 1) / bands;
    const std::size_t plane_bytes = static_cast<std::size_t>(rows) * cols * source.element_size();
    auto* from = static_cast<unsigned char*>(source.data_ptr());
    auto* to = static_cast<unsigned char*>(target.data_ptr());
    std::atomic<bool> nan_found{false};
    std::mutex failure_mutex;
    std::exception_ptr failure;
    // Bands go to whichever thread is free, and the call waits only for bands other threads
    // took: a thread that a loaded machine leaves waiting for a CPU holds nothing up.
    const auto run_band = [&](std::size_t job) {
        if (nan_found.load(std::memory_order_relaxed)) return;
        const std::int64_t plane = static_cast<std::int64_t>(job) / bands, band = static_cast<std::int64_t>(job) % bands;
        const int first = static_cast<int>(band * band_rows);
        const int last = static_cast<int>(std::min<std::int64_t>(rows, first + band_rows));
        if (first >= last) return;
        const cv::Mat whole_source(rows, cols, depth, from + plane * plane_bytes);
        const cv::Mat whole_target(rows, cols, depth, to + plane * plane_bytes);
        const cv::Mat band_source = whole_source.rowRange(first, last);
        cv::Mat band_target = whole_target.rowRange(first, last);
        try {
            if (refuse_nan && band_holds_nan(band_source)) {
                nan_found = true;
                return;
            }
            filter(band_source, band_target);
        } catch (...) {
            const std::lock_guard<std::mutex> lock(failure_mutex);
            if (!failure) failure = std::current_exception();
        }
    };
    run_parts(static_cast<std::size_t>(planes * bands), run_band,
              static_cast<std::size_t>(std::max(1, at::get_num_threads())));
    if (failure) std::rethrow_exception(failure);
    if (nan_found) return {};
    return target;
}

}  // namespace

at::Tensor make_gaussian_kernel(int size, float sigma, c10::Device device, c10::ScalarType type) {
    const std::int64_t half = size / 2;
    const at::Tensor x = at::arange(-half, half + 1, at::TensorOptions().dtype(type).device(device));
    const float two_sigma_squared = (sigma + sigma) * sigma;
    const at::Tensor g = at::exp(-(x * x) / two_sigma_squared);
    return g / g.sum();
}

at::Tensor gaussian_blur_by_convolution(const at::Tensor& image, const at::Tensor& taps) {
    const std::int64_t channels = image.size(1), size = taps.size(0);
    const at::Tensor horizontal = taps.view({1, 1, 1, size}).expand({channels, 1, 1, size});
    const at::Tensor vertical = taps.view({1, 1, size, 1}).expand({channels, 1, size, 1});
    const std::int64_t pad = size / 2;
    const at::Tensor padded = at::replication_pad2d(image, {pad, pad, pad, pad});
    const at::Tensor blurred = at::conv2d(padded, horizontal, {}, {1, 1}, at::IntArrayRef{0, 0}, {1, 1}, channels);
    return at::conv2d(blurred, vertical, {}, {1, 1}, at::IntArrayRef{0, 0}, {1, 1}, channels);
}

float gaussian_sigma(int size) { return ((static_cast<float>(size) - 1.0f) * 0.5f - 1.0f) * 0.3f + 0.8f; }

// Floating images are filtered plane by plane with OpenCV's separable filter and the same
// taps (several times faster than the grouped convolutions, equal up to summation order);
// other element types keep the convolution form. The image is blurred in BCHW whatever its
// order, so the taps always run along rows and columns.
QueltTensor QueltTensor::gaussian_blur(int size) const {
    if (size < 1 || size % 2 == 0)
        raise_logged("gaussian blur size must be odd and at least 1, got {}", size);
    if (tensor.dim() != 4) raise_logged("gaussian blur needs a BCHW image, got sizes {}", int_list_text(get_sizes(tensor)));
    const at::Tensor image = to_order(OrderEnum::BCHW).tensor;
    const at::Tensor taps = make_gaussian_kernel(size, gaussian_sigma(size), image.device(), image.scalar_type());
    at::Tensor blurred;
    if (image.scalar_type() == at::kFloat || image.scalar_type() == at::kDouble) {
        const at::Tensor host_taps = taps.contiguous();
        const cv::Mat kernel(1, size, cv_filter_depth(image.scalar_type()), host_taps.data_ptr());
        blurred = filter_planes(image, [&](const cv::Mat& source, cv::Mat& target) {
            cv::sepFilter2D(source, target, -1, kernel, kernel, cv::Point(-1, -1), 0, cv::BORDER_REPLICATE);
        });
    }
    if (!blurred.defined()) blurred = gaussian_blur_by_convolution(image, taps);
    return QueltTensor(blurred, OrderEnum::BCHW, color_format, value_range).to_order(order);
}

namespace {

// The maximum over windows of `window` elements along dimension `dim` (2 or 3) of a BCHW
// tensor, the window reaching (window - 1) / 2 elements (rounded down) before each element
// and the rest after it, edges replicated.
at::Tensor max_over_windows(const at::Tensor& t, std::int64_t window, int dim) {
    const std::int64_t before = (window - 1) / 2, after = window - before - 1;
    if (dim == 3) {
        return at::max_pool2d(at::pad(t, {before, after, 0, 0}, "replicate"), {1, window}, {1, 1}, {0, 0}, {1, 1},
                              false);
    }
    return at::max_pool2d(at::pad(t, {0, 0, before, after}, "replicate"), {window, 1}, {1, 1}, {0, 0}, {1, 1},
                          false);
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
    const c10::ScalarType work = at::isFloatingType(type) ? type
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
        const cv::Mat window = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(cols, rows));
        const cv::Point anchor((cols - 1) / 2, (rows - 1) / 2);
        const at::Tensor filtered = filter_planes(
            bchw,
            [&](const cv::Mat& source, cv::Mat& target) {
                if (size > 0) cv::dilate(source, target, window, anchor, 1, cv::BORDER_REPLICATE);
                else cv::erode(source, target, window, anchor, 1, cv::BORDER_REPLICATE);
            },
            /*refuse_nan=*/true);
        if (filtered.defined()) return filtered;
    }
    return max_filter_by_pooling(bchw, size);
}

std::vector<double> gaussian_weights_1d(int width, double sigma) {
    if (width < 1) raise_logged("smoothing width must be at least 1, got {}", width);
    const bool odd = width % 2 == 1;
    const int count = odd ? (width - 1) / 2 : (width - 2) / 2;
    const double step = 3.0 * sigma / count;  // unused (infinite) when count is 0
    const double denominator = (sigma + sigma) * (sigma + sigma);
    const double norm = std::sqrt(6.28318530718 * sigma * sigma);
    auto weight = [&](double x) { return std::exp(-(x * x) / denominator) / norm; };
    std::vector<double> weights;
    weights.reserve(static_cast<std::size_t>(width));
    for (int i = count; i >= 1; --i) weights.push_back(weight(-i * step));
    weights.push_back(weight(0.0));
    if (!odd) weights.push_back(weight(0.0));
    for (int i = 1; i <= count; ++i) weights.push_back(weight(i * step));
    double sum = 0.0;
    for (double w : weights) sum += w;
    for (double& w : weights) w /= sum;
    return weights;
}

QueltTensor QueltTensor::smooth1d_two_channels(int width) const {
    if (tensor.dim() != 3 || tensor.size(2) != 2)
        raise_logged("two-channel smoothing needs an {{a, b, 2}} sequence, got sizes {}", int_list_text(get_sizes(tensor)));
    const std::vector<double> weights = gaussian_weights_1d(width, 1.0);
    const at::Tensor sequence = tensor.permute({1, 2, 0});
    const at::Tensor taps = at::tensor(weights, at::kDouble)
                                .to(cpu_device(get_device(tensor)), tensor.scalar_type())
                                .view({1, 1, width})
                                .repeat({2, 1, 1});
    const at::Tensor smoothed = at::conv1d(sequence, taps, {}, {1}, c10::string_view("same"), {1}, 2);
    return QueltTensor(smoothed.permute({2, 0, 1}), order, color_format, value_range);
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
        raise_logged("vector blur needs {{B, 2, {}, {}}} vectors, got sizes {}", height, width, int_list_text(get_sizes(vt)));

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
        if (cancel_requested()) throw EvaluationCancelled{};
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
