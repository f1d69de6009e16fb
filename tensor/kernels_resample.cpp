// Resizing, padding, border extension and jitter of the tensor value. Each kernel works on
// the image in BCHW and returns it in the input's order with the input's labels.
#include <ATen/core/Tensor.h>
#include <torch/nn/functional/upsampling.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <numeric>
#include <optional>
#include <vector>

#include <ATen/Parallel.h>
#include <opencv2/core.hpp>

#include "core/cancellation.hpp"
#include "tensor/quelt_tensor.hpp"
#include "tensor/tensor_internal.hpp"
#include "quelt/core/error.hpp"
#include "quelt/logging.hpp"

namespace quelt {
namespace ml_core {

namespace {

namespace idx = at::indexing;
namespace F = torch::nn::functional;

std::optional<F::InterpolateFuncOptions::mode_t> torch_mode(Interpolation interpolation) {
    switch (interpolation) {
        case Interpolation::NEAREST: return torch::kNearest;
        case Interpolation::LINEAR: return torch::kLinear;
        case Interpolation::BILINEAR: return torch::kBilinear;
        case Interpolation::BICUBIC: return torch::kBicubic;
        case Interpolation::TRILINEAR: return torch::kTrilinear;
        case Interpolation::AREA: return torch::kArea;
        default: return std::nullopt;
    }
}

// The library's bilinear or bicubic resize of a floating BCHW tensor to `sizes`, as
// F::interpolate calls it with a size and no antialiasing, written into a pooled block laid out
// like the input (the library picks its kernel by that layout, so the values are the ones it
// gives on its own). Nothing for other cases.
std::optional<at::Tensor> smooth_resize_into_pool(const at::Tensor& t, const std::vector<std::int64_t>& sizes,
                                                  Interpolation interpolation, bool align_corners, bool antialias) {
    const bool smooth = interpolation == Interpolation::BILINEAR || interpolation == Interpolation::BICUBIC;
    if (!smooth || antialias || t.dim() != 4 || sizes.size() != 2 || !t.device().is_cpu() ||
        !at::isFloatingType(t.scalar_type()) || t.numel() == 0 || sizes[0] < 1 || sizes[1] < 1)
        return std::nullopt;
    const std::int64_t B = t.size(0), C = t.size(1), h = sizes[0], w = sizes[1];
    const bool channels_last = t.suggest_memory_format() == at::MemoryFormat::ChannelsLast;
    const std::vector<std::int64_t> strides = channels_last ? std::vector<std::int64_t>{h * w * C, 1, w * C, C}
                                                            : std::vector<std::int64_t>{C * h * w, h * w, w, 1};
    at::Tensor out = empty_output({B, C, h, w}, t.options(), strides);
    if (interpolation == Interpolation::BILINEAR)
        at::upsample_bilinear2d_out(out, t, {h, w}, align_corners, c10::nullopt, c10::nullopt);
    else
        at::upsample_bicubic2d_out(out, t, {h, w}, align_corners, c10::nullopt, c10::nullopt);
    return out;
}

// Resizes of fewer output values than this are left whole to the library: they take a fraction of
// a second, and starting threads for them would cost more than it spares.
constexpr std::int64_t kPiecewiseResizeValues = std::int64_t{1} << 24;
// A plane of this many output values or more runs on a thread of its own that a cancel abandons.
constexpr std::int64_t kAbandonablePlaneValues = std::int64_t{1} << 22;

// libtorch resizes only floating tensors smoothly (and bytes by nearest neighbour): other
// element types are resized in floating point and rounded back, saturated to the type. The
// floating copy, the resized image and the result are laid out like the input and written once
// each into pooled blocks.
at::Tensor resize(const at::Tensor& t, const F::InterpolateFuncOptions& options, Interpolation interpolation,
                  const std::vector<std::int64_t>& sizes, bool align_corners, bool antialias,
                  const std::function<void()>& between_bands) {
    const c10::ScalarType type = t.scalar_type();
    const bool smooth = interpolation == Interpolation::BILINEAR || interpolation == Interpolation::BICUBIC;
    if (type == at::kByte && antialias && sizes.size() == 2 && smooth) {
        if (auto fast = antialiased_resize_of_bytes(t, sizes[0], sizes[1], interpolation == Interpolation::BICUBIC,
                                                    align_corners, between_bands))
            return *std::move(fast);
    }
    if (sizes.size() == 2 &&
        (interpolation == Interpolation::NEAREST || (interpolation == Interpolation::BILINEAR && !antialias))) {
        const BandedResize mode =
            interpolation == Interpolation::NEAREST ? BandedResize::NEAREST : BandedResize::BILINEAR;
        if (auto banded = resize_in_bands(t, sizes[0], sizes[1], mode, align_corners, between_bands))
            return *std::move(banded);
    }
    const bool native = at::isFloatingType(type) || (type == at::kByte && interpolation == Interpolation::NEAREST);
    const auto interpolate = [&](const at::Tensor& floating) {
        const bool in_pieces =
            interpolation == Interpolation::AREA || (interpolation == Interpolation::BICUBIC && !antialias);
        if (in_pieces && sizes.size() == 2 && floating.dim() == 4 &&
            static_cast<double>(floating.size(0) * floating.size(1)) * static_cast<double>(sizes[0]) *
                    static_cast<double>(sizes[1]) >=
                static_cast<double>(kPiecewiseResizeValues)) {
            if (auto pieces = resize_in_pieces(floating, sizes[0], sizes[1], interpolation == Interpolation::AREA,
                                               align_corners, between_bands))
                return *std::move(pieces);
        }
        if (auto pooled = smooth_resize_into_pool(floating, sizes, interpolation, align_corners, antialias))
            return *std::move(pooled);
        return F::interpolate(floating, options);
    };
    if (native) return interpolate(t);
    const c10::ScalarType wide = type == at::kInt || type == at::kLong ? at::kDouble : at::kFloat;
    return to_type_saturated(interpolate(dense_copy_as(t, wide)), type, /*round=*/true);
}

// The extension side's dimension in BCHW, or 0 for a number that names no side.
int side_dim(int direction) {
    switch (static_cast<BorderSide>(direction)) {
        case BorderSide::LEFT:
        case BorderSide::RIGHT: return 3;
        case BorderSide::TOP:
        case BorderSide::BOTTOM: return 2;
        default: return 0;
    }
}

bool before_image(int direction) {
    return static_cast<BorderSide>(direction) == BorderSide::LEFT ||
           static_cast<BorderSide>(direction) == BorderSide::TOP;
}

// Joins the added part and the image along the side's dimension, the part on its side.
QueltTensor join_border(const QueltTensor& image, const QueltTensor& part, int direction) {
    std::vector<QueltTensor> pieces =
        before_image(direction) ? std::vector<QueltTensor>{part, image} : std::vector<QueltTensor>{image, part};
    return QueltTensor::cat(std::move(pieces), side_dim(direction), get_device(image.tensor),
                            get_data_type(image.tensor), image.color_format, /*convert_range=*/true);
}

void check_extension_width(const at::Tensor& bchw, int direction, int width) {
    const std::int64_t side = bchw.size(side_dim(direction));
    if (width < 0 || width > side) {
        Logging::logger.log(Logging::kError, "cannot extend a side of {} by {}", side, width);
        raise_logged("extension width out of range");
    }
}

// OpenCV's element type for a libtorch type, or -1.
int cv_depth(c10::ScalarType type) {
    switch (type) {
        case at::kFloat: return CV_32F;
        case at::kDouble: return CV_64F;
        case at::kByte: return CV_8U;
        case at::kChar: return CV_8S;
        case at::kShort: return CV_16S;
        case at::kInt: return CV_32S;
        default: return -1;
    }
}

// Padding by cv::copyMakeBorder, which copies rows instead of computing an index per element:
// a dense BCHW (channels first or last) CPU image of a type OpenCV holds, padded by zero or
// more on the sides (left, right, top, bottom; zeros also left and right only) and, for
// reflection, by less than the side.
// Replication, reflection without the edge and zeros are the library's pad modes; the values
// are the same copies. Nothing for other cases.
std::optional<at::Tensor> pad_by_rows(const at::Tensor& t, const std::vector<std::int64_t>& sizes, PADDING_MODE mode) {
    const int depth = cv_depth(t.scalar_type());
    // The library pads two sides with zeros only; replication and reflection take all four.
    const bool sides_fit = sizes.size() == 4 || (sizes.size() == 2 && mode == PADDING_MODE::ZEROS);
    if (depth < 0 || t.dim() != 4 || !t.device().is_cpu() || !sides_fit || t.numel() == 0) return std::nullopt;
    const std::int64_t left = sizes[0], right = sizes[1];
    const std::int64_t top = sizes.size() == 4 ? sizes[2] : 0, bottom = sizes.size() == 4 ? sizes[3] : 0;
    const std::int64_t B = t.size(0), C = t.size(1), H = t.size(2), W = t.size(3);
    if (std::min({left, right, top, bottom}) < 0) return std::nullopt;
    if (mode == PADDING_MODE::REFLECT && (std::max(left, right) >= W || std::max(top, bottom) >= H))
        return std::nullopt;
    constexpr std::int64_t kLimit = std::numeric_limits<int>::max() / 4;
    const std::int64_t h = H + top + bottom, w = W + left + right;
    if (h > kLimit || w > kLimit || w * C > kLimit) return std::nullopt;
    const bool channels_last = t.is_contiguous(at::MemoryFormat::ChannelsLast) && !t.is_contiguous();
    if (!channels_last && !t.is_contiguous()) return std::nullopt;
    if (channels_last && C > CV_CN_MAX) return std::nullopt;
    const int border = mode == PADDING_MODE::REPLICATE ? cv::BORDER_REPLICATE
                       : mode == PADDING_MODE::REFLECT ? cv::BORDER_REFLECT_101
                                                       : cv::BORDER_CONSTANT;
    const std::vector<std::int64_t> strides = channels_last ? std::vector<std::int64_t>{h * w * C, 1, w * C, C}
                                                            : std::vector<std::int64_t>{C * h * w, h * w, w, 1};
    at::Tensor out = empty_output({B, C, h, w}, t.options(), strides);
    const std::int64_t planes = channels_last ? B : B * C;
    const int type = CV_MAKETYPE(depth, channels_last ? static_cast<int>(C) : 1);
    const std::size_t in_plane = static_cast<std::size_t>(H * W * (channels_last ? C : 1)) * t.element_size();
    const std::size_t out_plane = static_cast<std::size_t>(h * w * (channels_last ? C : 1)) * t.element_size();
    auto* from = static_cast<char*>(t.data_ptr());
    auto* to = static_cast<char*>(out.data_ptr());
    at::parallel_for(0, planes, 1, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t p = begin; p < end; ++p) {
            const cv::Mat source(static_cast<int>(H), static_cast<int>(W), type, from + p * in_plane);
            cv::Mat target(static_cast<int>(h), static_cast<int>(w), type, to + p * out_plane);
            cv::copyMakeBorder(source, target, static_cast<int>(top), static_cast<int>(bottom), static_cast<int>(left),
                               static_cast<int>(right), border, cv::Scalar::all(0));
        }
    });
    return out;
}

}  // namespace

// Both kernels compute each output value from its own plane with arithmetic that does not depend
// on how many planes, rows or threads share the call: the bicubic one takes its source positions
// and weights from the sizes alone, the pooling one averages the window [floor(i H / h),
// ceil((i + 1) H / h)) of each output row i, summed row by row and divided by its height, then
// its width. Those windows repeat every h / g output rows and H / g input rows (g the greatest
// common divisor of the heights), so a band of whole periods of rows pools its own input rows
// with the same windows.
std::optional<at::Tensor> resize_in_pieces(const at::Tensor& t, std::int64_t height, std::int64_t width, bool area,
                                           bool align_corners, const std::function<void()>& between_bands,
                                           std::int64_t area_band_values) {
    const c10::ScalarType type = t.scalar_type();
    if (t.dim() != 4 || !t.device().is_cpu() || (type != at::kFloat && type != at::kDouble) || t.numel() == 0 ||
        height < 1 || width < 1)
        return std::nullopt;
    // A resize by area to one pixel is the library's mean over the plane, another sum.
    if (area && height == 1 && width == 1) return std::nullopt;
    const bool channels_last = !t.is_contiguous() && t.is_contiguous(at::MemoryFormat::ChannelsLast);
    if (!channels_last && !t.is_contiguous()) return std::nullopt;
    const std::int64_t B = t.size(0), C = t.size(1), H = t.size(2);
    const std::vector<std::int64_t> strides =
        channels_last ? std::vector<std::int64_t>{height * width * C, 1, width * C, C}
                      : std::vector<std::int64_t>{C * height * width, height * width, width, 1};
    at::Tensor out = empty_output({B, C, height, width}, t.options(), strides);
    // A channels-last kernel takes a pixel's channels together: its planes are whole images.
    const std::int64_t planes = channels_last ? B : B * C;
    const std::int64_t plane_values = height * width * (channels_last ? C : 1);
    const auto plane_of = [&](const at::Tensor& x, std::int64_t p) {
        return channels_last ? x.narrow(0, p, 1) : x.narrow(0, p / C, 1).narrow(1, p % C, 1);
    };

    if (area) {
        const std::int64_t common = std::gcd(H, height);
        const std::int64_t period = height / common, input_period = H / common;
        const std::int64_t period_values = period * width * (channels_last ? C : 1);
        if (period_values > area_band_values) {
            // Windows that repeat too seldom for short bands: the library's call on the whole
            // image, on the threads it parallelises over, abandoned on a cancel.
            return run_abandonable(
                true,
                [](const at::Tensor& image, std::int64_t rows, std::int64_t columns) {
                    return at::_adaptive_avg_pool2d(image, {rows, columns});
                },
                t, height, width);
        }
        const std::int64_t periods = std::max<std::int64_t>(1, area_band_values / period_values);
        const std::int64_t band_rows = periods * period, band_input_rows = periods * input_period;
        const std::int64_t bands = (height + band_rows - 1) / band_rows;
        std::mutex failure_mutex;
        std::exception_ptr failure;
        run_parts_cancellable(
            static_cast<std::size_t>(planes * bands),
            [&](std::size_t job) {
                const std::int64_t plane = static_cast<std::int64_t>(job) / bands,
                                   band = static_cast<std::int64_t>(job) % bands;
                const std::int64_t first = band * band_rows, rows = std::min(band_rows, height - first);
                try {
                    at::Tensor target = plane_of(out, plane).narrow(2, first, rows);
                    at::adaptive_avg_pool2d_out(
                        target, plane_of(t, plane).narrow(2, band * band_input_rows, rows / period * input_period),
                        {rows, width});
                } catch (...) {
                    const std::lock_guard<std::mutex> lock(failure_mutex);
                    if (!failure) failure = std::current_exception();
                }
            },
            static_cast<std::size_t>(std::max(1, at::get_num_threads())));
        if (failure) std::rethrow_exception(failure);
        return out;
    }

    for (std::int64_t p = 0; p < planes; ++p) {
        if (p > 0 && between_bands) between_bands();
        // The call holds views of the image and of its plane of the result (which keep both), so
        // an abandoned plane writes into memory nobody else reads any more.
        run_abandonable(
            plane_values >= kAbandonablePlaneValues,
            [](at::Tensor target, const at::Tensor& source, std::int64_t rows, std::int64_t columns, bool corners) {
                at::upsample_bicubic2d_out(target, source, {rows, columns}, corners, c10::nullopt, c10::nullopt);
            },
            plane_of(out, p), plane_of(t, p), height, width, align_corners);
    }
    return out;
}

QueltTensor QueltTensor::interpolate2d(std::vector<std::int64_t> sizes, Interpolation interpolation, bool align_corners,
                                       bool antialias, const std::function<void()>& between_bands) const {
    auto options = F::InterpolateFuncOptions().size(sizes);
    const bool smooth = interpolation == Interpolation::LINEAR || interpolation == Interpolation::BILINEAR ||
                        interpolation == Interpolation::BICUBIC || interpolation == Interpolation::TRILINEAR;
    // Unset align_corners means false for the modes that take it; saying so spares the library's warning.
    if (align_corners || smooth) options.align_corners(align_corners);
    if (antialias && (interpolation == Interpolation::BILINEAR || interpolation == Interpolation::BICUBIC)) {
        Logging::logger.log(Logging::kDebug, "antialias {}", int_list_text(get_sizes(tensor)));
        options.antialias(true);
    }
    QueltTensor v = to_order(OrderEnum::BCHW);
    if (interpolation == Interpolation::PIL_BICUBIC) raise_logged("do not use pil bicubic anymore");
    if (const auto mode = torch_mode(interpolation))
        v.tensor = resize(v.tensor, options.mode(*mode), interpolation, sizes, align_corners, antialias, between_bands);
    return v.to_order(order);
}

QueltTensor QueltTensor::interpolate(float factor, Interpolation interpolation, bool align_corners, bool antialias,
                                     const std::function<void()>& between_bands) const {
    const auto sizes = get_sizes(tensor);
    const auto height = static_cast<std::int64_t>(static_cast<float>(get_height_from_sizes(sizes, order)) * factor);
    const auto width = static_cast<std::int64_t>(static_cast<float>(get_width_from_sizes(sizes, order)) * factor);
    return interpolate2d({height, width}, interpolation, align_corners, antialias, between_bands);
}

QueltTensor QueltTensor::pad(std::vector<std::int64_t> sizes, int mode) const {
    const char* name;
    switch (static_cast<PADDING_MODE>(mode)) {
        case PADDING_MODE::REPLICATE: name = "replicate"; break;
        case PADDING_MODE::REFLECT: name = "reflect"; break;
        case PADDING_MODE::ZEROS: name = "constant"; break;
        default: raise_logged("pad mode not implemented");
    }
    QueltTensor v = to_order(OrderEnum::BCHW);
    if (std::optional<at::Tensor> padded = pad_by_rows(v.tensor, sizes, static_cast<PADDING_MODE>(mode))) {
        v.tensor = *std::move(padded);
        return v.to_order(order);
    }
    const bool constant = static_cast<PADDING_MODE>(mode) == PADDING_MODE::ZEROS;
    const auto fill = constant ? c10::optional<double>(0.0) : c10::nullopt;
    const c10::ScalarType type = v.tensor.scalar_type();
    // Replication and reflection are defined for floating tensors only; they move values
    // without computing, so other types pass through floats exactly.
    if (!constant && !at::isFloatingType(type)) {
        const c10::ScalarType wide = type == at::kInt || type == at::kLong ? at::kDouble : at::kFloat;
        v.tensor = at::pad(v.tensor.to(wide), sizes, name, fill).to(type);
    } else {
        v.tensor = at::pad(v.tensor, sizes, name, fill);
    }
    return v.to_order(order);
}

QueltTensor QueltTensor::extend_mirror(int direction, int width) const {
    const int dim = side_dim(direction);
    if (dim == 0) return *this;
    const QueltTensor v = to_order(OrderEnum::BCHW);
    check_extension_width(v.tensor, direction, width);
    const std::int64_t side = v.tensor.size(dim);
    const std::int64_t start = before_image(direction) ? 0 : side - width;
    // Mirrored along the side's own dimension, which also serves batches of several images.
    const QueltTensor part = v.with(v.tensor.slice(dim, start, start + width)).flip(dim);
    return join_border(v, part, direction).to_order(order);
}

QueltTensor QueltTensor::extend_repeat(int direction, int width) const {
    const int dim = side_dim(direction);
    if (dim == 0) return *this;
    const QueltTensor v = to_order(OrderEnum::BCHW);
    check_extension_width(v.tensor, direction, width);
    const std::int64_t edge = before_image(direction) ? 0 : v.tensor.size(dim) - 1;
    const at::Tensor edge_line = v.tensor.index_select(dim, at::tensor({edge}, at::kLong));
    std::vector<std::int64_t> repeats{1, 1, 1, 1};
    repeats[dim] = width;
    const QueltTensor part = v.with(edge_line).repeat(repeats, std::nullopt);
    return join_border(v, part, direction).to_order(order);
}

QueltTensor QueltTensor::make_div_by_number(int number) const {
    if (number < 1) {
        Logging::logger.log(Logging::kError, "cannot make sides divisible by {}", number);
        raise_logged("number must be positive");
    }
    QueltTensor v = to_order(OrderEnum::BCHW);
    const std::int64_t h = v.tensor.size(2), w = v.tensor.size(3);
    std::int64_t pad_h = number - h % number, pad_w = number - w % number;
    if (pad_h == number) pad_h = 0;
    if (pad_w == number) pad_w = 0;
    if (pad_w > 0) v = v.extend_mirror(static_cast<int>(BorderSide::RIGHT), static_cast<int>(pad_w));
    if (pad_h > 0) v = v.extend_mirror(static_cast<int>(BorderSide::BOTTOM), static_cast<int>(pad_h));
    return v.to_order(order);
}

QueltTensor QueltTensor::jitter(int rand_0, int rand_1, int max_extension, int padding_mode, bool keep_size,
                                int interpolation) const {
    QueltTensor v = *this;
    if (keep_size)
        v = v.interpolate2d({get_height() - max_extension, get_width() - max_extension},
                            static_cast<Interpolation>(interpolation), false, false);
    return v.pad({rand_0, max_extension - rand_0, rand_1, max_extension - rand_1}, padding_mode);
}

QueltTensor QueltTensor::dejitter(int rand_0, int rand_1, int max_extension) const {
    const QueltTensor v = to_order(OrderEnum::BCHW);
    const std::int64_t h = v.tensor.size(2), w = v.tensor.size(3);
    const std::int64_t end_x = w - max_extension + rand_0, end_y = h - max_extension + rand_1;
    // Offsets outside 0..max_extension would cut a window that jitter never made.
    if (end_x <= rand_0 || end_y <= rand_1 || rand_0 < 0 || rand_1 < 0 || end_x > w || end_y > h)
        raise_logged("error in dejitter");
    return v.index({idx::Slice(), idx::Slice(), idx::Slice(rand_1, end_y), idx::Slice(rand_0, end_x)}, v.color_format)
        .to_order(order);
}

}  // namespace ml_core
}  // namespace quelt
