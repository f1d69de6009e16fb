// Plain reference of the Gaussian blur: one 2-D convolution with the outer product of the taps
// over the edge-replicated image, in double precision, written element by element. The
// separable kernel and the runs are checked against it.
#pragma once

#include <ATen/core/Tensor.h>
#include <ATen/ops/zeros_like.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace quelt_test {

inline at::Tensor reference_blur(const at::Tensor& image, int size, double sigma) {
    const int half = size / 2;
    std::vector<double> taps;
    double sum = 0;
    for (int x = -half; x <= half; ++x) {
        taps.push_back(std::exp(-(x * x) / (2 * sigma * sigma)));
        sum += taps.back();
    }
    for (double& t : taps) t /= sum;
    const at::Tensor in = image.to(at::kDouble).contiguous();
    at::Tensor out = at::zeros_like(in);
    const auto src = in.accessor<double, 4>();
    auto dst = out.accessor<double, 4>();
    const std::int64_t h = in.size(2), w = in.size(3);
    for (std::int64_t b = 0; b < in.size(0); ++b)
        for (std::int64_t c = 0; c < in.size(1); ++c)
            for (std::int64_t y = 0; y < h; ++y)
                for (std::int64_t x = 0; x < w; ++x) {
                    double total = 0;
                    for (int dy = -half; dy <= half; ++dy)
                        for (int dx = -half; dx <= half; ++dx) {
                            const std::int64_t sy = std::clamp<std::int64_t>(y + dy, 0, h - 1);
                            const std::int64_t sx = std::clamp<std::int64_t>(x + dx, 0, w - 1);
                            total += taps[dy + half] * taps[dx + half] * src[b][c][sy][sx];
                        }
                    dst[b][c][y][x] = total;
                }
    return out;
}

}  // namespace quelt_test
