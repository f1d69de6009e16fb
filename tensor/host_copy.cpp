// Readying a value for copying out of the engine.
#include "tensor/quelt_tensor.hpp"
#include "quelt/core/error.hpp"
#include "quelt/logging.hpp"

namespace quelt {
namespace ml_core {

QueltTensor QueltTensor::prepare_for_host_copy(DataTypeEnum type, ColorFormatEnum color_format, OrderEnum order,
                                               ValueRangeEnum range, DeviceEnum device) const {
    if (type == DataTypeEnum::SHORT && device == DeviceEnum::MPS) {
        Logging::logger.log(Logging::kError, "mps backend cannot hold short type");
        raise_logged("mps backend cannot hold short type");
    }
    // Colour steps work on floats from 0 to 1; an integer target type comes last, after the
    // range is set, so nothing is cut to whole numbers on the way.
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
