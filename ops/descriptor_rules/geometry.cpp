// The descriptor rules of the point and drawing operations.
#include "ops/descriptor_rules/rule_support.hpp"
#include "quelt/logging.hpp"

namespace quelt {

using namespace rules;

void DrawPointsOp::infer_output_descriptor() {
    require_positive(params.downscale.value, "point map downscale");
    update_descriptor();
}

// Two stacked lists of the kept point pairs: {2, kept, 2}, the count known when the graph runs.
void RemoveBorderPointsOp::infer_output_descriptor() {
    const ElementOptionsMessage& points = input_descriptor(params.input_0.value);
    const auto device = is_tensor(points) ? static_cast<DeviceEnum>(points.meta_tensor().device()) : DeviceEnum::CPU;
    const auto type = is_tensor(points) ? type_of(points.meta_tensor()) : DataTypeEnum::FLOAT_32;
    install(*this, {2, -1, 2}, OrderEnum::HWC, device, type, ColorFormatEnum::ARBITRARY_CHANNELS,
            ValueRangeEnum::UNKNOWN_VALUE_RANGE);
}

// The corner indices of each triangle: {triangles, 3} integers.
void TriangulatePointsOp::infer_output_descriptor() {
    const ElementOptionsMessage& points = input_descriptor(params.points.value);
    const auto device = is_tensor(points) ? static_cast<DeviceEnum>(points.meta_tensor().device()) : DeviceEnum::CPU;
    install(*this, {-1, 3}, OrderEnum::BC, device, DataTypeEnum::INT_32, ColorFormatEnum::ARBITRARY_CHANNELS,
            ValueRangeEnum::UNKNOWN_VALUE_RANGE);
}

}  // namespace quelt
