// Runs of the image operations: resizing, padding, border extension, jitter, dilation,
// colour mapping, compositing and writing an image file.
#include <ATen/core/Tensor.h>
#include <ATen/Parallel.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "tensor/cv_mat.hpp"
#include "tensor/tensor_internal.hpp"
#include "evaluation/cancellation.hpp"
#include "evaluation/filters.hpp"
#include "evaluation/runs/run_support.hpp"
#include "quelt/core/error.hpp"
#include "quelt/logging.hpp"
#include "quelt/ops/nodes.hpp"

namespace quelt {

using ml_core::ColorFormatEnum;
using ml_core::DataTypeEnum;
using ml_core::OrderEnum;
using ml_core::QueltTensor;
using ml_core::raise_logged;
using runs::input_tensor;
using runs::ok;

namespace {

// The side `factor` times `side` as the resize kernel computes it (in float, truncated).
// A factor that is not a positive finite number, or a side outside 1..2^31-1, is refused
// before it reaches the library, where it would overflow or allocate without bound.
void check_interpolation_factor(const QueltTensor& input, double factor) {
    const float fac = static_cast<float>(factor);
    const bool usable = std::isfinite(fac) && fac > 0.0f;
    for (const std::int64_t side : {input.get_height(), input.get_width()}) {
        const float scaled = static_cast<float>(side) * fac;
        if (!usable || !(scaled >= 1.0f) || scaled >= static_cast<float>(std::numeric_limits<std::int32_t>::max())) {
            Logging::logger.log(Logging::kError, "cannot resize a side of {} by the factor {}", side, factor);
            raise_logged("interpolation factor out of range");
        }
    }
}

// The margin before the image along a side: what is left of the canvas after the image when
// that is less than `start`, else `start` (none when it is negative).
std::int64_t margin_before(std::int64_t canvas, std::int64_t image, std::int64_t start) {
    return canvas - image < start ? canvas - image : std::max<std::int64_t>(start, 0);
}

// Zero blocks around `image` along `dim` (2 rows, 3 columns), in the image's type and format.
// The blocks are ZERO_TO_ONE and the image is brought to their range, except in the ranges
// whose zero is also their lowest value (0..255, 0..32768): those are kept, so an integer
// image is not truncated to 0 and 1 on the way.
QueltTensor surround_with_zeros(const QueltTensor& image, int dim, std::int64_t before, std::int64_t after) {
    const auto device = ml_core::get_device(image.tensor);
    const auto type = ml_core::get_data_type(image.tensor);
    const bool keep_range = image.value_range == ml_core::ValueRangeEnum::ZERO_TO_255 ||
                            image.value_range == ml_core::ValueRangeEnum::ZERO_TO_32768;
    auto block = [&](std::int64_t length) {
        std::vector<std::int64_t> sizes = ml_core::get_sizes(image.tensor);
        sizes[dim] = length;
        QueltTensor zeros = QueltTensor::zeros(sizes, OrderEnum::BCHW, device, type, image.color_format);
        if (keep_range) zeros.set_value_range(image.value_range);
        return zeros;
    };
    return QueltTensor::cat({block(before), image, block(after)}, dim, device, type, image.color_format,
                            /*convert_range=*/true);
}

}  // namespace

namespace {

// Asked between the bands of rows of a resize: a cancel of the evaluation stops it.
void stop_if_cancelled() {
    if (ml_core::cancel_requested()) throw ml_core::InterruptCancelException();
}

NodeOp::RunResult cancelled() { return {ml_core::ReturnCode::CANCELLED, ml_core::QueltIValue(nullptr)}; }

}  // namespace

NodeOp::RunResult InterpolateOp::run() {
    const QueltTensor input = input_tensor(params.input.value);
    check_interpolation_factor(input, params.fac.value);
    try {
        return ok(input.interpolate(static_cast<float>(params.fac.value), params.interpolation.value,
                                    params.align_corners.value, params.antialias.value, stop_if_cancelled));
    } catch (const ml_core::InterruptCancelException&) {
        return cancelled();
    }
}

NodeOp::RunResult PadOp::run() {
    return ok(input_tensor(params.input.value).pad(params.sizes.value, static_cast<int>(params.pad_mode.value)));
}

NodeOp::RunResult ExtendMirrorOp::run() {
    return ok(input_tensor(params.input.value).extend_mirror(params.direction.value, params.width.value));
}

NodeOp::RunResult ExtendRepeatOp::run() {
    return ok(input_tensor(params.input.value).extend_repeat(params.direction.value, params.width.value));
}

NodeOp::RunResult MakeDivByNumberOp::run() {
    return ok(input_tensor(params.input.value).make_div_by_number(params.number.value));
}

// The offsets place the image inside a border of max_extension in each direction; offsets
// outside 0..max_extension would crop instead of padding, and a kept size must leave the
// shrunk image at least one pixel.
NodeOp::RunResult JitterOp::run() {
    const QueltTensor input = input_tensor(params.inputs.value);
    const std::int64_t rand_0 = params.rand_0.value, rand_1 = params.rand_1.value;
    const std::int64_t extension = params.max_extension.value;
    const bool offsets_fit = extension >= 0 && rand_0 >= 0 && rand_0 <= extension && rand_1 >= 0 && rand_1 <= extension;
    const bool size_fits = !params.keep_size.value || (input.get_height() > extension && input.get_width() > extension);
    if (!offsets_fit || !size_fits) {
        Logging::logger.log(Logging::kError, "cannot jitter an image of {} x {} by offsets {}, {} within {}",
                            input.get_height(), input.get_width(), rand_0, rand_1, extension);
        raise_logged("jitter offsets out of range");
    }
    return ok(input.jitter(params.rand_0.value, params.rand_1.value, params.max_extension.value,
                           static_cast<int>(params.padding_mode.value), params.keep_size.value,
                           static_cast<int>(params.interpolation.value)));
}

NodeOp::RunResult DejitterOp::run() {
    return ok(input_tensor(params.inputs.value)
                  .dejitter(params.rand_0.value, params.rand_1.value, params.max_extension.value));
}

NodeOp::RunResult Interpolate2DOp::run() {
    try {
        return ok(input_tensor(params.input.value)
                      .interpolate2d({params.height.value, params.width.value}, params.interpolation.value,
                                     params.align_corners.value, params.antialias.value, stop_if_cancelled));
    } catch (const ml_core::InterruptCancelException&) {
        return cancelled();
    }
}

// A negative size erodes. Works in BCHW whatever the input's order, so the window always
// spans rows and columns.
NodeOp::RunResult DilateOp::run() {
    at::NoGradGuard no_grad;
    const QueltTensor input = input_tensor(params.input.value);
    const std::int64_t size = params.size.value;
    const std::int64_t n = size < 0 ? -size : size;
    if (n <= 1) return ok(input);

    const QueltTensor bchw = input.to_order(OrderEnum::BCHW);
    return ok(
        QueltTensor(ml_core::max_filter(bchw.tensor, size), OrderEnum::BCHW, input.color_format, input.value_range)
            .to_order(input.order));
}

// Colours a single image with an OpenCV colour map; the result is RGB in the input's
// order, element type and value range.
NodeOp::RunResult ColorizeOp::run() {
    const QueltTensor input = input_tensor(params.img.value);
    const ml_core::ValueRangeEnum range = input.value_range;
    const DataTypeEnum type = ml_core::get_data_type(input.tensor);
    cv::Mat mat = ml_core::to_cv_mat(
        input.to_value_range(ml_core::ValueRangeEnum::ZERO_TO_255).to_type(DataTypeEnum::QUELT_BYTE));
    cv::applyColorMap(mat, mat, params.cv_color_map.value);
    cv::cvtColor(mat, mat, cv::COLOR_BGR2RGB);
    return ok(
        ml_core::from_cv_mat(mat, ColorFormatEnum::RGB).to_type(type).to_value_range(range).to_order(input.order));
}

namespace {

// canvas * (1 - alpha) + colour * alpha for a float RGB canvas and a float ARGB image of the
// same batch and size, both dense BCHW on the CPU, in one pass: the values of the four
// element-wise steps of the plain form, each rounded to float as they round (this file is
// compiled without contracting a product and a sum into one rounding), with the canvas's
// labels. Nothing for other inputs.
std::optional<QueltTensor> alpha_over_in_one_pass(const QueltTensor& canvas, const QueltTensor& over) {
    const at::Tensor& c = canvas.tensor;
    const at::Tensor& o = over.tensor;
    const auto fits = [](const QueltTensor& v, std::int64_t channels) {
        const at::Tensor& t = v.tensor;
        return t.defined() && v.order == OrderEnum::BCHW && t.dim() == 4 && t.scalar_type() == at::kFloat &&
               t.device().is_cpu() && t.is_contiguous() && t.size(1) == channels;
    };
    if (!fits(canvas, 3) || !fits(over, 4) || over.color_format != ColorFormatEnum::ARGB) return std::nullopt;
    if (c.size(0) != o.size(0) || c.size(2) != o.size(2) || c.size(3) != o.size(3)) return std::nullopt;
    const std::int64_t B = c.size(0), plane = c.size(2) * c.size(3);
    at::Tensor out = ml_core::empty_output(c.sizes(), c.options());
    const float* under_all = c.data_ptr<float>();
    const float* over_all = o.data_ptr<float>();
    float* out_all = out.data_ptr<float>();
    const std::int64_t grain = std::max<std::int64_t>(1, 65536 / std::max<std::int64_t>(plane, 1));
    at::parallel_for(0, B * 3, grain, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t bc = begin; bc < end; ++bc) {
            const std::int64_t b = bc / 3, ch = bc % 3;
            const float* alpha = over_all + b * 4 * plane;
            const float* colour = alpha + (ch + 1) * plane;
            const float* under = under_all + bc * plane;
            float* target = out_all + bc * plane;
            for (std::int64_t i = 0; i < plane; ++i) {
                const float keep = -alpha[i] + 1.0f;
                const float below = under[i] * keep;
                const float above = colour[i] * alpha[i];
                target[i] = below + above;
            }
        }
    });
    QueltTensor result = canvas;
    result.tensor = std::move(out);
    return result;
}

}  // namespace

NodeOp::RunResult AlphaOverOp::run() {
    const QueltTensor canvas = input_tensor(params.canvas.value);
    const QueltTensor over = input_tensor(params.input_with_alpha.value);
    if (std::optional<QueltTensor> composed = alpha_over_in_one_pass(canvas, over)) return ok(*composed);
    const ml_core::LAB_NORMS norms{100.0, 50.0, 110.0};
    const QueltTensor alpha = over.to_color_format(ColorFormatEnum::A, norms);
    const QueltTensor colour = over.to_color_format(ColorFormatEnum::RGB, norms);
    return ok(canvas.mul(alpha.one_minus()) + colour.mul(alpha));
}

// Places a BCHW image on a transparent canvas of canvas_width x canvas_height with its top
// left corner at (left, top): the part outside the canvas is cut off, the rest of the canvas
// is zeros. Sides come in 64 bits so that no offset overflows.
NodeOp::RunResult PasteIntoCanvasOP::run() {
    const QueltTensor input = input_tensor(params.input.value);
    const std::int64_t top = params.top.value, left = params.left.value;
    const std::int64_t bottom = params.bottom.value, right = params.right.value;
    const std::int64_t canvas_width = params.canvas_width.value, canvas_height = params.canvas_height.value;
    if (input.order != OrderEnum::BCHW || input.tensor.dim() != 4) {
        Logging::logger.log(Logging::kError, "cannot paste an image in {} into a canvas",
                            ml_core::enum_name(input.order));
        raise_logged("paste into canvas needs a BCHW image");
    }
    if (canvas_width < 1 || canvas_height < 1) {
        Logging::logger.log(Logging::kError, "cannot paste into a canvas of {} x {}", canvas_width, canvas_height);
        raise_logged("canvas size out of range");
    }
    const std::int64_t r0 = std::max<std::int64_t>(-top, 0), c0 = std::max<std::int64_t>(-left, 0);
    QueltTensor image = input;
    image.tensor = input.tensor.slice(2, r0, r0 + canvas_height).slice(3, c0, c0 + canvas_width);

    // The margins must fill the canvas exactly: right and bottom that disagree with the image's
    // place would give another size than the canvas (or an allocation without bound).
    const std::int64_t w = image.get_width(), h = image.get_height();
    const std::int64_t left_margin = margin_before(canvas_width, w, left);
    const std::int64_t right_margin = canvas_width - std::min(canvas_width, right);
    const std::int64_t top_margin = margin_before(canvas_height, h, top);
    const std::int64_t bottom_margin = canvas_height - std::min(canvas_height, bottom);
    if (left_margin + w + right_margin != canvas_width)
        raise_logged("paste into canvas: left " + std::to_string(left) + " and right " + std::to_string(right) +
                     " do not place an image " + std::to_string(w) + " wide in a canvas " +
                     std::to_string(canvas_width) + " wide");
    if (top_margin + h + bottom_margin != canvas_height)
        raise_logged("paste into canvas: top " + std::to_string(top) + " and bottom " + std::to_string(bottom) +
                     " do not place an image " + std::to_string(h) + " high in a canvas " +
                     std::to_string(canvas_height) + " high");
    image = surround_with_zeros(image, 3, left_margin, right_margin);
    image = surround_with_zeros(image, 2, top_margin, bottom_margin);
    return ok(image);
}

// Writes the image as 8-bit (OpenCV rounds and saturates the 0..255 floats) in blue-green-red
// order; the value passed on is the input in FLOAT_32. A write that fails raises, so a missing
// file is never taken for a saved one.
NodeOp::RunResult SaveImageOp::run() {
    const ml_core::QueltTensor value = input_tensor(params.input.value).to_type(ml_core::DataTypeEnum::FLOAT_32);
    cv::Mat mat = ml_core::to_cv_mat(value);
    if (value.color_format == ml_core::ColorFormatEnum::RGB) cv::cvtColor(mat, mat, cv::COLOR_BGR2RGB);
    switch (value.value_range) {
        case ml_core::ValueRangeEnum::ZERO_TO_ONE: mat.convertTo(mat, -1, 255.0); break;
        case ml_core::ValueRangeEnum::ZERO_TO_255: break;
        default: ml_core::raise_logged("cannot save image");
    }
    const std::string& filename = params.filename.value;
    bool written = false;
    try {
        written = cv::imwrite(filename, mat);
    } catch (const cv::Exception& error) {
        Logging::logger.log(Logging::kError, "{}", error.what());
    }
    if (!written) ml_core::raise_logged("could not write image to \"{}\"", filename);
    return ok(value);
}

}  // namespace quelt
