// OpenCV matrices to and from the tensor value.
#include "tensor/cv_mat.hpp"

#include <ATen/core/Tensor.h>
#include <ATen/ops/from_blob.h>

#include <cstring>
#include <optional>
#include <stdexcept>

#include <opencv2/core.hpp>

#include "ops/matrix_reading.hpp"
#include "tensor/tensor_internal.hpp"
#include "quelt/core/error.hpp"
#include "quelt/logging.hpp"

namespace quelt {
namespace ml_core {

namespace {

[[noreturn]] void wrong_cv_type(int cv_type) {
    raise_logged<std::invalid_argument>("wrong data format given: wrong opencv data format {}", cv_type & 0xfff);
}

// How a matrix of this type is read; a depth that is not read is refused.
MatrixReading reading_of(int cv_type) {
    const std::optional<MatrixReading> reading = matrix_reading(CV_MAT_DEPTH(cv_type));
    if (!reading) wrong_cv_type(cv_type);
    return *reading;
}

}  // namespace

DataTypeEnum from_cv_depth(int cv_type) { return reading_of(cv_type).type; }

cv::Mat to_cv_mat(const QueltTensor& value) {
    const DataTypeEnum type = get_data_type(value.tensor);
    int depth;
    switch (type) {
        case DataTypeEnum::QUELT_BYTE: depth = CV_8U; break;
        case DataTypeEnum::SHORT: depth = CV_16S; break;  // written out as 16-bit unsigned below
        case DataTypeEnum::FLOAT_32: depth = CV_32F; break;
        case DataTypeEnum::FLOAT_16: depth = CV_16F; break;
        default:
            raise_logged<std::invalid_argument>("wrong data format given: cannot convert quelt datatype {} to opencv",
                                                enum_name(type));
    }
    const QueltTensor hwc = value.to_order(OrderEnum::HWC);
    const std::int64_t height = hwc.get_height(), width = hwc.get_width(), n_channels = hwc.get_n_channels();
    if (n_channels != 1 && n_channels != 3 && n_channels != 4) {
        Logging::logger.log(Logging::kError, "cannot create cv mat with {} channels", n_channels);
        raise_logged("cv::Mat creation error");
    }
    Logging::logger.log(Logging::kDebug, "size for opencv: {}, {}, {}", width, height, n_channels);
    if (height > INT32_MAX || width > INT32_MAX || hwc.tensor.numel() != height * width * n_channels) {
        // A value whose leading dimensions did not fold away (a batch of several images) does
        // not fit one matrix.
        Logging::logger.log(Logging::kError, "tensor of sizes {} does not fit a {} x {} x {} matrix",
                            int_list_text(get_sizes(hwc.tensor)), height, width, n_channels);
        raise_logged("cv::Mat creation error");
    }
    cv::Mat mat(static_cast<int>(height), static_cast<int>(width), CV_MAKETYPE(depth, static_cast<int>(n_channels)));
    const auto sizes = get_sizes(hwc.tensor);
    Logging::logger.log(Logging::kInfo, "{} {} {} {}", hwc.tensor.dim(), sizes[0], sizes[1], sizes[2]);
    const at::Tensor dense = hwc.to_device(DeviceEnum::CPU).tensor.contiguous();
    std::memcpy(mat.data, dense.data_ptr(), static_cast<std::size_t>(dense.numel()) * dense.element_size());
    if (depth == CV_16S) {
        cv::Mat unsigned_mat;
        mat.convertTo(unsigned_mat, CV_MAKETYPE(CV_16U, static_cast<int>(n_channels)));
        return unsigned_mat;
    }
    return mat;  // owns its buffer; nothing else refers to it
}

QueltTensor from_cv_mat(const cv::Mat& mat, ColorFormatEnum color_format) {
    const MatrixReading reading = reading_of(mat.type());
    const DataTypeEnum type = reading.type;
    if (mat.dims > 2) wrong_cv_type(mat.type());
    // Rows of a region of interest lie apart in memory: read a dense copy of the pixels.
    cv::Mat dense = mat.isContinuous() ? mat : mat.clone();
    if (mat.depth() != CV_8U && mat.depth() != CV_32F) {
        // Widened to floats (and scaled) as the reading says.
        cv::Mat widened;
        dense.convertTo(widened, CV_MAKETYPE(CV_32F, dense.channels()), reading.scale);
        dense = widened;
    }
    const ValueRangeEnum range = reading.range;
    // One transposing copy from the interleaved pixels into a fresh BCHW block.
    const auto options = at::TensorOptions().dtype(to_torch_dtype(type));
    const std::int64_t rows = dense.rows, cols = dense.cols, channels = dense.channels();
    const at::Tensor hwc = at::from_blob(dense.data, {1, rows, cols, channels}, options);
    at::Tensor bchw = empty_output({1, channels, rows, cols}, options);
    bchw.copy_(hwc.permute({0, 3, 1, 2}));
    return QueltTensor(bchw, OrderEnum::BCHW, color_format, range);
}

}  // namespace ml_core
}  // namespace quelt
