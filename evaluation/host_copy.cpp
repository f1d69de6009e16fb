// Bringing a value into the form a caller copies out of the engine.
#include <ATen/ATen.h>

#include "evaluation/quelt_tensor.hpp"
#include "quelt/core/error.hpp"
#include "quelt/logging.hpp"

namespace quelt {
namespace ml_core {

QueltTensor QueltTensor::prepare_for_host_copy(DataTypeEnum type, ColorFormatEnum color_format, OrderEnum order,
                                               ValueRangeEnum range, DeviceEnum device) const {
    if (type == DataTypeEnum::SHORT && device == DeviceEnum::MPS) {
        Logging::logger.log(4, "mps backend cannot hold short type");
        raise_logged("mps backend cannot hold short type");
    }
    // The colour step works on unit floats; the range and the type are set after it, so an
    // integer target never sees truncated intermediate values.
    return to_type(DataTypeEnum::FLOAT_32)
        .to_value_range(ValueRangeEnum::ZERO_TO_ONE)
        .to_color_format(color_format, kDefaultLabNorms)
        .to_value_range(range)
        .to_order(order)
        .to_type(type)
        .contiguous()
        .to_device(device);
}

}  // namespace ml_core
}  // namespace quelt
