// Multisampled and sliced inference over plain functions standing in for a model: on models
// where the tiles and samples must agree with one whole pass (pointwise, scaling), they do;
// every refused argument is refused with its text before any pass runs.
#include <gtest/gtest.h>

#include <ATen/core/Tensor.h>
#include <ATen/Context.h>
#include <ATen/ops/allclose.h>
#include <ATen/ops/avg_pool2d.h>
#include <ATen/ops/full.h>
#include <ATen/ops/rand.h>
#include <ATen/TensorOperators.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "inference/server/sampled_inference.hpp"
#include "quelt/core/error.hpp"
#include "tests/core/refusal.hpp"

namespace {

using namespace quelt::ml_core;
using quelt_test::expect_refusal;

QueltTensor image(std::int64_t height, std::int64_t width, std::int64_t channels = 3, int seed = 1) {
    at::manual_seed(seed);
    return QueltTensor(at::rand({1, channels, height, width}), OrderEnum::BCHW, ColorFormatEnum::RGB,
                       ValueRangeEnum::ZERO_TO_ONE);
}

// A model stand-in that counts its passes and keeps the inputs of the last one.
struct Model {
    std::function<QueltTensor(const QueltTensor&)> body;
    int passes = 0;
    std::vector<std::vector<std::int64_t>> input_sizes;

    ForwardPass forward() {
        return [this](std::vector<QueltIValue> inputs) {
            ++passes;
            std::vector<QueltIValue> outputs;
            for (const auto& input : inputs) {
                if (!input.is_tensor()) continue;
                input_sizes.push_back(get_sizes(input.get_tensor().tensor));
                outputs.emplace_back(body(input.get_tensor()));
            }
            return outputs;
        };
    }
};

// x * 2 + 1: every output pixel depends on its input pixel only.
QueltTensor pointwise(const QueltTensor& x) {
    QueltTensor y = x;
    y.tensor = x.tensor * 2.0 + 1.0;
    return y;
}

// Doubles the resolution (each pixel repeated 2 x 2), after the pointwise step.
QueltTensor upscale(const QueltTensor& x) {
    QueltTensor y = pointwise(x).to_order(OrderEnum::BCHW);
    y.tensor = y.tensor.repeat_interleave(2, 2).repeat_interleave(2, 3);
    return y.to_order(x.order);
}

QueltTensor only_tensor(const std::vector<QueltIValue>& outputs) {
    EXPECT_EQ(outputs.size(), 1u);
    return outputs.at(0).get_tensor();
}

void expect_same_image(const QueltTensor& actual, const QueltTensor& expected) {
    ASSERT_EQ(get_sizes(actual.tensor), get_sizes(expected.tensor));
    EXPECT_TRUE(at::allclose(actual.tensor, expected.tensor, 1e-5, 1e-5))
        << (actual.tensor - expected.tensor).abs().max().item<double>();
    EXPECT_EQ(actual.order, expected.order);
    EXPECT_EQ(actual.color_format, expected.color_format);
    EXPECT_EQ(actual.value_range, expected.value_range);
}

TEST(Halton, TablesKeepTheRecurrencesRounding) {
    EXPECT_EQ(halton_value(2, 0), 0.5);
    EXPECT_EQ(halton_value(2, 1), 0.25);
    EXPECT_EQ(halton_value(2, 2), 0.75);
    EXPECT_EQ(halton_value(2, 3), 0.125);
    EXPECT_NEAR(halton_value(3, 0), 1.0 / 3.0, 1e-15);
    EXPECT_NEAR(halton_value(3, 1), 2.0 / 3.0, 1e-15);
    // Not the double nearest to 1/9: with an extension of 9 the shift is 0, not 1.
    EXPECT_EQ(halton_value(3, 2), 0.11111111111111105);
    EXPECT_EQ(static_cast<int>(halton_value(3, 2) * 9), 0);
    EXPECT_NEAR(halton_value(5, 0), 0.2, 1e-15);
    EXPECT_NEAR(halton_value(7, 1), 2.0 / 7.0, 1e-15);
    // Samples 2 with an extension of 8: shifts {4, 2} and {2, 5}.
    EXPECT_EQ(static_cast<int>(halton_value(2, 1) * 8), 2);
    EXPECT_EQ(static_cast<int>(halton_value(3, 1) * 8), 5);

    expect_refusal<std::invalid_argument>([] { halton_value(4, 0); },
                                          "not implemented: no Halton table of base 4 (bases 2, 3, 5 and 7 have one)");
    const std::pair<int, std::string> outside[] = {
        {256, "halton index 256 out of range: the tables hold points 0 to 255"},
        {-1, "halton index -1 out of range: the tables hold points 0 to 255"},
    };
    for (const auto& [index, text] : outside) expect_refusal<std::out_of_range>([&] { halton_value(2, index); }, text);
    EXPECT_GT(halton_value(2, 255), 0.0);
}

TEST(Multisampling, OneSampleIsOnePlainPass) {
    Model model{pointwise};
    MultisampleInferenceArgs m;
    m.samples = 1;
    m.max_extension = -5;  // not used by a single pass
    const QueltTensor x = image(6, 5);
    expect_same_image(only_tensor(run_multisampled(model.forward(), {QueltIValue(x)}, m, false, "")), pointwise(x));
    EXPECT_EQ(model.passes, 1);
    EXPECT_EQ(model.input_sizes.at(0), (std::vector<std::int64_t>{1, 3, 6, 5}));
}

// The shifted and mirrored samples of a pointwise model, un-shifted and averaged, are the
// whole pass, in one batch or sample by sample, with every padding mode.
TEST(Multisampling, PointwiseModelAgreesWithOnePass) {
    const QueltTensor x = image(12, 9);
    for (const int parallel : {1, 0})
        for (const int mirroring : {0, 1})
            for (const int samples : {2, 5, 8})
                for (const int padding : {0, 1, 2}) {
                    SCOPED_TRACE(testing::Message() << "parallel " << parallel << " mirroring " << mirroring
                                                    << " samples " << samples << " padding " << padding);
                    Model model{pointwise};
                    MultisampleInferenceArgs m;
                    m.parallel = parallel;
                    m.samples = samples;
                    m.allow_mirroring = mirroring;
                    m.max_extension = 6;
                    m.padding_mode = padding;
                    expect_same_image(only_tensor(run_multisampled(model.forward(), {QueltIValue(x)}, m, false, "")),
                                      pointwise(x));
                    EXPECT_EQ(model.passes, parallel ? 1 : samples);
                    EXPECT_EQ(model.input_sizes.at(0).at(0), parallel ? samples : 1);
                    EXPECT_EQ(model.input_sizes.at(0).at(2), 12 + 6);
                }
}

// The output to input ratio is applied as a number: a model that doubles the size has its
// shifts undone at twice the offsets, and one that halves it (constant image, so any shift
// gives the same pixels) still comes back at the whole pass's size instead of keeping the
// padding.
TEST(Multisampling, SizeRatiosAboveAndBelowOne) {
    const QueltTensor x = image(8, 10);
    Model doubling{upscale};
    MultisampleInferenceArgs m;
    m.samples = 4;
    m.allow_mirroring = 1;
    m.max_extension = 4;
    m.result_to_input_num = 2;
    expect_same_image(only_tensor(run_multisampled(doubling.forward(), {QueltIValue(x)}, m, false, "")), upscale(x));

    const auto halve = [](const QueltTensor& v) {
        QueltTensor y = v;
        y.tensor = at::avg_pool2d(v.tensor, {2, 2});
        return y;
    };
    QueltTensor flat = x;
    flat.tensor = at::full({1, 3, 8, 10}, 0.25f);
    Model halving{halve};
    m.result_to_input_num = 1;
    m.result_to_input_denum = 2;
    m.padding_mode = 0;
    expect_same_image(only_tensor(run_multisampled(halving.forward(), {QueltIValue(flat)}, m, false, "")), halve(flat));
}

// The average is labelled like the model's output (order, colour format, value range), not
// like the zeros it was summed into.
TEST(Multisampling, AverageKeepsTheOutputsLabels) {
    QueltTensor x(at::rand({1, 6, 7, 3}) * 255.0, OrderEnum::BHWC, ColorFormatEnum::BGR, ValueRangeEnum::ZERO_TO_255);
    Model model{pointwise};
    MultisampleInferenceArgs m;
    m.samples = 3;
    m.max_extension = 2;
    const QueltTensor y = only_tensor(run_multisampled(model.forward(), {QueltIValue(x)}, m, false, ""));
    EXPECT_EQ(y.value_range, ValueRangeEnum::ZERO_TO_255);
    EXPECT_EQ(y.color_format, ColorFormatEnum::BGR);
    expect_same_image(y, pointwise(x));
}

TEST(Slicing, OneSliceIsOnePlainPass) {
    Model model{pointwise};
    SlicedInferenceArgs s;
    s.slices = 1;
    s.overlap = 1000;  // not used by a single pass
    const QueltTensor x = image(7, 4);
    expect_same_image(only_tensor(run_sliced(model.forward(), {QueltIValue(x)}, s)), pointwise(x));
    EXPECT_EQ(model.passes, 1);
}

// Bands of a pointwise model joined are the whole pass; a height that the slice count does not
// divide loses no rows (the last band takes them).
TEST(Slicing, PointwiseModelAgreesWithOnePass) {
    struct Case {
        std::int64_t height;
        int slices, overlap;
        std::vector<std::int64_t> band_heights;
    };
    for (const Case& c : {Case{100, 2, 10, {60, 60}}, Case{101, 2, 0, {50, 51}}, Case{103, 4, 5, {30, 35, 35, 33}},
                          Case{9, 3, 3, {6, 9, 6}}, Case{5, 5, 1, {2, 3, 3, 3, 2}}}) {
        SCOPED_TRACE(testing::Message() << c.height << " rows, " << c.slices << " slices, overlap " << c.overlap);
        Model model{pointwise};
        SlicedInferenceArgs s;
        s.slices = c.slices;
        s.overlap = c.overlap;
        const QueltTensor x = image(c.height, 6);
        expect_same_image(only_tensor(run_sliced(model.forward(), {QueltIValue(x)}, s)), pointwise(x));
        std::vector<std::int64_t> heights;
        for (const auto& sizes : model.input_sizes) heights.push_back(sizes.at(2));
        EXPECT_EQ(heights, c.band_heights);
    }
}

// A BHWC input is cut along its height, and a model that doubles the size drops twice the
// overlap from its outputs.
TEST(Slicing, OtherOrdersAndSizeRatios) {
    QueltTensor hwc(at::rand({1, 21, 5, 3}), OrderEnum::BHWC, ColorFormatEnum::RGB, ValueRangeEnum::ZERO_TO_ONE);
    Model model{upscale};
    SlicedInferenceArgs s;
    s.slices = 3;
    s.overlap = 2;
    s.result_to_input_num = 2;
    expect_same_image(only_tensor(run_sliced(model.forward(), {QueltIValue(hwc)}, s)), upscale(hwc));
    for (const auto& sizes : model.input_sizes) EXPECT_EQ(sizes.at(3), 3);  // channels stay last
}

// A record's rule for the height (min, modulo_by) widens each band to a height it accepts, down
// first and up where the image ends; the joined result is still the whole pass.
TEST(Slicing, BandsGrowToTheRecordsHeightRule) {
    struct Case {
        std::int64_t height;
        int slices, overlap;
        SliceHeightRule rule;
        std::vector<std::int64_t> band_heights;
    };
    const auto rule = [](std::int64_t min, std::int64_t max, std::int64_t modulo_by) {
        return SliceHeightRule{min, max, modulo_by, 2, "input 0 ('image')", "model m"};
    };
    for (const Case& c : {
             // 784 rows per band before: not a multiple of 32.
             Case{1504, 2, 32, rule(-1, -1, 32), {800, 800}},
             Case{1504, 2, 32, rule(-1, 1024, 64), {832, 832}},
             Case{100, 4, 2, rule(40, -1, 0), {40, 40, 40, 40}},
             Case{103, 4, 5, rule(-1, -1, 8), {32, 40, 40, 40}},
             // Already fitting: the bands stay as they are.
             Case{100, 2, 10, rule(-1, 64, 4), {60, 60}},
         }) {
        SCOPED_TRACE(testing::Message() << c.height << " rows, " << c.slices << " slices, overlap " << c.overlap);
        Model model{pointwise};
        SlicedInferenceArgs s;
        s.slices = c.slices;
        s.overlap = c.overlap;
        const QueltTensor x = image(c.height, 3);
        expect_same_image(only_tensor(run_sliced(model.forward(), {QueltIValue(x)}, s, {c.rule})), pointwise(x));
        std::vector<std::int64_t> heights;
        for (const auto& sizes : model.input_sizes) heights.push_back(sizes.at(2));
        EXPECT_EQ(heights, c.band_heights);
    }
}

// A model that doubles the size, with bands widened by the rule: each output keeps the rows of
// its own band.
TEST(Slicing, WidenedBandsWithASizeRatio) {
    Model model{upscale};
    SlicedInferenceArgs s;
    s.slices = 3;
    s.overlap = 2;
    s.result_to_input_num = 2;
    const QueltTensor x = image(50, 4);
    const SliceHeightRule rule{-1, -1, 16, 2, "input 0", "model m"};
    expect_same_image(only_tensor(run_sliced(model.forward(), {QueltIValue(x)}, s, {rule})), upscale(x));
    for (const auto& sizes : model.input_sizes) EXPECT_EQ(sizes.at(2) % 16, 0);
}

// A band that no height within the rule and the image can hold is refused before any pass, with
// the slice and the rule named.
TEST(Slicing, BandsTheRuleCannotHoldAreRefused) {
    struct Case {
        std::int64_t height;
        int slices, overlap;
        SliceHeightRule rule;
        std::string text;
    } cases[] = {
        {1504,
         2,
         32,
         {-1, 512, 0, 2, "input 0 ('image')", "model m"},
         "slice 0 of 2 (rows 0 to 783 of input 0 ('image') of model m, 784 rows) does not fit the record's rule for "
         "its "
         "height (dimension 2: max 512): use more slices, or a smaller overlap than 32"},
        {1504,
         2,
         32,
         {-1, 790, 32, 2, "input 0 ('image')", "model m"},
         "slice 0 of 2 (rows 0 to 783 of input 0 ('image') of model m, 784 rows) does not fit the record's rule for "
         "its "
         "height (dimension 2: max 790, modulo_by 32): the 800 rows it needs are above max 790; use more slices"},
        {100,
         2,
         0,
         {120, -1, 0, 1, "input 1", "model m"},
         "slice 0 of 2 (rows 0 to 49 of input 1 of model m, 50 rows) does not fit the record's rule for its height "
         "(dimension 1: min 120): it needs 120 rows and the image has 100; use fewer slices"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Model model{pointwise};
        SlicedInferenceArgs s;
        s.slices = c.slices;
        s.overlap = c.overlap;
        const auto lines = expect_refusal<MessageToUserException>(
            [&] { run_sliced(model.forward(), {QueltIValue(image(c.height, 2))}, s, {c.rule}); }, c.text);
        EXPECT_EQ(lines, std::vector<std::string>{c.text});
        EXPECT_EQ(model.passes, 0);
    }
}

// A pass the model refuses names the slice it was running.
TEST(Slicing, ARefusedPassNamesItsSlice) {
    SlicedInferenceArgs s;
    s.slices = 2;
    s.overlap = 4;
    const ForwardPass refuses_the_second = [passes = 0](std::vector<QueltIValue> inputs) mutable {
        if (++passes == 2) raise_for_user("the model refuses this");
        return inputs;
    };
    expect_refusal<MessageToUserException>([&] { run_sliced(refuses_the_second, {QueltIValue(image(40, 2))}, s); },
                                           "slice 1 of 2 (input rows 16 to 39): the model refuses this");
}

TEST(Slicing, NonTensorInputsPassAndNonTensorOutputsAreRefused) {
    SlicedInferenceArgs s;
    s.slices = 2;
    s.overlap = 1;
    int passes = 0;
    const ForwardPass keeps_text = [&](std::vector<QueltIValue> inputs) {
        ++passes;
        EXPECT_EQ(inputs.at(1).get_string(), "prompt");
        return std::vector<QueltIValue>{QueltIValue(std::string("text"))};
    };
    const auto lines = expect_refusal<quelt::ml_core::QueltError>(
        [&] {
            run_sliced(keeps_text, {QueltIValue(image(8, 4)), QueltIValue(std::string("prompt"))}, s);
        },
        "sliced inference needs tensor outputs, output 0 is class std::string");
    EXPECT_EQ(passes, 1);
    EXPECT_FALSE(lines.empty());
}

// Every argument a sampled run cannot work with is refused before a pass runs.
TEST(SampledRuns, RefusedArguments) {
    struct Case {
        std::string name;
        std::function<std::vector<QueltIValue>(const ForwardPass&)> call;
        std::string text;
    };
    const auto multi = [](auto change, QueltTensor x = image(8, 8)) {
        return [change, x](const ForwardPass& forward) {
            MultisampleInferenceArgs m;
            m.samples = 2;
            change(m);
            return run_multisampled(forward, {QueltIValue(x)}, m, false, "");
        };
    };
    const auto sliced = [](auto change, QueltTensor x = image(8, 8)) {
        return [change, x](const ForwardPass& forward) {
            SlicedInferenceArgs s;
            s.slices = 2;
            s.overlap = 1;
            change(s);
            return run_sliced(forward, {QueltIValue(x)}, s);
        };
    };
    QueltTensor three_d(at::rand({3, 8, 8}), OrderEnum::CHW, ColorFormatEnum::RGB, ValueRangeEnum::ZERO_TO_ONE);
    QueltTensor batch(at::rand({2, 3, 8, 8}), OrderEnum::BCHW, ColorFormatEnum::RGB, ValueRangeEnum::ZERO_TO_ONE);
    const std::vector<Case> cases = {
        {"no samples", multi([](auto& m) { m.samples = 0; }), "sample count must be between 1 and 256, got 0"},
        {"negative samples", multi([](auto& m) { m.samples = -3; }), "sample count must be between 1 and 256, got -3"},
        {"more samples than the tables", multi([](auto& m) { m.samples = 257; }),
         "sample count must be between 1 and 256, got 257"},
        {"negative extension", multi([](auto& m) { m.max_extension = -1; }),
         "jitter extension must not be negative, got -1"},
        {"zero ratio denominator", multi([](auto& m) { m.result_to_input_denum = 0; }),
         "output to input size ratio must be positive, got 1/0"},
        {"negative ratio", multi([](auto& m) { m.result_to_input_num = -2; }),
         "output to input size ratio must be positive, got -2/1"},
        {"three-dimensional input", multi([](auto&) {}, three_d),
         "multisampled inference needs four-dimensional image inputs, input 0 has 3 dimensions"},
        {"batch of two", multi([](auto&) {}, batch), "multisampled inference needs single images, input 0 holds 2"},
        {"no slices", sliced([](auto& s) { s.slices = 0; }), "slice count must be at least 1, got 0"},
        {"negative slices", sliced([](auto& s) { s.slices = -1; }), "slice count must be at least 1, got -1"},
        {"negative overlap", sliced([](auto& s) { s.overlap = -1; }), "slice overlap must not be negative, got -1"},
        {"zero ratio", sliced([](auto& s) { s.result_to_input_num = 0; }),
         "output to input size ratio must be positive, got 0/1"},
        {"overlap larger than a band", sliced([](auto& s) { s.overlap = 5; }),
         "slice overlap 5 is larger than a slice of 4 rows"},
        {"more slices than rows", sliced([](auto& s) { s.slices = 9; }), "cannot cut 8 rows into 9 slices"},
        {"three-dimensional slice input", sliced([](auto&) {}, three_d),
         "sliced inference needs four-dimensional image inputs, input 0 has 3 dimensions"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Model model{pointwise};
        const auto lines = expect_refusal<QueltError>([&] { c.call(model.forward()); }, c.text);
        EXPECT_EQ(lines, std::vector<std::string>{c.text});
        EXPECT_EQ(model.passes, 0);
    }
}

}  // namespace
