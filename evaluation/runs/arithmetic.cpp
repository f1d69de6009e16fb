// Runs of the element-wise arithmetic, comparisons, reductions and value normalisations.
#include <ATen/core/Tensor.h>

#include "evaluation/runs/run_support.hpp"
#include "quelt/core/error.hpp"
#include "quelt/logging.hpp"

namespace quelt {

using ml_core::DataTypeEnum;
using ml_core::QueltIValue;
using ml_core::QueltTensor;
using ml_core::ValueRangeEnum;
using runs::input_tensor;
using runs::ok;

namespace {

// A node operand goes where the first operand lives.
at::Tensor on_device_of(const QueltTensor& first, const NodePtr& operand) {
    return input_tensor(operand).to_device(ml_core::get_device(first.tensor)).tensor;
}

// `first` combined with an integer: floating tensors stay floating (0.5 + 3 is 3.5); integer
// tensors compute in whole numbers of at least 32 bits (INT_64 stays), so bytes do not wrap.
template <typename Combine>
QueltTensor with_integer(const QueltTensor& first, std::int64_t value, Combine combine) {
    const c10::ScalarType type = first.tensor.scalar_type();
    if (at::isFloatingType(type) || at::isComplexType(type)) {
        QueltTensor result = first;
        result.tensor = combine(first.tensor, at::Scalar(static_cast<double>(value)));
        return result;
    }
    QueltTensor result = first.to_type(type == at::kLong ? DataTypeEnum::INT_64 : DataTypeEnum::INT_32);
    result.tensor = combine(result.tensor, at::Scalar(value));
    return result;
}

// `first` combined with a node operand: its tensor (moved to the first operand's device), or
// the integer or number it gives, as the scalar variants combine them.
template <typename Combine>
QueltTensor with_node(const QueltTensor& first, const NodePtr& operand, Combine combine) {
    const QueltIValue value = runs::input_value(operand);
    QueltTensor result = first;
    if (value.is_int()) return with_integer(first, value.get_int(), combine);
    if (value.is_double())
        result.tensor = combine(first.tensor, at::Scalar(value.get_double()));
    else
        result.tensor = combine(first.tensor, on_device_of(first, operand));
    return result;
}

const auto plus = [](const at::Tensor& a, const auto& b) { return a.add(b); };
const auto minus = [](const at::Tensor& a, const auto& b) { return a.sub(b); };
const auto times = [](const at::Tensor& a, const auto& b) { return a.mul(b); };
const auto over = [](const at::Tensor& a, const auto& b) { return a.div(b); };

[[noreturn]] void no_operand(const NodeOp& node) {
    ml_core::raise_logged("{} has no second operand", node.get_type_name());
}

// A bound of NormPredOp: the number on the input's device when it is given, else the node's tensor.
at::Tensor bound(const QueltTensor& input, const Param<double>& number, const Param<NodePtr>& node) {
    if (number.is_set) return QueltTensor::from_number(number.value, ml_core::get_device(input.tensor)).tensor;
    return input_tensor(node.value).tensor;
}

}  // namespace

NodeOp::RunResult AddOp::run() {
    const QueltTensor input = input_tensor(params.input.value);
    QueltTensor result;
    switch (runs::first_given(params.add_p, params.add_f, params.add_d, params.add_i)) {
        case 0: result = with_node(input, params.add_p.value, plus); break;
        case 1: result = input.add(static_cast<double>(params.add_f.value)); break;
        case 2: result = input.add(params.add_d.value); break;
        case 3: result = with_integer(input, params.add_i.value, plus); break;
        default: no_operand(*this);
    }
    // Only the label changes; the values are not converted.
    if (params.norm.is_set) result.set_value_range(params.norm.value);
    return ok(result);
}

// The tensor library subtracts nothing from flags: a number is taken from them as from floats
// (an integer as from whole numbers, with_integer).
NodeOp::RunResult SubOp::run() {
    const QueltTensor input = input_tensor(params.input.value);
    const auto numbers = [&input] {
        return input.tensor.scalar_type() == at::kBool ? input.to_type(DataTypeEnum::FLOAT_32) : input;
    };
    switch (runs::first_given(params.sub_p, params.sub_f, params.sub_d, params.sub_i)) {
        case 0: {
            if (runs::input_value(params.sub_p.value).is_double())
                return ok(with_node(numbers(), params.sub_p.value, minus));
            return ok(with_node(input, params.sub_p.value, minus));
        }
        case 1: return ok(numbers().sub(static_cast<double>(params.sub_f.value)));
        case 2: return ok(numbers().sub(params.sub_d.value));
        case 3: return ok(with_integer(input, params.sub_i.value, minus));
        default: ml_core::raise_logged("not implemented in div");
    }
}

NodeOp::RunResult MulOp::run() {
    const QueltTensor a = input_tensor(params.a.value);
    switch (runs::first_given(params.b, params.b_d)) {
        case 0: return ok(with_node(a, params.b.value, times));
        case 1: return ok(a.mul(params.b_d.value));
        default: no_operand(*this);
    }
}

// True division: an integer divisor divides as a number.
NodeOp::RunResult DivOp::run() {
    const QueltTensor input = input_tensor(params.input.value);
    switch (runs::first_given(params.divisor_p, params.divisor_f, params.divisor_d)) {
        case 0: {
            const QueltIValue divisor = runs::input_value(params.divisor_p.value);
            if (divisor.is_int()) return ok(input.div(static_cast<double>(divisor.get_int())));
            return ok(with_node(input, params.divisor_p.value, over));
        }
        case 1: return ok(input.div(static_cast<double>(params.divisor_f.value)));
        case 2: return ok(input.div(params.divisor_d.value));
        default: no_operand(*this);
    }
}

NodeOp::RunResult AbsOp::run() { return ok(input_tensor(params.input.value).abs()); }
NodeOp::RunResult SinOp::run() { return ok(input_tensor(params.input.value).sin()); }
NodeOp::RunResult OneMinusOp::run() { return ok(input_tensor(params.input.value).one_minus()); }

// Whole numbers have no remainder by 0: refused instead of handed to the library.
NodeOp::RunResult FModOp::run() {
    const QueltTensor input = input_tensor(params.input_0.value);
    if (params.mod.value == 0.0 && at::isIntegralType(input.tensor.scalar_type(), /*includeBool=*/true))
        ml_core::raise_logged("fmod by 0 on an integer tensor");
    return ok(input.fmod(params.mod.value));
}

NodeOp::RunResult PowOp::run() { return ok(input_tensor(params.input.value).pow(params.exponent.value)); }

NodeOp::RunResult ClampOp::run() {
    return ok(input_tensor(params.input.value).clamp(params.min.value, params.max.value));
}

// 1.0 where the comparison holds, 0.0 elsewhere: a mask in 0..1, whatever the input's range.
namespace {
QueltTensor mask(QueltTensor comparison) {
    QueltTensor result = comparison.to_type(DataTypeEnum::FLOAT_32);
    result.set_value_range(ValueRangeEnum::ZERO_TO_ONE);
    return result;
}
}  // namespace
NodeOp::RunResult GEOp::run() { return ok(mask(input_tensor(params.input.value).ge(params.val.value))); }
NodeOp::RunResult LEOp::run() { return ok(mask(input_tensor(params.input.value).le(params.val.value))); }

NodeOp::RunResult MaxOp::run() { return ok(input_tensor(params.input.value).max()); }
NodeOp::RunResult MinOp::run() { return ok(input_tensor(params.input.value).min()); }
NodeOp::RunResult MeanOp::run() { return ok(input_tensor(params.input.value).mean()); }

NodeOp::RunResult SumOp::run() {
    const QueltTensor input = input_tensor(params.input.value);
    for (const std::int64_t dimension : params.sizes.value)
        ml_core::dimension_index(dimension, input.tensor.dim(), "sum");
    return ok(input.sum(params.sizes.value, params.keepdim.value));
}

NodeOp::RunResult NormOp::run() { return ok(input_tensor(params.input.value).norm()); }
NodeOp::RunResult UnpremulOp::run() { return ok(input_tensor(params.input.value).unpremul()); }

NodeOp::RunResult MaxInTensorsOp::run() {
    return ok(
        QueltTensor::max_in_tensors(input_tensor(params.input_0.value), input_tensor(params.input_1.value).tensor));
}

NodeOp::RunResult NormalizeImagenetOp::run() {
    Logging::logger.log(Logging::kInfo, "imagenet");
    return ok(input_tensor(params.input.value).normalize_imagenet());
}

// x * 2 - 1; the labels stay, the value range included.
NodeOp::RunResult NormalizeMinusOneOneOp::run() {
    Logging::logger.log(Logging::kInfo, "imagenet");
    return ok(input_tensor(params.input.value).mul(2.0).sub(1.0));
}

// Maps [from-min, from-max] linearly onto [to-min, to-max]. Without bounds: the input's own
// minimum and maximum onto 0..1.
NodeOp::RunResult NormPredOp::run() {
    const QueltTensor input = input_tensor(params.input.value);
    const NormPredOpParams& p = params;
    const bool any = p.from_min_d.is_set || p.from_max_d.is_set || p.to_min_d.is_set || p.to_max_d.is_set ||
                     p.from_min_n.is_set || p.from_max_n.is_set || p.to_min_n.is_set || p.to_max_n.is_set;
    if (!any) {
        const auto device = ml_core::get_device(input.tensor);
        QueltTensor result =
            input.norm_pred(input.min().tensor, input.max().tensor, QueltTensor::from_number(0.0, device).tensor,
                            QueltTensor::from_number(1.0, device).tensor);
        result.set_value_range(ValueRangeEnum::ZERO_TO_ONE);
        return ok(result);
    }
    const at::Tensor from_min = bound(input, p.from_min_d, p.from_min_n);
    const at::Tensor from_max = bound(input, p.from_max_d, p.from_max_n);
    // The constructors give both target bounds in the same form.
    const bool numbers = p.to_min_d.is_set;
    const auto device = ml_core::get_device(input.tensor);
    const at::Tensor to_min =
        numbers ? QueltTensor::from_number(p.to_min_d.value, device).tensor : input_tensor(p.to_min_n.value).tensor;
    const at::Tensor to_max =
        numbers ? QueltTensor::from_number(p.to_max_d.value, device).tensor : input_tensor(p.to_max_n.value).tensor;
    QueltTensor result = input.norm_pred(from_min, from_max, to_min, to_max);
    if (p.to_min_d.is_set && p.to_min_d.value == 0.0 && p.to_max_d.is_set && p.to_max_d.value == 1.0)
        result.set_value_range(ValueRangeEnum::ZERO_TO_ONE);
    return ok(result);
}

}  // namespace quelt
