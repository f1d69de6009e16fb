// Order, value-range, element-type and device conversions, and the model-input conversion
// chain with its fused byte-image path.
#include <ATen/ops/allclose.h>
#include <ATen/ops/arange.h>
#include <ATen/ops/equal.h>
#include <ATen/ops/randint.h>
#include <ATen/ops/zeros.h>
#include <ATen/TensorIndexing.h>
#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>

#include "tensor/tensor_internal.hpp"
#include "quelt/core/error.hpp"
#include "tests/tensor/tensor_test_support.hpp"
#include "tests/reference_check.hpp"

namespace quelt_test {
namespace {

using quelt::ml_core::QueltError;

// For tests in which just the sizes and the order count; the colour and range labels are fixed and
// need not suit the sizes, as with {7} in order C.
QueltTensor zeros_in(std::vector<std::int64_t> sizes, OrderEnum order) {
    return QueltTensor(at::zeros(sizes), order, ColorFormatEnum::RGB, ValueRangeEnum::ZERO_TO_ONE);
}

// The elements are all zero, so this checks sizes and labels alone. That elements travel with
// their dimensions is the matter of the next test.
TEST(OrderConversion, SizesThroughEachPair) {
    struct Row {
        OrderEnum from;
        std::vector<std::int64_t> sizes;
        OrderEnum to;
        std::vector<std::int64_t> expected;
    };
    // A missing dimension is added with size 1, and one the target does not name is dropped if its
    // size is 1. So {480, 640, 3} is permuted to {3, 480, 640} and gains a batch in front, while
    // BC {2, 7} gains two ones behind. From TBCHW to BTCHW the first two sizes change places, {2,
    // 1, ...} to {1, 2, ...}. In the last row the result keeps three dimensions under the
    // two-letter label HW.
    const Row rows[] = {
        {OrderEnum::HWC, {480, 640, 3}, OrderEnum::BCHW, {1, 3, 480, 640}},
        {OrderEnum::BCHW, {1, 3, 480, 640}, OrderEnum::HWC, {480, 640, 3}},
        {OrderEnum::BHWC, {1, 4, 5, 3}, OrderEnum::BWHC, {1, 5, 4, 3}},
        {OrderEnum::BHWC, {2, 4, 5, 3}, OrderEnum::BCHW, {2, 3, 4, 5}},
        {OrderEnum::C, {7}, OrderEnum::BC, {1, 7}},
        {OrderEnum::HW, {4, 5}, OrderEnum::BHW, {1, 4, 5}},
        {OrderEnum::CHW, {3, 4, 5}, OrderEnum::BTCHW, {1, 1, 3, 4, 5}},
        {OrderEnum::TBCHW, {2, 1, 3, 4, 5}, OrderEnum::BTCHW, {1, 2, 3, 4, 5}},
        {OrderEnum::BCWH, {1, 3, 5, 4}, OrderEnum::BCHW, {1, 3, 4, 5}},
        {OrderEnum::BCH, {1, 3, 4}, OrderEnum::CH, {3, 4}},
        {OrderEnum::CH, {3, 4}, OrderEnum::BCH, {1, 3, 4}},
        {OrderEnum::BC, {2, 7}, OrderEnum::BCHW, {2, 7, 1, 1}},
        // A squeeze of a dimension that is not 1 leaves it: three channels stay beside HW.
        {OrderEnum::BCHW, {1, 3, 4, 5}, OrderEnum::HW, {3, 4, 5}},
    };
    for (const Row& row : rows) {
        const QueltTensor v = zeros_in(row.sizes, row.from).to_order(row.to);
        EXPECT_EQ(sizes_of(v), row.expected)
            << quelt::ml_core::enum_name(row.from) << " to " << quelt::ml_core::enum_name(row.to);
        // The sizes alone would not show a wrong label: {1, 3, 4, 5} fits several four-letter
        // orders.
        EXPECT_EQ(v.order, row.to);
    }
}

TEST(OrderConversion, MovesElementsWithTheirDimensions) {
    // arange gives each element its own position as its value, so a value read from the result
    // tells where it lay in the input.
    const QueltTensor hwc(at::arange(24, at::kFloat).view({2, 4, 3}), OrderEnum::HWC, ColorFormatEnum::RGB,
                          ValueRangeEnum::ZERO_TO_255);
    const QueltTensor bchw = hwc.to_order(OrderEnum::BCHW);
    EXPECT_EQ(labels_of(bchw), "BCHW/RGB/ZERO_TO_255");
    // Pixel (1, 2), channel 2 is element 1*12 + 2*3 + 2 = 20.
    EXPECT_EQ(bchw.tensor[0][2][1][2].item<float>(), 20.0f);
    // The way back has to drop the batch dimension of size 1 that the way there added, since equal
    // compares the sizes as well as the elements.
    EXPECT_TRUE(at::equal(bchw.to_order(OrderEnum::HWC).tensor, hwc.tensor));
}

TEST(OrderConversion, UnknownTargetKeepsTheValue) {
    const QueltTensor v = zeros_in({1, 3, 2, 2}, OrderEnum::BCHW);
    const QueltTensor same = v.to_order(OrderEnum::UNKNOWN_ORDER);
    EXPECT_EQ(same.order, OrderEnum::BCHW);
    // is_same asks for the very same tensor object, so a copy or a fresh view with equal elements
    // would fail. The label above stays BCHW too: the unknown target is not written into it.
    EXPECT_TRUE(same.tensor.is_same(v.tensor));
}

TEST(OrderConversion, Refusals) {
    const QueltTensor bc = zeros_in({1, 7}, OrderEnum::BC);
    const QueltTensor unknown = zeros_in({1, 3, 2, 2}, OrderEnum::UNKNOWN_ORDER);
    // Each refusal is one text, logged once: the orders and the sizes of the value.
    const std::pair<std::function<void()>, std::string> refusals[] = {
        {[&] { bc.to_order(OrderEnum::C); },
         "not implemented back order: could not convert to order C from BC, sizes [1, 7]"},
        {[&] { unknown.to_order(OrderEnum::BCHW); },
         "order is not implemented: could not convert from order UNKNOWN_ORDER to BCHW, sizes [1, 3, 2, 2]"},
    };
    // The returned log is compared as a whole vector, not searched for the text, so a second
    // logged line would fail the test as surely as a wrong one.
    for (const auto& [call, text] : refusals)
        EXPECT_EQ(expect_refusal<std::invalid_argument>(call, text), std::vector<std::string>{text});
    // Dropping the batch and the channels would be possible here, as both have size 1, but the
    // time dimension has size 2 and BHW has no place for it. Unlike the step from BCHW to HW with
    // three channels, this is refused, and with QueltError instead of std::invalid_argument.
    const QueltTensor two_times = zeros_in({2, 1, 1, 4, 5}, OrderEnum::TBCHW);
    expect_refusal<QueltError>([&] { two_times.to_order(OrderEnum::BHW); }, "dim 1 wrong");
}

TEST(ValueRangeConversion, TableOfRanges) {
    struct Row {
        ValueRangeEnum from;
        ValueRangeEnum to;
        c10::ScalarType type;
        std::vector<float> input;
        std::vector<double> expected;
    };
    using R = ValueRangeEnum;
    // From 0..255 to -1..1 a value is divided by 127.5 and lowered by 1, so 127.5 gives 0. On the
    // way to 0..32768 values are clamped first: 1.5 gives 32768 and -0.1 gives 0. An unknown
    // target yields the values of 0..1, so 51 becomes 0.2, whereas an unknown source leaves the
    // values untouched.
    const Row rows[] = {
        {R::ZERO_TO_255, R::MINUS_ONE_TO_ONE, at::kFloat, {0, 127.5, 255}, {-1, 0, 1}},
        {R::ZERO_TO_255, R::ZERO_TO_ONE, at::kFloat, {0, 51, 255}, {0, 0.2, 1}},
        {R::ZERO_TO_ONE, R::ZERO_TO_255, at::kFloat, {0, 0.5, 1}, {0, 127.5, 255}},
        {R::MINUS_ONE_TO_ONE, R::ZERO_TO_ONE, at::kFloat, {-1, 0, 1}, {0, 0.5, 1}},
        {R::ZERO_TO_ONE, R::MINUS_0_5_TO_0_5, at::kFloat, {0, 0.5, 1}, {-0.5, 0, 0.5}},
        {R::ZERO_TO_ONE, R::ZERO_TO_32768, at::kFloat, {1.5, -0.1, 0.5}, {32768, 0, 16384}},
        {R::ZERO_TO_32768, R::ZERO_TO_255, at::kFloat, {32768, 16384, 0}, {255, 127.5, 0}},
        {R::ZERO_TO_255, R::UNKNOWN_VALUE_RANGE, at::kFloat, {0, 51, 255}, {0, 0.2, 1}},
        {R::UNKNOWN_VALUE_RANGE, R::ZERO_TO_255, at::kFloat, {0, 2, 3}, {0, 2, 3}},
        // Integer types come back in their type: fractions truncate toward zero.
        {R::ZERO_TO_255, R::ZERO_TO_ONE, at::kByte, {0, 128, 254, 255}, {0, 0, 0, 1}},
        {R::ZERO_TO_ONE, R::ZERO_TO_255, at::kByte, {0, 1}, {0, 255}},
        // 32768 does not fit the signed 16-bit type: it saturates instead of wrapping.
        {R::ZERO_TO_ONE, R::ZERO_TO_32768, at::kShort, {0, 1}, {0, 32767}},
        {R::ZERO_TO_255, R::ZERO_TO_32768, at::kInt, {0, 255}, {0, 32768}},
    };
    for (const Row& row : rows) {
        const auto n = static_cast<std::int64_t>(row.input.size());
        // The inputs are written as floats and cast to the row's type before the conversion, so a
        // row of an integer type should list whole numbers that fit the type.
        const QueltTensor v(floats(row.input, {n}).to(row.type), OrderEnum::C, ColorFormatEnum::R, row.from);
        const QueltTensor out = v.to_value_range(row.to);
        const std::string what =
            std::string(quelt::ml_core::enum_name(row.from)) + " to " + std::string(quelt::ml_core::enum_name(row.to));
        // Changing the range must not change the element type, even where the target range is one
        // of fractions.
        EXPECT_EQ(out.tensor.scalar_type(), row.type) << what;
        expect_values_near(out.tensor, row.expected, 1e-4);
        // An unknown source keeps its unknown label whatever the target is, since its values were
        // not converted; in the other rows the label becomes the target, UNKNOWN_VALUE_RANGE
        // included.
        const R expected_label = row.from == R::UNKNOWN_VALUE_RANGE ? R::UNKNOWN_VALUE_RANGE : row.to;
        EXPECT_EQ(out.value_range, expected_label) << what;
    }
}

// The last step cuts to whole numbers and does not round. If dividing by 255 and multiplying again
// left a value a little under its byte, say 56.99999 for 57, it would come back as 56. All 256
// bytes are tried for that reason.
TEST(ValueRangeConversion, ByteRoundTripThroughZeroToOneIsExact) {
    const QueltTensor bytes(at::arange(256, at::kInt).to(at::kByte), OrderEnum::C, ColorFormatEnum::R,
                            ValueRangeEnum::ZERO_TO_255);
    const QueltTensor back = bytes.to_type(DataTypeEnum::FLOAT_32)
                                 .to_value_range(ValueRangeEnum::ZERO_TO_ONE)
                                 .to_value_range(ValueRangeEnum::ZERO_TO_255)
                                 .to_type(DataTypeEnum::QUELT_BYTE);
    EXPECT_TRUE(at::equal(back.tensor, bytes.tensor));
}

TEST(ValueRangeConversion, Refusals) {
    // This range is accepted as a target in the table above, but converting out of it to 0..1 is
    // refused.
    const QueltTensor half(floats({0.1f}, {1}), OrderEnum::C, ColorFormatEnum::R, ValueRangeEnum::MINUS_0_5_TO_0_5);
    const QueltTensor one(floats({0.1f, 0.2f}, {2}), OrderEnum::C, ColorFormatEnum::R, ValueRangeEnum::ZERO_TO_ONE);
    // Each refusal is one text, logged once: the ranges and the sizes of the value.
    const std::pair<std::function<void()>, std::string> refusals[] = {
        {[&] { half.to_value_range(ValueRangeEnum::ZERO_TO_ONE); },
         "norm error: cannot convert from MINUS_0_5_TO_0_5 (5) to ZERO_TO_ONE, sizes [1]"},
        {[&] { one.to_value_range(static_cast<ValueRangeEnum>(7)); },
         "norm error: cannot convert to 7 from ZERO_TO_ONE, sizes [2]"},
    };
    for (const auto& [call, text] : refusals)
        EXPECT_EQ(expect_refusal<std::invalid_argument>(call, text), std::vector<std::string>{text});
}

// The channels are put in the order the format names, with 0.25 as the alpha in front for ARGB.
// Any other format gets the RGB values, so callers should pass one of the three that are handled.
QueltTensor imagenet_means_image(ColorFormatEnum format) {
    // One pixel per channel holding the ImageNet mean of the channel it stands for.
    const std::vector<float> rgb{0.485f, 0.456f, 0.406f};
    std::vector<float> channels = rgb;
    if (format == ColorFormatEnum::BGR) channels = {rgb[2], rgb[1], rgb[0]};
    if (format == ColorFormatEnum::ARGB) channels = {0.25f, rgb[0], rgb[1], rgb[2]};
    const auto c = static_cast<std::int64_t>(channels.size());
    // The list is shaped to {1, c, 1, 1} and repeated to {1, c, 2, 3}, so each plane holds one
    // value throughout.
    return QueltTensor(floats(channels, {1, c, 1, 1}).repeat({1, 1, 2, 3}), OrderEnum::BCHW, format,
                       ValueRangeEnum::ZERO_TO_ONE);
}

TEST(ImagenetRange, MeansStandardiseToZerosInEachLayout) {
    for (ColorFormatEnum format : {ColorFormatEnum::RGB, ColorFormatEnum::BGR, ColorFormatEnum::ARGB}) {
        const QueltTensor image = imagenet_means_image(format);
        const QueltTensor standard = image.to_value_range(ValueRangeEnum::IMAGENET);
        EXPECT_EQ(standard.value_range, ValueRangeEnum::IMAGENET);
        EXPECT_EQ(standard.color_format, format);
        // Alpha is channel 0 of ARGB and is not standardised, so the check for zeros starts at
        // channel 1 there.
        const std::int64_t colour_start = format == ColorFormatEnum::ARGB ? 1 : 0;
        // Each colour equals its own mean, so (value - mean) / deviation is 0 up to float
        // rounding. Statistics applied in the wrong channel order would leave 0.485 - 0.406 =
        // 0.079 before the division, far above the limit.
        EXPECT_LT(standard.tensor.slice(1, colour_start).abs().max().item<float>(), 1e-6f);
        if (format == ColorFormatEnum::ARGB) {
            // Alpha has to come through bit for bit, hence equal and no tolerance.
            EXPECT_TRUE(at::equal(standard.tensor.slice(1, 0, 1), image.tensor.slice(1, 0, 1)));
        }
        const QueltTensor back = standard.to_value_range(ValueRangeEnum::ZERO_TO_ONE);
        // The relative tolerance is 0 and the absolute one 1e-6, so the return trip may differ by
        // rounding and no more.
        EXPECT_TRUE(at::allclose(back.tensor, image.tensor, 0, 1e-6));
    }
}

TEST(ImagenetRange, UsesEachChannelsOwnStatistics) {
    // A BGR image standardises its first channel with the blue statistics.
    const QueltTensor bgr(floats({1, 1, 1}, {1, 3, 1, 1}), OrderEnum::BCHW, ColorFormatEnum::BGR,
                          ValueRangeEnum::ZERO_TO_ONE);
    // With all ones as input the expected values are about 2.640, 2.429 and 2.249 for blue, green
    // and red. They lie far enough apart that red statistics on the first channel could not pass.
    expect_values_near(bgr.normalize_imagenet().tensor, {(1 - 0.406) / 0.225, (1 - 0.456) / 0.224, (1 - 0.485) / 0.229},
                       1e-5);
}

TEST(ImagenetRange, HwcArgbKeepsItsLayoutAndAlpha) {
    // Alpha 0.25 in an HWC image: the alpha comes back from the input's own channel.
    const QueltTensor hwc(floats({0.25f, 0.485f, 0.456f, 0.406f}, {1, 1, 4}).repeat({2, 3, 1}), OrderEnum::HWC,
                          ColorFormatEnum::ARGB, ValueRangeEnum::ZERO_TO_ONE);
    const QueltTensor standard = hwc.to_value_range(ValueRangeEnum::IMAGENET);
    EXPECT_EQ(sizes_of(standard), (std::vector<std::int64_t>{2, 3, 4}));
    EXPECT_EQ(labels_of(standard), "HWC/ARGB/IMAGENET");
    // The last pixel, row 1 and column 2, is read in the channel order of the label: alpha
    // unchanged, then three colours standardised to 0.
    expect_values_near(standard.tensor[1][2], {0.25, 0, 0, 0}, 1e-6);
}

TEST(ImagenetRange, Refusals) {
    const QueltTensor r(at::zeros({1, 1, 2, 2}), OrderEnum::BCHW, ColorFormatEnum::R, ValueRangeEnum::ZERO_TO_ONE);
    const std::string pre =
        "cannot convert format: cannot handle R in pre imagenet conversion (the IMAGENET range needs RGB, BGR or ARGB "
        "channels)";
    // Two lines are logged for one refusal: the inner reason first, then the full text that wraps
    // it, which is also the one the exception is matched against.
    EXPECT_EQ(expect_refusal<QueltError>([&] { r.normalize_imagenet(); }, pre),
              (std::vector<std::string>{"cannot handle R in pre imagenet conversion", pre}));
    // RGB in BCHW is a layout that can be standardised, so the range is what stops this value:
    // called directly, normalize_imagenet wants 0..1 and from_imagenet wants IMAGENET, and 0..255
    // is neither.
    const QueltTensor bytes_range(at::zeros({1, 3, 2, 2}), OrderEnum::BCHW, ColorFormatEnum::RGB,
                                  ValueRangeEnum::ZERO_TO_255);
    expect_refusal<QueltError>([&] { bytes_range.normalize_imagenet(); }, "err: cannot convert to imagenet format");
    expect_refusal<QueltError>([&] { bytes_range.from_imagenet(); }, "err: cannot convert from imagenet format");
    const std::string post =
        "cannot convert format: cannot handle YCBCR in post imagenet conversion (the IMAGENET range needs RGB, BGR or "
        "ARGB channels)";
    EXPECT_EQ(
        expect_refusal<QueltError>(
            [&] { quelt::ml_core::post_imagenet_conversion(r, ColorFormatEnum::YCBCR, OrderEnum::BCHW, r); }, post),
        (std::vector<std::string>{"cannot handle YCBCR in post imagenet conversion", post}));
}

TEST(TypeAndDevice, ConvertAndLog) {
    VerboseLog verbose;
    // The capture has to exist before the first conversion, since the lines checked below are
    // logged while the conversions run.
    quelt::Logging::CaptureLog capture;
    const QueltTensor v(floats({1.7f, -1.7f}, {2}), OrderEnum::C, ColorFormatEnum::R, ValueRangeEnum::ZERO_TO_ONE);
    const QueltTensor ints = v.to_type(DataTypeEnum::INT_32);
    EXPECT_EQ(ints.tensor.scalar_type(), at::kInt);
    // The cut is toward zero: -1.7 gives -1, where rounding or taking the floor would give -2.
    EXPECT_EQ(values_of(ints.tensor), (std::vector<double>{1, -1}));
    EXPECT_TRUE(capture.contains("tensor now has format INT_32"));
    // Asking for the type the tensor already has hands back the same tensor object, without a
    // copy.
    EXPECT_TRUE(v.to_type(DataTypeEnum::FLOAT_32).tensor.is_same(v.tensor));

    const QueltTensor moved = v.to_device(DeviceEnum::CUDA);
    // The tensor itself is expected to stay on the CPU; the log line names the device that was
    // asked for.
    EXPECT_TRUE(moved.tensor.device().is_cpu());
    EXPECT_TRUE(capture.contains("tensor is now on CUDA"));
    expect_refusal<QueltError>([&] { v.to_type(DataTypeEnum::FLOAT_16); }, "target type not implemented");
}

// ---- the model-input chain and its fused path ----

// The chain written out step by step, as the fused path must reproduce it.
QueltTensor plain_chain(const QueltTensor& v, DataTypeEnum type, ValueRangeEnum range, OrderEnum order,
                        ColorFormatEnum color) {
    // The type goes first so that bytes are divided as floats and keep their fractions, which
    // makes this a reference for float targets; IntegerTargetsTakeTheRangeFirst covers the
    // opposite order. contiguous comes last because a change of order can leave a permuted view,
    // and the results compared with this one are dense.
    return v.to_type(type).to_value_range(range).to_order(order).to_color_format(color).contiguous();
}

TEST(ConvertChain, FusedByteImagePathEqualsThePlainChain) {
    struct ChainCase : ReferenceCase {
        OrderEnum order;
        ColorFormatEnum from, to;
    };
    // Both input orders appear with and without a swap of the colours. The HWC rows also have to
    // gain a batch dimension, {31, 7, 3} becoming {1, 3, 31, 7}.
    const std::vector<ChainCase> cases = {
        {{"BHWC BGR to RGB", {2, 37, 53, 3}, at::kByte}, OrderEnum::BHWC, ColorFormatEnum::BGR, ColorFormatEnum::RGB},
        {{"BHWC RGB to RGB", {1, 16, 9, 3}, at::kByte}, OrderEnum::BHWC, ColorFormatEnum::RGB, ColorFormatEnum::RGB},
        {{"HWC RGB to BGR", {31, 7, 3}, at::kByte}, OrderEnum::HWC, ColorFormatEnum::RGB, ColorFormatEnum::BGR},
        {{"HWC BGR to BGR", {5, 64, 3}, at::kByte}, OrderEnum::HWC, ColorFormatEnum::BGR, ColorFormatEnum::BGR},
    };
    const auto image = [](const at::Tensor& input, const ChainCase& c) {
        return QueltTensor(input, c.order, c.from, ValueRangeEnum::ZERO_TO_255);
    };
    expect_matches_reference(
        [&](const at::Tensor& input, const ChainCase& c) {
            const QueltTensor fused =
                image(input, c).convert(DataTypeEnum::FLOAT_32, ValueRangeEnum::ZERO_TO_ONE, OrderEnum::BCHW, c.to);
            EXPECT_EQ(labels_of(fused), "BCHW/" + std::string(quelt::ml_core::enum_name(c.to)) + "/ZERO_TO_ONE");
            EXPECT_TRUE(fused.tensor.is_contiguous());
            return fused.tensor;
        },
        [&](const at::Tensor& input, const ChainCase& c) {
            return plain_chain(image(input, c), DataTypeEnum::FLOAT_32, ValueRangeEnum::ZERO_TO_ONE, OrderEnum::BCHW,
                               c.to)
                .tensor;
        },
        cases);
    // A region of a larger image (not contiguous) takes the same path.
    const QueltTensor large(at::randint(0, 256, {1, 20, 30, 3}, at::kByte), OrderEnum::BHWC, ColorFormatEnum::BGR,
                            ValueRangeEnum::ZERO_TO_255);
    // Rows 3 to 16 and columns 5 to 24 give a view of {1, 14, 20, 3}. Its rows hold 20 * 3 = 60
    // bytes but still start 30 * 3 = 90 bytes apart, so code that walked the bytes as if they were
    // dense would take in pixels outside the region.
    const QueltTensor region =
        large.index({at::indexing::Slice(), at::indexing::Slice(3, 17), at::indexing::Slice(5, 25)}, std::nullopt);
    EXPECT_TRUE(at::equal(
        region.convert(DataTypeEnum::FLOAT_32, ValueRangeEnum::ZERO_TO_ONE, OrderEnum::BCHW, ColorFormatEnum::RGB)
            .tensor,
        plain_chain(region, DataTypeEnum::FLOAT_32, ValueRangeEnum::ZERO_TO_ONE, OrderEnum::BCHW, ColorFormatEnum::RGB)
            .tensor));
}

// Dense floats already in the target labels are handed on as they are; the same labels on a
// strided view, or any other label, go through the chain.
TEST(ConvertChain, FloatsAlreadyInTheTargetLabelsAreTheResult) {
    struct SameCase : ReferenceCase {
        OrderEnum order;
        ColorFormatEnum color;
        ValueRangeEnum range;
        bool strided;  // a transposed view of the input
        bool shared;   // the result is the input's own memory
    };
    const std::vector<SameCase> cases = {
        {{"BCHW RGB 0..1", {1, 3, 24, 40}},
         OrderEnum::BCHW,
         ColorFormatEnum::RGB,
         ValueRangeEnum::ZERO_TO_ONE,
         false,
         true},
        {{"HWC BGR 0..255", {9, 7, 3}}, OrderEnum::HWC, ColorFormatEnum::BGR, ValueRangeEnum::ZERO_TO_255, false, true},
        {{"BCHW one channel -1..1", {2, 1, 5, 6}},
         OrderEnum::BCHW,
         ColorFormatEnum::R,
         ValueRangeEnum::MINUS_ONE_TO_ONE,
         false,
         true},
        {{"BCHW RGB 0..1, width and height swapped", {1, 3, 8, 5}},
         OrderEnum::BCHW,
         ColorFormatEnum::RGB,
         ValueRangeEnum::ZERO_TO_ONE,
         true,
         false},
    };
    const auto value = [](const at::Tensor& input, const SameCase& c) {
        // transpose turns {1, 3, 8, 5} into {1, 3, 5, 8} without moving memory, so the labels
        // still match the target while the layout is no longer dense. It needs four dimensions, so
        // a strided row cannot be HWC.
        return QueltTensor(c.strided ? input.transpose(2, 3) : input, c.order, c.color, c.range);
    };
    expect_matches_reference(
        [&](const at::Tensor& input, const SameCase& c) {
            const QueltTensor given = value(input, c);
            const QueltTensor result = given.convert(DataTypeEnum::FLOAT_32, c.range, c.order, c.color);
            // Tested in both directions: a dense input must share its memory with the result, and
            // a strided one must get memory of its own. Where it is shared, writing to the result
            // would change the input as well.
            EXPECT_EQ(result.tensor.data_ptr() == given.tensor.data_ptr(), c.shared);
            EXPECT_TRUE(result.tensor.is_contiguous());
            EXPECT_EQ(labels_of(result), labels_of(given));
            return result.tensor;
        },
        [&](const at::Tensor& input, const SameCase& c) {
            return plain_chain(value(input, c), DataTypeEnum::FLOAT_32, c.range, c.order, c.color).tensor;
        },
        cases);
}

TEST(ConvertChain, OtherCasesFollowTheChain) {
    const QueltTensor image(at::randint(0, 256, {1, 4, 6, 3}, at::kByte), OrderEnum::BHWC, ColorFormatEnum::BGR,
                            ValueRangeEnum::ZERO_TO_255);
    // IMAGENET as the target from a byte image in 0..255: the chain has to scale to 0..1 and
    // standardise, and the result is held to the plain chain within the default tolerances of
    // allclose.
    const QueltTensor imagenet =
        image.convert(DataTypeEnum::FLOAT_32, ValueRangeEnum::IMAGENET, OrderEnum::BCHW, ColorFormatEnum::RGB);
    EXPECT_TRUE(at::allclose(imagenet.tensor, plain_chain(image, DataTypeEnum::FLOAT_32, ValueRangeEnum::IMAGENET,
                                                          OrderEnum::BCHW, ColorFormatEnum::RGB)
                                                  .tensor));
    EXPECT_EQ(labels_of(imagenet), "BCHW/RGB/IMAGENET");
}

TEST(ConvertChain, IntegerTargetsTakeTheRangeFirst) {
    // Floats in 0..1 to bytes in 0..255: the type last, so the values are scaled before they
    // are cut to whole numbers.
    const QueltTensor v(floats({0, 0.5, 1, 0.25, 0.75, 1}, {1, 3, 1, 2}), OrderEnum::BCHW, ColorFormatEnum::RGB,
                        ValueRangeEnum::ZERO_TO_ONE);
    const QueltTensor bytes =
        v.convert(DataTypeEnum::QUELT_BYTE, ValueRangeEnum::ZERO_TO_255, OrderEnum::HWC, ColorFormatEnum::RGB);
    EXPECT_EQ(bytes.tensor.scalar_type(), at::kByte);
    // The planes are {0, 0.5}, {1, 0.25} and {0.75, 1}, so in HWC the first pixel is 0, 1, 0.75
    // and the second 0.5, 0.25, 1. Times 255 and cut, 191.25 gives 191, 127.5 gives 127 and 63.75
    // gives 63. With the type first, the fractions would all have become 0 before the scaling.
    EXPECT_EQ(values_of(bytes.tensor), (std::vector<double>{0, 255, 191, 127, 63, 255}));
    EXPECT_EQ(labels_of(bytes), "HWC/RGB/ZERO_TO_255");
}

}  // namespace
}  // namespace quelt_test

namespace quelt_test {
namespace {

// Floats into 8- and 16-bit integers in one pass against the library steps (NaN to 0, round
// to nearest even, clamp, truncate): values beyond both limits, exact halves, NaN and
// infinities, dense inputs in another memory order and a strided region (plain path).
TEST(SaturatingConversion, OnePassMatchesTheLibrarySteps) {
    enum class Layout { CONTIGUOUS, CHANNELS_LAST, REGION };
    // round chooses between rounding to the nearest whole number, halves to the even one, and
    // cutting: 2.5 and 3.5 give 2 and 4 when rounded, 2 and 3 when cut. halves makes such ties
    // frequent, and layout decides how the floats lie in memory.
    struct SaturateCase : ReferenceCase {
        at::ScalarType to;
        bool round;
        bool halves = false;
        Layout layout = Layout::CONTIGUOUS;
    };
    const std::vector<SaturateCase> cases = {
        {{"bytes, rounded", {1, 3, 40, 70}}, at::kByte, true},
        {{"bytes, truncated", {1, 3, 40, 70}}, at::kByte, false},
        {{"bytes, exact halves", {2, 3, 9, 11}}, at::kByte, true, true},
        {{"bytes, channels last", {1, 3, 40, 70}}, at::kByte, true, false, Layout::CHANNELS_LAST},
        {{"bytes, strided region", {1, 3, 40, 70}}, at::kByte, true, false, Layout::REGION},
        {{"signed bytes, rounded", {1, 2, 30, 30}}, at::kChar, true, true},
        {{"16-bit, truncated", {1, 2, 30, 30}}, at::kShort, false},
        {{"16-bit, exact halves", {1, 2, 30, 30}}, at::kShort, true, true},
    };
    const auto floats = [](const at::Tensor& input, const SaturateCase& c) {
        // An input running from 0 to 1 is spread to about -233 to 467 for the 8-bit types and
        // -30000 to 60000 for shorts, which takes values past 255, 127 and 32767.
        const double span = c.to == at::kShort ? 90000.0 : 700.0;
        at::Tensor v = input.mul(span).sub(span / 3);
        // Doubling, rounding and halving leaves multiples of 0.5: 3.3 becomes 6.6, then 7, then
        // 3.5.
        if (c.halves) v = v.mul(2).round().div(2);
        // The special values go in after the arithmetic, which would otherwise act on them, and
        // before the layout is changed, since view(-1) needs memory it can read as one flat run. v
        // is already a new tensor from mul, so the input that both sides start from is not written
        // to.
        v.view(-1)[0] = std::nanf("");
        v.view(-1)[1] = std::numeric_limits<float>::infinity();
        v.view(-1)[2] = -std::numeric_limits<float>::infinity();
        switch (c.layout) {
            case Layout::CONTIGUOUS: return v;
            // Still dense and of the same sizes, but with the channels of a pixel side by side in
            // memory.
            case Layout::CHANNELS_LAST: return v.contiguous(at::MemoryFormat::ChannelsLast);
            // Keeps columns 5 to 59 of 70, so each row holds 55 floats while the rows stay 70
            // floats apart.
            case Layout::REGION: return v.slice(3, 5, 60);
        }
        return v;
    };
    expect_matches_reference(
        [&](const at::Tensor& input, const SaturateCase& c) {
            // Both sides rebuild their floats from the row with the same function, so NaN, the
            // infinities and the layout are the same for the one pass and for the library steps.
            return quelt::ml_core::to_type_saturated(floats(input, c), c.to, c.round);
        },
        [&](const at::Tensor& input, const SaturateCase& c) {
            return quelt::ml_core::to_type_saturated_by_steps(floats(input, c), c.to, c.round);
        },
        cases);
}

}  // namespace
}  // namespace quelt_test
