// Blurs and smoothing: the separable Gaussian blur of an image, the Gaussian smoothing of a
// two-channel sequence and the motion blur along per-pixel vectors.
#include <ATen/ATen.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "evaluation/quelt_tensor.hpp"
#include "quelt/core/error.hpp"

namespace quelt {
namespace ml_core {

namespace {

std::string sizes_text(const at::Tensor& tensor) {
    std::string text = "[";
    for (std::int64_t i = 0; i < tensor.dim(); ++i) text += (i ? ", " : "") + std::to_string(tensor.size(i));
    return text + "]";
}

}  // namespace

at::Tensor make_gaussian_kernel(int size, float sigma, c10::Device device, c10::ScalarType type) {
    const std::int64_t half = size / 2;
    const at::Tensor x = at::arange(-half, half + 1, at::TensorOptions().dtype(type).device(device));
    const float two_sigma_squared = (sigma + sigma) * sigma;
    const at::Tensor g = at::exp(-(x * x) / two_sigma_squared);
    return g / g.sum();
}

QueltTensor QueltTensor::gaussian_blur(int size) const {
    if (size < 1 || size % 2 == 0)
        raise_logged("gaussian blur size must be odd and at least 1, got {}", size);
    if (tensor.dim() != 4) raise_logged("gaussian blur needs a BCHW image, got sizes {}", sizes_text(tensor));
    const std::int64_t channels = get_n_channels();
    const float sigma = ((static_cast<float>(size) - 1.0f) * 0.5f - 1.0f) * 0.3f + 0.8f;
    const at::Tensor taps = make_gaussian_kernel(size, sigma, tensor.device(), tensor.scalar_type());
    const at::Tensor horizontal = taps.view({1, 1, 1, size}).expand({channels, 1, 1, size});
    const at::Tensor vertical = taps.view({1, 1, size, 1}).expand({channels, 1, size, 1});
    const std::int64_t pad = size / 2;
    const at::Tensor padded = at::replication_pad2d(tensor, {pad, pad, pad, pad});
    at::Tensor blurred = at::conv2d(padded, horizontal, {}, {1, 1}, at::IntArrayRef{0, 0}, {1, 1}, channels);
    blurred = at::conv2d(blurred, vertical, {}, {1, 1}, at::IntArrayRef{0, 0}, {1, 1}, channels);
    return QueltTensor(blurred, order, color_format, value_range);
}

std::vector<double> gaussian_weights_1d(int width, double sigma) {
    if (width < 1) raise_logged("smoothing width must be at least 1, got {}", width);
    const bool odd = width % 2 == 1;
    const int count = odd ? (width - 1) / 2 : (width - 2) / 2;
    const double step = 3.0 * sigma / count;  // unused (infinite) when count is 0
    const double denominator = (sigma + sigma) * (sigma + sigma);
    const double norm = std::sqrt(6.28318530718 * sigma * sigma);
    auto weight = [&](double x) { return std::exp(-(x * x) / denominator) / norm; };
    std::vector<double> weights;
    weights.reserve(static_cast<std::size_t>(width));
    for (int i = count; i >= 1; --i) weights.push_back(weight(-i * step));
    weights.push_back(weight(0.0));
    if (!odd) weights.push_back(weight(0.0));
    for (int i = 1; i <= count; ++i) weights.push_back(weight(i * step));
    double sum = 0.0;
    for (double w : weights) sum += w;
    for (double& w : weights) w /= sum;
    return weights;
}

QueltTensor QueltTensor::smooth1d_two_channels(int width) const {
    if (tensor.dim() != 3 || tensor.size(2) != 2)
        raise_logged("two-channel smoothing needs an {{a, b, 2}} sequence, got sizes {}", sizes_text(tensor));
    const std::vector<double> weights = gaussian_weights_1d(width, 1.0);
    const at::Tensor sequence = tensor.permute({1, 2, 0});
    const at::Tensor taps = at::tensor(weights, at::kDouble)
                                .to(cpu_device(get_device(tensor)), tensor.scalar_type())
                                .view({1, 1, width})
                                .repeat({2, 1, 1});
    const at::Tensor smoothed = at::conv1d(sequence, taps, {}, {1}, c10::string_view("same"), {1}, 2);
    return QueltTensor(smoothed.permute({2, 0, 1}), OrderEnum::CHW, color_format, value_range);
}

QueltTensor vector_blur(const QueltTensor& image, const QueltTensor& vectors_in, int samples, int /*upres*/,
                        double count_fac, double filter_percentage) {
    const at::Tensor& img = image.tensor;
    if (img.dim() != 4 || img.size(0) != 1)
        raise_logged("vector blur needs one BCHW image, got sizes {}", sizes_text(img));
    const std::int64_t channels = img.size(1), height = img.size(2), width = img.size(3);
    const std::int64_t n = height * width;
    const at::Tensor& vt = vectors_in.tensor;
    if (vt.dim() != 4 || vt.size(0) < 1 || vt.size(1) != 2 || vt.size(2) != height || vt.size(3) != width)
        raise_logged("vector blur needs {{B, 2, {}, {}}} vectors, got sizes {}", height, width, sizes_text(vt));

    QueltTensor vectors = vectors_in.to_device(get_device(img));
    const double filter = static_cast<double>(vectors.get_height()) * filter_percentage;
    if (!(filter < 2147483647.0)) raise_logged("vector blur filter size out of range");
    const int k = filter > 0 ? static_cast<int>(filter) : 0;
    if (k > 1) vectors = vectors.gaussian_blur(k % 2 == 0 ? k + 1 : k);

    const auto floats = at::TensorOptions().dtype(at::kFloat).device(img.device());
    const at::Tensor src = img.to(at::kFloat, /*non_blocking=*/false, /*copy=*/true);
    at::Tensor acc = at::zeros({1, channels, height, width}, floats);
    at::Tensor weight = at::zeros({1, height, width}, floats);

    const std::vector<at::Tensor> grid = at::meshgrid({at::arange(height, floats), at::arange(width, floats)}, "ij");
    const at::Tensor base = at::stack({grid[1], grid[0]});
    const at::Tensor v = vectors.tensor[0].to(at::kFloat);
    const at::Tensor d = at::linalg_vector_norm(v, 2, {0}) * static_cast<float>(count_fac) + 1.0f;
    const at::Tensor colours = (src * d).view({1, channels, n});
    const at::Tensor weights = d.reshape({1, n});

    const float span = static_cast<float>(std::max(samples - 1, 1));
    for (int i = 0; i < samples; ++i) {
        const float t = static_cast<float>(i) / span * 2.0f - 1.0f;
        const at::Tensor pos = at::round(base + v * t).to(at::kInt);
        const at::Tensor px = pos[0].clamp(0, width - 1).to(at::kLong);
        const at::Tensor py = pos[1].clamp(0, height - 1).to(at::kLong);
        const at::Tensor target = (py * width + px).reshape({1, 1, n});
        acc.view({1, channels, n}).scatter_add_(2, target.expand({1, channels, n}), colours);
        weight.view({1, n}).scatter_add_(1, target.view({1, n}), weights);
    }

    acc = acc / weight.clamp_min(1.0).unsqueeze(1);
    const at::Tensor covered = (weight > 0).to(at::kFloat).unsqueeze(1);
    const at::Tensor result = covered * acc + (1.0f - covered) * src;
    return QueltTensor(result, OrderEnum::BCHW, image.color_format, ValueRangeEnum::ZERO_TO_ONE);
}

}  // namespace ml_core
}  // namespace quelt
