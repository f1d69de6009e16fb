// Moving images between the tensor value and OpenCV matrices. Images cross as height x
// width x channels (OpenCV's interleaved layout, the engine's HWC); channels are not
// reordered here.
#pragma once

#include <opencv2/core/mat.hpp>

#include "tensor/quelt_tensor.hpp"

namespace quelt {
namespace ml_core {

// A matrix that owns a copy of the value's data (QUELT_BYTE, SHORT, FLOAT_32, FLOAT_16;
// 1, 3 or 4 channels). Refused: another element type (std::invalid_argument "wrong data
// format given"), another channel count ("cv::Mat creation error"). SHORT values are
// written as 16-bit unsigned, negative values saturating at 0.
cv::Mat to_cv_mat(const QueltTensor& value);

// A BCHW value that owns a copy of the matrix's pixels (rows with gaps between them, as in
// a region of interest, are read row by row), read as matrix_reading says: 8-bit as bytes
// labelled ZERO_TO_255; 16-bit unsigned as floats v / 65535 and half floats as floats, both
// labelled ZERO_TO_ONE like float matrices. Refused: other depths (std::invalid_argument
// "wrong data format given").
QueltTensor from_cv_mat(const cv::Mat& mat, ColorFormatEnum color_format);

// Element type a matrix type's depth is read as: 8U QUELT_BYTE, 16U, 16F and 32F FLOAT_32.
DataTypeEnum from_cv_depth(int cv_type);

}  // namespace ml_core
}  // namespace quelt
