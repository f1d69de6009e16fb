// Colour spaces: sRGB (IEC 61966-2-1 transfer, Rec. 709 primaries, D65) to and from CIE XYZ,
// CIE XYZ to and from CIE 1976 L*a*b* (D65 white), RGB to and from the engine's scaled Lab,
// and RGB to YCbCr with the BT.601 luma weights.
//
// Piecewise functions are evaluated on both branches for every element and blended with a
// 0/1 mask, so a NaN of either branch shows in the result.
#include <ATen/core/Tensor.h>
#include <ATen/ops/cat.h>
#include <ATen/TensorOperators.h>
#include <ATen/ops/tensor.h>

#include <functional>

#include "tensor/quelt_tensor.hpp"

namespace quelt {
namespace ml_core {

namespace {

struct Channels {
    at::Tensor c0, c1, c2;
};

// Brings the value to BCHW, hands its first three channels to `compute`, concatenates the
// three results along the channel dimension and returns them in the input's order with the
// new colour format.
QueltTensor in_bchw_frame(const QueltTensor& input, ColorFormatEnum result_format,
                          const std::function<Channels(const Channels&)>& compute) {
    QueltTensor v = input.to_order(OrderEnum::BCHW);
    const at::Tensor& t = v.tensor;
    const Channels out = compute({t.slice(1, 0, 1), t.slice(1, 1, 2), t.slice(1, 2, 3)});
    v.tensor = at::cat({out.c0, out.c1, out.c2}, 1);
    v.color_format = result_format;
    return v.to_order(input.order);
}

// branch_true where x > threshold, branch_false elsewhere.
at::Tensor blend(const at::Tensor& x, double threshold, const at::Tensor& branch_true, const at::Tensor& branch_false) {
    const at::Tensor m = x.gt(threshold).to(branch_true.scalar_type());
    return branch_true * m + branch_false * m.mul(-1.0).add(1.0);
}

at::Tensor srgb_to_linear(const at::Tensor& x) {
    return blend(x, 0.04045, x.add(0.055).div(1.055).pow(2.4), x.div(12.92));
}

at::Tensor linear_to_srgb(const at::Tensor& x) {
    return blend(x, 0.0031308, x.pow(0.4166666666666667).mul(1.055).sub(0.055), x.mul(12.92));
}

constexpr double kKappaOffset = 0.13793103448275862;  // 16 / 116

at::Tensor lab_f(const at::Tensor& w) {
    return blend(w, 0.008856, w.pow(0.3333333333333333), w.mul(7.787).add(kKappaOffset));
}

at::Tensor lab_f_inverse(const at::Tensor& f) { return blend(f, 0.2068966, f.pow(3), f.sub(kKappaOffset).div(7.787)); }

// D65 white as single-precision X, Y, Z, shaped to broadcast over a BCHW value.
at::Tensor white_point(const at::Tensor& like) {
    return at::tensor({0.95047f, 1.0f, 1.08883f}, at::TensorOptions().dtype(at::kFloat).device(like.device()))
        .view({1, 3, 1, 1});
}

at::Tensor weighted(const at::Tensor& a, double wa, const at::Tensor& b, double wb, const at::Tensor& c, double wc) {
    return (a.mul(wa) + b.mul(wb)) + c.mul(wc);
}

}  // namespace

QueltTensor QueltTensor::rgb_to_xyz() const {
    return in_bchw_frame(*this, ColorFormatEnum::XYZ, [](const Channels& in) {
        const at::Tensor r = srgb_to_linear(in.c0), g = srgb_to_linear(in.c1), b = srgb_to_linear(in.c2);
        return Channels{weighted(r, 0.412453, g, 0.35758, b, 0.180423), weighted(r, 0.212671, g, 0.71516, b, 0.072169),
                        weighted(r, 0.019334, g, 0.119193, b, 0.950227)};
    });
}

QueltTensor QueltTensor::xyz_to_rgb() const {
    QueltTensor linear = in_bchw_frame(*this, ColorFormatEnum::RGB, [](const Channels& in) {
        return Channels{weighted(in.c0, 3.24048134, in.c1, -1.53715152, in.c2, -0.49853633),
                        weighted(in.c0, -0.96925495, in.c1, 1.87599, in.c2, 0.04155593),
                        weighted(in.c0, 0.05564664, in.c1, -0.20404134, in.c2, 1.05731107)};
    });
    linear.tensor = linear_to_srgb(linear.tensor.clamp(0.0, 10000.0));
    return linear;
}

QueltTensor QueltTensor::xyz_to_lab() const {
    QueltTensor v = to_order(OrderEnum::BCHW);
    v.tensor = v.tensor.slice(1, 0, 3) / white_point(v.tensor);
    return in_bchw_frame(v, ColorFormatEnum::LAB,
                         [](const Channels& w) {
                             const at::Tensor fx = lab_f(w.c0), fy = lab_f(w.c1), fz = lab_f(w.c2);
                             return Channels{fy.mul(116).sub(16), (fx - fy).mul(500), (fy - fz).mul(200)};
                         })
        .to_order(order);
}

QueltTensor QueltTensor::lab_to_xyz() const {
    QueltTensor f = in_bchw_frame(*this, ColorFormatEnum::XYZ, [](const Channels& lab) {
        const at::Tensor fy = lab.c0.add(16).div(116);
        return Channels{lab.c1.div(500) + fy, fy, (fy - lab.c2.div(200)).clamp(0.0, 1000000.0)};
    });
    QueltTensor v = f.to_order(OrderEnum::BCHW);
    v.tensor = lab_f_inverse(v.tensor) * white_point(v.tensor);
    return v.to_order(order);
}

QueltTensor QueltTensor::rgb_to_lab(const LAB_NORMS& norms) const {
    const QueltTensor lab = rgb_to_xyz().xyz_to_lab().to_order(OrderEnum::BCHW);
    QueltTensor v = lab;
    v.tensor = at::cat(
        {lab.tensor.slice(1, 0, 1).sub(norms.l_cent).div(norms.l_norm), lab.tensor.slice(1, 1, 3).div(norms.ab_norm)},
        1);
    v.color_format = ColorFormatEnum::LAB;
    return v.to_order(order);
}

QueltTensor QueltTensor::lab_to_rgb(const LAB_NORMS& norms) const {
    QueltTensor v = to_order(OrderEnum::BCHW);
    v.tensor = at::cat(
        {v.tensor.slice(1, 0, 1).mul(norms.l_norm).add(norms.l_cent), v.tensor.slice(1, 1, 3).mul(norms.ab_norm)}, 1);
    v.color_format = ColorFormatEnum::LAB;
    return v.lab_to_xyz().xyz_to_rgb().to_order(order);
}

QueltTensor QueltTensor::rgb_to_ycbcr() const {
    return in_bchw_frame(*this, ColorFormatEnum::YCBCR, [](const Channels& in) {
        const at::Tensor y = weighted(in.c0, 0.299, in.c1, 0.587, in.c2, 0.114);
        return Channels{y, (in.c2 - y).mul(0.564).add(0.5), (in.c0 - y).mul(0.713).add(0.5)};
    });
}

}  // namespace ml_core
}  // namespace quelt
