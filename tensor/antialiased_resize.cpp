// Antialiased bilinear and bicubic resizing of byte images in two passes, giving the values of the
// library's antialiased resize of the image in floats, rounded back to bytes.
//
// The library's resize is separable: the width first, into a float image, then the height; each
// output value is its first tap's product plus the further taps' products, added one by one in
// tap order. This file computes the same: the weights are the library's own (read out of its
// resize of one-hot rows), the order of the additions is the same, and whether the library fuses
// each multiply-add is found by comparing with it on random data when an axis is first seen.
// An axis that does not compare equal is left to the library. What is gained: the byte image is
// read as it lies (channels last or first) without a float copy, each pixel's channels are
// computed together, and the rounding back to bytes happens as the rows are written.
#include <ATen/CPUGeneratorImpl.h>
#include <ATen/core/Tensor.h>
#include <ATen/ops/rand.h>
#include <torch/nn/functional/upsampling.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "tensor/tensor_internal.hpp"

namespace quelt {
namespace ml_core {

namespace {

namespace F = torch::nn::functional;

// One axis: for each output position, the first input position, the number of taps and their
// weights (`stride` per output, zero beyond the count), and whether the library fuses the
// multiply-adds of this axis.
struct AxisTaps {
    std::vector<std::int64_t> first;
    std::vector<std::int64_t> count;
    std::vector<float> weights;
    std::int64_t stride = 0;
    bool fused = false;
};

// The library's antialiased resize of a float tensor to `size` (height, width).
at::Tensor library_resize(const at::Tensor& t, std::int64_t height, std::int64_t width, bool cubic,
                          bool align_corners) {
    auto options = F::InterpolateFuncOptions()
                       .size(std::vector<std::int64_t>{height, width})
                       .align_corners(align_corners)
                       .antialias(true);
    if (cubic)
        options.mode(torch::kBicubic);
    else
        options.mode(torch::kBilinear);
    return F::interpolate(t, options);
}

// The weights of one axis as the library computes them: resizing one-hot lines along the axis
// gives, in line k, the weight of input k in every output.
AxisTaps read_weights(std::int64_t in, std::int64_t out, bool cubic, bool align_corners, bool height) {
    const at::Tensor eye = at::eye(in, at::kFloat);
    const at::Tensor lines = height ? eye.view({1, in, in, 1}) : eye.view({1, in, 1, in});
    const at::Tensor resized = height ? library_resize(lines, out, 1, cubic, align_corners)
                                      : library_resize(lines, 1, out, cubic, align_corners);
    const at::Tensor by_output = resized.reshape({in, out}).t().contiguous();  // [out, in]
    const float* w = by_output.data_ptr<float>();
    AxisTaps taps;
    taps.first.resize(static_cast<size_t>(out));
    taps.count.resize(static_cast<size_t>(out));
    for (std::int64_t i = 0; i < out; ++i) {
        const float* row = w + i * in;
        std::int64_t a = 0, b = in;
        while (a < in && row[a] == 0.0f) ++a;
        while (b > a && row[b - 1] == 0.0f) --b;
        if (a == b) b = std::min<std::int64_t>(a + 1, in), a = b - 1;  // all zero: one tap of weight 0
        taps.first[static_cast<size_t>(i)] = a;
        taps.count[static_cast<size_t>(i)] = b - a;
        taps.stride = std::max(taps.stride, b - a);
    }
    taps.weights.assign(static_cast<size_t>(out * taps.stride), 0.0f);
    for (std::int64_t i = 0; i < out; ++i)
        for (std::int64_t j = 0; j < taps.count[static_cast<size_t>(i)]; ++j)
            taps.weights[static_cast<size_t>(i * taps.stride + j)] = w[i * in + taps.first[static_cast<size_t>(i)] + j];
    return taps;
}

// Output i of one line (values `stride` apart) as the library adds the taps.
float line_output(const float* line, std::int64_t stride, const AxisTaps& taps, std::int64_t i, bool fused) {
    const float* w = &taps.weights[static_cast<size_t>(i * taps.stride)];
    const float* x = line + taps.first[static_cast<size_t>(i)] * stride;
    float acc = x[0] * w[0];
    for (std::int64_t j = 1; j < taps.count[static_cast<size_t>(i)]; ++j)
        acc = fused ? std::fma(x[j * stride], w[j], acc) : acc + x[j * stride] * w[j];
    return acc;
}

bool cpu_fuses() {
#if defined(__x86_64__)
    static const bool fma = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return fma;
#else
    return false;
#endif
}

// Whether the taps, added one way or the other, give the library's values on random lines
// along the axis; sets `fused` to the way that does. Whole numbers for the width (the pass over
// bytes), fractions for the height (the pass over the float image).
bool matches_library(AxisTaps& taps, std::int64_t in, std::int64_t out, bool cubic, bool align_corners, bool height) {
    constexpr std::int64_t kLines = 8;
    // A generator of its own: the probe leaves the engine's generator (and the host program's
    // libtorch draws) as they were.
    const auto generator = at::make_generator<at::CPUGeneratorImpl>(20240602);
    at::Tensor probe = at::rand({kLines, in}, generator, at::kDouble).mul(255.0);
    if (!height) probe = probe.round();
    probe = probe.to(at::kFloat).contiguous();
    const at::Tensor expected = (height ? library_resize(probe.view({1, kLines, in, 1}), out, 1, cubic, align_corners)
                                        : library_resize(probe.view({1, kLines, 1, in}), 1, out, cubic, align_corners))
                                    .reshape({kLines, out})
                                    .contiguous();
    const float* lines = probe.data_ptr<float>();
    const float* want = expected.data_ptr<float>();
    for (const bool fused : {true, false}) {
        if (fused && !cpu_fuses()) continue;
        bool equal = true;
        for (std::int64_t k = 0; k < kLines && equal; ++k)
            for (std::int64_t i = 0; i < out && equal; ++i)
                equal = line_output(lines + k * in, 1, taps, i, fused) == want[k * out + i];
        if (equal) {
            taps.fused = fused;
            return true;
        }
    }
    return false;
}

// The taps of an axis, made once per (sizes, mode, axis) and kept for the next images of that
// size (the few most recent); none when the library's values cannot be reproduced.
std::shared_ptr<const AxisTaps> axis_taps(std::int64_t in, std::int64_t out, bool cubic, bool align_corners,
                                          bool height) {
    using Key = std::tuple<std::int64_t, std::int64_t, bool, bool, bool>;
    struct Entry {
        Key key;
        std::shared_ptr<const AxisTaps> taps;  // null: not reproducible
    };
    static std::mutex mutex;
    static std::list<Entry> recent;
    constexpr size_t kKept = 8;
    const Key key{in, out, cubic, align_corners, height};
    std::lock_guard<std::mutex> lock(mutex);
    for (auto it = recent.begin(); it != recent.end(); ++it) {
        if (it->key != key) continue;
        recent.splice(recent.begin(), recent, it);
        return it->taps;
    }
    AxisTaps taps = read_weights(in, out, cubic, align_corners, height);
    std::shared_ptr<const AxisTaps> made;
    if (matches_library(taps, in, out, cubic, align_corners, height))
        made = std::make_shared<const AxisTaps>(std::move(taps));
    recent.push_front(Entry{key, made});
    if (recent.size() > kKept) recent.pop_back();
    return made;
}

// Output values per band of rows: a band takes a few tens of milliseconds on one thread.
constexpr std::int64_t kBandValues = std::int64_t{1} << 22;

#if defined(__x86_64__)
#define QUELT_FMA_TARGET __attribute__((target("avx2,fma")))
#else
#define QUELT_FMA_TARGET
#endif

// The width pass of rows [begin, end) of a B x C x H x W byte image (any strides, C <= 4): each
// output pixel's channels as one vector of four floats, written to `wide` ([B*H][ow][4]).
QUELT_FMA_TARGET void width_pass(const at::Tensor& image, const AxisTaps& taps, float* wide, std::int64_t begin,
                                 std::int64_t end) {
    const std::int64_t C = image.size(1), H = image.size(2), W = image.size(3);
    const std::int64_t ow = static_cast<std::int64_t>(taps.first.size());
    const std::int64_t sb = image.stride(0), sc = image.stride(1), sh = image.stride(2), sw = image.stride(3);
    const std::uint8_t* bytes = image.data_ptr<std::uint8_t>();
    std::vector<float> pixels(static_cast<size_t>(W * 4), 0.0f);
    for (std::int64_t r = begin; r < end; ++r) {
        const std::int64_t b = r / H, y = r % H;
        const std::uint8_t* row = bytes + b * sb + y * sh;
        for (std::int64_t c = 0; c < C; ++c)
            for (std::int64_t x = 0; x < W; ++x) pixels[static_cast<size_t>(x * 4 + c)] = row[c * sc + x * sw];
        float* out = wide + r * ow * 4;
#if defined(__x86_64__)
        for (std::int64_t i = 0; i < ow; ++i) {
            const float* w = &taps.weights[static_cast<size_t>(i * taps.stride)];
            const float* p = &pixels[static_cast<size_t>(taps.first[static_cast<size_t>(i)] * 4)];
            const std::int64_t n = taps.count[static_cast<size_t>(i)];
            __m128 acc = _mm_mul_ps(_mm_loadu_ps(p), _mm_set1_ps(w[0]));
            if (taps.fused) {
                for (std::int64_t j = 1; j < n; ++j)
                    acc = _mm_fmadd_ps(_mm_loadu_ps(p + 4 * j), _mm_set1_ps(w[j]), acc);
            } else {
                for (std::int64_t j = 1; j < n; ++j)
                    acc = _mm_add_ps(acc, _mm_mul_ps(_mm_loadu_ps(p + 4 * j), _mm_set1_ps(w[j])));
            }
            _mm_storeu_ps(out + 4 * i, acc);
        }
#else
        for (std::int64_t i = 0; i < ow; ++i)
            for (int c = 0; c < 4; ++c) out[4 * i + c] = line_output(pixels.data() + c, 4, taps, i, taps.fused);
#endif
    }
}

// The height pass of output rows [begin, end), rounded to nearest (ties to even), clamped to
// 0..255 and written to the channels-first byte output.
QUELT_FMA_TARGET void height_pass(const float* wide, std::int64_t H, std::int64_t C, const AxisTaps& taps,
                                  std::uint8_t* out, std::int64_t ow, std::int64_t begin, std::int64_t end) {
    const std::int64_t oh = static_cast<std::int64_t>(taps.first.size());
    const std::int64_t line = ow * 4;
    std::vector<float> sums(static_cast<size_t>(line));
    for (std::int64_t r = begin; r < end; ++r) {
        const std::int64_t b = r / oh, i = r % oh;
        const float* w = &taps.weights[static_cast<size_t>(i * taps.stride)];
        const float* first = wide + (b * H + taps.first[static_cast<size_t>(i)]) * line;
        const std::int64_t n = taps.count[static_cast<size_t>(i)];
        std::int64_t x = 0;
#if defined(__x86_64__)
        for (; x + 8 <= line; x += 8) {
            __m256 acc = _mm256_mul_ps(_mm256_loadu_ps(first + x), _mm256_set1_ps(w[0]));
            if (taps.fused) {
                for (std::int64_t j = 1; j < n; ++j)
                    acc = _mm256_fmadd_ps(_mm256_loadu_ps(first + j * line + x), _mm256_set1_ps(w[j]), acc);
            } else {
                for (std::int64_t j = 1; j < n; ++j)
                    acc =
                        _mm256_add_ps(acc, _mm256_mul_ps(_mm256_loadu_ps(first + j * line + x), _mm256_set1_ps(w[j])));
            }
            acc = _mm256_round_ps(acc, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
            acc = _mm256_min_ps(_mm256_max_ps(acc, _mm256_setzero_ps()), _mm256_set1_ps(255.0f));
            _mm256_storeu_ps(&sums[static_cast<size_t>(x)], acc);
        }
#endif
        for (; x < line; ++x) {
            float acc = first[x] * w[0];
            for (std::int64_t j = 1; j < n; ++j)
                acc = taps.fused ? std::fma(first[j * line + x], w[j], acc) : acc + first[j * line + x] * w[j];
            sums[static_cast<size_t>(x)] = std::min(std::max(std::nearbyint(acc), 0.0f), 255.0f);
        }
        for (std::int64_t c = 0; c < C; ++c) {
            std::uint8_t* o = out + ((b * C + c) * oh + i) * ow;
            const float* s = &sums[static_cast<size_t>(c)];
            for (std::int64_t p = 0; p < ow; ++p) o[p] = static_cast<std::uint8_t>(s[4 * p]);
        }
    }
}

}  // namespace

std::optional<at::Tensor> antialiased_resize_of_bytes(const at::Tensor& image, std::int64_t height, std::int64_t width,
                                                      bool cubic, bool align_corners,
                                                      const std::function<void()>& between_bands) {
    if (image.scalar_type() != at::kByte || image.dim() != 4 || !image.device().is_cpu() || image.numel() == 0)
        return std::nullopt;
    const std::int64_t B = image.size(0), C = image.size(1), H = image.size(2), W = image.size(3);
    // The one-hot lines cost in x out floats once per size; beyond that the library resizes.
    constexpr std::int64_t kMaxLines = std::int64_t{1} << 25;
#if defined(__x86_64__)
    if (!cpu_fuses()) return std::nullopt;  // the passes are compiled for AVX2 with FMA
#endif
    if (C > 4 || height < 1 || width < 1 || H * height > kMaxLines || W * width > kMaxLines) return std::nullopt;
    const std::shared_ptr<const AxisTaps> across = axis_taps(W, width, cubic, align_corners, false);
    const std::shared_ptr<const AxisTaps> down = across ? axis_taps(H, height, cubic, align_corners, true) : nullptr;
    if (!down) return std::nullopt;

    const at::Tensor wide = empty_output({B * H, width, 4}, at::TensorOptions().dtype(at::kFloat));
    float* wide_data = wide.data_ptr<float>();
    const std::int64_t row_grain = std::max<std::int64_t>(1, 16384 / std::max<std::int64_t>(width, 1));
    // Both passes go in bands of rows, the caller asked between bands whether to go on.
    const auto in_bands = [&](std::int64_t rows, std::int64_t taps, bool first_pass,
                              const std::function<void(std::int64_t, std::int64_t)>& pass) {
        const std::int64_t band = std::max<std::int64_t>(1, kBandValues / std::max<std::int64_t>(width * 4 * taps, 1));
        for (std::int64_t first = 0; first < rows; first += band) {
            if (between_bands && (first > 0 || !first_pass)) between_bands();
            parallel_parts(first, std::min(rows, first + band), row_grain, pass);
        }
    };
    in_bands(B * H, across->stride, true,
             [&](std::int64_t begin, std::int64_t end) { width_pass(image, *across, wide_data, begin, end); });
    at::Tensor out = empty_output({B, C, height, width}, image.options());
    std::uint8_t* out_data = out.data_ptr<std::uint8_t>();
    in_bands(B * height, down->stride, false, [&](std::int64_t begin, std::int64_t end) {
        height_pass(wide_data, H, C, *down, out_data, width, begin, end);
    });
    return out;
}

}  // namespace ml_core
}  // namespace quelt
