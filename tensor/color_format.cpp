// Colour-format conversion and the model-input conversion chain.
#include <ATen/core/Tensor.h>
#include <ATen/ops/cat.h>
#include <ATen/ops/full.h>
#include <ATen/ops/tensor.h>

#include <algorithm>
#include <array>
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

bool is_floating_target(DataTypeEnum type) {
    return type == DataTypeEnum::FLOAT_32 || type == DataTypeEnum::FLOAT_64 || type == DataTypeEnum::FLOAT_16 ||
           type == DataTypeEnum::FLOAT_32_16 || type == DataTypeEnum::COMPLEX_64;
}

// What a conversion step knows besides the value: the range the value came in, the Lab norms.
struct StepContext {
    ValueRangeEnum original_range;
    const LAB_NORMS& norms;
};

// One step of a colour-format conversion, on a BTCHW value.
using ColorStep = void (*)(QueltTensor&, const StepContext&);

template <std::int64_t... Picked>
void pick(QueltTensor& v, const StepContext&) {
    v.tensor = channels(v.tensor, {Picked...});
}
// The value alone becomes an opaque alpha channel in its own range.
void opaque_alpha_only(QueltTensor& v, const StepContext& c) {
    v.tensor = constant_channel(v.tensor, opaque_alpha(c.original_range));
}
void opaque_alpha_first(QueltTensor& v, const StepContext& c) {
    v.tensor = at::cat({constant_channel(v.tensor, opaque_alpha(c.original_range)), v.tensor}, 2);
}
template <int Value>
void constant_first(QueltTensor& v, const StepContext&) {
    v.tensor = at::cat({constant_channel(v.tensor, Value), v.tensor}, 2);
}
template <int Value>
void constant_last(QueltTensor& v, const StepContext&) {
    v.tensor = at::cat({v.tensor, constant_channel(v.tensor, Value)}, 2);
}
void grey_to_three(QueltTensor& v, const StepContext&) { v.tensor = v.tensor.repeat({1, 1, 3, 1, 1}); }
// Steps after this one work on values in ZERO_TO_ONE: integer images take them in floats.
void unit_range(QueltTensor& v, const StepContext&) { v = v.to_value_range(ValueRangeEnum::ZERO_TO_ONE); }
void rgb_to_xyz(QueltTensor& v, const StepContext&) { v = v.rgb_to_xyz(); }
void rgb_to_lab(QueltTensor& v, const StepContext& c) { v = v.rgb_to_lab(c.norms); }
void rgb_to_ycbcr(QueltTensor& v, const StepContext&) { v = v.rgb_to_ycbcr(); }
void lab_to_rgb(QueltTensor& v, const StepContext& c) { v = v.lab_to_rgb(c.norms); }
void lab_to_xyz(QueltTensor& v, const StepContext&) { v = v.lab_to_xyz(); }
void xyz_to_rgb(QueltTensor& v, const StepContext&) { v = v.xyz_to_rgb(); }
void xyz_to_lab(QueltTensor& v, const StepContext&) { v = v.xyz_to_lab(); }

// Every conversion between two formats and its steps in order; a pair without steps relabels
// the value only. Pairs missing from the table are refused.
struct ColorConversion {
    CF from, to;
    std::array<ColorStep, 3> steps;
};

constexpr ColorConversion kColorConversions[] = {
    {CF::RGB, CF::R, {pick<0>}},
    {CF::RGB, CF::A, {opaque_alpha_only}},
    {CF::RGB, CF::ARGB, {opaque_alpha_first}},
    {CF::RGB, CF::BGRA, {unit_range, pick<2, 1, 0>, constant_last<1>}},
    {CF::RGB, CF::BGR, {pick<2, 1, 0>}},
    {CF::RGB, CF::BRG, {pick<2, 0, 1>}},
    {CF::RGB, CF::XYZ, {rgb_to_xyz}},
    {CF::RGB, CF::LAB, {rgb_to_lab}},
    {CF::RGB, CF::YCBCR, {rgb_to_ycbcr}},
    {CF::RGB, CF::Y, {rgb_to_ycbcr, pick<0>}},
    {CF::BGR, CF::RGB, {pick<2, 1, 0>}},
    {CF::BRG, CF::RGB, {pick<1, 2, 0>}},
    {CF::ARGB, CF::RGB, {pick<1, 2, 3>}},
    {CF::ARGB, CF::BGRA, {pick<3, 2, 1, 0>}},
    {CF::ARGB, CF::BGR, {pick<3, 2, 1>}},
    {CF::ARGB, CF::A, {pick<0>}},
    {CF::BGRA, CF::ARGB, {pick<3, 2, 1, 0>}},
    {CF::BGRA, CF::RGB, {pick<2, 1, 0>}},
    {CF::R, CF::RGB, {grey_to_three}},
    {CF::R, CF::A, {}},
    {CF::A, CF::R, {}},
    {CF::L, CF::R, {}},
    {CF::Y, CF::R, {}},
    {CF::LAB, CF::RGB, {lab_to_rgb}},
    {CF::LAB, CF::XYZ, {lab_to_xyz}},
    {CF::LAB, CF::AB, {pick<1, 2>}},
    {CF::LAB, CF::L, {pick<0>}},
    {CF::XYZ, CF::RGB, {xyz_to_rgb}},
    {CF::XYZ, CF::LAB, {xyz_to_lab}},
    {CF::YCBCR, CF::Y, {pick<0>}},
    {CF::UV, CF::RGB, {unit_range, constant_last<0>}},
    {CF::UV, CF::ARGB, {unit_range, constant_first<1>, constant_last<0>}},
};

const ColorConversion* find_conversion(CF from, CF to) {
    for (const ColorConversion& conversion : kColorConversions)
        if (conversion.from == from && conversion.to == to) return &conversion;
    return nullptr;
}

bool works_in_unit_range(const ColorConversion& conversion) {
    return std::find(conversion.steps.begin(), conversion.steps.end(), &unit_range) != conversion.steps.end();
}

// Fewer channels than the format has would be converted into nothing.
void check_channel_count(const QueltTensor& original, const QueltTensor& btchw, CF target) {
    const auto* from_entry = enum_entry<ColorFormatEnum>(original.color_format);
    if (from_entry != nullptr && from_entry->channels > 0 && btchw.tensor.size(2) != from_entry->channels)
        raise_logged("colour conversion from {} to {} needs {} channels, got sizes {}",
                     enum_name(original.color_format), enum_name(target), from_entry->channels,
                     int_list_text(get_sizes(original.tensor)));
}

}  // namespace

QueltTensor QueltTensor::to_color_format(ColorFormatEnum target, const LAB_NORMS& norms) const {
    Logging::logger.log(Logging::kDebug, "convert color format {} to {}", enum_name(color_format), enum_name(target));
    if (target == color_format || target == CF::ARBITRARY_CHANNELS) {
        Logging::logger.log(Logging::kDebug, "return original");
        return *this;
    }
    const c10::ScalarType original_type = tensor.defined() ? tensor.scalar_type() : at::kFloat;
    QueltTensor v = to_order(OrderEnum::BTCHW);
    if (color_format == CF::ARBITRARY_CHANNELS) raise_logged("can't convert raw format");
    check_channel_count(*this, v, target);
    const ColorConversion* conversion = find_conversion(color_format, target);
    if (conversion == nullptr) {
        Logging::logger.log(Logging::kError, "can't convert {} to {}", enum_name(color_format), enum_name(target));
        raise_logged("can't convert format");
    }
    // Integer images take the ZERO_TO_ONE steps in floats and get their type back at the end,
    // after their range, so nothing is truncated to 0 or 1 on the way.
    const bool float_detour =
        works_in_unit_range(*conversion) && at::isIntegralType(original_type, /*includeBool=*/true);
    if (float_detour) v.tensor = v.tensor.to(at::kFloat);
    const StepContext context{value_range, norms};
    for (const ColorStep step : conversion->steps)
        if (step != nullptr) step(v, context);
    v.color_format = target;
    v = v.to_order(order).to_value_range(value_range);
    if (float_detour) v.tensor = to_type_saturated(v.tensor, original_type, /*round=*/true);
    return v;
}

QueltTensor QueltTensor::convert(DataTypeEnum type, ValueRangeEnum range, OrderEnum target_order,
                                 ColorFormatEnum target_color, const LAB_NORMS& norms) const {
    // Dense floats already in the wanted range, order and colour format pass every step
    // unchanged: they are the result as they are (a model input the caller made ready is
    // handed to the model without a copy).
    if (type == DataTypeEnum::FLOAT_32 && tensor.defined() && tensor.scalar_type() == at::kFloat &&
        range == value_range && target_order == order && target_color == color_format && tensor.is_contiguous())
        return *this;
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
