// Runs of the image operations: resizing, padding, border extension, jitter, dilation,
// colour mapping, compositing and writing an image file.
#include <ATen/ATen.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "evaluation/cv_mat.hpp"
#include "evaluation/runs/run_support.hpp"
#include "quelt/core/error.hpp"
#include "quelt/logging.hpp"
#include "quelt/ops/nodes.hpp"

namespace quelt {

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
            Logging::logger.log(4, "cannot resize a side of {} by the factor {}", side, factor);
            raise_logged("interpolation factor out of range");
        }
    }
}

}  // namespace

NodeOp::RunResult InterpolateOp::run() {
    const QueltTensor input = input_tensor(params.input.value);
    check_interpolation_factor(input, params.fac.value);
    return ok(input.interpolate(static_cast<float>(params.fac.value), params.interpolation.value,
                                params.align_corners.value, params.antialias.value));
}

NodeOp::RunResult PadOp::run() {
    return ok(input_tensor(params.input.value)
                  .pad(params.sizes.value, static_cast<int>(params.pad_mode.value)));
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
        Logging::logger.log(4, "cannot jitter an image of {} x {} by offsets {}, {} within {}", input.get_height(),
                            input.get_width(), rand_0, rand_1, extension);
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
    return ok(input_tensor(params.input.value)
                  .interpolate2d({params.height.value, params.width.value}, params.interpolation.value,
                                 params.align_corners.value, params.antialias.value));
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
        Logging::logger.log(4, "{}", error.what());
    }
    if (!written) ml_core::raise_logged("could not write image to \"" + filename + "\"");
    return ok(value);
}

}  // namespace quelt
