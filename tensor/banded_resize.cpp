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
// asked between bands whether to go on, so that a resize of seconds can be stopped. Bilinear
// bytes with their channels last (a camera frame) are decided in single precision where the
// rounding to a byte cannot differ from the library's, which is nearly everywhere.
#include <ATen/ATen.h>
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
#include <type_traits>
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
    bool bytes_in_single = false;  // bilinear bytes with channels last decided in single precision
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

// The corner form's taps of an output row: for each value, the offsets of its left and right
// taps in an input row and their weights.
// Byte rows are summed 16 output values at a time from a window of 64 input bytes where all
// their taps lie (always so when the width shrinks less than about threefold): `window[k]` is
// the window's first byte for values 16 k ... 16 k + 15, or -1 when their taps lie farther
// apart, and `picks[32 k ...]` the positions of their left taps in it, then of their right taps.
constexpr std::int64_t kWindowValues = 16;
constexpr std::int64_t kWindowBytes = 64;

struct CornerTaps {
    std::vector<std::int32_t> left, right;
    std::vector<float> wl, wr;
    std::vector<std::int32_t> window;
    std::vector<std::uint8_t> picks;
    bool all_windows = false;  // every window's taps within 64 bytes
};

CornerTaps corner_taps(const RowTaps& across) {
    CornerTaps taps;
    const std::size_t n = across.offset.size() / 2;
    taps.left.resize(n);
    taps.right.resize(n);
    taps.wl.resize(n);
    taps.wr.resize(n);
    for (std::size_t e = 0; e < n; ++e) {
        taps.left[e] = static_cast<std::int32_t>(across.offset[2 * e]);
        taps.right[e] = static_cast<std::int32_t>(across.offset[2 * e + 1]);
        taps.wl[e] = across.weight[2 * e];
        taps.wr[e] = across.weight[2 * e + 1];
    }
    const std::size_t windows = n / kWindowValues;
    taps.window.assign(windows, -1);
    taps.picks.assign(windows * 2 * kWindowValues, 0);
    for (std::size_t k = 0; k < windows; ++k) {
        const std::size_t first = k * kWindowValues, last = first + kWindowValues;
        const std::int32_t low = std::min(*std::min_element(&taps.left[first], &taps.left[0] + last),
                                          *std::min_element(&taps.right[first], &taps.right[0] + last));
        const std::int32_t high = std::max(*std::max_element(&taps.left[first], &taps.left[0] + last),
                                           *std::max_element(&taps.right[first], &taps.right[0] + last));
        if (high - low >= kWindowBytes) continue;
        taps.window[k] = low;
        for (std::size_t j = 0; j < static_cast<std::size_t>(kWindowValues); ++j) {
            taps.picks[2 * first + j] = static_cast<std::uint8_t>(taps.left[first + j] - low);
            taps.picks[2 * first + kWindowValues + j] = static_cast<std::uint8_t>(taps.right[first + j] - low);
        }
    }
    taps.all_windows = std::find(taps.window.begin(), taps.window.end(), -1) == taps.window.end();
    return taps;
}

// Whether every weight of the axis is a whole multiple of 2^-8: then a byte times a row weight
// times a column weight, and sums of such below 256, are whole multiples of 2^-16 held exactly
// in single precision, and so is each weight product.
bool exact_in_eighths(const std::vector<float>& weights) {
    return std::all_of(weights.begin(), weights.end(), [](float w) { return w * 256.0f == std::floor(w * 256.0f); });
}

// One output value of the corner form, as the library computes it.
inline float corner_value(float x00, float x01, float x10, float x11, float h0, float h1, float l, float q) {
    const double sum = ((static_cast<double>(x00) * (h0 * l) + static_cast<double>(x01) * (h0 * q)) +
                        static_cast<double>(x10) * (h1 * l)) +
                       static_cast<double>(x11) * (h1 * q);
    return static_cast<float>(sum);
}

// The bilinear form of images with their channels last: the four corners, each times the
// product of its row and column weights (in single precision), added in corner order in double
// precision (each product exact there) and rounded to single.
template <typename T>
QUELT_RESIZE_TARGET void corner_rows(const T* in, T* out, const Planes& p, const Axis& down, const CornerTaps& across,
                                     std::int64_t begin, std::int64_t end) {
    const std::int64_t n_out = p.out_row();
    // Each input row gathered at the left and at the right taps of every output value.
    RowCache cache(4);
    const auto gathered = [&](std::int64_t plane, std::int64_t iy) {
        const T* source = in + (plane * p.H + iy) * p.in_row();
        return cache.get(plane * p.H + iy, static_cast<size_t>(2 * n_out), [&](float* both) {
            for (std::int64_t e = 0; e < n_out; ++e) {
                both[e] = static_cast<float>(source[across.left[static_cast<size_t>(e)]]);
                both[n_out + e] = static_cast<float>(source[across.right[static_cast<size_t>(e)]]);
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
        const float* l = across.wl.data();
        const float* q = across.wr.data();
        T* target = out + r * n_out;
        std::int64_t e = 0;
#if defined(__x86_64__)
        const __m256 h0s = _mm256_set1_ps(h0), h1s = _mm256_set1_ps(h1);
        for (; cpu_has_fma() && e + 8 <= n_out; e += 8) {
            const __m256 wl = _mm256_loadu_ps(l + e), wr = _mm256_loadu_ps(q + e);
            store_eight(target + e,
                        corner_sums(x00 + e, x01 + e, x10 + e, x11 + e, _mm256_mul_ps(h0s, wl), _mm256_mul_ps(h0s, wr),
                                    _mm256_mul_ps(h1s, wl), _mm256_mul_ps(h1s, wr)));
        }
#endif
        for (; e < n_out; ++e)
            target[e] = store_value<T>(corner_value(x00[e], x01[e], x10[e], x11[e], h0, h1, l[e], q[e]));
    }
}

#if defined(__x86_64__)
bool cpu_has_byte_permutes() {
    static const bool permutes =
        __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vbmi");
    return permutes;
}

// A row of bytes as floats.
QUELT_RESIZE_TARGET void make_floats(const std::uint8_t* source, std::int64_t n, float* floats) {
    std::int64_t i = 0;
    for (; i + 8 <= n; i += 8)
        _mm256_storeu_ps(
            floats + i,
            _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(source + i)))));
    for (; i < n; ++i) floats[i] = static_cast<float>(source[i]);
}

// Eight values of a row made floats, summed along the width from their gathered taps.
QUELT_RESIZE_TARGET void sum_eight_gathered(const float* floats, const CornerTaps& across, std::int64_t e,
                                            float* sums) {
    const __m256i at_left = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(across.left.data() + e));
    const __m256i at_right = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(across.right.data() + e));
    const __m256 x0 = _mm256_i32gather_ps(floats, at_left, 4);
    const __m256 x1 = _mm256_i32gather_ps(floats, at_right, 4);
    _mm256_storeu_ps(sums + e, _mm256_fmadd_ps(x1, _mm256_loadu_ps(across.wr.data() + e),
                                               _mm256_mul_ps(x0, _mm256_loadu_ps(across.wl.data() + e))));
}

// An input row of bytes summed along the width at every output value of the corner taps, in
// single precision (x_left l + x_right q, the second product fused): 16 values from each window
// of 64 bytes by two byte permutes; the rest from the row made floats in `floats` (n_in values)
// that the taps gather.
QUELT_RESIZE_TARGET void sum_row_of_bytes(const std::uint8_t* source, std::int64_t n_in, float* floats,
                                          const CornerTaps& across, std::int64_t n_out, float* sums,
                                          bool windows_done) {
    const std::int32_t* left = across.left.data();
    const std::int32_t* right = across.right.data();
    const float* l = across.wl.data();
    const float* q = across.wr.data();
    const auto gather_eight = [&](std::int64_t e) { sum_eight_gathered(floats, across, e, sums); };
    std::int64_t e = 0;
    if (windows_done) {
        // Windows too wide for the permutes gather; the values after the last window are few.
        e = static_cast<std::int64_t>(across.window.size()) * kWindowValues;
        if (!across.all_windows) {
            make_floats(source, n_in, floats);
            for (std::size_t k = 0; k < across.window.size(); ++k)
                if (across.window[k] < 0)
                    for (std::int64_t j = 0; j < kWindowValues; j += 8)
                        gather_eight(static_cast<std::int64_t>(k) * kWindowValues + j);
        }
    } else {
        make_floats(source, n_in, floats);
        for (; e + 8 <= n_out; e += 8) gather_eight(e);
    }
    for (; e < n_out; ++e)
        sums[e] = std::fma(static_cast<float>(source[right[e]]), q[e], static_cast<float>(source[left[e]]) * l[e]);
}

// The windows' part of sum_row_of_bytes. (GCC 12 takes the intrinsics' undefined lanes for
// uninitialised values.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
__attribute__((target("avx512f,avx512bw,avx512vbmi,fma"))) void sum_windows_of_bytes(const std::uint8_t* source,
                                                                                     std::int64_t n_in,
                                                                                     const CornerTaps& across,
                                                                                     float* sums) {
    const float* l = across.wl.data();
    const float* q = across.wr.data();
    const std::uint8_t* picks = across.picks.data();
    for (std::size_t k = 0; k < across.window.size(); ++k) {
        const std::int64_t start = across.window[k];
        if (start < 0) continue;
        const std::int64_t left_in_row = n_in - start;
        const __m512i bytes = left_in_row >= kWindowBytes
                                  ? _mm512_loadu_si512(source + start)
                                  : _mm512_maskz_loadu_epi8(
                                        static_cast<__mmask64>((std::uint64_t{1} << left_in_row) - 1), source + start);
        const __m128i at_left = _mm_loadu_si128(reinterpret_cast<const __m128i*>(picks + 2 * kWindowValues * k));
        const __m128i at_right =
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(picks + 2 * kWindowValues * k + kWindowValues));
        const __m512i x0 = _mm512_permutexvar_epi8(_mm512_zextsi128_si512(at_left), bytes);
        const __m512i x1 = _mm512_permutexvar_epi8(_mm512_zextsi128_si512(at_right), bytes);
        const __m512 f0 = _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(_mm512_castsi512_si128(x0)));
        const __m512 f1 = _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(_mm512_castsi512_si128(x1)));
        const std::size_t e = k * kWindowValues;
        _mm512_storeu_ps(sums + e,
                         _mm512_fmadd_ps(f1, _mm512_loadu_ps(q + e), _mm512_mul_ps(f0, _mm512_loadu_ps(l + e))));
    }
}
#pragma GCC diagnostic pop

// Bytes: the corner form's sum, rounded to a whole number, is decided in single precision
// wherever the rounding cannot go the other way. Each input row is summed along the width once
// (fused multiply-adds), two such rows along the height; that differs from the library's
// float result by less than 2^-13 (the weights' products rounded or not, six roundings of sums
// below 256, the library's own rounding to single), so a value more than 2^-12 from the middle
// between two whole numbers rounds to the same byte. The few values nearer to a middle are
// computed in the library's form from the four corner bytes.
QUELT_RESIZE_TARGET void corner_rows_of_bytes(const std::uint8_t* in, std::uint8_t* out, const Planes& p,
                                              const Axis& down, const CornerTaps& across, bool exact_sums,
                                              std::int64_t begin, std::int64_t end) {
    const std::int64_t n_out = p.out_row(), n_in = p.in_row();
    const std::int32_t* left = across.left.data();
    const std::int32_t* right = across.right.data();
    const float* l = across.wl.data();
    const float* q = across.wr.data();
    std::vector<float> floats(static_cast<size_t>(n_in));
    const bool windows = cpu_has_byte_permutes();
    RowCache cache(4);
    const auto summed = [&](const std::uint8_t* source, std::int64_t key) {
        return cache.get(key, static_cast<size_t>(n_out), [&](float* sums) {
            if (windows) sum_windows_of_bytes(source, n_in, across, sums);
            sum_row_of_bytes(source, n_in, floats.data(), across, n_out, sums, windows);
        });
    };
    // A value at least this far from the nearest whole number lies near a middle.
    const __m256 near_middle = _mm256_set1_ps(0.5f - 1.0f / 4096.0f);
    const __m256 sign = _mm256_set1_ps(-0.0f);
    for (std::int64_t r = begin; r < end; ++r) {
        const std::int64_t plane = r / p.h, y = r % p.h;
        const std::int64_t iy0 = down.index[static_cast<size_t>(2 * y)],
                           iy1 = down.index[static_cast<size_t>(2 * y + 1)];
        const float h0 = down.weight[static_cast<size_t>(2 * y)], h1 = down.weight[static_cast<size_t>(2 * y + 1)];
        const std::uint8_t* top = in + (plane * p.H + iy0) * n_in;
        const std::uint8_t* bottom = in + (plane * p.H + iy1) * n_in;
        const float* s0 = summed(top, plane * p.H + iy0);
        const float* s1 = summed(bottom, plane * p.H + iy1);
        std::uint8_t* target = out + r * n_out;
        const auto exact = [&](std::int64_t e) {
            return store_value<std::uint8_t>(
                corner_value(top[left[e]], top[right[e]], bottom[left[e]], bottom[right[e]], h0, h1, l[e], q[e]));
        };
        const __m256 h0s = _mm256_set1_ps(h0), h1s = _mm256_set1_ps(h1);
        std::int64_t e = 0;
        for (; e + 8 <= n_out; e += 8) {
            const __m256 v = _mm256_fmadd_ps(_mm256_loadu_ps(s1 + e), h1s, _mm256_mul_ps(_mm256_loadu_ps(s0 + e), h0s));
            // Rounded to nearest, ties to even; sums of bytes lie within 0 ... 255 but for the
            // error above, which the rounding takes away.
            const __m256i whole = _mm256_cvtps_epi32(v);
            const __m128i words = _mm_packus_epi32(_mm256_castsi256_si128(whole), _mm256_extracti128_si256(whole, 1));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(target + e), _mm_packus_epi16(words, words));
            if (exact_sums) continue;
            const __m256 off = _mm256_andnot_ps(sign, _mm256_sub_ps(v, _mm256_cvtepi32_ps(whole)));
            const int near = _mm256_movemask_ps(_mm256_cmp_ps(off, near_middle, _CMP_GE_OQ));
            if (near != 0)
                for (int k = 0; k < 8; ++k)
                    if ((near >> k) & 1) target[e + k] = exact(e + k);
        }
        for (; e < n_out; ++e) target[e] = exact(e);
    }
}
#endif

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
    CornerTaps corners;
    bool exact_sums = false;  // corner sums of bytes held exactly in single precision
    bool bytes_in_single = false;
    Sum sum = Sum::PLAIN;
};

Plan make_plan(const Planes& p, BandedResize mode, bool channels_last, bool align_corners, const Arithmetic& a) {
    Plan plan;
    plan.sum = a.sum;
    plan.bytes_in_single = a.bytes_in_single && cpu_has_fma();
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
            if (plan.form == Form::CORNERS) {
                plan.corners = corner_taps(plan.across);
                plan.exact_sums = exact_in_eighths(plan.down.weight) && exact_in_eighths(plan.across.weight);
            }
            break;
    }
    return plan;
}

template <typename T>
void run_rows(const Plan& plan, const T* in, T* out, const Planes& p, std::int64_t begin, std::int64_t end) {
    switch (plan.form) {
        case Form::NEAREST: nearest_rows(in, out, p, plan.down, plan.across, begin, end); break;
        case Form::SEPARABLE: separable_rows(in, out, p, plan.down, plan.across, plan.sum, begin, end); break;
        case Form::CORNERS:
#if defined(__x86_64__)
            if constexpr (std::is_same_v<T, std::uint8_t>) {
                if (plan.bytes_in_single) {
                    corner_rows_of_bytes(in, out, p, plan.down, plan.corners, plan.exact_sums, begin, end);
                    break;
                }
            }
#endif
            corner_rows(in, out, p, plan.down, plan.corners, begin, end);
            break;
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

// Whether bilinear resizes of bytes with their channels last computed with `a` give the library's
// resize of the bytes in floats, rounded to nearest and saturated, on small random images (up
// and down, odd sizes, twice up where many sums fall midway between two bytes).
bool bytes_match_library(const Arithmetic& a) {
    struct Probe {
        std::int64_t H, W, h, w;
        bool align_corners;
    };
    const Probe probes[] = {{13, 17, 29, 11, false}, {40, 33, 17, 50, false}, {9, 31, 23, 7, true},
                            {24, 40, 48, 80, false}, {30, 20, 41, 37, false}, {20, 100, 23, 19, false}};
    const auto generator = at::make_generator<at::CPUGeneratorImpl>(20240601);
    for (const Probe& probe : probes) {
        const at::Tensor bytes = at::randint(0, 256, {2, 3, probe.H, probe.W}, generator, at::kByte)
                                     .contiguous(at::MemoryFormat::ChannelsLast);
        const at::Tensor expected =
            at::upsample_bilinear2d(bytes.to(at::kFloat), {probe.h, probe.w}, probe.align_corners)
                .round()
                .clamp(0, 255)
                .to(at::kByte)
                .contiguous();
        const at::Tensor got =
            run_plan(bytes, probe.h, probe.w, BandedResize::BILINEAR, probe.align_corners, a, {}).contiguous();
        if (!at::equal(got, expected)) return false;
    }
    return true;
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
    for (Arithmetic a : candidates) {
        bool equal = true;
        for (std::size_t i = 0; i < inputs.size() && equal; ++i) {
            const Probe& probe = probes[i];
            const bool corners = probe.align_corners && mode != BandedResize::NEAREST;
            equal = at::equal(run_plan(inputs[i], probe.h, probe.w, mode, corners, a, {}).contiguous(), expected[i]);
        }
        if (!equal) continue;
        if (mode == BandedResize::BILINEAR && channels_last && cpu_has_fma()) {
            a.bytes_in_single = true;
            if (!bytes_match_library(a)) a.bytes_in_single = false;
        }
        return a;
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
