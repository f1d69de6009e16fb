// Element-wise, reduction, creation, shape and indexing kernels.
#include <ATen/core/Tensor.h>
#include <ATen/ops/allclose.h>
#include <ATen/ops/arange.h>
#include <ATen/ops/cat.h>
#include <ATen/ops/equal.h>
#include <ATen/ops/full.h>
#include <ATen/ops/rand.h>
#include <ATen/ops/scalar_tensor.h>
#include <ATen/ops/stack.h>
#include <ATen/ops/zeros.h>
#include <ATen/TensorOperators.h>
#include <ATen/TensorIndexing.h>
#include <cmath>

// Copying libtorch's TensorIndex into a list trips a false maybe-uninitialized warning of GCC 12.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "quelt/core/error.hpp"
#include "tests/reference_check.hpp"
#include "tests/tensor/tensor_test_support.hpp"

namespace quelt_test {
namespace {

using at::indexing::Slice;
using quelt::ml_core::QueltError;

// Exercises the tensor kernels on small inputs with hand-computed results, and on large ones
// against the library's own calls. Beside the values, the tests check the labels for order, colour
// format and value range, since a kernel may keep, replace or drop them. This helper gives a
// tensor fixed RGB and ZERO_TO_255 labels, so label checks have a known starting point. Several
// tests also read the input again after the call, because a kernel must not write into storage
// that its caller still holds.
QueltTensor labelled(at::Tensor t, OrderEnum order = OrderEnum::UNKNOWN_ORDER) {
    return QueltTensor(std::move(t), order, ColorFormatEnum::RGB, ValueRangeEnum::ZERO_TO_255);
}

TEST(ElementwiseKernels, ValuesAndLabels) {
    const QueltTensor x = labelled(floats({-7, -1.5, 0, 2, 7}, {5}));
    struct Row {
        const char* what;
        QueltTensor result;
        std::vector<double> expected;
    };
    // The kernels all run while this table is built, on the same x, so one that wrote in place
    // would spoil later rows as well as the final check. fmod keeps the sign of the dividend: -7
    // with 3 gives -1, not 2. When the clamp minimum is above the maximum, the maximum wins, so
    // clamp(3, 1) turns every value into 1.
    const Row rows[] = {
        {"abs", x.abs(), {7, 1.5, 0, 2, 7}},
        {"add", x.add(1.0), {-6, -0.5, 1, 3, 8}},
        {"add tensor", x.add(floats({1}, {1})), {-6, -0.5, 1, 3, 8}},
        {"sub", x.sub(2.0), {-9, -3.5, -2, 0, 5}},
        {"mul", x.mul(2.0), {-14, -3, 0, 4, 14}},
        {"div", x.div(2.0), {-3.5, -0.75, 0, 1, 3.5}},
        {"fmod", x.fmod(3.0), {-1, -1.5, 0, 2, 1}},
        {"pow", x.pow(2.0), {49, 2.25, 0, 4, 49}},
        {"one_minus", x.one_minus(), {8, 2.5, 1, -1, -6}},
        {"clamp", x.clamp(-1.0, 2.5), {-1, -1, 0, 2, 2.5}},
        {"clamp min above max", x.clamp(3.0, 1.0), {1, 1, 1, 1, 1}},
        {"max with tensor", QueltTensor::max_in_tensors(x, floats({0}, {1})), {0, 0, 0, 2, 7}},
        {"sin", labelled(floats({0}, {1})).sin(), {0}},
    };
    for (const Row& row : rows) {
        expect_values_near(row.result.tensor, row.expected, 1e-6);
        EXPECT_EQ(labels_of(row.result), "UNKNOWN_ORDER/RGB/ZERO_TO_255") << row.what;
    }
    EXPECT_EQ(values_of(x.tensor), (std::vector<double>{-7, -1.5, 0, 2, 7}));  // input untouched
}

// Arithmetic with a number writes large dense float results into kept blocks through the
// library's out= form; every input gives what the library's own call gives, of the same type and
// layout, and the input stays as it was.
TEST(ElementwiseKernels, NumberArithmeticGivesTheLibrarysResult) {
    // The inner braces of each entry fill the ReferenceCase base, and the values after them fill
    // op, number and, where given, transposed.
    struct Case : ReferenceCase {
        char op;  // + - * /
        double number;
        bool transposed = false;  // a non-dense view of the input
    };
    // 1 * 3 * 480 * 640 = 921600 elements, against 192 in the small case. The list needs both, and
    // also bytes and a transposed view, to cover inputs outside the large dense float path.
    const std::vector<std::int64_t> image{1, 3, 480, 640};
    const std::vector<Case> cases = {
        {{"mul image", image}, '*', 0.5},
        {{"add image", image}, '+', -3.25},
        {{"sub image", image}, '-', 1e-3},
        {{"div image", image}, '/', 7.0},
        {{"div by zero", image}, '/', 0.0},
        {{"mul doubles", {1, 3, 300, 400}, at::kDouble}, '*', 1.0 / 3},
        {{"mul transposed", image}, '*', 2.0, true},
        {{"mul small", {1, 3, 8, 8}}, '*', 0.5},
        {{"mul bytes", image, at::kByte}, '*', 0.5},
        {{"div bytes", image, at::kByte}, '/', 2.0},
    };
    const auto operand = [](const at::Tensor& input, const Case& c) {
        // Swapping height and width yields a view with reordered strides over the same storage, so
        // the input check in the engine lambda also covers writes made through the view.
        return c.transposed ? input.transpose(2, 3) : input;
    };
    // The reference side: the same operation called directly on the tensor. It must build its
    // operand the same way as the engine side, or the two would be compared on different layouts.
    const auto plain = [&](const at::Tensor& input, const Case& c) {
        const at::Tensor t = operand(input, c);
        switch (c.op) {
            case '+': return t.add(c.number);
            case '-': return t.sub(c.number);
            case '*': return t.mul(c.number);
            default: return t.div(c.number);
        }
    };
    const auto engine = [&](const at::Tensor& input, const Case& c) {
        // A deep copy taken before the kernel runs; a second handle to the same storage would
        // change along with the input and hide an in-place write.
        const at::Tensor before = input.clone();
        const QueltTensor t = labelled(operand(input, c));
        QueltTensor result;
        switch (c.op) {
            case '+': result = t.add(c.number); break;
            case '-': result = t.sub(c.number); break;
            case '*': result = t.mul(c.number); break;
            default: result = t.div(c.number); break;
        }
        // Equal values do not prove equal layout, so the strides are compared too: a result
        // written into a reused block could be dense where the library keeps the transposed order.
        EXPECT_EQ(result.tensor.strides(), plain(input, c).strides());
        EXPECT_TRUE(at::equal(input, before));
        EXPECT_EQ(labels_of(result), "UNKNOWN_ORDER/RGB/ZERO_TO_255");
        return result.tensor;
    };
    expect_matches_reference(engine, plain, cases);
}

TEST(ElementwiseKernels, ComparisonsGiveArbitraryChannelMasks) {
    const QueltTensor x(floats({1, 2, 3}, {3}), OrderEnum::C, ColorFormatEnum::RGB, ValueRangeEnum::ZERO_TO_255);
    for (const QueltTensor& mask : {x.ge(2.0), x.gt(2.0), x.le(2.0)}) {
        EXPECT_EQ(mask.tensor.scalar_type(), at::kBool);
        // A mask no longer holds colours, so RGB becomes ARBITRARY_CHANNELS, while the order and
        // range labels carry over from the input.
        EXPECT_EQ(labels_of(mask), "C/ARBITRARY_CHANNELS/ZERO_TO_255");
    }
    // The limit 2.0 is itself one of the values, which is what separates ge from gt: ge includes
    // it and gt does not.
    EXPECT_EQ(values_of(x.ge(2.0).tensor), (std::vector<double>{0, 1, 1}));
    EXPECT_EQ(values_of(x.gt(2.0).tensor), (std::vector<double>{0, 0, 1}));
    EXPECT_EQ(values_of(x.le(2.0).tensor), (std::vector<double>{1, 1, 0}));
}

TEST(ReductionKernels, FullAndPartialReductions) {
    const QueltTensor image(at::arange(24, at::kFloat).view({1, 2, 3, 4}), OrderEnum::BCHW, ColorFormatEnum::RGB,
                            ValueRangeEnum::ZERO_TO_ONE);
    for (const QueltTensor& r : {image.mean(), image.max(), image.min()}) {
        EXPECT_EQ(r.tensor.dim(), 0);
        // A full reduction leaves a tensor without dimensions, and the order label has to follow,
        // or BCHW would describe dimensions that are gone.
        EXPECT_EQ(r.order, OrderEnum::NO_DIMS);
    }
    // The values are 0 to 23, so the mean is 276 / 24 = 11.5.
    EXPECT_EQ(image.mean().tensor.item<float>(), 11.5f);
    EXPECT_EQ(image.max().tensor.item<float>(), 23.0f);
    EXPECT_EQ(image.min().tensor.item<float>(), 0.0f);
    const QueltTensor summed = image.sum({2, 3}, false);
    EXPECT_EQ(sizes_of(summed), (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(summed.order, OrderEnum::UNKNOWN_ORDER);
    // Summing height and width leaves one number per channel: 0 to 11 add up to 66, and 12 to 23
    // to 210. As dimensions were dropped, the order becomes UNKNOWN_ORDER.
    EXPECT_EQ(values_of(summed.tensor), (std::vector<double>{66, 210}));
    EXPECT_EQ(sizes_of(image.sum({1}, true)), (std::vector<std::int64_t>{1, 1, 3, 4}));
    // An empty dimension list means all dimensions, not none: the result is the single total 276.
    EXPECT_EQ(image.sum({}, false).tensor.item<float>(), 276.0f);
    // The 2-norm over the channels.
    const QueltTensor v(floats({3, 4}, {1, 2, 1, 1}), OrderEnum::BCHW, ColorFormatEnum::UV,
                        ValueRangeEnum::ZERO_TO_ONE);
    // The result is the input divided by its length, not the length itself: sqrt(9 + 16) = 5, so 3
    // and 4 become 0.6 and 0.8.
    expect_values_near(v.norm().tensor, {0.6, 0.8}, 1e-6);
    EXPECT_ANY_THROW(labelled(at::arange(4)).mean());  // integer mean: refused by the library
}

// A source range of no width has no scale: every value goes to the target's minimum instead
// of 0 / 0 (NaN) or x / 0 (infinite).
TEST(RangeMapping, NormPredMapsBoundsAndAnEmptySourceRangeToTheTargetsMinimum) {
    const QueltTensor x = labelled(floats({2, 4, 6}, {3}));
    // The bounds are passed as tensors without dimensions, so each number is wrapped first.
    const auto s = [](double v) { return at::scalar_tensor(v); };
    // The middle value goes (4 - 2) / (6 - 2) = 0.5, then 0.5 * 2 - 1 = 0.
    expect_values_near(x.norm_pred(s(2), s(6), s(-1), s(1)).tensor, {-1, 0, 1}, 1e-6);
    const QueltTensor degenerate = x.norm_pred(s(4), s(4), s(0.25), s(1));
    // x holds values below, at and above the collapsed bound 4, so the negative, 0 / 0 and
    // positive cases must all end at 0.25.
    EXPECT_EQ(values_of(degenerate.tensor), (std::vector<double>{0.25, 0.25, 0.25}));
    EXPECT_EQ(degenerate.tensor.scalar_type(), at::kFloat);
}

TEST(Unpremul, DividesByAlphaAndZeroesTransparentPixels) {
    // Pixels: alpha 0.5, 0, 0.00001, -1.
    const at::Tensor alpha = floats({0.5, 0, 0.00001f, -1}, {1, 1, 1, 4});
    const at::Tensor colour = floats({0.25, 0.1, 0.00001f, 0.3}, {1, 1, 1, 4}).repeat({1, 3, 1, 1});
    // Alpha is joined in front of the colours because ARGB puts it in channel 0; the colour
    // channels are 1 to 3.
    const QueltTensor argb(at::cat({alpha, colour}, 1), OrderEnum::BCHW, ColorFormatEnum::ARGB,
                           ValueRangeEnum::ZERO_TO_ONE);
    const QueltTensor straight = argb.unpremul();
    EXPECT_EQ(labels_of(straight), "BCHW/ARGB/ZERO_TO_ONE");
    // Alpha itself must pass through unchanged, even where it is tiny or negative.
    expect_values_near(straight.tensor[0][0][0], {0.5, 0, 0.00001, -1}, 1e-7);
    // The first pixel is 0.25 / 0.5 = 0.5. Zero and negative alpha give 0. The third pixel gives
    // 0.1 rather than 0.00001 / 0.00001 = 1, which matches a divisor of 0.0001, so a very small
    // alpha does not blow the colour up to full strength.
    for (int c = 1; c < 4; ++c) expect_values_near(straight.tensor[0][c][0], {0.5, 0, 0.1, 0}, 1e-5);
}

TEST(CreationKernels, RangesConstantsAndRandomValues) {
    const QueltTensor range = QueltTensor::arange(2, 5, DeviceEnum::CPU, DataTypeEnum::INT_64);
    // The end is exclusive, and the values lie along the channel dimension of a batch of one: 2 to
    // 5 gives shape [1, 3].
    EXPECT_EQ(sizes_of(range), (std::vector<std::int64_t>{1, 3}));
    EXPECT_EQ(values_of(range.tensor), (std::vector<double>{2, 3, 4}));
    EXPECT_EQ(labels_of(range), "BC/ARBITRARY_CHANNELS/UNKNOWN_VALUE_RANGE");
    // Equal start and end is valid input and gives an empty channel dimension instead of an error.
    EXPECT_EQ(sizes_of(QueltTensor::arange(5, 5, DeviceEnum::CPU, DataTypeEnum::INT_32)),
              (std::vector<std::int64_t>{1, 0}));

    const QueltTensor number = QueltTensor::from_number(2.5, DeviceEnum::MPS);
    EXPECT_EQ(number.tensor.scalar_type(), at::kFloat);
    EXPECT_EQ(values_of(number.tensor), std::vector<double>{2.5});
    EXPECT_EQ(labels_of(number), "C/ARBITRARY_CHANNELS/UNKNOWN_VALUE_RANGE");

    const QueltTensor ones =
        QueltTensor::ones({1, 2, 3}, OrderEnum::CHW, DeviceEnum::CPU, DataTypeEnum::QUELT_BYTE, ColorFormatEnum::UV);
    EXPECT_EQ(ones.tensor.scalar_type(), at::kByte);
    // The range label is ZERO_TO_ONE even for bytes, so a stored 1 means full value here, not 1 of
    // 255.
    EXPECT_EQ(labels_of(ones), "CHW/UV/ZERO_TO_ONE");
    EXPECT_EQ(
        values_of(
            QueltTensor::zeros({2}, OrderEnum::C, DeviceEnum::CPU, DataTypeEnum::FLOAT_32, ColorFormatEnum::R).tensor),
        (std::vector<double>{0, 0}));

    // Each call passes the seed 42 again, so two draws must be identical whatever was drawn
    // before. The range includes 0 but not 1.
    const auto draw = [] {
        return QueltTensor::rand({1, 3, 4, 4}, OrderEnum::BCHW, DeviceEnum::CPU, DataTypeEnum::FLOAT_32,
                                 ColorFormatEnum::RGB, 42);
    };
    EXPECT_TRUE(at::equal(draw().tensor, draw().tensor));
    EXPECT_GE(draw().tensor.min().item<float>(), 0.0f);
    EXPECT_LT(draw().tensor.max().item<float>(), 1.0f);

    // A size of -1 is refused here; it does not ask for the size to be inferred, as it would in a
    // library view.
    EXPECT_EQ(
        expect_refusal<QueltError>(
            [] {
                QueltTensor::ones({2, -1}, OrderEnum::HW, DeviceEnum::CPU, DataTypeEnum::FLOAT_32, ColorFormatEnum::R);
            },
            "size cannot be negative"),
        std::vector<std::string>{"size cannot be negative"});
    // The order names four dimensions but only two sizes are given, so the label could not
    // describe the tensor.
    expect_refusal<QueltError>(
        [] {
            QueltTensor::zeros({2, 2}, OrderEnum::BCHW, DeviceEnum::CPU, DataTypeEnum::FLOAT_32, ColorFormatEnum::R);
        },
        "sizes [2, 2] don't match order BCHW");
}

TEST(CreationKernels, Checkerboard) {
    const QueltTensor board = QueltTensor::checkerboard(100, 60, DeviceEnum::CPU, DataTypeEnum::FLOAT_32);
    // The arguments are width then height, but the shape lists height first: 100, 60 becomes [..,
    // 60, 100].
    EXPECT_EQ(sizes_of(board), (std::vector<std::int64_t>{1, 4, 60, 100}));
    EXPECT_EQ(labels_of(board), "BCHW/ARGB/ZERO_TO_ONE");
    // Squares of 3 pixels (6 x 6 tiles, 16 across, stretched from 96 to 100 columns).
    for (int c = 0; c < 4; ++c) {
        // Row 0 lies in the first square, with value 1. Row 4 lies in the second, rows 3 to 5,
        // with value 0. The tolerance allows for the stretching of the columns.
        EXPECT_NEAR(board.tensor[0][c][0][0].item<float>(), 1.0f, 1e-6);
        EXPECT_NEAR(board.tensor[0][c][4][0].item<float>(), 0.0f, 1e-6);
    }
    // Alpha carries the same pattern as the colours, so the dark squares are also fully
    // transparent.
    EXPECT_TRUE(at::equal(board.tensor[0][0], board.tensor[0][3]));
    const QueltTensor bytes = QueltTensor::checkerboard(40, 20, DeviceEnum::CPU, DataTypeEnum::QUELT_BYTE);
    EXPECT_EQ(bytes.tensor.scalar_type(), at::kByte);
    EXPECT_EQ(sizes_of(bytes), (std::vector<std::int64_t>{1, 4, 20, 40}));
    // 19 is just under the limit; the byte board above uses exactly 20 and must succeed.
    expect_refusal<QueltError>([] { QueltTensor::checkerboard(100, 19, DeviceEnum::CPU, DataTypeEnum::FLOAT_32); },
                               "checkerboard needs a height of at least 20");
    // Narrower than one tile: one tile, narrowed.
    EXPECT_EQ(sizes_of(QueltTensor::checkerboard(3, 40, DeviceEnum::CPU, DataTypeEnum::FLOAT_32)),
              (std::vector<std::int64_t>{1, 4, 40, 3}));
}

TEST(ShapeKernels, CatConvertsToTheFirstInput) {
    const QueltTensor a(at::zeros({1, 3, 2, 2}), OrderEnum::BCHW, ColorFormatEnum::RGB, ValueRangeEnum::ZERO_TO_ONE);
    const QueltTensor b(at::full({2, 2, 3}, 255.0), OrderEnum::HWC, ColorFormatEnum::BGR, ValueRangeEnum::ZERO_TO_255);
    const QueltTensor joined = QueltTensor::cat({a, b}, 1, DeviceEnum::CPU, DataTypeEnum::FLOAT_32, std::nullopt, true);
    // The second input is HWC without a batch, so it has to become [1, 3, 2, 2] before the join
    // along channels: 3 + 3 = 6.
    EXPECT_EQ(sizes_of(joined), (std::vector<std::int64_t>{1, 6, 2, 2}));
    EXPECT_EQ(labels_of(joined), "BCHW/RGB/ZERO_TO_ONE");
    // Channels from 3 on come from the second input; its 255 in ZERO_TO_255 must read as 1 in the
    // first input's range.
    EXPECT_EQ(joined.tensor.slice(1, 3).min().item<float>(), 1.0f);
    const QueltTensor raw =
        QueltTensor::cat({a, b}, 1, DeviceEnum::CPU, DataTypeEnum::FLOAT_32, ColorFormatEnum::ARGB, false);
    // With the last argument false the values are not rescaled, so 255 stays 255 although the
    // first input is ZERO_TO_ONE. The colour format passed in replaces the first input's label.
    EXPECT_EQ(raw.tensor.slice(1, 3).min().item<float>(), 255.0f);
    EXPECT_EQ(raw.color_format, ColorFormatEnum::ARGB);

    // A byte first input: the float 0..1 input is scaled before it becomes bytes.
    const QueltTensor bytes(at::full({1, 1, 1, 2}, 7, at::kByte), OrderEnum::BCHW, ColorFormatEnum::R,
                            ValueRangeEnum::ZERO_TO_255);
    const QueltTensor unit(floats({1, 0.5}, {1, 1, 1, 2}), OrderEnum::BCHW, ColorFormatEnum::R,
                           ValueRangeEnum::ZERO_TO_ONE);
    const QueltTensor mixed =
        QueltTensor::cat({bytes, unit}, 1, DeviceEnum::CPU, DataTypeEnum::QUELT_BYTE, std::nullopt, true);
    // 0.5 * 255 = 127.5 is truncated to 127. Turning the floats into bytes before scaling would
    // leave 1 and 0 instead of 255 and 127.
    EXPECT_EQ(values_of(mixed.tensor), (std::vector<double>{7, 7, 255, 127}));

    EXPECT_EQ(expect_refusal<QueltError>(
                  [] { QueltTensor::cat({}, 0, DeviceEnum::CPU, DataTypeEnum::FLOAT_32, std::nullopt, true); },
                  "cat received empty vec"),
              std::vector<std::string>{"cat received empty vec"});
}

TEST(ShapeKernels, FlipsPermuteRepeatViewAndNeighbours) {
    const QueltTensor image(at::arange(6, at::kFloat).view({1, 1, 2, 3}), OrderEnum::BCHW, ColorFormatEnum::R,
                            ValueRangeEnum::ZERO_TO_ONE);
    // The rows are 0 1 2 and 3 4 5, so flip_lr reverses each row and flip_ud swaps the two rows.
    // Dimension 3 is the width of a BCHW image, which is why flip(3) below equals flip_lr.
    EXPECT_EQ(values_of(image.flip_lr().tensor), (std::vector<double>{2, 1, 0, 5, 4, 3}));
    EXPECT_EQ(values_of(image.flip_ud().tensor), (std::vector<double>{3, 4, 5, 0, 1, 2}));
    EXPECT_EQ(image.flip_lr().order, OrderEnum::BCHW);
    EXPECT_EQ(values_of(image.flip(3).tensor), (std::vector<double>{2, 1, 0, 5, 4, 3}));

    // The caller supplies the new order label, and it must agree with the permutation: {0, 2, 3,
    // 1} moves channels last, hence BHWC.
    const QueltTensor permuted = image.permute({0, 2, 3, 1}, OrderEnum::BHWC);
    EXPECT_EQ(sizes_of(permuted), (std::vector<std::int64_t>{1, 2, 3, 1}));
    EXPECT_EQ(permuted.order, OrderEnum::BHWC);
    const QueltTensor repeated = image.repeat({1, 3, 1, 1}, ColorFormatEnum::RGB);
    EXPECT_EQ(sizes_of(repeated), (std::vector<std::int64_t>{1, 3, 2, 3}));
    EXPECT_EQ(repeated.color_format, ColorFormatEnum::RGB);
    // Passing no colour format keeps the old one, which fits here because only the width is
    // repeated.
    EXPECT_EQ(image.repeat({1, 1, 1, 2}, std::nullopt).color_format, ColorFormatEnum::R);
    const QueltTensor viewed = image.view({6}, OrderEnum::C, ColorFormatEnum::ARBITRARY_CHANNELS);
    EXPECT_EQ(labels_of(viewed), "C/ARBITRARY_CHANNELS/ZERO_TO_ONE");

    const QueltTensor indices(at::tensor({3, 7}, at::kLong).view({2, 1}), OrderEnum::BC,
                              ColorFormatEnum::ARBITRARY_CHANNELS, ValueRangeEnum::UNKNOWN_VALUE_RANGE);
    // A distance of 1 turns each index i into i - 1, i, i + 1, so 3 gives 2, 3, 4 and 7 gives 6,
    // 7, 8.
    EXPECT_EQ(values_of(indices.expand_one_dim_neighbours(1).tensor), (std::vector<double>{2, 3, 4, 6, 7, 8}));

    const QueltTensor clone = image.clone();
    clone.tensor.fill_(0);
    // If the clone shared storage, the fill would bring this sum down to 0; untouched it is 0 + 1
    // + ... + 5 = 15.
    EXPECT_EQ(image.tensor.sum().item<float>(), 15.0f);
}

TEST(IndexKernels, IndexRelabelsAndIndexPutWritesACopy) {
    const QueltTensor image(at::arange(12, at::kFloat).view({1, 3, 2, 2}), OrderEnum::BCHW, ColorFormatEnum::RGB,
                            ValueRangeEnum::ZERO_TO_ONE);
    // Without a new colour format the old label stays, even though only one channel is left; a
    // caller that selects channels has to pass the matching format.
    EXPECT_EQ(image.index({Slice(), Slice(0, 1)}, std::nullopt).color_format, ColorFormatEnum::RGB);
    const QueltTensor red = image.index({Slice(), Slice(0, 1)}, ColorFormatEnum::R);
    EXPECT_EQ(red.color_format, ColorFormatEnum::R);
    EXPECT_EQ(image.index({Slice()}, ColorFormatEnum::BGR).color_format, ColorFormatEnum::BGR);

    const QueltTensor written = image.index_put({0, 1}, 9.0f);
    // The single number is spread over the whole 2 x 2 plane of channel 1, which held 4 to 7.
    EXPECT_EQ(values_of(written.tensor[0][1]), (std::vector<double>{9, 9, 9, 9}));
    EXPECT_EQ(values_of(image.tensor[0][1]), (std::vector<double>{4, 5, 6, 7}));  // the input is left alone
    EXPECT_EQ(written.color_format, ColorFormatEnum::RGB);
    // A tensor value fills just the addressed part: the first row of channel 2, where the input
    // holds 8 and 9.
    const QueltTensor rows = image.index_put({0, 2, 0}, floats({-1, -2}, {2}));
    EXPECT_EQ(values_of(rows.tensor[0][2][0]), (std::vector<double>{-1, -2}));
    EXPECT_EQ(values_of(image.tensor[0][2][0]), (std::vector<double>{8, 9}));
}

TEST(SampleKernels, GridSampleIdentityKeepsTheImage) {
    const QueltTensor image(at::rand({1, 3, 4, 6}), OrderEnum::BCHW, ColorFormatEnum::RGB, ValueRangeEnum::ZERO_TO_ONE);
    // Pixel-centre coordinates of a 4 x 6 image, as a two-channel CHW grid image.
    const at::Tensor xs = (at::arange(6, at::kFloat) * 2 + 1) / 6 - 1;
    // Pixel centres in -1 to 1 coordinates, (2i + 1) / size - 1: the four rows give -0.75, -0.25,
    // 0.25 and 0.75. Placing the first and last at -1 and 1 would describe a different sampling
    // convention, and the image would not come back unchanged.
    const at::Tensor ys = (at::arange(4, at::kFloat) * 2 + 1) / 4 - 1;
    // Channel 0 holds x and channel 1 holds y, so the grid has shape [2, 4, 6]. Swapping the two
    // would sample the wrong pixels.
    const at::Tensor grid = at::stack({xs.view({1, 6}).expand({4, 6}), ys.view({4, 1}).expand({4, 6})}, 0);
    const QueltTensor g(grid, OrderEnum::CHW, ColorFormatEnum::UV, ValueRangeEnum::UNKNOWN_VALUE_RANGE);
    const QueltTensor sampled = QueltTensor::grid_sample(image, g);
    // A small tolerance is needed because the coordinates are rounded floats, so samples may land
    // slightly off the pixel centres.
    EXPECT_TRUE(at::allclose(sampled.tensor, image.tensor, 1e-5, 1e-6));
    EXPECT_EQ(labels_of(sampled), "BCHW/RGB/ZERO_TO_ONE");
    const QueltTensor bytes(at::full({1, 1, 4, 6}, 200, at::kByte), OrderEnum::BCHW, ColorFormatEnum::R,
                            ValueRangeEnum::ZERO_TO_255);
    // Byte images must come back as bytes, although the grid coordinates are floats. The same grid
    // serves one and three channels, as it depends only on height and width.
    EXPECT_EQ(QueltTensor::grid_sample(bytes, g).tensor.scalar_type(), at::kByte);
}

}  // namespace
}  // namespace quelt_test
