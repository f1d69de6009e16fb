// Conversion steps one by one, and the one pass over a byte image that replaces a chain of them.
#include "tensor/conversion_chain.hpp"

#include <ATen/core/Tensor.h>
#include <ATen/ops/arange.h>

#include <algorithm>
#include <cstdint>

#include "tensor/tensor_internal.hpp"
#include "quelt/core/error.hpp"
#include "quelt/logging.hpp"

namespace quelt {
namespace ml_core {

namespace {

using CF = ColorFormatEnum;
using Kind = ConversionStep::Kind;

// What the steps make of the input, followed on labels and sizes: the layout part (order,
// dimensions, whether red and blue changed places) and the labels of the values.
struct Walk {
    OrderEnum order = OrderEnum::UNKNOWN_ORDER;
    std::int64_t dims = 0;
    std::int64_t batch = 1;
    CF color = CF::RGB;
    bool swapped = false;
    c10::ScalarType type = at::kByte;
    ValueRangeEnum range = ValueRangeEnum::UNKNOWN_VALUE_RANGE;
};

bool is_rgb_or_bgr(CF format) { return format == CF::RGB || format == CF::BGR; }

std::int64_t dims_of(OrderEnum order) { return order == OrderEnum::BHWC || order == OrderEnum::BCHW ? 4 : 3; }

// to_order between the image orders is a permutation, plus adding or (for a batch of one)
// dropping the batch dimension.
bool order_step(Walk& w, OrderEnum target) {
    if (target == w.order || target == OrderEnum::UNKNOWN_ORDER) return true;
    if (target != OrderEnum::HWC && target != OrderEnum::BHWC && target != OrderEnum::CHW && target != OrderEnum::BCHW)
        return false;
    const std::int64_t dims = dims_of(target);
    if (dims == 3 && w.dims == 4 && w.batch != 1) return false;
    if (dims == 4 && w.dims == 3) w.batch = 1;
    w.dims = dims;
    w.order = target;
    return true;
}

// Between RGB and BGR to_color_format only reorders the channels.
bool color_step(Walk& w, CF target) {
    if (target == w.color || target == CF::ARBITRARY_CHANNELS) return true;
    if (!is_rgb_or_bgr(w.color) || !is_rgb_or_bgr(target)) return false;
    w.swapped = !w.swapped;
    w.color = target;
    return true;
}

// Types whose conversions of the values a byte image can come to are exact or rounded the same
// way in any pass; floats are never cut to an integer type (out-of-range floats convert
// differently in the library's vector and scalar loops).
bool type_step(Walk& w, DataTypeEnum target) {
    c10::ScalarType type;
    switch (target) {
        case DataTypeEnum::FLOAT_32: type = at::kFloat; break;
        case DataTypeEnum::FLOAT_64: type = at::kDouble; break;
        case DataTypeEnum::QUELT_BYTE: type = at::kByte; break;
        case DataTypeEnum::SHORT: type = at::kShort; break;
        case DataTypeEnum::INT_32: type = at::kInt; break;
        case DataTypeEnum::INT_64: type = at::kLong; break;
        default: return false;
    }
    if (at::isIntegralType(type, /*includeBool=*/false) && at::isFloatingType(w.type)) return false;
    w.type = type;
    return true;
}

// The ranges to_value_range converts element by element (IMAGENET works per channel).
bool range_step(Walk& w, ValueRangeEnum target) {
    using VR = ValueRangeEnum;
    if (target == w.range || w.range == VR::UNKNOWN_VALUE_RANGE) return true;
    const bool from = w.range == VR::ZERO_TO_ONE || w.range == VR::MINUS_ONE_TO_ONE || w.range == VR::ZERO_TO_255 ||
                      w.range == VR::ZERO_TO_32768;
    const bool to = target == VR::ZERO_TO_ONE || target == VR::MINUS_ONE_TO_ONE || target == VR::ZERO_TO_255 ||
                    target == VR::MINUS_0_5_TO_0_5 || target == VR::ZERO_TO_32768 || target == VR::UNKNOWN_VALUE_RANGE;
    if (!from || !to) return false;
    w.range = target;
    return true;
}

// prepare_for_host_copy's steps, in its order; the device is always the CPU.
bool host_copy_step(Walk& w, const ConversionStep& s) {
    if (s.type == DataTypeEnum::SHORT && s.device == DeviceEnum::MPS) return false;
    return type_step(w, DataTypeEnum::FLOAT_32) && range_step(w, ValueRangeEnum::ZERO_TO_ONE) &&
           color_step(w, s.color_format) && range_step(w, s.range) && order_step(w, s.order) && type_step(w, s.type);
}

std::optional<Walk> walk(const QueltTensor& in, const std::vector<ConversionStep>& steps) {
    const at::Tensor& t = in.tensor;
    if (!t.defined() || t.scalar_type() != at::kByte || !t.device().is_cpu()) return std::nullopt;
    const bool batched = in.order == OrderEnum::BHWC && t.dim() == 4;
    if (!batched && !(in.order == OrderEnum::HWC && t.dim() == 3)) return std::nullopt;
    if (t.size(-1) != 3 || !is_rgb_or_bgr(in.color_format)) return std::nullopt;
    Walk w;
    w.order = in.order;
    w.dims = t.dim();
    w.batch = batched ? t.size(0) : 1;
    w.color = in.color_format;
    w.range = in.value_range;
    for (const ConversionStep& s : steps) {
        bool fits = false;
        switch (s.kind) {
            case Kind::ORDER: fits = order_step(w, s.order); break;
            case Kind::COLOR: fits = color_step(w, s.color_format); break;
            case Kind::TYPE: fits = type_step(w, s.type); break;
            case Kind::RANGE: fits = range_step(w, s.range); break;
            case Kind::HOST_COPY: fits = host_copy_step(w, s); break;
        }
        if (!fits) return std::nullopt;
    }
    if (w.type != at::kFloat || w.order != OrderEnum::BCHW || w.dims != 4) return std::nullopt;
    return w;
}

// The value steps of the chain applied to the 256 byte values by the steps' own members.
at::Tensor value_table(const QueltTensor& in, const std::vector<ConversionStep>& steps) {
    QueltTensor v(at::arange(256, at::kByte), OrderEnum::UNKNOWN_ORDER, in.color_format, in.value_range);
    for (const ConversionStep& s : steps) {
        switch (s.kind) {
            case Kind::TYPE: v = v.to_type(s.type); break;
            case Kind::RANGE: v = v.to_value_range(s.range); break;
            case Kind::HOST_COPY:
                v = v.to_type(DataTypeEnum::FLOAT_32)
                        .to_value_range(ValueRangeEnum::ZERO_TO_ONE)
                        .to_value_range(s.range)
                        .to_type(s.type);
                break;
            default: break;  // layout only
        }
    }
    return v.tensor.contiguous();
}

// out[b, c, h, w] = table[in[b, h, w, c or 2 - c]]: each byte read once, each float written
// once, rows split over threads. The input is read through its strides, so an image whose
// bytes lie channels first (a channels-last view of a BCHW result, as a resize gives) is
// read plane by plane where it lies instead of being rearranged into interleaved pixels first.
at::Tensor channels_first_by_table(const at::Tensor& bhwc, const float* table, bool swapped) {
    const at::Tensor src = bhwc.dim() == 3 ? bhwc.unsqueeze(0) : bhwc;
    const std::int64_t B = src.size(0), H = src.size(1), W = src.size(2);
    at::Tensor out = empty_output({B, 3, H, W}, at::TensorOptions().dtype(at::kFloat));
    if (out.numel() == 0) return out;
    const std::int64_t sb = src.stride(0), sh = src.stride(1), sw = src.stride(2), sc = src.stride(3);
    const std::uint8_t* s = src.data_ptr<std::uint8_t>();
    float* d = out.data_ptr<float>();
    const std::int64_t from[3] = {swapped ? 2 : 0, 1, swapped ? 0 : 2};
    const std::int64_t grain = std::max<std::int64_t>(1, 16384 / std::max<std::int64_t>(W, 1));
    parallel_parts(0, B * H, grain, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t r = begin; r < end; ++r) {
            const std::int64_t b = r / H, h = r % H;
            const std::uint8_t* row = s + b * sb + h * sh;
            if (sw == 1) {
                for (int c = 0; c < 3; ++c) {
                    const std::uint8_t* in = row + from[c] * sc;
                    float* o = d + ((b * 3 + c) * H + h) * W;
                    for (std::int64_t x = 0; x < W; ++x) o[x] = table[in[x]];
                }
                continue;
            }
            const std::uint8_t* in0 = row + from[0] * sc;
            const std::uint8_t* in1 = row + from[1] * sc;
            const std::uint8_t* in2 = row + from[2] * sc;
            float* o0 = d + ((b * 3 + 0) * H + h) * W;
            float* o1 = o0 + H * W;
            float* o2 = o1 + H * W;
            for (std::int64_t x = 0; x < W; ++x) {
                o0[x] = table[in0[x * sw]];
                o1[x] = table[in1[x * sw]];
                o2[x] = table[in2[x * sw]];
            }
        }
    });
    return out;
}

}  // namespace

QueltTensor apply_conversion_step(const QueltTensor& input, const ConversionStep& step) {
    switch (step.kind) {
        case Kind::ORDER: return input.to_order(step.order);
        case Kind::COLOR: return input.to_color_format(step.color_format, step.lab_norms);
        case Kind::TYPE: return input.to_type(step.type);
        case Kind::RANGE: return input.to_value_range(step.range);
        case Kind::HOST_COPY:
            return input.prepare_for_host_copy(step.type, step.color_format, step.order, step.range, step.device);
    }
    raise_logged("unknown conversion step");
}

bool converts_in_one_pass(const QueltTensor& input, const std::vector<ConversionStep>& steps) {
    return walk(input, steps).has_value();
}

std::optional<QueltTensor> convert_in_one_pass(const QueltTensor& input, const std::vector<ConversionStep>& steps) {
    const std::optional<Walk> w = walk(input, steps);
    if (!w) return std::nullopt;
    const at::Tensor table = value_table(input, steps);
    QueltTensor result;
    result.tensor = channels_first_by_table(input.tensor, table.data_ptr<float>(), w->swapped);
    result.order = OrderEnum::BCHW;
    result.color_format = w->color;
    result.value_range = w->range;
    return result;
}

QueltTensor prepare_for_host_copy_by_steps(const QueltTensor& input, DataTypeEnum type, ColorFormatEnum color_format,
                                           OrderEnum order, ValueRangeEnum range, DeviceEnum device) {
    // Colour steps work on floats from 0 to 1; an integer target type comes last, after the
    // range is set, so nothing is cut to whole numbers on the way.
    return input.to_type(DataTypeEnum::FLOAT_32)
        .to_value_range(ValueRangeEnum::ZERO_TO_ONE)
        .to_color_format(color_format, kDefaultLabNorms)
        .to_value_range(range)
        .to_order(order)
        .to_type(type)
        .contiguous()
        .to_device(device);
}

QueltTensor QueltTensor::prepare_for_host_copy(DataTypeEnum type, ColorFormatEnum color_format, OrderEnum order,
                                               ValueRangeEnum range, DeviceEnum device) const {
    if (type == DataTypeEnum::SHORT && device == DeviceEnum::MPS) {
        Logging::logger.log(Logging::kError, "mps backend cannot hold short type");
        raise_logged("mps backend cannot hold short type");
    }
    ConversionStep step;
    step.kind = Kind::HOST_COPY;
    step.type = type;
    step.color_format = color_format;
    step.order = order;
    step.range = range;
    step.device = device;
    if (std::optional<QueltTensor> one_pass = convert_in_one_pass(*this, {step})) return *std::move(one_pass);
    return prepare_for_host_copy_by_steps(*this, type, color_format, order, range, device);
}

}  // namespace ml_core
}  // namespace quelt
