// Conversion steps one by one, and the one pass over a byte image that replaces a chain of them.
#include "tensor/conversion_chain.hpp"

#include <ATen/core/Tensor.h>
#include <ATen/ops/arange.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "core/recent_entries.hpp"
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

// The ranges to_value_range converts element by element, and IMAGENET, which it converts
// channel by channel with each colour's own mean and deviation: a map of each channel's values,
// which the per-channel tables give, as long as the channels are RGB or BGR (other formats
// carry alpha or mix channels).
bool range_step(Walk& w, ValueRangeEnum target) {
    using VR = ValueRangeEnum;
    if (target == w.range || w.range == VR::UNKNOWN_VALUE_RANGE) return true;
    const bool per_channel = is_rgb_or_bgr(w.color);
    const bool from = w.range == VR::ZERO_TO_ONE || w.range == VR::MINUS_ONE_TO_ONE || w.range == VR::ZERO_TO_255 ||
                      w.range == VR::ZERO_TO_32768 || (w.range == VR::IMAGENET && per_channel);
    const bool to = target == VR::ZERO_TO_ONE || target == VR::MINUS_ONE_TO_ONE || target == VR::ZERO_TO_255 ||
                    target == VR::MINUS_0_5_TO_0_5 || target == VR::ZERO_TO_32768 ||
                    target == VR::UNKNOWN_VALUE_RANGE || (target == VR::IMAGENET && per_channel);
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

constexpr std::int64_t kTableSize = 256;

// The values of each output channel for the 256 byte values, as 3 x 256 floats (row c for
// output channel c): the steps themselves run on an image of 256 pixels, with the input's
// labels, whose three channels all hold the pixel's index. Every step maps each channel's
// values on their own (IMAGENET with that channel's mean and deviation, whichever colour order
// it is in at that point) and moves whole channels, so row c of the BCHW result is what the
// steps make of the byte values of the input channel that becomes channel c.
at::Tensor channel_tables(const QueltTensor& in, const std::vector<ConversionStep>& steps) {
    const at::Tensor pixels = at::arange(kTableSize, at::kByte).unsqueeze(1).expand({kTableSize, 3});
    const std::vector<std::int64_t> sizes = in.order == OrderEnum::BHWC ? std::vector<std::int64_t>{1, 1, kTableSize, 3}
                                                                        : std::vector<std::int64_t>{1, kTableSize, 3};
    QueltTensor v(pixels.reshape(sizes), in.order, in.color_format, in.value_range);
    // The host copy by its steps: its own member would take the one pass again.
    for (const ConversionStep& s : steps)
        v = s.kind == Kind::HOST_COPY
                ? prepare_for_host_copy_by_steps(v, s.type, s.color_format, s.order, s.range, s.device)
                : apply_conversion_step(v, s);
    return v.tensor.reshape({3, kTableSize}).contiguous();
}

// The byte's value as arithmetic: q = x / divisor, rounded as a float division rounds it
// (a product with the reciprocal and one correction step, both fused), then p = q * scale +
// offset with one rounding, and in the divided form y = p / spread, rounded the same way (a
// normalisation that subtracts a mean and divides by a deviation, as IMAGENET's per channel);
// otherwise y = p. A chain's tables are taken in this form only where the form gives every one
// of the 256 values bit for bit.
struct Affine {
    float divisor = 1, reciprocal = 1, scale = 1, offset = 0, spread = 1, spread_reciprocal = 1;
};

// One form a plane; `divided` for all three or for none.
struct AffineForms {
    std::array<Affine, 3> planes;
    bool divided = false;
};

// Outputs of this many bytes or more are written around the caches: they are far larger than
// the caches, and an ordinary store reads each line from memory before it writes it.
constexpr std::int64_t kStreamBytes = std::int64_t{8} << 20;

#if defined(__x86_64__)
#define QUELT_AFFINE_TARGET __attribute__((target("avx2,fma")))

bool cpu_has_fma() {
    static const bool fma = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return fma;
}

QUELT_AFFINE_TARGET inline __m256 divide(__m256 x, float divisor, float reciprocal) {
    const __m256 d = _mm256_set1_ps(divisor), r = _mm256_set1_ps(reciprocal);
    const __m256 q0 = _mm256_mul_ps(x, r);
    return _mm256_fmadd_ps(_mm256_fnmadd_ps(q0, d, x), r, q0);
}

template <bool kDivided>
QUELT_AFFINE_TARGET inline __m256 affine_values(__m256i bytes, const Affine& f) {
    const __m256 q = divide(_mm256_cvtepi32_ps(bytes), f.divisor, f.reciprocal);
    const __m256 p = _mm256_fmadd_ps(q, _mm256_set1_ps(f.scale), _mm256_set1_ps(f.offset));
    return kDivided ? divide(p, f.spread, f.spread_reciprocal) : p;
}

// Whether the form gives the table on all 256 byte values.
template <bool kDivided>
QUELT_AFFINE_TARGET bool affine_gives(const Affine& f, const float* table) {
    alignas(32) float values[kTableSize];
    for (int x = 0; x < kTableSize; x += 8)
        _mm256_store_ps(values + x,
                        affine_values<kDivided>(
                            _mm256_add_epi32(_mm256_set1_epi32(x), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7)), f));
    return std::memcmp(values, table, sizeof values) == 0;
}

QUELT_AFFINE_TARGET inline void store8(float* out, __m256 values, bool stream) {
    if (stream)
        _mm256_stream_ps(out, values);
    else
        _mm256_storeu_ps(out, values);
}

// Sixteen bytes as floats, stored at `out` and, when given, at `copy` (both 32-byte aligned
// when `stream`).
template <bool kDivided>
QUELT_AFFINE_TARGET inline void store_values(__m128i bytes, const Affine& f, float* out, float* copy, bool stream) {
    const __m256 low = affine_values<kDivided>(_mm256_cvtepu8_epi32(bytes), f);
    const __m256 high = affine_values<kDivided>(_mm256_cvtepu8_epi32(_mm_srli_si128(bytes, 8)), f);
    store8(out, low, stream);
    store8(out + 8, high, stream);
    if (copy == nullptr) return;
    store8(copy, low, stream);
    store8(copy + 8, high, stream);
}

// Shuffles that gather channel k of sixteen interleaved three-channel pixels (48 bytes in three
// vectors) from vector v: byte j of the result is byte 3j + k of the pixels where it lies in v.
struct Deinterleave {
    alignas(16) std::int8_t masks[3][3][16];  // [channel][vector][byte]
    Deinterleave() {
        for (int k = 0; k < 3; ++k)
            for (int v = 0; v < 3; ++v)
                for (int j = 0; j < 16; ++j) {
                    const int at = 3 * j + k;
                    masks[k][v][j] = static_cast<std::int8_t>(at / 16 == v ? at % 16 : -1);
                }
    }
};

bool all_aligned(float* const rows[3]) {
    return rows[0] == nullptr ||
           (reinterpret_cast<std::uintptr_t>(rows[0]) % 32 == 0 &&
            reinterpret_cast<std::uintptr_t>(rows[1]) % 32 == 0 && reinterpret_cast<std::uintptr_t>(rows[2]) % 32 == 0);
}

// One row of W pixels into its three planes (and into the copy's, when `copy[0]` is set);
// `from` names the input channel of each plane, `f` and `tables` (256 floats a plane) the
// plane's values. Pixels are read in vectors of sixteen, interleaved (step 3) or each channel's
// bytes in a row of their own (step 1, `channel_step` apart); the last pixels through the table.
template <bool kDivided>
QUELT_AFFINE_TARGET void affine_row(const std::uint8_t* row, std::int64_t W, std::int64_t pixel_step,
                                    std::int64_t channel_step, const std::int64_t from[3], float* const out[3],
                                    float* const copy[3], const Affine f[3], const float* tables, bool stream) {
    static const Deinterleave shuffles;
    const bool aligned = stream && all_aligned(out) && all_aligned(copy);
    float* const none[3] = {nullptr, nullptr, nullptr};
    float* const* const also = copy[0] != nullptr ? copy : none;
    std::int64_t x = 0;
    if (pixel_step == 3 && channel_step == 1) {
        __m128i masks[3][3];
        for (int k = 0; k < 3; ++k)
            for (int v = 0; v < 3; ++v)
                masks[k][v] = _mm_load_si128(reinterpret_cast<const __m128i*>(shuffles.masks[k][v]));
        for (; x + 16 <= W; x += 16) {
            const auto* in = reinterpret_cast<const __m128i*>(row + 3 * x);
            const __m128i v0 = _mm_loadu_si128(in), v1 = _mm_loadu_si128(in + 1), v2 = _mm_loadu_si128(in + 2);
            __m128i channel[3];
            for (int k = 0; k < 3; ++k)
                channel[k] =
                    _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(v0, masks[k][0]), _mm_shuffle_epi8(v1, masks[k][1])),
                                 _mm_shuffle_epi8(v2, masks[k][2]));
            for (int c = 0; c < 3; ++c)
                store_values<kDivided>(channel[from[c]], f[c], out[c] + x, also[c] ? also[c] + x : nullptr, aligned);
        }
    } else if (pixel_step == 1) {
        for (; x + 16 <= W; x += 16)
            for (int c = 0; c < 3; ++c)
                store_values<kDivided>(
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + from[c] * channel_step + x)), f[c],
                    out[c] + x, also[c] ? also[c] + x : nullptr, aligned);
    }
    for (; x < W; ++x)
        for (int c = 0; c < 3; ++c) {
            out[c][x] = tables[c * kTableSize + row[from[c] * channel_step + x * pixel_step]];
            if (also[c]) also[c][x] = out[c][x];
        }
}

void finish_streaming() { _mm_sfence(); }
#else
bool cpu_has_fma() { return false; }
template <bool kDivided>
bool affine_gives(const Affine&, const float*) {
    return false;
}
template <bool kDivided>
void affine_row(const std::uint8_t*, std::int64_t, std::int64_t, std::int64_t, const std::int64_t*, float* const*,
                float* const*, const Affine*, const float*, bool) {}
void finish_streaming() {}
#endif

// The arithmetic form of a table, when it gives the table exactly: the offset is the value of
// 0, and the divisor 1 or 255 with the scale that the value of 1 or of 255 then needs.
std::optional<Affine> affine_form(const float* table) {
    for (const float divisor : {1.0f, 255.0f}) {
        Affine f;
        f.divisor = divisor;
        f.reciprocal = 1.0f / divisor;
        f.offset = table[0];
        f.scale = table[divisor == 1.0f ? 1 : 255] - table[0];
        if (std::isfinite(f.scale) && std::isfinite(f.offset) && affine_gives<false>(f, table)) return f;
    }
    return std::nullopt;
}

// The floats around `value` in the order of their distance: steps 0, 1, 2, 3, 4 give `value`,
// the next float up, the next down, the second up, the second down.
float neighbour(float value, int step) {
    const float towards = (step % 2 == 1 ? 1 : -1) * std::numeric_limits<float>::infinity();
    for (int i = 0; i < (step + 1) / 2; ++i) value = std::nextafter(value, towards);
    return value;
}

// The divided form of a table from bytes in 0..255 brought to 0..1: (x / 255 + offset) /
// spread. The values of 0 and 255, offset / spread and (1 + offset) / spread, give both up to
// their rounding, so the floats next to those estimates are tried too.
std::optional<Affine> divided_form(const float* table) {
    constexpr int kSteps = 5;  // the estimates themselves and two floats either way
    const double spread = 1.0 / (static_cast<double>(table[255]) - static_cast<double>(table[0]));
    const double offset = static_cast<double>(table[0]) * spread;
    if (!std::isfinite(spread) || !std::isfinite(offset) || spread == 0) return std::nullopt;
    Affine f;
    f.divisor = 255.0f;
    f.reciprocal = 1.0f / 255.0f;
    for (int i = 0; i < kSteps; ++i)
        for (int j = 0; j < kSteps; ++j) {
            f.spread = neighbour(static_cast<float>(spread), i);
            f.spread_reciprocal = 1.0f / f.spread;
            f.offset = neighbour(static_cast<float>(offset), j);
            if (std::isfinite(f.spread_reciprocal) && affine_gives<true>(f, table)) return f;
        }
    return std::nullopt;
}

// One arithmetic form a plane, when the CPU has them and every plane's table has one of the
// same kind.
std::optional<AffineForms> affine_forms(const float* tables) {
    if (!cpu_has_fma()) return std::nullopt;
    for (const bool divided : {false, true}) {
        AffineForms forms;
        forms.divided = divided;
        int found = 0;
        for (; found < 3; ++found) {
            const float* table = tables + found * kTableSize;
            const std::optional<Affine> f = divided ? divided_form(table) : affine_form(table);
            if (!f) break;
            forms.planes[found] = *f;
        }
        if (found == 3) return forms;
    }
    return std::nullopt;
}

// A chain's tables and arithmetic forms, with what they were computed from: a byte image's
// labels and the steps (its values depend on nothing else).
struct ChainValues {
    OrderEnum order;
    CF color;
    ValueRangeEnum range;
    std::vector<ConversionStep> steps;
    std::array<float, 3 * kTableSize> tables;  // row c: output channel c
    std::optional<AffineForms> forms;
};

bool same_step(const ConversionStep& a, const ConversionStep& b) {
    return a.kind == b.kind && a.order == b.order && a.color_format == b.color_format && a.lab_norms == b.lab_norms &&
           a.type == b.type && a.range == b.range && a.device == b.device;
}

// The values of a chain, kept for the last few chains: a model's input takes the same chain
// frame after frame, and the steps on the small image cost some ten library calls each time.
std::shared_ptr<const ChainValues> chain_values(const QueltTensor& in, const std::vector<ConversionStep>& steps) {
    // Never destroyed: images may be converted while the process ends.
    static auto* recent = new RecentEntries<std::shared_ptr<const ChainValues>>();
    const auto matches = [&](const std::shared_ptr<const ChainValues>& known) {
        return known->order == in.order && known->color == in.color_format && known->range == in.value_range &&
               std::equal(steps.begin(), steps.end(), known->steps.begin(), known->steps.end(), same_step);
    };
    std::shared_ptr<const ChainValues> values;
    if (recent->find(matches, [&](const std::shared_ptr<const ChainValues>& known) { values = known; })) return values;
    auto computed = std::make_shared<ChainValues>();
    computed->order = in.order;
    computed->color = in.color_format;
    computed->range = in.value_range;
    computed->steps = steps;
    const at::Tensor tables = channel_tables(in, steps);
    std::memcpy(computed->tables.data(), tables.data_ptr<float>(), sizeof computed->tables);
    computed->forms = affine_forms(computed->tables.data());
    recent->keep(computed);
    return computed;
}

// out[b, c, h, w] = tables[c][in[b, h, w, c or 2 - c]]: each byte read once, each float
// written once, rows split over threads. The input is read through its strides, so an image whose
// bytes lie channels first (a channels-last view of a BCHW result, as a resize gives) is
// read plane by plane where it lies instead of being rearranged into interleaved pixels first.
// With `affine`, rows whose pixels or channels lie next to each other are computed in vectors.
// `copy`, when given, receives the same floats in the same layout, written in the same pass.
at::Tensor channels_first_by_table(const at::Tensor& bhwc, const float* tables, bool swapped,
                                   const std::optional<AffineForms>& affine, float* copy) {
    const at::Tensor src = bhwc.dim() == 3 ? bhwc.unsqueeze(0) : bhwc;
    const std::int64_t B = src.size(0), H = src.size(1), W = src.size(2);
    at::Tensor out = empty_output({B, 3, H, W}, at::TensorOptions().dtype(at::kFloat));
    if (out.numel() == 0) return out;
    const std::int64_t sb = src.stride(0), sh = src.stride(1), sw = src.stride(2), sc = src.stride(3);
    const std::uint8_t* s = src.data_ptr<std::uint8_t>();
    float* d = out.data_ptr<float>();
    const std::int64_t from[3] = {swapped ? 2 : 0, 1, swapped ? 0 : 2};
    const bool vectors = affine && ((sw == 3 && sc == 1) || sw == 1);
    const bool stream = static_cast<std::int64_t>(out.nbytes()) * (copy ? 2 : 1) >= kStreamBytes;
    const std::int64_t grain = std::max<std::int64_t>(1, 16384 / std::max<std::int64_t>(W, 1));
    parallel_parts(0, B * H, grain, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t r = begin; r < end; ++r) {
            const std::int64_t b = r / H, h = r % H;
            const std::uint8_t* row = s + b * sb + h * sh;
            const std::int64_t at[3] = {((b * 3 + 0) * H + h) * W, ((b * 3 + 1) * H + h) * W,
                                        ((b * 3 + 2) * H + h) * W};
            float* const planes[3] = {d + at[0], d + at[1], d + at[2]};
            float* const copies[3] = {copy ? copy + at[0] : nullptr, copy ? copy + at[1] : nullptr,
                                      copy ? copy + at[2] : nullptr};
            if (vectors) {
                if (affine->divided)
                    affine_row<true>(row, W, sw, sc, from, planes, copies, affine->planes.data(), tables, stream);
                else
                    affine_row<false>(row, W, sw, sc, from, planes, copies, affine->planes.data(), tables, stream);
                continue;
            }
            if (copy) {
                for (int c = 0; c < 3; ++c)
                    for (std::int64_t x = 0; x < W; ++x)
                        copies[c][x] = planes[c][x] = tables[c * kTableSize + row[from[c] * sc + x * sw]];
                continue;
            }
            if (sw == 1) {
                for (int c = 0; c < 3; ++c) {
                    const std::uint8_t* in = row + from[c] * sc;
                    const float* table = tables + c * kTableSize;
                    float* o = planes[c];
                    for (std::int64_t x = 0; x < W; ++x) o[x] = table[in[x]];
                }
                continue;
            }
            const std::uint8_t* in0 = row + from[0] * sc;
            const std::uint8_t* in1 = row + from[1] * sc;
            const std::uint8_t* in2 = row + from[2] * sc;
            const float* t0 = tables;
            const float* t1 = tables + kTableSize;
            const float* t2 = tables + 2 * kTableSize;
            float* o0 = planes[0];
            float* o1 = planes[1];
            float* o2 = planes[2];
            for (std::int64_t x = 0; x < W; ++x) {
                o0[x] = t0[in0[x * sw]];
                o1[x] = t1[in1[x * sw]];
                o2[x] = t2[in2[x * sw]];
            }
        }
        if (vectors && stream) finish_streaming();  // this thread's streamed stores are seen before the pass ends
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

std::optional<QueltTensor> convert_in_one_pass(const QueltTensor& input, const std::vector<ConversionStep>& steps,
                                               OnePassForm form, void* copy) {
    const std::optional<Walk> w = walk(input, steps);
    if (!w) return std::nullopt;
    const std::shared_ptr<const ChainValues> values = chain_values(input, steps);
    QueltTensor result;
    result.tensor =
        channels_first_by_table(input.tensor, values->tables.data(), w->swapped,
                                form == OnePassForm::BEST ? values->forms : std::nullopt, static_cast<float*>(copy));
    result.order = OrderEnum::BCHW;
    result.color_format = w->color;
    result.value_range = w->range;
    return result;
}

bool one_pass_by_arithmetic(const QueltTensor& input, const std::vector<ConversionStep>& steps) {
    return walk(input, steps) && chain_values(input, steps)->forms.has_value();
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
