// Nearest and bilinear resizes without antialiasing, of float and byte images, in bands of output
// rows, giving the library's values (bytes: the library's resize of the image in floats, rounded
// to nearest and saturated back).
//
// The source positions and weights of each axis are computed as the library computes them, and
// each output is added up in the library's order: for an image with its channels last, the four
// corner products with the weights multiplied out; otherwise the taps along the width, then
// those sums along the height. How the library's build rounds (whether it fuses multiply-adds,
// and which of the first two products it fuses) is found once per process by comparing with the
// library on small random images; when no way compares equal, the library resizes. This file is
// compiled without contraction of multiply-adds, so that the fused and plain forms are the ones
// written.
//
// What is gained: a byte image is read as it lies without a float copy and rounded back as the
// rows are written, the work runs in bands of rows on the engine's threads, and the caller is
// asked between bands whether to go on, so that a resize of seconds can be stopped.
#include <ATen/core/Tensor.h>
#include <ATen/CPUGeneratorImpl.h>
#include <ATen/ops/equal.h>
#include <ATen/ops/rand.h>
#include <ATen/ops/upsample_bilinear2d.h>
#include <ATen/ops/upsample_nearest2d.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "tensor/tensor_internal.hpp"

namespace quelt {
namespace ml_core {

namespace {

#if defined(__x86_64__)
#define QUELT_RESIZE_TARGET __attribute__((target("avx2,fma")))
bool cpu_has_fma() {
    static const bool fma = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return fma;
}
#else
#define QUELT_RESIZE_TARGET
bool cpu_has_fma() { return false; }
#endif

// How a sum of products x0 w0 + x1 w1 + ... is rounded: every product and every sum rounded
// (PLAIN), or every product after the first two fused into the sum and one of the first two
// fused as well: fma(x0, w0, x1 w1) (FUSE_FIRST) or fma(x1, w1, x0 w0) (FUSE_SECOND).
enum class Sum { PLAIN, FUSE_FIRST, FUSE_SECOND };

// How the library's build computes: its sums, and whether the source position fuses its
// multiply-add.
struct Arithmetic {
    Sum sum = Sum::PLAIN;
    bool fused_position = false;
};

// One axis: for each output position, `taps` input positions (clamped into the input) and
// their weights.
struct Axis {
    int taps = 0;
    std::vector<std::int64_t> index;
    std::vector<float> weight;
};

float axis_scale(std::int64_t in, std::int64_t out, bool align_corners) {
    if (align_corners) return out > 1 ? static_cast<float>(in - 1) / static_cast<float>(out - 1) : 0.0f;
    return static_cast<float>(in) / static_cast<float>(out);
}

// Two taps: the library's source position in double precision, its whole part and the
// following position (the last one repeated), with the weight of the second tap rounded to
// single precision and the first's one minus it.
Axis linear_axis(std::int64_t in, std::int64_t out, bool align_corners, bool fused) {
    Axis axis;
    axis.taps = 2;
    axis.index.resize(static_cast<size_t>(out * 2));
    axis.weight.resize(static_cast<size_t>(out * 2));
    const double scale = axis_scale(in, out, align_corners);
    for (std::int64_t o = 0; o < out; ++o) {
        std::int64_t i0 = o, i1 = o;
        float l0 = 1.0f, l1 = 0.0f;
        if (out != in) {
            double real;
            if (align_corners)
                real = scale * static_cast<double>(o);
            else
                real = fused ? std::fma(scale, static_cast<double>(o) + 0.5, -0.5)
                             : scale * (static_cast<double>(o) + 0.5) - 0.5;
            if (!align_corners && real < 0) real = 0;
            i0 = static_cast<std::int64_t>(real);
            i1 = i0 + (i0 < in - 1 ? 1 : 0);
            l1 = static_cast<float>(real - static_cast<double>(i0));
            l0 = 1.0f - l1;
        }
        axis.index[static_cast<size_t>(2 * o)] = i0;
        axis.index[static_cast<size_t>(2 * o + 1)] = i1;
        axis.weight[static_cast<size_t>(2 * o)] = l0;
        axis.weight[static_cast<size_t>(2 * o + 1)] = l1;
    }
    return axis;
}

// One tap, weight 1: the library's nearest position (OpenCV's).
Axis nearest_axis(std::int64_t in, std::int64_t out) {
    Axis axis;
    axis.taps = 1;
    axis.index.resize(static_cast<size_t>(out));
    axis.weight.assign(static_cast<size_t>(out), 1.0f);
    const float scale = static_cast<float>(in) / static_cast<float>(out);
    for (std::int64_t o = 0; o < out; ++o) {
        std::int64_t i;
        if (out == in)
            i = o;
        else if (out == 2 * in)
            i = o >> 1;
        else
            i = std::min(static_cast<std::int64_t>(std::floor(static_cast<float>(o) * scale)), in - 1);
        axis.index[static_cast<size_t>(o)] = i;
    }
    return axis;
}

// x[0] w[0] + x[s] w[1] + ... (n terms, values `s` apart) rounded as `sum` says.
QUELT_RESIZE_TARGET inline float add_products(const float* x, std::int64_t s, const float* w, int n, Sum sum) {
    if (n == 1) return x[0] * w[0];
    float acc = 0.0f;
    switch (sum) {
        case Sum::PLAIN:
            acc = x[0] * w[0] + x[s] * w[1];
            for (int j = 2; j < n; ++j) acc = acc + x[j * s] * w[j];
            return acc;
        case Sum::FUSE_FIRST: acc = std::fma(x[0], w[0], x[s] * w[1]); break;
        case Sum::FUSE_SECOND: acc = std::fma(x[s], w[1], x[0] * w[0]); break;
    }
    for (int j = 2; j < n; ++j) acc = std::fma(x[j * s], w[j], acc);
    return acc;
}

// A float written to T: bytes rounded to nearest (ties to even, as the conversion of the
// library's float result does), NaN to 0, saturated.
template <typename T>
inline T store_value(float v);
template <>
inline float store_value<float>(float v) {
    return v;
}
template <>
inline std::uint8_t store_value<std::uint8_t>(float v) {
    constexpr float shift = 12582912.0f;  // 1.5 * 2^23: adding and taking it away rounds to a whole number
    const float clamped = std::min(std::max(v == v ? v : 0.0f, 0.0f), 255.0f);
    return static_cast<std::uint8_t>((clamped + shift) - shift);
}

// The image as the kernels see it: `planes` planes of H x W pixels of K values each, the values
// of a pixel next to each other (K = C channels last, K = 1 each channel its own plane).
struct Planes {
    std::int64_t planes = 0, H = 0, W = 0, K = 1, h = 0, w = 0;
    std::int64_t in_row() const { return W * K; }
    std::int64_t out_row() const { return w * K; }
};

// The per-value form of the width taps: for value e = x K + c of an output row, the offsets of
// its taps in an input row and their weights (taps per value, in tap order).
struct RowTaps {
    int taps = 0;
    std::vector<std::int64_t> offset;
    std::vector<float> weight;
};

RowTaps row_taps(const Axis& across, std::int64_t w, std::int64_t K) {
    RowTaps row;
    row.taps = across.taps;
    const std::int64_t n = w * K * across.taps;
    row.offset.resize(static_cast<size_t>(n));
    row.weight.resize(static_cast<size_t>(n));
    for (std::int64_t x = 0; x < w; ++x)
        for (std::int64_t c = 0; c < K; ++c)
            for (int j = 0; j < across.taps; ++j) {
                const auto at = static_cast<size_t>(((x * K + c) * across.taps) + j);
                row.offset[at] = across.index[static_cast<size_t>(x * across.taps + j)] * K + c;
                row.weight[at] = across.weight[static_cast<size_t>(x * across.taps + j)];
            }
    return row;
}

// A few input rows of one part's work, made once and used by the output rows that need them
// (consecutive output rows need the same or the next input rows).
struct RowCache {
    struct Entry {
        std::int64_t key = -1;
        std::vector<float> values;
    };
    std::vector<Entry> entries;
    std::size_t next = 0;
    explicit RowCache(std::size_t size) : entries(size) {}
    template <typename Make>
    const float* get(std::int64_t key, std::size_t length, const Make& make) {
        for (Entry& e : entries)
            if (e.key == key) return e.values.data();
        Entry& e = entries[next];
        next = (next + 1) % entries.size();
        e.values.resize(length);
        make(e.values.data());
        e.key = key;
        return e.values.data();
    }
};

// Separable form: each needed input row summed along the width (the taps of `across`), then
// the output row summed from those along the height.
template <typename T>
QUELT_RESIZE_TARGET void separable_rows(const T* in, T* out, const Planes& p, const Axis& down, const RowTaps& across,
                                        Sum sum, std::int64_t begin, std::int64_t end) {
    const std::int64_t n_out = p.out_row();
    RowCache cache(static_cast<size_t>(down.taps) * 2);
    std::vector<const float*> rows(static_cast<size_t>(down.taps));
    std::vector<float> column(static_cast<size_t>(down.taps));
    for (std::int64_t r = begin; r < end; ++r) {
        const std::int64_t plane = r / p.h, y = r % p.h;
        for (int k = 0; k < down.taps; ++k) {
            const std::int64_t iy = down.index[static_cast<size_t>(y * down.taps + k)];
            const T* source = in + (plane * p.H + iy) * p.in_row();
            rows[static_cast<size_t>(k)] = cache.get(plane * p.H + iy, static_cast<size_t>(n_out), [&](float* summed) {
                std::vector<float> x(static_cast<size_t>(across.taps));
                for (std::int64_t e = 0; e < n_out; ++e) {
                    const std::int64_t* o = &across.offset[static_cast<size_t>(e * across.taps)];
                    for (int j = 0; j < across.taps; ++j) x[static_cast<size_t>(j)] = static_cast<float>(source[o[j]]);
                    summed[e] = add_products(x.data(), 1, &across.weight[static_cast<size_t>(e * across.taps)],
                                             across.taps, sum);
                }
            });
        }
        const float* wy = &down.weight[static_cast<size_t>(y * down.taps)];
        T* target = out + r * n_out;
        if (down.taps == 2) {
            const float* r0 = rows[0];
            const float* r1 = rows[1];
            const float w0 = wy[0], w1 = wy[1];
            switch (sum) {
                case Sum::PLAIN:
                    for (std::int64_t e = 0; e < n_out; ++e) target[e] = store_value<T>(r0[e] * w0 + r1[e] * w1);
                    break;
                case Sum::FUSE_FIRST:
                    for (std::int64_t e = 0; e < n_out; ++e)
                        target[e] = store_value<T>(std::fma(r0[e], w0, r1[e] * w1));
                    break;
                case Sum::FUSE_SECOND:
                    for (std::int64_t e = 0; e < n_out; ++e)
                        target[e] = store_value<T>(std::fma(r1[e], w1, r0[e] * w0));
                    break;
            }
            continue;
        }
        for (std::int64_t e = 0; e < n_out; ++e) {
            for (int k = 0; k < down.taps; ++k) column[static_cast<size_t>(k)] = rows[static_cast<size_t>(k)][e];
            target[e] = store_value<T>(add_products(column.data(), 1, wy, down.taps, sum));
        }
    }
}

// The bilinear form of images with their channels last: the four corners, each times the
// product of its row and column weights (in single precision), added in corner order in double
// precision and rounded to single.
#if defined(__x86_64__)
// Four outputs of the corner form (see corner_rows) from their weights' four lanes.
QUELT_RESIZE_TARGET inline __m128 corner_sums(const float* x00, const float* x01, const float* x10, const float* x11,
                                              __m128 a, __m128 b, __m128 c, __m128 d) {
    __m256d sum = _mm256_mul_pd(_mm256_cvtps_pd(_mm_loadu_ps(x00)), _mm256_cvtps_pd(a));
    sum = _mm256_add_pd(sum, _mm256_mul_pd(_mm256_cvtps_pd(_mm_loadu_ps(x01)), _mm256_cvtps_pd(b)));
    sum = _mm256_add_pd(sum, _mm256_mul_pd(_mm256_cvtps_pd(_mm_loadu_ps(x10)), _mm256_cvtps_pd(c)));
    sum = _mm256_add_pd(sum, _mm256_mul_pd(_mm256_cvtps_pd(_mm_loadu_ps(x11)), _mm256_cvtps_pd(d)));
    return _mm256_cvtpd_ps(sum);
}

// Eight outputs of the corner form.
QUELT_RESIZE_TARGET inline __m256 corner_sums(const float* x00, const float* x01, const float* x10, const float* x11,
                                              __m256 a, __m256 b, __m256 c, __m256 d) {
    const __m128 low = corner_sums(x00, x01, x10, x11, _mm256_castps256_ps128(a), _mm256_castps256_ps128(b),
                                   _mm256_castps256_ps128(c), _mm256_castps256_ps128(d));
    const __m128 high =
        corner_sums(x00 + 4, x01 + 4, x10 + 4, x11 + 4, _mm256_extractf128_ps(a, 1), _mm256_extractf128_ps(b, 1),
                    _mm256_extractf128_ps(c, 1), _mm256_extractf128_ps(d, 1));
    return _mm256_set_m128(high, low);
}

QUELT_RESIZE_TARGET inline void store_eight(float* target, __m256 v) { _mm256_storeu_ps(target, v); }
QUELT_RESIZE_TARGET inline void store_eight(std::uint8_t* target, __m256 v) {
    // As store_value: NaN to 0 (max takes its second operand then), clamped, rounded.
    const __m256 shift = _mm256_set1_ps(12582912.0f);
    v = _mm256_min_ps(_mm256_max_ps(v, _mm256_setzero_ps()), _mm256_set1_ps(255.0f));
    v = _mm256_sub_ps(_mm256_add_ps(v, shift), shift);
    const __m256i whole = _mm256_cvttps_epi32(v);
    const __m128i words = _mm_packus_epi32(_mm256_castsi256_si128(whole), _mm256_extracti128_si256(whole, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(target), _mm_packus_epi16(words, words));
}
#endif

// The bilinear form of images with their channels last: the four corners, each times the
// product of its row and column weights (in single precision), added in corner order in double
// precision (each product exact there) and rounded to single.
template <typename T>
QUELT_RESIZE_TARGET void corner_rows(const T* in, T* out, const Planes& p, const Axis& down, const RowTaps& across,
                                     std::int64_t begin, std::int64_t end) {
    const std::int64_t n_out = p.out_row();
    std::vector<float> left(static_cast<size_t>(n_out)), right(left.size());
    for (std::int64_t e = 0; e < n_out; ++e) {
        left[static_cast<size_t>(e)] = across.weight[static_cast<size_t>(2 * e)];
        right[static_cast<size_t>(e)] = across.weight[static_cast<size_t>(2 * e + 1)];
    }
    // Each input row gathered at the left and at the right taps of every output value.
    RowCache cache(4);
    const auto gathered = [&](std::int64_t plane, std::int64_t iy) {
        const T* source = in + (plane * p.H + iy) * p.in_row();
        return cache.get(plane * p.H + iy, static_cast<size_t>(2 * n_out), [&](float* both) {
            for (std::int64_t e = 0; e < n_out; ++e) {
                both[e] = static_cast<float>(source[across.offset[static_cast<size_t>(2 * e)]]);
                both[n_out + e] = static_cast<float>(source[across.offset[static_cast<size_t>(2 * e + 1)]]);
            }
        });
    };
    for (std::int64_t r = begin; r < end; ++r) {
        const std::int64_t plane = r / p.h, y = r % p.h;
        const float h0 = down.weight[static_cast<size_t>(2 * y)], h1 = down.weight[static_cast<size_t>(2 * y + 1)];
        const float* top = gathered(plane, down.index[static_cast<size_t>(2 * y)]);
        const float* bottom = gathered(plane, down.index[static_cast<size_t>(2 * y + 1)]);
        const float* x00 = top;
        const float* x01 = top + n_out;
        const float* x10 = bottom;
        const float* x11 = bottom + n_out;
        const float* l = left.data();
        const float* q = right.data();
        T* target = out + r * n_out;
        std::int64_t e = 0;
#if defined(__x86_64__)
        const __m256 h0s = _mm256_set1_ps(h0), h1s = _mm256_set1_ps(h1);
        for (; e + 8 <= n_out; e += 8) {
            const __m256 wl = _mm256_loadu_ps(l + e), wr = _mm256_loadu_ps(q + e);
            store_eight(target + e,
                        corner_sums(x00 + e, x01 + e, x10 + e, x11 + e, _mm256_mul_ps(h0s, wl), _mm256_mul_ps(h0s, wr),
                                    _mm256_mul_ps(h1s, wl), _mm256_mul_ps(h1s, wr)));
        }
#endif
        for (; e < n_out; ++e) {
            const double sum =
                ((static_cast<double>(x00[e]) * (h0 * l[e]) + static_cast<double>(x01[e]) * (h0 * q[e])) +
                 static_cast<double>(x10[e]) * (h1 * l[e])) +
                static_cast<double>(x11[e]) * (h1 * q[e]);
            target[e] = store_value<T>(static_cast<float>(sum));
        }
    }
}

// Nearest: copies of input values.
template <typename T>
void nearest_rows(const T* in, T* out, const Planes& p, const Axis& down, const RowTaps& across, std::int64_t begin,
                  std::int64_t end) {
    const std::int64_t n_out = p.out_row();
    const std::int64_t* offset = across.offset.data();
    for (std::int64_t r = begin; r < end; ++r) {
        const std::int64_t plane = r / p.h, y = r % p.h;
        const T* source = in + (plane * p.H + down.index[static_cast<size_t>(y)]) * p.in_row();
        T* target = out + r * n_out;
        for (std::int64_t e = 0; e < n_out; ++e) target[e] = source[offset[e]];
    }
}

enum class Form { NEAREST, SEPARABLE, CORNERS };

struct Plan {
    Form form = Form::NEAREST;
    Axis down;
    RowTaps across;
    Sum sum = Sum::PLAIN;
};

Plan make_plan(const Planes& p, BandedResize mode, bool channels_last, bool align_corners, const Arithmetic& a) {
    Plan plan;
    plan.sum = a.sum;
    switch (mode) {
        case BandedResize::NEAREST:
            plan.form = Form::NEAREST;
            plan.down = nearest_axis(p.H, p.h);
            plan.across = row_taps(nearest_axis(p.W, p.w), p.w, p.K);
            break;
        case BandedResize::BILINEAR:
            plan.form = channels_last ? Form::CORNERS : Form::SEPARABLE;
            plan.down = linear_axis(p.H, p.h, align_corners, a.fused_position);
            plan.across = row_taps(linear_axis(p.W, p.w, align_corners, a.fused_position), p.w, p.K);
            break;
    }
    return plan;
}

template <typename T>
void run_rows(const Plan& plan, const T* in, T* out, const Planes& p, std::int64_t begin, std::int64_t end) {
    switch (plan.form) {
        case Form::NEAREST: nearest_rows(in, out, p, plan.down, plan.across, begin, end); break;
        case Form::SEPARABLE: separable_rows(in, out, p, plan.down, plan.across, plan.sum, begin, end); break;
        case Form::CORNERS: corner_rows(in, out, p, plan.down, plan.across, begin, end); break;
    }
}

// Output values per band: a band takes a few tens of milliseconds on one thread.
constexpr std::int64_t kBandValues = std::int64_t{1} << 22;

template <typename T>
void resize_planes(const Plan& plan, const T* in, T* out, const Planes& p, const std::function<void()>& between_bands) {
    const std::int64_t rows = p.planes * p.h;
    const std::int64_t per_row = std::max<std::int64_t>(p.out_row() * plan.down.taps, 1);
    const std::int64_t band = std::max<std::int64_t>(1, kBandValues / per_row);
    const std::int64_t grain = std::max<std::int64_t>(1, 16384 / std::max<std::int64_t>(p.out_row(), 1));
    for (std::int64_t first = 0; first < rows; first += band) {
        if (between_bands && first > 0) between_bands();
        parallel_parts(first, std::min(rows, first + band), grain,
                       [&](std::int64_t b, std::int64_t e) { run_rows(plan, in, out, p, b, e); });
    }
}

bool is_channels_last(const at::Tensor& t) {
    return t.is_contiguous(at::MemoryFormat::ChannelsLast) && !t.is_contiguous();
}

Planes planes_of(const at::Tensor& t, std::int64_t height, std::int64_t width, bool channels_last) {
    Planes p;
    const std::int64_t B = t.size(0), C = t.size(1);
    p.planes = channels_last ? B : B * C;
    p.K = channels_last ? C : 1;
    p.H = t.size(2);
    p.W = t.size(3);
    p.h = height;
    p.w = width;
    return p;
}

at::Tensor output_like(const at::Tensor& t, std::int64_t height, std::int64_t width, bool channels_last) {
    const std::int64_t B = t.size(0), C = t.size(1);
    const std::vector<std::int64_t> strides =
        channels_last ? std::vector<std::int64_t>{height * width * C, 1, width * C, C}
                      : std::vector<std::int64_t>{C * height * width, height * width, width, 1};
    return empty_output({B, C, height, width}, t.options(), strides);
}

at::Tensor run_plan(const at::Tensor& t, std::int64_t height, std::int64_t width, BandedResize mode, bool align_corners,
                    const Arithmetic& a, const std::function<void()>& between_bands) {
    const bool channels_last = is_channels_last(t);
    const Planes p = planes_of(t, height, width, channels_last);
    const Plan plan = make_plan(p, mode, channels_last, align_corners, a);
    at::Tensor out = output_like(t, height, width, channels_last);
    if (t.scalar_type() == at::kByte)
        resize_planes(plan, t.data_ptr<std::uint8_t>(), out.data_ptr<std::uint8_t>(), p, between_bands);
    else
        resize_planes(plan, t.data_ptr<float>(), out.data_ptr<float>(), p, between_bands);
    return out;
}

at::Tensor library_resize(const at::Tensor& t, std::int64_t height, std::int64_t width, BandedResize mode,
                          bool align_corners) {
    switch (mode) {
        case BandedResize::NEAREST: return at::upsample_nearest2d(t, {height, width});
        case BandedResize::BILINEAR: return at::upsample_bilinear2d(t, {height, width}, align_corners);
    }
    return t;
}

// The way of computing that gives the library's values for the mode and layout on small random
// float images (up and down, odd sizes, corners aligned and not), or none.
std::optional<Arithmetic> find_arithmetic(BandedResize mode, bool channels_last) {
    struct Probe {
        std::int64_t H, W, h, w;
        bool align_corners;
    };
    const Probe probes[] = {{13, 17, 29, 11, false}, {40, 33, 17, 50, false}, {9, 31, 23, 7, true},
                            {21, 8, 5, 19, true},    {16, 16, 33, 47, false}, {37, 29, 37, 61, false}};
    const std::int64_t C = channels_last ? 3 : 2;
    const auto generator = at::make_generator<at::CPUGeneratorImpl>(20240531);
    std::vector<at::Tensor> inputs, expected;
    for (const Probe& probe : probes) {
        at::Tensor input = at::rand({2, C, probe.H, probe.W}, generator, at::kFloat).mul_(255.0f);
        if (channels_last) input = input.contiguous(at::MemoryFormat::ChannelsLast);
        const bool corners = probe.align_corners && mode != BandedResize::NEAREST;
        expected.push_back(library_resize(input, probe.h, probe.w, mode, corners).contiguous());
        inputs.push_back(std::move(input));
    }
    std::vector<Arithmetic> candidates;
    for (const bool fused : {false, true})
        for (const Sum sum : {Sum::PLAIN, Sum::FUSE_FIRST, Sum::FUSE_SECOND}) {
            if ((fused || sum != Sum::PLAIN) && !cpu_has_fma()) continue;
            candidates.push_back(Arithmetic{sum, fused});
        }
    for (const Arithmetic& a : candidates) {
        bool equal = true;
        for (std::size_t i = 0; i < inputs.size() && equal; ++i) {
            const Probe& probe = probes[i];
            const bool corners = probe.align_corners && mode != BandedResize::NEAREST;
            equal = at::equal(run_plan(inputs[i], probe.h, probe.w, mode, corners, a, {}).contiguous(), expected[i]);
        }
        if (equal) return a;
    }
    return std::nullopt;
}

const std::optional<Arithmetic>& arithmetic_for(BandedResize mode, bool channels_last) {
    static const std::optional<Arithmetic> found[2][2] = {
        {find_arithmetic(BandedResize::NEAREST, false), find_arithmetic(BandedResize::NEAREST, true)},
        {find_arithmetic(BandedResize::BILINEAR, false), find_arithmetic(BandedResize::BILINEAR, true)},
    };
    return found[static_cast<int>(mode)][channels_last ? 1 : 0];
}

}  // namespace

std::optional<at::Tensor> resize_in_bands(const at::Tensor& image, std::int64_t height, std::int64_t width,
                                          BandedResize mode, bool align_corners,
                                          const std::function<void()>& between_bands) {
    const c10::ScalarType type = image.scalar_type();
    if ((type != at::kFloat && type != at::kByte) || image.dim() != 4 || !image.device().is_cpu() ||
        image.numel() == 0 || height < 1 || width < 1)
        return std::nullopt;
    if (mode == BandedResize::NEAREST && align_corners) return std::nullopt;  // the library refuses it
    const bool channels_last = is_channels_last(image);
    if (!channels_last && !image.is_contiguous()) return std::nullopt;
    // Both layouts at once (one channel, one pixel): which bilinear kernel the library takes
    // then is not reproduced here (the other modes compute alike in both).
    if (mode == BandedResize::BILINEAR && image.is_contiguous() && image.is_contiguous(at::MemoryFormat::ChannelsLast))
        return std::nullopt;
    // The bilinear kernel for channels last works on vectors of eight channels and more.
    if (channels_last && mode == BandedResize::BILINEAR && image.size(1) >= 8) return std::nullopt;
    // Positions in single precision: beyond 2^24 they are not whole numbers any more.
    constexpr std::int64_t kLargest = std::int64_t{1} << 24;
    if (height >= kLargest || width >= kLargest || image.size(2) >= kLargest || image.size(3) >= kLargest)
        return std::nullopt;
    const std::optional<Arithmetic>& arithmetic = arithmetic_for(mode, channels_last);
    if (!arithmetic) return std::nullopt;
    return run_plan(image, height, width, mode, align_corners, *arithmetic, between_bands);
}

}  // namespace ml_core
}  // namespace quelt
