// Order conversion and value-range conversion of the tensor value.
#include <ATen/core/Tensor.h>
#include <ATen/ops/cat.h>
#include <ATen/ops/tensor.h>

#include <stdexcept>

#include "tensor/quelt_tensor.hpp"
#include "tensor/tensor_internal.hpp"
#include "quelt/core/error.hpp"
#include "quelt/logging.hpp"

namespace quelt {
namespace ml_core {

namespace {

// The source order's steps into the BTCHW intermediate; false when the order has none.
bool into_btchw(at::Tensor& t, OrderEnum from) {
    // Missing dimensions are added with size 1, after any permute the order needs. HWC {480, 640,
    // 3} becomes {3, 480, 640}, then {1, 3, 480, 640}, then {1, 1, 3, 480, 640}.
    switch (from) {
        case OrderEnum::BTCHW: break;
        case OrderEnum::BCHW: t = t.unsqueeze(1); break;
        case OrderEnum::CHW: t = t.unsqueeze(0).unsqueeze(1); break;
        case OrderEnum::HWC: t = t.permute({2, 0, 1}).unsqueeze(0).unsqueeze(1); break;
        case OrderEnum::BHWC: t = t.permute({0, 3, 1, 2}).unsqueeze(1); break;
        case OrderEnum::HW: t = t.unsqueeze(0).unsqueeze(0).unsqueeze(0); break;
        case OrderEnum::C: t = t.unsqueeze(1).unsqueeze(1).unsqueeze(0).unsqueeze(0); break;
        case OrderEnum::BC: t = t.unsqueeze(2).unsqueeze(2).unsqueeze(1); break;
        case OrderEnum::BHW: t = t.unsqueeze(1).unsqueeze(1); break;
        case OrderEnum::BCH: t = t.unsqueeze(3).unsqueeze(1); break;
        case OrderEnum::CH: t = t.unsqueeze(0).unsqueeze(3).unsqueeze(1); break;
        case OrderEnum::TBCHW: t = t.permute({1, 0, 2, 3, 4}); break;
        case OrderEnum::BCWH: t = t.permute({0, 1, 3, 2}).unsqueeze(1); break;
        case OrderEnum::BWHC: t = t.permute({0, 3, 2, 1}).unsqueeze(1); break;
        default: return false;
    }
    return true;
}

// The target order's steps out of the BTCHW intermediate; false when the order has none.
bool out_of_btchw(at::Tensor& t, OrderEnum to) {
    // Each squeeze renumbers the dimensions behind it, so the indices hold only in this sequence.
    // For BC, {8, 1, 3, 1, 1} becomes {8, 3, 1, 1}, then {8, 3, 1}, then {8, 3}. A dimension whose
    // size is not 1 is left in place by squeeze. C has steps into the intermediate but no case
    // here, so it works as a source and not as a target.
    switch (to) {
        case OrderEnum::BTCHW: break;
        case OrderEnum::BCHW: t = t.squeeze(1); break;
        case OrderEnum::CHW: t = t.squeeze(1).squeeze(0); break;
        case OrderEnum::HWC: t = t.squeeze(1).squeeze(0).permute({1, 2, 0}); break;
        case OrderEnum::BHWC: t = t.squeeze(1).permute({0, 2, 3, 1}); break;
        case OrderEnum::HW: t = t.squeeze(1).squeeze(0).squeeze(0); break;
        case OrderEnum::BC: t = t.squeeze(1).squeeze(2).squeeze(2); break;
        case OrderEnum::BHW:
            if (t.size(1) != 1) raise_logged("dim 1 wrong");
            t = t.squeeze(1).squeeze(1);
            break;
        case OrderEnum::BCH: t = t.squeeze(1).squeeze(3); break;
        case OrderEnum::CH: t = t.squeeze(1).squeeze(3).squeeze(0); break;
        case OrderEnum::TBCHW: t = t.permute({1, 0, 2, 3, 4}); break;
        case OrderEnum::BCWH: t = t.squeeze(1).permute({0, 1, 3, 2}); break;
        case OrderEnum::BWHC: t = t.squeeze(1).permute({0, 3, 2, 1}); break;
        default: return false;
    }
    return true;
}

at::Tensor select_channels(const at::Tensor& t, std::int64_t dim, std::initializer_list<std::int64_t> channels) {
    // index_select copies the channels in the listed order into a new tensor, so one call can both
    // drop and reorder them.
    return t.index_select(dim, at::tensor(std::vector<std::int64_t>(channels), at::kLong));
}

// Listed in R, G, B order, which is why the channels are brought to RGB before these are applied.
constexpr std::array<double, 3> kImagenetMeans{0.485, 0.456, 0.406};
constexpr std::array<double, 3> kImagenetStds{0.229, 0.224, 0.225};

}  // namespace

QueltTensor QueltTensor::to_order(OrderEnum target) const {
    if (target == order || target == OrderEnum::UNKNOWN_ORDER) return *this;
    Logging::logger.log(Logging::kDebug, "convert order {} to {}", enum_name(order), enum_name(target));
    at::Tensor t = tensor;
    // t begins as a second handle on this tensor and is only reassigned to views. This object
    // keeps its shape, but the result shares its elements, so an in-place write to one shows in
    // the other.
    if (!into_btchw(t, order))
        raise_logged<std::invalid_argument>("order is not implemented: could not convert from order {} to {}, sizes {}",
                                            enum_name(order), enum_name(target), int_list_text(get_sizes(tensor)));
    if (!out_of_btchw(t, target))
        raise_logged<std::invalid_argument>(
            "not implemented back order: could not convert to order {} from {}, sizes {}", enum_name(target),
            enum_name(order), int_list_text(get_sizes(tensor)));
    QueltTensor result = with(std::move(t));
    // with() copies the old order label and checks no dimensions, so the label has to be replaced
    // here.
    result.order = target;
    return result;
}

QueltTensor QueltTensor::to_value_range(ValueRangeEnum target) const {
    Logging::logger.log(Logging::kDebug, "convert {} to {}", enum_name(value_range), enum_name(target));
    // An unknown source range gives no scale to convert from, so the value comes back unchanged
    // and still labelled unknown.
    if (target == value_range || value_range == ValueRangeEnum::UNKNOWN_VALUE_RANGE) return *this;

    (void)get_data_type(tensor);  // refuses element types the engine has no name for
    const c10::ScalarType original = tensor.scalar_type();
    // When the elements are already FLOAT_32, to_type returns the same storage. The steps below
    // therefore use out-of-place add, mul and div; in-place forms would alter the caller's tensor.
    QueltTensor v = to_type(DataTypeEnum::FLOAT_32);

    // Going through 0..1 needs one step in and one step out per range instead of a formula per
    // pair. For a FLOAT_32 tensor, 51 in ZERO_TO_255 becomes 0.2 here and -0.6 in
    // MINUS_ONE_TO_ONE. MINUS_0_5_TO_0_5 has a step out but none in, so as a source it raises.
    switch (value_range) {
        case ValueRangeEnum::ZERO_TO_ONE: break;
        case ValueRangeEnum::MINUS_ONE_TO_ONE: v.tensor = v.tensor.add(1.0).mul(0.5); break;
        case ValueRangeEnum::IMAGENET: v = v.from_imagenet(); break;
        case ValueRangeEnum::ZERO_TO_255: v.tensor = v.tensor.div(255.0); break;
        case ValueRangeEnum::ZERO_TO_32768: v.tensor = v.tensor.div(32768.0); break;
        default:
            raise_logged<std::invalid_argument>("norm error: cannot convert from {} ({}) to {}, sizes {}",
                                                enum_name(value_range), static_cast<std::int32_t>(value_range),
                                                enum_name(target), int_list_text(get_sizes(tensor)));
    }
    // Must come before the second switch, because normalize_imagenet raises unless the label is
    // ZERO_TO_ONE.
    v.value_range = ValueRangeEnum::ZERO_TO_ONE;

    if (!is_valid_enum(target))
        raise_logged<std::invalid_argument>("norm error: cannot convert to {} from {}, sizes {}",
                                            static_cast<std::int32_t>(target), enum_name(value_range),
                                            int_list_text(get_sizes(tensor)));
    switch (target) {
        case ValueRangeEnum::MINUS_ONE_TO_ONE: v.tensor = v.tensor.mul(2.0).add(-1.0); break;
        case ValueRangeEnum::IMAGENET: v = v.normalize_imagenet(); break;
        case ValueRangeEnum::ZERO_TO_255: v.tensor = v.tensor.mul(255.0); break;
        case ValueRangeEnum::MINUS_0_5_TO_0_5: v.tensor = v.tensor.add(-0.5); break;
        // 1.0 gives 32768, one more than a SHORT can hold; for SHORT input the saturating
        // conversion below turns it into 32767.
        case ValueRangeEnum::ZERO_TO_32768: v.tensor = v.tensor.mul(32768.0).clamp(0.0, 32768.0); break;
        default: break;  // ZERO_TO_ONE, UNKNOWN_VALUE_RANGE: values stay in 0..1
    }
    v.value_range = target;
    // Integer input gets its own type back, cut toward zero and held to the type's limits: 0.999
    // becomes 0, and in QUELT_BYTE -0.6 becomes 0 as well.
    v.tensor = to_type_saturated(v.tensor, original, /*round=*/false);
    return v;
}

QueltTensor pre_imagenet_conversion(const QueltTensor& input, ColorFormatEnum color_format) {
    // BCHW puts the channels at dimension 1, where the selections here and normalize_per_channel
    // expect them.
    QueltTensor v = input.to_order(OrderEnum::BCHW);
    switch (color_format) {
        case ColorFormatEnum::RGB: break;
        // Drops the alpha at index 0 and leaves R, G, B. The color_format label stays ARGB, and
        // post_imagenet_conversion puts the alpha back.
        case ColorFormatEnum::ARGB: v.tensor = select_channels(v.tensor, 1, {1, 2, 3}); break;
        case ColorFormatEnum::BGR: v.tensor = select_channels(v.tensor, 1, {2, 1, 0}); break;
        default:
            Logging::logger.log(Logging::kError, "cannot handle {} in pre imagenet conversion",
                                enum_name(color_format));
            raise_logged(
                "cannot convert format: cannot handle {} in pre imagenet conversion (the IMAGENET range "
                "needs RGB, BGR or ARGB channels)",
                enum_name(color_format));
    }
    return v;
}

QueltTensor post_imagenet_conversion(const QueltTensor& value, ColorFormatEnum color_format, OrderEnum order,
                                     const QueltTensor& unconverted) {
    QueltTensor v = value;
    switch (color_format) {
        case ColorFormatEnum::RGB: break;
        // Reversing three channels is its own inverse, so the same indices as in
        // pre_imagenet_conversion restore BGR.
        case ColorFormatEnum::BGR: v.tensor = select_channels(v.tensor, 1, {2, 1, 0}); break;
        case ColorFormatEnum::ARGB: {
            // The alpha is read from the input brought to BCHW, whatever its own order.
            const at::Tensor alpha = unconverted.to_order(OrderEnum::BCHW).tensor.slice(1, 0, 1);
            // The alpha bypasses the normalization and keeps its input values; only its element
            // type is matched to the colour channels before joining.
            v.tensor = at::cat({alpha.to(v.tensor.scalar_type()), v.tensor}, 1);
            v.color_format = ColorFormatEnum::ARGB;
            break;
        }
        default:
            Logging::logger.log(Logging::kError, "cannot handle {} in post imagenet conversion",
                                enum_name(color_format));
            raise_logged(
                "cannot convert format: cannot handle {} in post imagenet conversion (the IMAGENET range "
                "needs RGB, BGR or ARGB channels)",
                enum_name(color_format));
    }
    return v.to_order(order);
}

at::Tensor normalize_channel(const at::Tensor& channel, double mean, double std, bool inverse) {
    // With mean 0.485 and std 0.229, 1.0 becomes about 2.249, and the inverse brings 2.249 back to
    // about 1.0.
    return inverse ? channel.mul(std).add(mean) : channel.sub(mean).div(std);
}

QueltTensor QueltTensor::normalize_per_channel(const std::array<double, 3>& means, const std::array<double, 3>& stds,
                                               bool inverse) const {
    std::vector<at::Tensor> channels;
    // slice keeps dimension 1 with size 1, so joining three {B, 1, H, W} parts gives {B, 3, H, W}
    // again.
    for (int k = 0; k < 3; ++k)
        channels.push_back(normalize_channel(tensor.slice(1, k, k + 1), means[k], stds[k], inverse));
    return with(at::cat(channels, 1));
}

QueltTensor QueltTensor::normalize_imagenet() const {
    QueltTensor v = pre_imagenet_conversion(*this, color_format);
    if (value_range != ValueRangeEnum::ZERO_TO_ONE) raise_logged("err: cannot convert to imagenet format");
    v = v.normalize_per_channel(kImagenetMeans, kImagenetStds, false);
    v.value_range = ValueRangeEnum::IMAGENET;
    // v is in BCHW by now, so the original order is passed to restore the layout, and *this
    // supplies the untouched alpha for ARGB.
    return post_imagenet_conversion(v, color_format, order, *this);
}

QueltTensor QueltTensor::from_imagenet() const {
    if (value_range != ValueRangeEnum::IMAGENET) raise_logged("err: cannot convert from imagenet format");
    QueltTensor v = pre_imagenet_conversion(*this, color_format);
    // The true flag selects the inverse: multiply by std first, then add the mean.
    v = v.normalize_per_channel(kImagenetMeans, kImagenetStds, true);
    v.value_range = ValueRangeEnum::ZERO_TO_ONE;
    return post_imagenet_conversion(v, color_format, order, *this);
}

}  // namespace ml_core
}  // namespace quelt
