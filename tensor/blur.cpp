// The separable Gaussian blur of an image and the Gaussian smoothing of a two-channel
// sequence, and the plane-by-plane filtering with OpenCV that the image filters share.
#include <ATen/core/Tensor.h>
#include <ATen/Parallel.h>
#include <ATen/ops/arange.h>
#include <ATen/ops/conv1d.h>
#include <ATen/ops/conv2d.h>
#include <ATen/ops/empty.h>
#include <ATen/ops/exp.h>
#include <ATen/TensorOperators.h>
#include <ATen/ops/replication_pad2d.h>
#include <ATen/ops/tensor.h>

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

#include "core/cancellation.hpp"
#include "core/parts.hpp"
#include "tensor/image_filters.hpp"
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

}  // namespace

namespace {

// Tap-pixels (window taps times pixels filtered) in one band: a few milliseconds of one
// thread's work, so that a cancel asked between bands takes effect soon.
constexpr std::int64_t kBandWork = std::int64_t{1} << 24;
// Bytes of a band's rows looked at for a NaN and then filtered while they are in the cache.
constexpr std::int64_t kScanPieceBytes = std::int64_t{256} << 10;

// The bands of rows of one plane for a pass of `taps` taps a pixel whose window reaches `height`
// rows: about four a thread over all planes (of 32 rows at least), more when that would make a
// band's work exceed kBandWork. A band is filtered through a buffer of the rows in its window's
// reach, so bands are at least a 64th of that reach high (and 8 rows), lest the buffer cost more
// than the band's own work.
std::int64_t bands_of(std::int64_t planes, std::int64_t rows, std::int64_t cols, std::int64_t taps,
                      std::int64_t height) {
    const std::int64_t for_threads = std::min<std::int64_t>(
        std::max<std::int64_t>(1, 4 * at::get_num_threads() / planes), std::max<std::int64_t>(1, rows / 32));
    const std::int64_t work = rows * cols * std::max<std::int64_t>(1, taps);
    const std::int64_t for_cancel = (work + kBandWork - 1) / kBandWork;
    const std::int64_t least_rows = std::max<std::int64_t>(8, height / 64);
    return std::max<std::int64_t>(1, std::min<std::int64_t>(std::max(for_threads, for_cancel), rows / least_rows));
}

// One pass of `filter` (`taps` taps a pixel, a window `height` rows high) over every plane of
// `from` into `to` (both dense, of the same sizes and OpenCV depth), in bands of rows run on
// several threads; a cancel of the evaluation is asked
// between bands (InterruptCancelException). Each band is a region of its whole plane, so a filter
// looks at the real rows beyond it and replicates only at the plane's edges. With `refuse_nan`,
// false as soon as a band of `from` holds a NaN.
bool filter_pass(const at::Tensor& from, at::Tensor& to, int depth, std::int64_t taps, std::int64_t height,
                 const PlaneFilter& filter, bool refuse_nan) {
    const std::int64_t planes = from.size(0) * from.size(1);
    const int rows = static_cast<int>(from.size(2)), cols = static_cast<int>(from.size(3));
    const std::int64_t bands = bands_of(planes, rows, cols, taps, height);
    const std::int64_t band_rows = (rows + bands - 1) / bands;
    const std::size_t plane_bytes = static_cast<std::size_t>(rows) * cols * from.element_size();
    auto* source = static_cast<unsigned char*>(from.data_ptr());
    auto* target = static_cast<unsigned char*>(to.data_ptr());
    std::atomic<bool> nan_found{false};
    std::mutex failure_mutex;
    std::exception_ptr failure;
    // Bands go to whichever thread is free, and the call waits only for bands other threads
    // took: a thread that a loaded machine leaves waiting for a CPU holds nothing up.
    const auto run_band = [&](std::size_t job) {
        if (nan_found.load(std::memory_order_relaxed)) return;
        const std::int64_t plane = static_cast<std::int64_t>(job) / bands,
                           band = static_cast<std::int64_t>(job) % bands;
        const int first = static_cast<int>(band * band_rows);
        const int last = static_cast<int>(std::min<std::int64_t>(rows, first + band_rows));
        if (first >= last) return;
        const cv::Mat whole_source(rows, cols, depth, source + plane * plane_bytes);
        const cv::Mat whole_target(rows, cols, depth, target + plane * plane_bytes);
        const cv::Mat band_source = whole_source.rowRange(first, last);
        cv::Mat band_target = whole_target.rowRange(first, last);
        try {
            if (!refuse_nan) {
                filter(band_source, band_target);
                return;
            }
            // Each piece is looked at for a NaN just before it is filtered, while its rows are in
            // the cache: a look at the whole band first read it from memory once more. A piece
            // is eight times its window's reach high at least, lest the rows of that reach,
            // filtered again for each piece, cost more than the read saved.
            const int piece = static_cast<int>(std::max<std::int64_t>(
                {16, 8 * (height - 1), kScanPieceBytes / std::max<std::int64_t>(1, cols * from.element_size())}));
            for (int at = first; at < last; at += piece) {
                const cv::Mat piece_source = whole_source.rowRange(at, std::min(last, at + piece));
                if (band_holds_nan(piece_source)) {
                    nan_found = true;
                    return;
                }
                cv::Mat piece_target = whole_target.rowRange(at, std::min(last, at + piece));
                filter(piece_source, piece_target);
            }
        } catch (...) {
            const std::lock_guard<std::mutex> lock(failure_mutex);
            if (!failure) failure = std::current_exception();
        }
    };
    run_parts_cancellable(static_cast<std::size_t>(planes * bands), run_band,
                          static_cast<std::size_t>(std::max(1, at::get_num_threads())));
    if (failure) std::rethrow_exception(failure);
    return !nan_found;
}

// The OpenCV depth and the dense source of a 4-D CPU tensor the plane filters take; depth -1
// when they do not take it.
int plane_depth(const at::Tensor& image) {
    const int depth = cv_filter_depth(image.scalar_type());
    constexpr std::int64_t kSideLimit = 1 << 30;
    if (depth < 0 || image.dim() != 4 || image.size(2) > kSideLimit || image.size(3) > kSideLimit ||
        !image.device().is_cpu())
        return -1;
    return depth;
}

}  // namespace

at::Tensor filter_planes(const at::Tensor& image, const PlaneFilter& filter, bool refuse_nan, std::int64_t taps) {
    const int depth = plane_depth(image);
    if (depth < 0) return {};
    const at::Tensor source = image.contiguous();
    at::Tensor target = empty_output(source.sizes(), source.options());
    if (source.numel() == 0) return target;
    if (!filter_pass(source, target, depth, taps, taps, filter, refuse_nan)) return {};
    return target;
}

at::Tensor filter_planes_separable(const at::Tensor& image, const PlaneFilter& along_rows,
                                   const PlaneFilter& along_columns, const PlaneFilter& both, std::int64_t row_taps,
                                   std::int64_t column_taps, bool refuse_nan) {
    const int depth = plane_depth(image);
    if (depth < 0) return {};
    const at::Tensor source = image.contiguous();
    if (source.numel() > 0) {
        // The bands filter_pass makes for the whole window.
        const std::int64_t planes = source.size(0) * source.size(1), rows = source.size(2);
        const std::int64_t bands = bands_of(planes, rows, source.size(3), row_taps + column_taps, column_taps);
        if ((column_taps - 1) * 8 <= (rows + bands - 1) / bands) {
            at::Tensor target = empty_output(source.sizes(), source.options());
            if (!filter_pass(source, target, depth, row_taps + column_taps, column_taps, both, refuse_nan)) return {};
            return target;
        }
    }
    at::Tensor rows_done = empty_output(source.sizes(), source.options());
    if (source.numel() == 0) return rows_done;
    if (!filter_pass(source, rows_done, depth, row_taps, 1, along_rows, refuse_nan)) return {};
    at::Tensor target = empty_output(source.sizes(), source.options());
    filter_pass(rows_done, target, depth, column_taps, column_taps, along_columns, false);
    return target;
}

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

at::Tensor gaussian_blur_by_convolution_in_bands(const at::Tensor& image, const at::Tensor& taps) {
    const std::int64_t channels = image.size(1), size = taps.size(0);
    const at::Tensor horizontal = taps.view({1, 1, 1, size}).expand({channels, 1, 1, size});
    const at::Tensor vertical = taps.view({1, 1, size, 1}).expand({channels, 1, size, 1});
    const std::int64_t pad = size / 2;
    const at::Tensor padded = at::replication_pad2d(image, {pad, pad, pad, pad});
    // Each pass convolves along one dimension, so its lines across the other are independent.
    const auto in_bands = [&](const at::Tensor& from, const at::Tensor& kernel, std::vector<std::int64_t> sizes,
                              int across) {
        at::Tensor to = at::empty(sizes, from.options());
        const std::int64_t lines = sizes[static_cast<std::size_t>(across)];
        const std::int64_t work = to.numel() * size;
        const std::int64_t bands = std::max<std::int64_t>(1, std::min(lines, (work + kBandWork - 1) / kBandWork));
        const std::int64_t per_band = (lines + bands - 1) / bands;
        for (std::int64_t first = 0; first < lines; first += per_band) {
            if (cancel_requested()) throw InterruptCancelException();
            const std::int64_t count = std::min(per_band, lines - first);
            to.narrow(across, first, count)
                .copy_(at::conv2d(from.narrow(across, first, count), kernel, {}, {1, 1}, at::IntArrayRef{0, 0}, {1, 1},
                                  channels));
        }
        return to;
    };
    const at::Tensor blurred =
        in_bands(padded, horizontal, {image.size(0), channels, padded.size(2), image.size(3)}, 2);
    return in_bands(blurred, vertical, {image.size(0), channels, image.size(2), image.size(3)}, 3);
}

float gaussian_sigma(int size) { return ((static_cast<float>(size) - 1.0f) * 0.5f - 1.0f) * 0.3f + 0.8f; }

// Floating images are filtered plane by plane with OpenCV's separable filter and the same
// taps (several times faster than the grouped convolutions, equal up to summation order);
// other element types keep the convolution form. The image is blurred in BCHW whatever its
// order, so the taps always run along rows and columns.
QueltTensor QueltTensor::gaussian_blur(int size) const {
    if (size < 1 || size % 2 == 0) raise_logged("gaussian blur size must be odd and at least 1, got {}", size);
    if (tensor.dim() != 4)
        raise_logged("gaussian blur needs a BCHW image, got sizes {}", int_list_text(get_sizes(tensor)));
    const at::Tensor image = to_order(OrderEnum::BCHW).tensor;
    const at::Tensor taps = make_gaussian_kernel(size, gaussian_sigma(size), image.device(), image.scalar_type());
    at::Tensor blurred;
    if (image.scalar_type() == at::kFloat || image.scalar_type() == at::kDouble) {
        const at::Tensor host_taps = taps.contiguous();
        const int depth = cv_filter_depth(image.scalar_type());
        const cv::Mat kernel(1, size, depth, host_taps.data_ptr());
        const cv::Mat one = cv::Mat::ones(1, 1, depth);
        blurred = filter_planes_separable(
            image,
            [&](const cv::Mat& source, cv::Mat& target) {
                cv::sepFilter2D(source, target, -1, kernel, one, cv::Point(-1, -1), 0, cv::BORDER_REPLICATE);
            },
            [&](const cv::Mat& source, cv::Mat& target) {
                cv::sepFilter2D(source, target, -1, one, kernel, cv::Point(-1, -1), 0, cv::BORDER_REPLICATE);
            },
            [&](const cv::Mat& source, cv::Mat& target) {
                cv::sepFilter2D(source, target, -1, kernel, kernel, cv::Point(-1, -1), 0, cv::BORDER_REPLICATE);
            },
            size, size);
    }
    if (!blurred.defined()) blurred = gaussian_blur_by_convolution_in_bands(image, taps);
    return QueltTensor(blurred, OrderEnum::BCHW, color_format, value_range).to_order(order);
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
        raise_logged("two-channel smoothing needs an {{a, b, 2}} sequence, got sizes {}",
                     int_list_text(get_sizes(tensor)));
    const std::vector<double> weights = gaussian_weights_1d(width, 1.0);
    const at::Tensor sequence = tensor.permute({1, 2, 0});
    const at::Tensor taps = at::tensor(weights, at::kDouble)
                                .to(cpu_device(get_device(tensor)), tensor.scalar_type())
                                .view({1, 1, width})
                                .repeat({2, 1, 1});
    const at::Tensor smoothed = at::conv1d(sequence, taps, {}, {1}, c10::string_view("same"), {1}, 2);
    return QueltTensor(smoothed.permute({2, 0, 1}), order, color_format, value_range);
}

}  // namespace ml_core
}  // namespace quelt
