// Colour-format conversion and the model-input conversion chain.
#include <ATen/ATen.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "tensor/conversion_chain.hpp"
#include "tensor/quelt_tensor.hpp"
#include "tensor/tensor_internal.hpp"
#include "quelt/core/error.hpp"
#include "quelt/logging.hpp"

namespace quelt {
namespace ml_core {

namespace {

using CF = ColorFormatEnum;

// Channel selection along the BTCHW channel dimension.
at::Tensor channels(const at::Tensor& t, std::initializer_list<std::int64_t> list) {
    // A run of neighbouring channels in order (alpha of ARGB, its colour) is a view: no copy.
    bool run = list.size() > 0;
    for (auto it = list.begin(); run && it + 1 != list.end(); ++it) run = *(it + 1) == *it + 1;
    if (run) return t.slice(2, *list.begin(), *list.begin() + static_cast<std::int64_t>(list.size()));
    return t.index_select(2, at::tensor(std::vector<std::int64_t>(list), at::kLong));
}

// A constant channel beside a BTCHW value: its batch, time, height and width, one channel,
// the value's element type and device.
at::Tensor constant_channel(const at::Tensor& t, double value) {
    return at::full({t.size(0), t.size(1), 1, t.size(3), t.size(4)}, value, t.options());
}

// The alpha value of a fully opaque pixel in a value range.
double opaque_alpha(ValueRangeEnum range) {
    switch (range) {
        case ValueRangeEnum::MINUS_0_5_TO_0_5: return 0.5;
        case ValueRangeEnum::ZERO_TO_255: return 255.0;
        case ValueRangeEnum::ZERO_TO_32768: return 32767.0;
        default: return 1.0;
    }
}

// Pairs whose steps work on values in ZERO_TO_ONE.
bool works_in_zero_to_one(CF from, CF to) {
    return (from == CF::RGB && to == CF::BGRA) || (from == CF::UV && (to == CF::RGB || to == CF::ARGB));
}

bool is_floating_target(DataTypeEnum type) {
    return type == DataTypeEnum::FLOAT_32 || type == DataTypeEnum::FLOAT_64 || type == DataTypeEnum::FLOAT_16 ||
           type == DataTypeEnum::FLOAT_32_16 || type == DataTypeEnum::COMPLEX_64;
}

}  // namespace

QueltTensor QueltTensor::to_color_format(ColorFormatEnum target, const LAB_NORMS& norms) const {
    Logging::logger.log(Logging::kDebug, "convert color format {} to {}", enum_name(color_format), enum_name(target));
    if (target == color_format || target == CF::ARBITRARY_CHANNELS) {
        Logging::logger.log(Logging::kDebug, "return original");
        return *this;
    }
    const OrderEnum original_order = order;
    const ValueRangeEnum original_range = value_range;
    const c10::ScalarType original_type = tensor.defined() ? tensor.scalar_type() : at::kFloat;
    QueltTensor v = to_order(OrderEnum::BTCHW);
    if (color_format == CF::ARBITRARY_CHANNELS) raise_logged("can't convert raw format");
    // Fewer channels than the format has would be converted into nothing.
    const auto* from_entry = enum_entry<ColorFormatEnum>(color_format);
    if (from_entry != nullptr && from_entry->channels > 0 && v.tensor.size(2) != from_entry->channels) {
        std::string sizes = "[";
        for (std::int64_t i = 0; i < tensor.dim(); ++i) sizes += (i ? ", " : "") + std::to_string(tensor.size(i));
        raise_logged("colour conversion from " + std::string(enum_name(color_format)) + " to " +
                     std::string(enum_name(target)) + " needs " + std::to_string(from_entry->channels) +
                     " channels, got sizes " + sizes + "]");
    }

    // Integer images take the ZERO_TO_ONE steps in floats and get their type back at the end,
    // after their range, so nothing is truncated to 0 or 1 on the way.
    const bool float_detour = works_in_zero_to_one(color_format, target) &&
                              at::isIntegralType(original_type, /*includeBool=*/true);
    if (float_detour) v.tensor = v.tensor.to(at::kFloat);

    const CF from = color_format;
    at::Tensor& t = v.tensor;
    bool listed = true;
    switch (from) {
        case CF::RGB:
            switch (target) {
                case CF::R: t = channels(t, {0}); break;
                case CF::A: t = constant_channel(t, opaque_alpha(original_range)); break;
                case CF::ARGB: t = at::cat({constant_channel(t, opaque_alpha(original_range)), t}, 2); break;
                case CF::BGRA:
                    v = v.to_value_range(ValueRangeEnum::ZERO_TO_ONE);
                    t = at::cat({channels(t, {2, 1, 0}), constant_channel(t, 1.0)}, 2);
                    break;
                case CF::BGR: t = channels(t, {2, 1, 0}); break;
                case CF::BRG: t = channels(t, {2, 0, 1}); break;
                case CF::XYZ: v = v.rgb_to_xyz(); break;
                case CF::LAB: v = v.rgb_to_lab(norms); break;
                case CF::YCBCR: v = v.rgb_to_ycbcr(); break;
                case CF::Y: v = v.rgb_to_ycbcr().to_color_format(CF::Y, kDefaultLabNorms); break;
                default: listed = false;
            }
            break;
        case CF::BGR: listed = target == CF::RGB; if (listed) t = channels(t, {2, 1, 0}); break;
        case CF::BRG: listed = target == CF::RGB; if (listed) t = channels(t, {1, 2, 0}); break;
        case CF::ARGB:
            switch (target) {
                case CF::RGB: t = channels(t, {1, 2, 3}); break;
                case CF::BGRA: t = channels(t, {3, 2, 1, 0}); break;
                case CF::BGR: t = channels(t, {3, 2, 1}); break;
                case CF::A: t = channels(t, {0}); break;
                default: listed = false;
            }
            break;
        case CF::BGRA:
            switch (target) {
                case CF::ARGB: t = channels(t, {3, 2, 1, 0}); break;
                case CF::RGB: t = channels(t, {2, 1, 0}); break;
                default: listed = false;
            }
            break;
        case CF::R:
            if (target == CF::RGB) t = t.repeat({1, 1, 3, 1, 1});
            else listed = target == CF::A;
            break;
        case CF::A:
        case CF::L:
        case CF::Y: listed = target == CF::R; break;
        case CF::LAB:
            switch (target) {
                case CF::RGB: v = v.lab_to_rgb(norms); break;
                case CF::XYZ: v = v.lab_to_xyz(); break;
                case CF::AB: t = channels(t, {1, 2}); break;
                case CF::L: t = channels(t, {0}); break;
                default: listed = false;
            }
            break;
        case CF::XYZ:
            switch (target) {
                case CF::RGB: v = v.xyz_to_rgb(); break;
                case CF::LAB: v = v.xyz_to_lab(); break;
                default: listed = false;
            }
            break;
        case CF::YCBCR: listed = target == CF::Y; if (listed) t = channels(t, {0}); break;
        case CF::UV:
            if (target == CF::RGB || target == CF::ARGB) {
                v = v.to_value_range(ValueRangeEnum::ZERO_TO_ONE);
                if (target == CF::RGB) t = at::cat({t, constant_channel(t, 0.0)}, 2);
                else t = at::cat({constant_channel(t, 1.0), t, constant_channel(t, 0.0)}, 2);
            } else {
                listed = false;
            }
            break;
        default: listed = false;
    }
    if (!listed) {
        Logging::logger.log(Logging::kError, "can't convert {} to {}", enum_name(from), enum_name(target));
        raise_logged("can't convert format");
    }
    v.color_format = target;
    v = v.to_order(original_order).to_value_range(original_range);
    if (float_detour) v.tensor = to_type_saturated(v.tensor, original_type, /*round=*/true);
    return v;
}

QueltTensor QueltTensor::convert(DataTypeEnum type, ValueRangeEnum range, OrderEnum target_order,
                                 ColorFormatEnum target_color, const LAB_NORMS& norms) const {
    const bool type_first = is_floating_target(type);
    std::vector<ConversionStep> steps(4);
    steps[0].kind = ConversionStep::Kind::TYPE;
    steps[1].kind = ConversionStep::Kind::RANGE;
    steps[2].kind = ConversionStep::Kind::ORDER;
    steps[3].kind = ConversionStep::Kind::COLOR;
    steps[0].type = type;
    steps[1].range = range;
    steps[2].order = target_order;
    steps[3].color_format = target_color;
    steps[3].lab_norms = norms;
    if (!type_first) std::rotate(steps.begin(), steps.begin() + 1, steps.end());
    if (std::optional<QueltTensor> one_pass = convert_in_one_pass(*this, steps)) return *std::move(one_pass);
    QueltTensor v = *this;
    for (const ConversionStep& step : steps) v = apply_conversion_step(v, step);
    return v.contiguous();
}

}  // namespace ml_core
}  // namespace quelt
