// OpenCV matrices to and from the tensor value.
#include "evaluation/cv_mat.hpp"

#include <ATen/ATen.h>

#include <cstring>
#include <stdexcept>

#include <opencv2/core.hpp>

#include "evaluation/tensor_internal.hpp"
#include "quelt/core/error.hpp"
#include "quelt/logging.hpp"

namespace quelt {
namespace ml_core {

namespace {

// Copies pixels between tensor values and OpenCV matrices, in both directions. On the way out a
// value is brought to HWC order, checked to be one image of 1, 3 or 4 channels, moved to the CPU
// and copied as bytes. On the way in the matrix depth picks the element type and value range, and
// the interleaved pixels are transposed into BCHW. Results own their memory, and channels are not
// reordered, so the colour format is the caller's to state. 16-bit data is signed in tensors and
// unsigned in matrices, so each crossing converts it.
[[noreturn]] void wrong_cv_type(int cv_type) {
    Logging::logger.log(4, "wrong opencv data format {}", cv_type & 0xfff);
    throw std::invalid_argument("wrong data format given");
}

}  // namespace

// CV_16U maps to the signed SHORT, so the caller has to convert the pixels too, as from_cv_mat
// does; CV_16S is refused. The channel count is ignored: CV_8UC1 and CV_8UC3 both give QUELT_BYTE.
DataTypeEnum from_cv_depth(int cv_type) {
    switch (CV_MAT_DEPTH(cv_type)) {
        case CV_8U: return DataTypeEnum::QUELT_BYTE;
        case CV_16U: return DataTypeEnum::SHORT;
        case CV_32F: return DataTypeEnum::FLOAT_32;
        case CV_16F: return DataTypeEnum::FLOAT_16;
        default: wrong_cv_type(cv_type);
    }
}

cv::Mat to_cv_mat(const QueltTensor& value) {
    const DataTypeEnum type = get_data_type(value.tensor);
    int depth;
    switch (type) {
        case DataTypeEnum::QUELT_BYTE: depth = CV_8U; break;
        case DataTypeEnum::SHORT: depth = CV_16S; break;  // written out as 16-bit unsigned below
        case DataTypeEnum::FLOAT_32: depth = CV_32F; break;
        case DataTypeEnum::FLOAT_16: depth = CV_16F; break;
        default:
            Logging::logger.log(4, "cannot convert quelt datatype {} to opencv", enum_name(type));
            throw std::invalid_argument("wrong data format given");
    }
    const QueltTensor hwc = value.to_order(OrderEnum::HWC);
    const std::int64_t height = hwc.get_height(), width = hwc.get_width(), n_channels = hwc.get_n_channels();
    if (n_channels != 1 && n_channels != 3 && n_channels != 4) {
        Logging::logger.log(4, "cannot create cv mat with {} channels", n_channels);
        raise_logged("cv::Mat creation error");
    }
    Logging::logger.log(1, "size for opencv: {}, {}, {}", width, height, n_channels);
    if (height > INT32_MAX || width > INT32_MAX || hwc.tensor.numel() != height * width * n_channels) {
        // A value whose leading dimensions did not fold away (a batch of several images) does
        // not fit one matrix.
        Logging::logger.log(4, "tensor of sizes {} does not fit a {} x {} x {} matrix",
                            int_list_text(get_sizes(hwc.tensor)), height, width, n_channels);
        raise_logged("cv::Mat creation error");
    }
    cv::Mat mat(static_cast<int>(height), static_cast<int>(width), CV_MAKETYPE(depth, static_cast<int>(n_channels)));
    const auto sizes = get_sizes(hwc.tensor);
    Logging::logger.log(2, "{} {} {} {}", hwc.tensor.dim(), sizes[0], sizes[1], sizes[2]);
    // memcpy needs CPU memory in row-major order without gaps, and a reordered tensor may be
    // strided. A 4 x 5 x 3 float image is then 60 * 4 = 240 bytes on both sides.
    const at::Tensor dense = hwc.to_device(DeviceEnum::CPU).tensor.contiguous();
    std::memcpy(mat.data, dense.data_ptr(), static_cast<std::size_t>(dense.numel()) * dense.element_size());
    if (depth == CV_16S) {
        cv::Mat unsigned_mat;
        // convertTo saturates: negative values become 0, while 0..32767 pass unchanged.
        mat.convertTo(unsigned_mat, CV_MAKETYPE(CV_16U, static_cast<int>(n_channels)));
        return unsigned_mat;
    }
    return mat;  // owns its buffer; nothing else refers to it
}

QueltTensor from_cv_mat(const cv::Mat& mat, ColorFormatEnum color_format) {
    DataTypeEnum type = from_cv_depth(mat.type());
    // OpenCV sets rows and cols to -1 above two dimensions, which would give a meaningless shape
    // below.
    if (mat.dims > 2) wrong_cv_type(mat.type());
    // Rows of a region of interest lie apart in memory: read a dense copy of the pixels.
    cv::Mat dense = mat.isContinuous() ? mat : mat.clone();
    // Floating pixels are labelled 0..1 without looking at their values.
    ValueRangeEnum range = ValueRangeEnum::ZERO_TO_ONE;
    if (type == DataTypeEnum::QUELT_BYTE) range = ValueRangeEnum::ZERO_TO_255;
    if (type == DataTypeEnum::SHORT) {
        range = ValueRangeEnum::ZERO_TO_32768;
        cv::Mat signed_mat;
        // Saturates as well: 40000 becomes 32767, the top of the signed type.
        dense.convertTo(signed_mat, CV_MAKETYPE(CV_16S, dense.channels()));
        dense = signed_mat;
    }
    // One transposing copy from the interleaved pixels into a fresh BCHW block.
    const auto options = at::TensorOptions().dtype(to_torch_dtype(type));
    const std::int64_t rows = dense.rows, cols = dense.cols, channels = dense.channels();
    // from_blob only borrows the pixels, so dense must stay alive until copy_ has filled bchw.
    const at::Tensor hwc = at::from_blob(dense.data, {1, rows, cols, channels}, options);
    at::Tensor bchw = empty_output({1, channels, rows, cols}, options);
    bchw.copy_(hwc.permute({0, 3, 1, 2}));
    return QueltTensor(bchw, OrderEnum::BCHW, color_format, range);
}

}  // namespace ml_core
}  // namespace quelt
