#include "inference/server/sampled_inference.hpp"

#include <ATen/core/Tensor.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <stdexcept>

#include <fmt/format.h>

#include "core/cancellation.hpp"
#include "quelt/core/error.hpp"
#include "quelt/logging.hpp"

namespace quelt {
namespace ml_core {

namespace {

// A cancel of the evaluation ends a run of several passes before the next pass.
void stop_if_cancelled(const char* what, std::int64_t i, std::int64_t n) {
    if (!cancel_requested()) return;
    Logging::logger.log(Logging::kInfo, "model run cancelled before {} {} of {}", what, i, n);
    throw InterruptCancelException();
}

// The first 256 points of the Halton sequence in `base`, by the incremental recurrence; the
// tables keep the recurrence's rounding (base 3, entry 2 is 0.11111111111111105, not 1/9).
constexpr std::array<double, kMaxSamples> halton_table(int base) {
    std::array<double, kMaxSamples> table{};
    double v = 0.0;
    for (int k = 0; k < kMaxSamples; ++k) {
        const double x = 1.0 - v - 1e-10;
        double y = 1.0 / base;
        if (x > y) {
            v = v + y;
        } else {
            double h = y;
            while (x <= y) {
                h = y;
                y = y / base;
            }
            v = v + (h + y - 1.0);
        }
        table[static_cast<std::size_t>(k)] = v;
    }
    return table;
}

constexpr auto kHalton2 = halton_table(2);
constexpr auto kHalton3 = halton_table(3);
constexpr auto kHalton5 = halton_table(5);
constexpr auto kHalton7 = halton_table(7);

void check_ratio(std::int32_t num, std::int32_t denum) {
    if (num < 1 || denum < 1) raise_logged("output to input size ratio must be positive, got {}/{}", num, denum);
}

// A tensor input of a sampled run: a single image in a four-dimensional order.
void check_image_input(const QueltTensor& t, std::size_t position, const char* run) {
    if (t.tensor.dim() != 4)
        raise_logged("{} inference needs four-dimensional image inputs, input {} has {} dimensions", run, position,
                     t.tensor.dim());
}

QueltTensor output_tensor(const QueltIValue& value, std::size_t position, const char* run) {
    if (!value.is_tensor())
        raise_logged("{} inference needs tensor outputs, output {} is {}", run, position, value.type_name());
    const QueltTensor t = value.get_tensor();
    if (t.tensor.dim() != 4)
        raise_logged("{} inference needs four-dimensional image outputs, output {} has {} dimensions", run, position,
                     t.tensor.dim());
    return t;
}

QueltTensor rows(const QueltTensor& bchw, std::int64_t begin, std::int64_t end) {
    QueltTensor part = bchw;
    part.tensor = bchw.tensor.slice(2, begin, end);
    return part;
}

}  // namespace

double halton_value(int base, int index) {
    const std::array<double, kMaxSamples>* table = nullptr;
    switch (base) {
        case 2: table = &kHalton2; break;
        case 3: table = &kHalton3; break;
        case 5: table = &kHalton5; break;
        case 7: table = &kHalton7; break;
        default:
            raise_logged<std::invalid_argument>(
                "not implemented: no Halton table of base {} (bases 2, 3, 5 and 7 have one)", base);
    }
    if (index < 0 || index >= kMaxSamples)
        raise_logged<std::out_of_range>("halton index {} out of range: the tables hold points 0 to {}", index,
                                        kMaxSamples - 1);
    return (*table)[static_cast<std::size_t>(index)];
}

void check_multisample_args(const MultisampleInferenceArgs& m) {
    if (m.samples < 1 || m.samples > kMaxSamples)
        raise_logged("sample count must be between 1 and {}, got {}", kMaxSamples, m.samples);
    if (m.samples == 1) return;
    if (m.max_extension < 0) raise_logged("jitter extension must not be negative, got {}", m.max_extension);
    check_ratio(m.result_to_input_num, m.result_to_input_denum);
}

void check_sliced_args(const SlicedInferenceArgs& s) {
    if (s.slices < 1) raise_logged("slice count must be at least 1, got {}", s.slices);
    if (s.slices == 1) return;
    if (s.overlap < 0) raise_logged("slice overlap must not be negative, got {}", s.overlap);
    check_ratio(s.result_to_input_num, s.result_to_input_denum);
}

namespace {

// The jitter of each sample in input pixels: x from the base-2 Halton sequence, y from base 3.
struct SampleShifts {
    std::vector<int> x, y;
};

SampleShifts sample_shifts(const MultisampleInferenceArgs& m) {
    SampleShifts shifts;
    for (int i = 0; i < m.samples; ++i) {
        shifts.x.push_back(static_cast<int>(halton_value(2, i) * m.max_extension));
        shifts.y.push_back(static_cast<int>(halton_value(3, i) * m.max_extension));
    }
    return shifts;
}

// Every tensor input becomes one batch of all its jittered samples (odd samples mirrored when
// mirroring is allowed); other inputs pass as they are.
std::vector<QueltIValue> jittered_batches(const std::vector<QueltIValue>& inputs, const MultisampleInferenceArgs& m,
                                          const SampleShifts& shifts, bool plot, const std::string& pretty_name) {
    const bool mirror = m.allow_mirroring != 0;
    std::vector<QueltIValue> batched;
    batched.reserve(inputs.size());
    for (std::size_t position = 0; position < inputs.size(); ++position) {
        const QueltIValue& input = inputs[position];
        if (!input.is_tensor()) {
            batched.push_back(input);
            continue;
        }
        const QueltTensor t = input.get_tensor();
        check_image_input(t, position, "multisampled");
        if (t.tensor.size(0) != 1)
            raise_logged("multisampled inference needs single images, input {} holds {}", position, t.tensor.size(0));
        std::vector<QueltTensor> samples;
        samples.reserve(static_cast<std::size_t>(m.samples));
        for (int i = 0; i < m.samples; ++i) {
            Logging::logger.log(Logging::kDebug, "{}", int_list_text(get_sizes(t.tensor)));
            QueltTensor s = t;
            if (i % 2 == 1 && mirror) s = s.flip_lr();
            if (plot) s.plot("curr before (" + pretty_name + ")");
            s = s.jitter(shifts.x[static_cast<std::size_t>(i)], shifts.y[static_cast<std::size_t>(i)], m.max_extension,
                         m.padding_mode, m.jitter_keep_size != 0, m.jitter_interpolation);
            if (plot) s.plot("curr jittered (" + pretty_name + ")");
            samples.push_back(std::move(s));
        }
        batched.emplace_back(QueltTensor::cat(std::move(samples), 0, get_device(t.tensor), get_data_type(t.tensor),
                                              t.color_format, true));
    }
    return batched;
}

// The batches through one pass per sample, each output's samples joined into one batch again.
// A value that is not a tensor is taken from the first sample.
std::vector<QueltIValue> forward_each_sample(const ForwardPass& forward, const std::vector<QueltIValue>& batched,
                                             int n) {
    std::vector<QueltIValue> results;
    std::vector<std::vector<QueltTensor>> per_output;
    for (int i = 0; i < n; ++i) {
        stop_if_cancelled("sample", i, n);
        std::vector<QueltIValue> sample_inputs;
        sample_inputs.reserve(batched.size());
        for (const QueltIValue& value : batched) {
            if (!value.is_tensor()) {
                sample_inputs.push_back(value);
                continue;
            }
            const QueltTensor t = value.get_tensor();
            QueltTensor sample = t;
            sample.tensor = t.tensor.slice(0, i, i + 1);
            sample_inputs.emplace_back(std::move(sample));
        }
        std::vector<QueltIValue> outputs = forward(std::move(sample_inputs));
        if (i == 0) {
            results = outputs;
            per_output.resize(outputs.size());
        }
        for (std::size_t j = 0; j < results.size() && j < outputs.size(); ++j)
            if (results[j].is_tensor()) per_output[j].push_back(output_tensor(outputs[j], j, "multisampled"));
    }
    for (std::size_t j = 0; j < results.size(); ++j) {
        if (!results[j].is_tensor()) continue;
        const QueltTensor& first = per_output[j].front();
        results[j] = QueltIValue(QueltTensor::cat(per_output[j], 0, get_device(first.tensor),
                                                  get_data_type(first.tensor), first.color_format, true));
    }
    return results;
}

// The average of an output's samples with their shifts undone in output pixels. The ratio is
// applied as a real number (rounded to whole pixels), so a model that halves the size still
// has its shifts undone.
QueltTensor unshifted_average(const QueltTensor& r, std::size_t j, const MultisampleInferenceArgs& m,
                              const SampleShifts& shifts) {
    const int n = m.samples;
    const bool mirror = m.allow_mirroring != 0;
    const double ratio = static_cast<double>(m.result_to_input_num) / static_cast<double>(m.result_to_input_denum);
    const double extension = std::round(static_cast<double>(m.max_extension) * ratio);
    if (r.tensor.size(0) != n)
        raise_logged("multisampled output {} holds {} images for {} samples", j, r.tensor.size(0), n);
    const std::int64_t height = r.get_height(), width = r.get_width();
    const bool undo = extension < static_cast<double>(height) && extension < static_cast<double>(width);
    const std::int64_t f = undo ? static_cast<std::int64_t>(extension) : 0;
    const QueltTensor bchw = r.to_order(OrderEnum::BCHW);
    QueltTensor sum = QueltTensor::zeros({1, bchw.tensor.size(1), height - f, width - f}, OrderEnum::BCHW,
                                         get_device(r.tensor), get_data_type(r.tensor), r.color_format);
    // The average is a value of the model's output, in its range.
    sum.value_range = r.value_range;
    Logging::logger.log(Logging::kDebug, "samples: {}", n);
    Logging::logger.log(Logging::kDebug, "r shape {}", int_list_text(get_sizes(r.tensor)));
    for (int i = 0; i < n; ++i) {
        QueltTensor s = bchw.select(i);
        if (undo) {
            const auto x = static_cast<int>(std::lround(shifts.x[static_cast<std::size_t>(i)] * ratio));
            const auto y = static_cast<int>(std::lround(shifts.y[static_cast<std::size_t>(i)] * ratio));
            s = s.dejitter(x, y, static_cast<int>(f));
        }
        if (i % 2 == 1 && mirror) s = s.flip_lr();
        sum = sum + s;
    }
    return sum.div(static_cast<double>(n)).to_order(r.order);
}

}  // namespace

std::vector<QueltIValue> run_multisampled(const ForwardPass& forward, std::vector<QueltIValue> inputs,
                                          const MultisampleInferenceArgs& m, bool plot,
                                          const std::string& pretty_name) {
    check_multisample_args(m);
    if (m.samples == 1) return forward(std::move(inputs));
    Logging::logger.log(Logging::kDebug, "max extension: {}", m.max_extension);
    const SampleShifts shifts = sample_shifts(m);
    Logging::logger.log(Logging::kDebug, "run multisampling with {} samples", m.samples);
    const std::vector<QueltIValue> batched = jittered_batches(inputs, m, shifts, plot, pretty_name);
    std::vector<QueltIValue> results =
        m.parallel != 0 ? forward(batched) : forward_each_sample(forward, batched, m.samples);
    for (std::size_t j = 0; j < results.size(); ++j)
        if (results[j].is_tensor())
            results[j] = QueltIValue(unshifted_average(output_tensor(results[j], j, "multisampled"), j, m, shifts));
    Logging::logger.log(Logging::kInfo, "return from multi forward");
    return results;
}

namespace {

// Rows [begin, end) of an input image go into one pass; rows [core_begin, core_end) of them
// are what the pass contributes to the joined result.
struct SliceWindow {
    std::int64_t begin, end, core_begin, core_end;
};

std::string rule_text(const SliceHeightRule& rule) {
    std::string text;
    const auto add = [&text](const std::string& part) { text += (text.empty() ? "" : ", ") + part; };
    if (rule.min >= 0) add(fmt::format("min {}", rule.min));
    if (rule.max >= 0) add(fmt::format("max {}", rule.max));
    if (rule.modulo_by > 1) add(fmt::format("modulo_by {}", rule.modulo_by));
    return text;
}

// The windows of the slices of an image of `height` rows: bands of height / n rows (the last
// one also takes the rows the division leaves over), each widened by the overlap on the sides
// it shares with a neighbour. A rule for the height then grows each window, downwards first
// and upwards where the image ends, to the smallest height the rule accepts; a window the
// rule cannot accept is refused before any pass runs.
std::vector<SliceWindow> slice_windows(std::int64_t height, std::int64_t n, std::int64_t overlap,
                                       const std::optional<SliceHeightRule>& rule) {
    const std::int64_t band = height / n;
    std::vector<SliceWindow> windows;
    for (std::int64_t i = 0; i < n; ++i) {
        const bool last = i == n - 1;
        SliceWindow w{};
        w.core_begin = band * i;
        w.core_end = last ? height : band * (i + 1);
        w.begin = w.core_begin - (i > 0 ? overlap : 0);
        w.end = last ? height : w.core_end + overlap;
        if (rule) {
            const std::int64_t rows = w.end - w.begin;
            std::int64_t wanted = std::max<std::int64_t>(rows, rule->min);
            if (rule->modulo_by > 1) wanted = (wanted + rule->modulo_by - 1) / rule->modulo_by * rule->modulo_by;
            const auto refuse = [&](const std::string& why) {
                raise_logged<MessageToUserException>(
                    "slice {} of {} (rows {} to {} of {} of {}, {} rows) does not fit the record's rule for its height "
                    "(dimension {}: {}): {}",
                    i, n, w.begin, w.end - 1, rule->input, rule->model, rows, rule->dimension, rule_text(*rule), why);
            };
            if (rule->max >= 0 && wanted > rule->max)
                refuse(wanted == rows
                           ? fmt::format("use more slices, or a smaller overlap than {}", overlap)
                           : fmt::format("the {} rows it needs are above max {}; use more slices", wanted, rule->max));
            if (wanted > height)
                refuse(fmt::format("it needs {} rows and the image has {}; use fewer slices", wanted, height));
            if (wanted != rows) {
                w.end = std::min(height, w.begin + wanted);
                w.begin = w.end - wanted;
                Logging::logger.log(Logging::kDebug, "slice {} widened to rows {} to {} for the rule {}", i, w.begin,
                                    w.end - 1, rule_text(*rule));
            }
        }
        windows.push_back(w);
    }
    return windows;
}

// Rows of a slice's output, scaled by the output-to-input ratio as the overlap is.
std::int64_t output_rows(const SlicedInferenceArgs& s, std::int64_t input_rows) {
    return static_cast<std::int64_t>(static_cast<float>(s.result_to_input_num) /
                                     static_cast<float>(s.result_to_input_denum) * static_cast<float>(input_rows));
}

// Every tensor input in BCHW with its windows, checked before any pass runs. The first tensor
// input's windows say which rows of each output make the result.
struct SlicePlan {
    std::vector<QueltTensor> images;
    std::vector<std::vector<SliceWindow>> windows;
    std::optional<std::size_t> first_tensor;

    // Window i of the first tensor input; null without tensor inputs.
    const SliceWindow* reference(std::int64_t i) const {
        return first_tensor ? &windows[*first_tensor][static_cast<std::size_t>(i)] : nullptr;
    }
};

SlicePlan plan_slices(const std::vector<QueltIValue>& inputs, const SlicedInferenceArgs& s,
                      const std::vector<std::optional<SliceHeightRule>>& rules) {
    const std::int64_t n = s.slices;
    SlicePlan plan;
    plan.images.resize(inputs.size());
    plan.windows.resize(inputs.size());
    for (std::size_t position = 0; position < inputs.size(); ++position) {
        if (!inputs[position].is_tensor()) continue;
        const QueltTensor t = inputs[position].get_tensor();
        check_image_input(t, position, "sliced");
        plan.images[position] = t.to_order(OrderEnum::BCHW);
        const std::int64_t height = plan.images[position].tensor.size(2);
        if (height < n) raise_logged("cannot cut {} rows into {} slices", height, n);
        if (s.overlap > height / n)
            raise_logged("slice overlap {} is larger than a slice of {} rows", s.overlap, height / n);
        const std::optional<SliceHeightRule> rule = position < rules.size() ? rules[position] : std::nullopt;
        plan.windows[position] = slice_windows(height, n, s.overlap, rule);
        if (!plan.first_tensor) plan.first_tensor = position;
    }
    return plan;
}

// The inputs of slice i: each tensor input's window in the input's own order.
std::vector<QueltIValue> slice_inputs(const SlicePlan& plan, const std::vector<QueltIValue>& inputs, std::int64_t i,
                                      std::int64_t n) {
    std::vector<QueltIValue> sliced;
    sliced.reserve(inputs.size());
    for (std::size_t position = 0; position < inputs.size(); ++position) {
        if (!inputs[position].is_tensor()) {
            sliced.push_back(inputs[position]);
            continue;
        }
        const QueltTensor& image = plan.images[position];
        const SliceWindow& w = plan.windows[position][static_cast<std::size_t>(i)];
        Logging::logger.log(Logging::kInfo, "curr sl h {}", image.tensor.size(2) / n);
        Logging::logger.log(Logging::kDebug, "debug number: {} {} {}", image.tensor.size(2) / n, 0, w.begin);
        Logging::logger.log(Logging::kDebug, "y range {} {}", w.begin, w.end - 1);
        sliced.emplace_back(rows(image, w.begin, w.end).to_order(inputs[position].get_tensor().order));
    }
    return sliced;
}

// One pass over slice i; the model's own refusal is passed on with the slice it refused.
std::vector<QueltIValue> forward_slice(const ForwardPass& forward, std::vector<QueltIValue> inputs,
                                       const SlicePlan& plan, std::int64_t i, std::int64_t n) {
    try {
        return forward(std::move(inputs));
    } catch (const MessageToUserException& e) {
        const SliceWindow* w = plan.reference(i);
        if (w == nullptr) throw;
        raise_for_user("slice {} of {} (input rows {} to {}): {}", i, n, w->begin, w->end - 1, e.what());
    }
}

// The rows of one output of slice i that belong to the joined result: the first slice's from
// the top, the last slice's to the bottom, the overlap with a neighbour dropped. Without a
// tensor input every output is taken whole.
QueltTensor output_part(const QueltTensor& bchw, const SlicedInferenceArgs& s, const SlicePlan& plan, std::size_t r,
                        std::int64_t i) {
    const std::int64_t height = bchw.tensor.size(2);
    std::int64_t begin = 0, end = height;
    if (const SliceWindow* w = plan.reference(i)) {
        if (i > 0) begin = output_rows(s, w->core_begin - w->begin);
        if (i != s.slices - 1) end = height - output_rows(s, w->end - w->core_end);
    }
    if (end <= begin || end > height)
        raise_logged("output {} of slice {} has {} rows, too few to drop {} rows before its part and {} after", r, i,
                     height, begin, height - end);
    return rows(bchw, begin, end);
}

// Each output's parts joined along the rows, in the order the output had in the first slice.
std::vector<QueltIValue> joined_outputs(const std::vector<std::vector<QueltTensor>>& parts,
                                        const std::vector<OrderEnum>& orders) {
    std::vector<QueltIValue> results;
    results.reserve(parts.size());
    for (std::size_t r = 0; r < parts.size(); ++r) {
        const QueltTensor& first = parts[r].front();
        results.emplace_back(QueltTensor::cat(parts[r], 2, get_device(first.tensor), get_data_type(first.tensor),
                                              first.color_format, true)
                                 .to_order(orders[r]));
    }
    return results;
}

}  // namespace

std::vector<QueltIValue> run_sliced(const ForwardPass& forward, std::vector<QueltIValue> inputs,
                                    const SlicedInferenceArgs& s,
                                    const std::vector<std::optional<SliceHeightRule>>& rules) {
    check_sliced_args(s);
    const std::int64_t n = s.slices;
    if (n == 1) {
        Logging::logger.log(Logging::kDebug, "only one slicing sample, forward");
        return forward(std::move(inputs));
    }
    Logging::logger.log(Logging::kInfo, "overlap {}", s.overlap);
    const SlicePlan plan = plan_slices(inputs, s, rules);

    std::vector<std::vector<QueltTensor>> parts;
    std::vector<OrderEnum> orders;
    for (std::int64_t i = 0; i < n; ++i) {
        stop_if_cancelled("slice", i, n);
        Logging::logger.log(Logging::kDebug, "compute slice {}", i);
        const std::vector<QueltIValue> outputs = forward_slice(forward, slice_inputs(plan, inputs, i, n), plan, i, n);
        if (i == 0) {
            parts.resize(outputs.size());
            orders.resize(outputs.size());
        } else if (outputs.size() != parts.size()) {
            raise_logged("slice {} gave {} outputs, the first slice {}", i, outputs.size(), parts.size());
        }
        for (std::size_t r = 0; r < outputs.size(); ++r) {
            Logging::logger.log(Logging::kDebug, "r: {}", r);
            const QueltTensor o = output_tensor(outputs[r], r, "sliced");
            if (i == 0) orders[r] = o.order;
            parts[r].push_back(output_part(o.to_order(OrderEnum::BCHW), s, plan, r, i));
        }
    }
    return joined_outputs(parts, orders);
}

}  // namespace ml_core
}  // namespace quelt
