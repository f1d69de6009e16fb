// How an OpenCV matrix of each element depth becomes an image tensor: the one table that the
// matrix source's descriptor and the matrix conversion both read, so that what a node states
// is what its run gives.
#pragma once

#include <opencv2/core.hpp>

#include <optional>

#include "quelt/core/enums.hpp"

namespace quelt {

struct MatrixReading {
    ml_core::DataTypeEnum type;     // the element type of the tensor
    ml_core::ValueRangeEnum range;  // the range its values lie in
    double scale;                   // what each value is multiplied by on the way
};

// Bytes are kept (0..255). 16-bit unsigned values are widened to floats in 0..1 (v / 65535):
// every value stays apart and comes back as round(x * 65535), which the engine's signed 16-bit
// type could not hold above 32767. Half floats are widened to floats, which the tensor library
// here does not compute in. Other depths (8-bit and 16-bit signed, 32-bit integers, doubles)
// are not read: nothing.
inline std::optional<MatrixReading> matrix_reading(int depth) {
    using ml_core::DataTypeEnum;
    using ml_core::ValueRangeEnum;
    switch (depth) {
        case CV_8U: return MatrixReading{DataTypeEnum::QUELT_BYTE, ValueRangeEnum::ZERO_TO_255, 1.0};
        case CV_16U: return MatrixReading{DataTypeEnum::FLOAT_32, ValueRangeEnum::ZERO_TO_ONE, 1.0 / 65535.0};
        case CV_16F:
        case CV_32F: return MatrixReading{DataTypeEnum::FLOAT_32, ValueRangeEnum::ZERO_TO_ONE, 1.0};
        default: return std::nullopt;
    }
}

}  // namespace quelt
