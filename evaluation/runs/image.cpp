// Runs of the image operations: resizing and writing an image file.
#include <ATen/ATen.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "evaluation/cv_mat.hpp"
#include "evaluation/runs/run_support.hpp"
#include "quelt/core/error.hpp"
#include "quelt/logging.hpp"
#include "quelt/ops/nodes.hpp"

namespace quelt {

using runs::input_tensor;
using runs::ok;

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
