// Element-wise arithmetic, comparisons and reductions of the tensor value. Each result keeps
// the input's labels (comparisons relabel the colour format ARBITRARY_CHANNELS); element
// types and broadcasting follow libtorch.
#include <ATen/core/Tensor.h>
#include <ATen/ScalarOps.h>
#include <ATen/ops/add.h>
#include <ATen/ops/cat.h>
#include <ATen/ops/div.h>
#include <ATen/ops/maximum.h>
#include <ATen/ops/mul.h>
#include <ATen/ops/result_type.h>
#include <ATen/ops/sub.h>
#include <ATen/ops/where.h>
#include <ATen/ops/zeros_like.h>

#include <algorithm>

#include "tensor/quelt_tensor.hpp"
#include "tensor/tensor_internal.hpp"

namespace quelt {
namespace ml_core {

namespace {

// The number as the library's calls with a number pass it on: a wrapped number, which takes no
// part in the choice of the result's type. (The library's out= forms that take a number compute
// into a new tensor and copy it over.)
at::Tensor number_tensor(double v) { return at::native::wrapped_scalar_tensor(v); }

// `t` combined with the number `v` by the library's `plain` call, or by its out= form `into`
// into a block from empty_output when `t` is a dense float CPU tensor of a pooled size whose
// type the number keeps: the same kernel writes the same values, into pages the process has
// already touched instead of fresh ones (which cost more than the pass itself).
template <typename Plain, typename Into>
at::Tensor with_number(const at::Tensor& t, double v, Plain plain, Into into) {
    const c10::ScalarType type = t.scalar_type();
    if (!t.device().is_cpu() || !at::isFloatingType(type) || !t.is_contiguous() || t.nbytes() < kPooledOutputBytes ||
        at::result_type(t, v) != type)
        return plain(t, v);
    at::Tensor out = empty_output(t.sizes(), t.options());
    into(out, t, v);
    return out;
}

}  // namespace

QueltTensor QueltTensor::abs() const { return with(tensor.abs()); }
QueltTensor QueltTensor::add(const at::Tensor& other) const { return with(tensor.add(other, 1)); }
QueltTensor QueltTensor::add(double v) const {
    return with(with_number(
        tensor, v, [](const at::Tensor& t, double n) { return t.add(n, 1); },
        [](at::Tensor& out, const at::Tensor& t, double n) { at::add_out(out, t, number_tensor(n), 1); }));
}
QueltTensor QueltTensor::sub(const at::Tensor& other) const { return with(tensor.sub(other, 1)); }
QueltTensor QueltTensor::sub(double v) const {
    return with(with_number(
        tensor, v, [](const at::Tensor& t, double n) { return t.sub(n, 1); },
        [](at::Tensor& out, const at::Tensor& t, double n) { at::sub_out(out, t, number_tensor(n), 1); }));
}
QueltTensor QueltTensor::mul(const QueltTensor& other) const { return with(tensor.mul(other.tensor)); }
QueltTensor QueltTensor::mul(double v) const {
    return with(with_number(
        tensor, v, [](const at::Tensor& t, double n) { return t.mul(n); },
        [](at::Tensor& out, const at::Tensor& t, double n) { at::mul_out(out, t, number_tensor(n)); }));
}
QueltTensor QueltTensor::div(const at::Tensor& other) const { return with(tensor.div(other)); }
QueltTensor QueltTensor::div(double v) const {
    return with(with_number(
        tensor, v, [](const at::Tensor& t, double n) { return t.div(n); },
        [](at::Tensor& out, const at::Tensor& t, double n) { at::div_out(out, t, number_tensor(n)); }));
}
QueltTensor QueltTensor::fmod(double v) const { return with(tensor.fmod(v)); }
QueltTensor QueltTensor::pow(double exponent) const { return with(tensor.pow(exponent)); }
QueltTensor QueltTensor::sin() const { return with(tensor.sin()); }
QueltTensor QueltTensor::one_minus() const { return with(tensor.mul(-1.0).add(1.0, 1)); }
QueltTensor QueltTensor::clamp(double min, double max) const { return with(tensor.clamp(min, max)); }

namespace {
QueltTensor as_mask(QueltTensor value) {
    value.color_format = ColorFormatEnum::ARBITRARY_CHANNELS;
    return value;
}
}  // namespace

QueltTensor QueltTensor::ge(double v) const { return as_mask(with(tensor.ge(v))); }
QueltTensor QueltTensor::gt(double v) const { return as_mask(with(tensor.gt(v))); }
QueltTensor QueltTensor::le(double v) const { return as_mask(with(tensor.le(v))); }

namespace {
// A value whose order is `order`.
QueltTensor relabelled(QueltTensor value, OrderEnum order) {
    value.order = order;
    return value;
}
}  // namespace

// A full reduction has no dimensions left: its order is NO_DIMS.
QueltTensor QueltTensor::mean() const { return relabelled(with(tensor.mean()), OrderEnum::NO_DIMS); }
// The engine's tensors live on the CPU, where the reductions run in place.
QueltTensor QueltTensor::max() const { return relabelled(with(tensor.max()), OrderEnum::NO_DIMS); }
QueltTensor QueltTensor::min() const { return relabelled(with(tensor.min()), OrderEnum::NO_DIMS); }

// Without keepdim the summed dimensions go, and the order with them.
QueltTensor QueltTensor::sum(std::vector<std::int64_t> dims, bool keepdim) const {
    QueltTensor result = with(tensor.sum(dims, keepdim));
    if (keepdim) return result;
    std::vector<std::size_t> dropped;
    for (const std::int64_t dim : dims) dropped.push_back(static_cast<std::size_t>(dim < 0 ? dim + tensor.dim() : dim));
    std::sort(dropped.begin(), dropped.end());
    dropped.erase(std::unique(dropped.begin(), dropped.end()), dropped.end());
    return relabelled(result, order_without_dimensions(order, dropped));
}

QueltTensor QueltTensor::norm() const { return with(tensor.div(tensor.norm(2, at::IntArrayRef{1}, /*keepdim=*/true))); }

QueltTensor QueltTensor::norm_pred(const at::Tensor& from_min, const at::Tensor& from_max, const at::Tensor& to_min,
                                   const at::Tensor& to_max) const {
    const at::Tensor span = from_max.sub(from_min);
    at::Tensor r = tensor.sub(from_min);
    r = r.div(span);
    r = r.mul(to_max.sub(to_min));
    r = r.add(to_min);
    // An empty source span (a constant image mapped by its own minimum and maximum) has no
    // scale: every value goes to to_min instead of 0 / 0.
    return with(at::where(span.eq(0), to_min.to(r.scalar_type()), r));
}

QueltTensor QueltTensor::unpremul() const {
    const at::Tensor alpha = tensor.slice(1, 0, 1);
    const at::Tensor colour = tensor.slice(1, 1, 4);
    at::Tensor straight = colour.div(alpha.clamp(0.0001, 1.0f));
    straight = at::where(alpha.gt(0), straight, at::zeros_like(straight));
    return with(at::cat({alpha, straight}, 1));
}

QueltTensor QueltTensor::max_in_tensors(const QueltTensor& a, const at::Tensor& b) {
    return a.with(at::maximum(a.tensor, b));
}

}  // namespace ml_core
}  // namespace quelt
