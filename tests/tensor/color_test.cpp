// Colour-format conversion and the colour spaces, with exact values: every listed pair on
// one pixel, white, black and pure red through each colour space against a plain double-
// precision reference, and the labels and element types of the results.
#include <ATen/TensorOperators.h>
#include <ATen/ops/equal.h>
#include <ATen/ops/ones.h>
#include <ATen/ops/rand.h>
#include <array>
#include <cmath>
#include <cstdio>

#include "quelt/core/error.hpp"
#include "tests/tensor/tensor_test_support.hpp"

namespace quelt_test {
namespace {

using quelt::ml_core::QueltError;
using CF = ColorFormatEnum;
using R = ValueRangeEnum;
using Pixel = std::vector<double>;

// An HWC image of 2 x 3 pixels, every pixel `pixel`.
QueltTensor hwc_image(const Pixel& pixel, CF format, R range, c10::ScalarType type = at::kFloat) {
    // The pixel's length decides the channel count, so the caller must give as many values as
    // `format` has channels; nothing here compares the two.
    const auto c = static_cast<std::int64_t>(pixel.size());
    // The values start as one 1 x 1 x C pixel in double precision and are converted to `type` only
    // after being repeated, so a byte image drops fractions: 0.1 becomes 0, while 10 stays 10.
    const at::Tensor one = at::tensor(pixel, at::kDouble).view({1, 1, c});
    return QueltTensor(one.repeat({2, 3, 1}).to(type), OrderEnum::HWC, format, range);
}

// Checks that the result is an HWC image of 2 x 3 pixels, each equal to `expected`.
void expect_every_pixel(const QueltTensor& out, const Pixel& expected, double tolerance, const std::string& what) {
    // Both assertions guard the loops below: with a wrong order or size, indexing `[h][w]` or
    // `actual[c]` could run out of bounds. A failed ASSERT returns from this helper only, so the
    // calling test goes on to its next check.
    ASSERT_EQ(out.order, OrderEnum::HWC) << what;
    ASSERT_EQ(sizes_of(out), (std::vector<std::int64_t>{2, 3, static_cast<std::int64_t>(expected.size())})) << what;
    for (std::int64_t h = 0; h < 2; ++h)
        for (std::int64_t w = 0; w < 3; ++w) {
            const auto actual = values_of(out.tensor[h][w]);
            // EXPECT_NEAR accepts a difference equal to the tolerance, so a caller that passes 0
            // asks for exact equality, as the byte-image test does.
            for (std::size_t c = 0; c < expected.size(); ++c)
                EXPECT_NEAR(actual[c], expected[c], tolerance)
                    << what << " pixel " << h << "," << w << " channel " << c;
        }
}

std::string pair_name(CF from, CF to) {
    return std::string(quelt::ml_core::enum_name(from)) + " to " + std::string(quelt::ml_core::enum_name(to));
}

// Each row converts one pixel and checks values, format label, value range and element type. The
// values are picked so that every channel of a colour input differs, which makes a wrong channel
// order visible.
TEST(ColorFormat, ChannelStepsOfEveryListedPair) {
    struct Row {
        CF from, to;
        R range;
        Pixel input, expected;
    };
    // Expected values stand in the channel order of the target: RGB {.1, .2, .3} as BRG is {.3,
    // .1, .2}. Channels the source lacks are constants: alpha takes the top of the range (1, 255,
    // 32767 or .5), and the third channel made from UV is 0.
    const Row rows[] = {
        {CF::RGB, CF::R, R::ZERO_TO_ONE, {.1, .2, .3}, {.1}},
        {CF::RGB, CF::A, R::ZERO_TO_ONE, {.1, .2, .3}, {1}},
        {CF::RGB, CF::A, R::ZERO_TO_255, {10, 20, 30}, {255}},
        {CF::RGB, CF::A, R::ZERO_TO_32768, {10, 20, 30}, {32767}},
        {CF::RGB, CF::A, R::MINUS_0_5_TO_0_5, {.1, .2, .3}, {.5}},
        // Opaque alpha in the image's own range.
        {CF::RGB, CF::ARGB, R::ZERO_TO_ONE, {.1, .2, .3}, {1, .1, .2, .3}},
        {CF::RGB, CF::ARGB, R::ZERO_TO_255, {10, 20, 30}, {255, 10, 20, 30}},
        {CF::RGB, CF::BGRA, R::ZERO_TO_ONE, {.1, .2, .3}, {.3, .2, .1, 1}},
        {CF::RGB, CF::BGRA, R::ZERO_TO_255, {10, 20, 30}, {30, 20, 10, 255}},
        {CF::RGB, CF::BGR, R::ZERO_TO_ONE, {.1, .2, .3}, {.3, .2, .1}},
        {CF::RGB, CF::BRG, R::ZERO_TO_ONE, {.1, .2, .3}, {.3, .1, .2}},
        {CF::BGR, CF::RGB, R::ZERO_TO_ONE, {.3, .2, .1}, {.1, .2, .3}},
        {CF::BRG, CF::RGB, R::ZERO_TO_ONE, {.3, .1, .2}, {.1, .2, .3}},
        {CF::ARGB, CF::RGB, R::ZERO_TO_ONE, {.4, .1, .2, .3}, {.1, .2, .3}},
        {CF::ARGB, CF::BGRA, R::ZERO_TO_ONE, {.4, .1, .2, .3}, {.3, .2, .1, .4}},
        {CF::ARGB, CF::BGR, R::ZERO_TO_ONE, {.4, .1, .2, .3}, {.3, .2, .1}},
        {CF::ARGB, CF::A, R::ZERO_TO_ONE, {.4, .1, .2, .3}, {.4}},
        {CF::BGRA, CF::ARGB, R::ZERO_TO_ONE, {.3, .2, .1, .4}, {.4, .1, .2, .3}},
        {CF::BGRA, CF::RGB, R::ZERO_TO_ONE, {.3, .2, .1, .4}, {.1, .2, .3}},
        {CF::R, CF::RGB, R::ZERO_TO_ONE, {.5}, {.5, .5, .5}},
        {CF::R, CF::A, R::ZERO_TO_ONE, {.5}, {.5}},
        {CF::A, CF::R, R::ZERO_TO_ONE, {.5}, {.5}},
        {CF::L, CF::R, R::ZERO_TO_ONE, {.5}, {.5}},
        {CF::Y, CF::R, R::ZERO_TO_ONE, {.5}, {.5}},
        {CF::LAB, CF::AB, R::ZERO_TO_ONE, {.1, .2, .3}, {.2, .3}},
        {CF::LAB, CF::L, R::ZERO_TO_ONE, {.1, .2, .3}, {.1}},
        {CF::YCBCR, CF::Y, R::ZERO_TO_ONE, {.1, .2, .3}, {.1}},
        {CF::UV, CF::RGB, R::ZERO_TO_ONE, {.2, .7}, {.2, .7, 0}},
        {CF::UV, CF::ARGB, R::ZERO_TO_ONE, {.2, .7}, {1, .2, .7, 0}},
        {CF::UV, CF::RGB, R::ZERO_TO_255, {51, 102}, {51, 102, 0}},
    };
    for (const Row& row : rows) {
        const QueltTensor out = hwc_image(row.input, row.from, row.range).to_color_format(row.to);
        const std::string what = pair_name(row.from, row.to);
        // The tolerance only has to cover storing decimals such as .1 in single precision; these
        // steps move, repeat or fill channels and compute nothing.
        expect_every_pixel(out, row.expected, 1e-6, what);
        EXPECT_EQ(out.color_format, row.to) << what;
        // The range label must come through unchanged, since the alpha constant was chosen by it:
        // 255 under ZERO_TO_ONE would be a wrong image even with the right channels.
        EXPECT_EQ(out.value_range, row.range) << what;
        EXPECT_EQ(out.tensor.scalar_type(), at::kFloat) << what;
    }
}

TEST(ColorFormat, ByteImagesKeepTheirValuesAndType) {
    // Steps that work in 0..1 must not cut 8-bit values to 0 or 1 on the way.
    struct Row {
        // No range field is needed here, because each image in this test is made as 0..255 bytes.
        CF from, to;
        Pixel input, expected;
    };
    const Row rows[] = {
        {CF::RGB, CF::BGRA, {10, 20, 30}, {30, 20, 10, 255}},
        {CF::RGB, CF::ARGB, {10, 20, 30}, {255, 10, 20, 30}},
        {CF::RGB, CF::A, {10, 20, 30}, {255}},
        {CF::UV, CF::ARGB, {51, 102}, {255, 51, 102, 0}},
        {CF::BGR, CF::RGB, {30, 20, 10}, {10, 20, 30}},
    };
    for (const Row& row : rows) {
        // With a detour through 0..1 in byte arithmetic, 10, 20 and 30 would all collapse to 0 or
        // 1. Tolerance 0 below therefore demands each byte back unchanged, with alpha as 255.
        const QueltTensor out = hwc_image(row.input, row.from, R::ZERO_TO_255, at::kByte).to_color_format(row.to);
        const std::string what = pair_name(row.from, row.to);
        EXPECT_EQ(out.tensor.scalar_type(), at::kByte) << what;
        expect_every_pixel(out, row.expected, 0, what);
    }
}

// Selections of neighbouring channels in order are views of the input; their values are the
// selected channels, in every order of the image.
TEST(ColorFormat, RunsOfNeighbouringChannelsAreViewsWithTheSelectedValues) {
    struct Row {
        CF from, to;
        // Indexes of the wanted channels within the source format, such as 1, 2, 3 for RGB out of
        // ARGB. They must be consecutive, as the offset check uses only the first one.
        std::vector<std::int64_t> picked;
    };
    const Row rows[] = {{CF::ARGB, CF::A, {0}}, {CF::ARGB, CF::RGB, {1, 2, 3}}, {CF::RGB, CF::R, {0}}};
    for (const Row& row : rows) {
        for (const OrderEnum order : {OrderEnum::BCHW, OrderEnum::BHWC}) {
            SCOPED_TRACE(std::string(quelt::ml_core::enum_name(row.to)) + " in " +
                         std::string(quelt::ml_core::enum_name(order)));
            // This covers just the two source formats in the table, ARGB and RGB; a row with
            // another source needs its own channel count here.
            const std::int64_t n = row.from == CF::ARGB ? 4 : 3;
            // Random content needs no fixed seed, because the result is compared with this same
            // tensor. The four sizes differ from one another for either channel count, so swapped
            // axes change the shape.
            const at::Tensor bchw = at::rand({2, n, 5, 7});
            const QueltTensor image =
                QueltTensor(bchw, OrderEnum::BCHW, row.from, ValueRangeEnum::ZERO_TO_ONE).to_order(order);
            const QueltTensor picked = image.to_color_format(row.to, quelt::ml_core::kDefaultLabNorms);
            EXPECT_EQ(picked.order, order);
            // The distance is counted in floats from the start of the original BCHW storage, where
            // one channel plane holds 5 * 7 = 35 values. ARGB to RGB skips the alpha plane and
            // starts at 35; the other two rows start at 0. It holds for BHWC too only while
            // `to_order` also returns a view, as a copy would have its own storage.
            EXPECT_EQ(picked.tensor.data_ptr<float>() - bchw.data_ptr<float>(), row.picked[0] * 5 * 7);
            // The pointer proves only where the view begins. Going back to BCHW and comparing with
            // an independent `index_select` also checks its length, its strides and the second
            // image of the batch.
            EXPECT_TRUE(at::equal(picked.to_order(OrderEnum::BCHW).tensor,
                                  bchw.index_select(1, at::tensor(row.picked, at::kLong))));
        }
    }
}

TEST(ColorFormat, SameOrArbitraryTargetReturnsTheInput) {
    VerboseLog verbose;
    // One input serves both targets, so the identity check below always compares with the same
    // tensor object.
    const QueltTensor rgb = hwc_image({.1, .2, .3}, CF::RGB, R::ZERO_TO_ONE);
    for (CF target : {CF::RGB, CF::ARBITRARY_CHANNELS}) {
        // A new capture for each target keeps the message logged for the first from satisfying the
        // check for the second.
        quelt::Logging::CaptureLog capture;
        const QueltTensor out = rgb.to_color_format(target);
        // `is_same` asks for the very same tensor object, which is stricter than equal values: a
        // copy or even a view would fail. The label stays RGB for the ARBITRARY_CHANNELS target as
        // well, so asking for that format never erases what is known about the channels.
        EXPECT_TRUE(out.tensor.is_same(rgb.tensor));
        EXPECT_EQ(out.color_format, CF::RGB);
        EXPECT_TRUE(capture.contains("return original"));
    }
}

TEST(ColorFormat, BatchesGetTheirConstantChannels) {
    // In BCHW the channels are dimension 1 and a batch dimension comes first, so the constant
    // alpha has to be spread over {2, 1, 4, 5} before it can be joined to the colours.
    const QueltTensor batch(at::rand({2, 3, 4, 5}), OrderEnum::BCHW, CF::RGB, R::ZERO_TO_ONE);
    const QueltTensor argb = batch.to_color_format(CF::ARGB);
    EXPECT_EQ(sizes_of(argb), (std::vector<std::int64_t>{2, 4, 4, 5}));
    // `slice(1, 0, 1)` keeps the channel dimension with size 1, which matters because `at::equal`
    // also compares shapes. The next line takes channels 1 to 3, which must be the input
    // untouched.
    EXPECT_TRUE(at::equal(argb.tensor.slice(1, 0, 1), at::ones({2, 1, 4, 5})));
    EXPECT_TRUE(at::equal(argb.tensor.slice(1, 1), batch.tensor));
}

TEST(ColorFormat, Refusals) {
    const QueltTensor ab = hwc_image({.1, .2}, CF::AB, R::ZERO_TO_ONE);
    // The whole list of texts is compared, so both the message naming the pair and the general one
    // must appear, in this order and with nothing between them.
    EXPECT_EQ(expect_refusal<QueltError>([&] { ab.to_color_format(CF::RGB); }, "can't convert format"),
              (std::vector<std::string>{"can't convert AB to RGB", "can't convert format"}));
    const QueltTensor raw = hwc_image({.1, .2, .3}, CF::ARBITRARY_CHANNELS, R::ZERO_TO_ONE);
    expect_refusal<QueltError>([&] { raw.to_color_format(CF::RGB); }, "can't convert raw format");
    // L to R and R to RGB are each supported, yet L to RGB is refused: conversions are not chained
    // through an intermediate format.
    const QueltTensor l = hwc_image({.5}, CF::L, R::ZERO_TO_ONE);
    expect_refusal<QueltError>([&] { l.to_color_format(CF::RGB); }, "can't convert format");
}

// One line per result: its labels and sizes, its element type unless it kept the input's, then
// its values in row-major order with enough digits to tell every float apart; a refusal gives
// its text.
std::string result_text(const QueltTensor& in, CF to) {
    // Only QueltError becomes text. Another exception type leaves this function and fails the test
    // instead of being compared as a result.
    try {
        const QueltTensor out = in.to_color_format(to);
        std::string text = labels_of(out) + " " + quelt::ml_core::int_list_text(sizes_of(out)) + " ";
        // The type is written only when it changed, so byte RGB to LAB shows "Float" while byte
        // RGB to BGR shows no type.
        if (out.tensor.scalar_type() != in.tensor.scalar_type())
            text += std::string(c10::toString(out.tensor.scalar_type())) + " ";
        char number[32];
        for (const double value : values_of(out.tensor)) {
            // The text ends in a space only before the first value, so that value gets no comma
            // and each later one does. Nine significant digits identify a single-precision value,
            // which is why 0.9 appears as 0.899999976. Sign, digits, exponent and comma fit well
            // within the 32 characters.
            std::snprintf(number, sizeof number, "%s%.9g", text.back() == ' ' ? "" : ",", value);
            text += number;
        }
        return text;
    } catch (const QueltError& error) {
        return std::string("refused: ") + error.what();
    }
}

// Every pair of formats on two distinct pixels, as float 0..1 and as bytes 0..255, against
// the results recorded from the nested-switch form of the conversion: every value bit for bit,
// and every pair missing from the table refused.
TEST(ColorFormat, EveryPairGivesItsRecordedResult) {
    // `floats` and `bytes` hold the full output of `result_text` for the two images built below,
    // so a change to that function's format breaks every row.
    struct Row {
        CF from, to;
        const char* floats;
        const char* bytes;
    };
    // Bytes go through the colour formulas on their 0..255 scale and come out as floats. For RGB
    // to Y the first pixel gives 0.299 * 40 + 0.587 * 120 + 0.114 * 200 = 105.2, stored as
    // 105.199997. Pairs that only select or reorder channels stay bytes.
    const Row rows[] = {
        {CF::RGB, CF::R, "HWC/R/ZERO_TO_ONE [1, 2, 1] 0.25,0.899999976", "HWC/R/ZERO_TO_255 [1, 2, 1] 40,250"},
        {CF::RGB, CF::A, "HWC/A/ZERO_TO_ONE [1, 2, 1] 1,1", "HWC/A/ZERO_TO_255 [1, 2, 1] 255,255"},
        {CF::RGB, CF::ARGB, "HWC/ARGB/ZERO_TO_ONE [1, 2, 4] 1,0.25,0.5,0.75,1,0.899999976,0.0500000007,0.400000006",
         "HWC/ARGB/ZERO_TO_255 [1, 2, 4] 255,40,120,200,255,250,3,90"},
        {CF::RGB, CF::BGRA, "HWC/BGRA/ZERO_TO_ONE [1, 2, 4] 0.75,0.5,0.25,1,0.400000006,0.0500000007,0.899999976,1",
         "HWC/BGRA/ZERO_TO_255 [1, 2, 4] 200,120,40,255,90,3,250,255"},
        {CF::RGB, CF::BGR, "HWC/BGR/ZERO_TO_ONE [1, 2, 3] 0.75,0.5,0.25,0.400000006,0.0500000007,0.899999976",
         "HWC/BGR/ZERO_TO_255 [1, 2, 3] 200,120,40,90,3,250"},
        {CF::RGB, CF::LAB,
         "HWC/LAB/ZERO_TO_ONE [1, 2, 3] "
         "0.0201801304,0.000823898765,-0.357812524,-0.00520446757,0.692674518,0.104404144",
         "HWC/LAB/ZERO_TO_255 [1, 2, 3] Float 50.141613,5.14515924,-37.1996155,54.8502846,59.1205978,21.6016998"},
        {CF::RGB, CF::XYZ,
         "HWC/XYZ/ZERO_TO_ONE [1, 2, 3] 0.191795766,0.201603413,0.523010015,0.350150496,0.179863572,0.141948059",
         "HWC/XYZ/ZERO_TO_255 [1, 2, 3] Float 86187.4375,83995.9688,288845.938,214258.969,109583.797,50685.2031"},
        {CF::RGB, CF::YCBCR,
         "HWC/YCBCR/ZERO_TO_ONE [1, 2, 3] 0.453750014,0.667084992,0.354726255,0.34404999,0.531555831,0.896392345",
         "HWC/YCBCR/ZERO_TO_255 [1, 2, 3] Float 105.199997,53.9672012,-45.9875984,86.7710037,2.32115388,116.882278"},
        {CF::RGB, CF::Y, "HWC/Y/ZERO_TO_ONE [1, 2, 1] 0.453750014,0.34404999",
         "HWC/Y/ZERO_TO_255 [1, 2, 1] Float 105.199997,86.7710037"},
        {CF::RGB, CF::BRG, "HWC/BRG/ZERO_TO_ONE [1, 2, 3] 0.75,0.25,0.5,0.400000006,0.899999976,0.0500000007",
         "HWC/BRG/ZERO_TO_255 [1, 2, 3] 200,40,120,90,250,3"},
        {CF::R, CF::RGB, "HWC/RGB/ZERO_TO_ONE [1, 2, 3] 0.25,0.25,0.25,0.899999976,0.899999976,0.899999976",
         "HWC/RGB/ZERO_TO_255 [1, 2, 3] 40,40,40,250,250,250"},
        {CF::R, CF::A, "HWC/A/ZERO_TO_ONE [1, 2, 1] 0.25,0.899999976", "HWC/A/ZERO_TO_255 [1, 2, 1] 40,250"},
        {CF::A, CF::R, "HWC/R/ZERO_TO_ONE [1, 2, 1] 0.25,0.899999976", "HWC/R/ZERO_TO_255 [1, 2, 1] 40,250"},
        {CF::ARGB, CF::RGB, "HWC/RGB/ZERO_TO_ONE [1, 2, 3] 0.5,0.75,0.125,0.0500000007,0.400000006,0.600000024",
         "HWC/RGB/ZERO_TO_255 [1, 2, 3] 120,200,16,3,90,180"},
        {CF::ARGB, CF::A, "HWC/A/ZERO_TO_ONE [1, 2, 1] 0.25,0.899999976", "HWC/A/ZERO_TO_255 [1, 2, 1] 40,250"},
        {CF::ARGB, CF::BGRA,
         "HWC/BGRA/ZERO_TO_ONE [1, 2, 4] 0.125,0.75,0.5,0.25,0.600000024,0.400000006,0.0500000007,0.899999976",
         "HWC/BGRA/ZERO_TO_255 [1, 2, 4] 16,200,120,40,180,90,3,250"},
        {CF::ARGB, CF::BGR, "HWC/BGR/ZERO_TO_ONE [1, 2, 3] 0.125,0.75,0.5,0.600000024,0.400000006,0.0500000007",
         "HWC/BGR/ZERO_TO_255 [1, 2, 3] 16,200,120,180,90,3"},
        {CF::BGRA, CF::RGB, "HWC/RGB/ZERO_TO_ONE [1, 2, 3] 0.75,0.5,0.25,0.400000006,0.0500000007,0.899999976",
         "HWC/RGB/ZERO_TO_255 [1, 2, 3] 200,120,40,90,3,250"},
        {CF::BGRA, CF::ARGB,
         "HWC/ARGB/ZERO_TO_ONE [1, 2, 4] 0.125,0.75,0.5,0.25,0.600000024,0.400000006,0.0500000007,0.899999976",
         "HWC/ARGB/ZERO_TO_255 [1, 2, 4] 16,200,120,40,180,90,3,250"},
        {CF::BGR, CF::RGB, "HWC/RGB/ZERO_TO_ONE [1, 2, 3] 0.75,0.5,0.25,0.400000006,0.0500000007,0.899999976",
         "HWC/RGB/ZERO_TO_255 [1, 2, 3] 200,120,40,90,3,250"},
        {CF::LAB, CF::RGB, "HWC/RGB/ZERO_TO_ONE [1, 2, 3] 1.17105162,0.535821021,0,1.65012836,1.44607329,1.1119889",
         "HWC/RGB/ZERO_TO_255 [1, 2, 3] Float 48.9137611,0,31.513752,48.9137611,48.9137611,48.9137611"},
        {CF::LAB, CF::AB, "HWC/AB/ZERO_TO_ONE [1, 2, 2] 0.5,0.75,0.0500000007,0.400000006",
         "HWC/AB/ZERO_TO_255 [1, 2, 2] 120,200,3,90"},
        {CF::LAB, CF::L, "HWC/L/ZERO_TO_ONE [1, 2, 1] 0.25,0.899999976", "HWC/L/ZERO_TO_255 [1, 2, 1] 40,250"},
        {CF::LAB, CF::XYZ,
         "HWC/XYZ/ZERO_TO_ONE [1, 2, 3] "
         "0.000385115709,0.000276765088,-0.000222999224,0.000959211611,0.000996355084,0.000805207528",
         "HWC/XYZ/ZERO_TO_255 [1, 2, 3] Float "
         "0.358854324,0.112509727,-0.0192864332,-0.00558102224,-0.00664237002,-0.0192864332"},
        {CF::L, CF::R, "HWC/R/ZERO_TO_ONE [1, 2, 1] 0.25,0.899999976", "HWC/R/ZERO_TO_255 [1, 2, 1] 40,250"},
        {CF::XYZ, CF::RGB, "HWC/RGB/ZERO_TO_ONE [1, 2, 3] 0,0.868678153,0.85693866,1.52599967,0,0.710305274",
         "HWC/RGB/ZERO_TO_255 [1, 2, 3] Float 0,9.4317522,9.32002735,16.6845551,0,7.37993765"},
        {CF::XYZ, CF::LAB,
         "HWC/LAB/ZERO_TO_ONE [1, 2, 3] 76.0692596,-76.4910583,-17.889595,26.7347679,306.786957,-69.5590286",
         "HWC/LAB/ZERO_TO_255 [1, 2, 3] Float 556.161194,-727.034668,-150.409225,151.300949,2482.46729,-582.762695"},
        {CF::YCBCR, CF::Y, "HWC/Y/ZERO_TO_ONE [1, 2, 1] 0.25,0.899999976", "HWC/Y/ZERO_TO_255 [1, 2, 1] 40,250"},
        {CF::Y, CF::R, "HWC/R/ZERO_TO_ONE [1, 2, 1] 0.25,0.899999976", "HWC/R/ZERO_TO_255 [1, 2, 1] 40,250"},
        {CF::BRG, CF::RGB, "HWC/RGB/ZERO_TO_ONE [1, 2, 3] 0.5,0.75,0.25,0.0500000007,0.400000006,0.899999976",
         "HWC/RGB/ZERO_TO_255 [1, 2, 3] 120,200,40,3,90,250"},
        {CF::UV, CF::RGB, "HWC/RGB/ZERO_TO_ONE [1, 2, 3] 0.25,0.5,0,0.899999976,0.0500000007,0",
         "HWC/RGB/ZERO_TO_255 [1, 2, 3] 40,120,0,250,3,0"},
        {CF::UV, CF::ARGB, "HWC/ARGB/ZERO_TO_ONE [1, 2, 4] 1,0.25,0.5,0,1,0.899999976,0.0500000007,0",
         "HWC/ARGB/ZERO_TO_255 [1, 2, 4] 255,40,120,0,255,250,3,0"},
    };
    // Eight values make two pixels of four, enough for the widest formats. Narrower formats use
    // the front of each half: RGB takes 0.25, 0.5, 0.75 and then 0.9, 0.05, 0.4.
    const std::vector<double> float_pixels{0.25, 0.5, 0.75, 0.125, 0.9, 0.05, 0.4, 0.6};
    const std::vector<double> byte_pixels{40, 120, 200, 16, 250, 3, 90, 180};
    // Two pixels side by side, each the first `n` values of its half of the list.
    const auto image = [](const std::vector<double>& pixels, CF format, R range, c10::ScalarType type) {
        const auto* entry = quelt::ml_core::enum_entry<CF>(format);
        // UV and ARBITRARY_CHANNELS get their counts here rather than from the format table; the
        // remaining formats use the table's `channels`.
        const std::int64_t n = format == CF::UV ? 2 : format == CF::ARBITRARY_CHANNELS ? 3 : entry->channels;
        const at::Tensor both = at::tensor(pixels, at::kDouble).view({1, 2, 4}).slice(2, 0, n);
        // Cutting a pixel to fewer than four channels leaves gaps between pixels in memory;
        // `contiguous()` ensures that the image is packed without them.
        return QueltTensor(both.to(type).contiguous(), OrderEnum::HWC, format, range);
    };
    // The loops run over the library's own format table, so a format added there is tested at
    // once: each of its pairs must either have a row above or be refused.
    for (const auto& from_entry : quelt::ml_core::kColorFormatTable) {
        for (const auto& to_entry : quelt::ml_core::kColorFormatTable) {
            const CF from = from_entry.value, to = to_entry.value;
            if (from == to || to == CF::ARBITRARY_CHANNELS) continue;  // the input itself
            const std::string what = pair_name(from, to);
            // A pointer left null means that the pair has no row and must be refused. The search
            // does not stop at a match, so of two rows for the same pair the later one would
            // count.
            const Row* row = nullptr;
            for (const Row& r : rows)
                if (r.from == from && r.to == to) row = &r;
            // The source alone picks the message: raw channels are refused as such, whatever the
            // target.
            const std::string refusal =
                from == CF::ARBITRARY_CHANNELS ? "refused: can't convert raw format" : "refused: can't convert format";
            EXPECT_EQ(result_text(image(float_pixels, from, R::ZERO_TO_ONE, at::kFloat), to),
                      row ? row->floats : refusal)
                << what << " floats";
            EXPECT_EQ(result_text(image(byte_pixels, from, R::ZERO_TO_255, at::kByte), to), row ? row->bytes : refusal)
                << what << " bytes";
        }
    }
}

// ---- colour spaces against a plain double-precision reference ----

using Triple = std::array<double, 3>;

// The sRGB decoding curve: a straight line near black and a power curve above it. 0.02 lies below
// the threshold and gives 0.02 / 12.92 = 0.00155, while 1 gives exactly 1.
double to_linear(double x) { return x > 0.04045 ? std::pow((x + 0.055) / 1.055, 2.4) : x / 12.92; }
double to_srgb(double x) {
    // The clamp comes before the curve, so a negative linear value encodes to 0. The upper bound
    // is far above 1, so values brighter than white are kept, not cut.
    x = std::min(std::max(x, 0.0), 10000.0);
    return x > 0.0031308 ? 1.055 * std::pow(x, 1 / 2.4) - 0.055 : 12.92 * x;
}
// The reference white that Lab divides by. It differs slightly from the XYZ that the matrix below
// gives for RGB white (0.950456, 1, 1.088754), so white gets a and b close to zero but not zero.
constexpr Triple kWhite{0.95047, 1.0, 1.08883};

// Decodes each channel before applying the matrix, since XYZ is linear in light. Each matrix row's
// sum is white's value: the Y row adds up to 0.212671 + 0.71516 + 0.072169 = 1.
Triple ref_rgb_to_xyz(const Triple& rgb) {
    const double r = to_linear(rgb[0]), g = to_linear(rgb[1]), b = to_linear(rgb[2]);
    return {0.412453 * r + 0.35758 * g + 0.180423 * b, 0.212671 * r + 0.71516 * g + 0.072169 * b,
            0.019334 * r + 0.119193 * g + 0.950227 * b};
}
// The opposite order of `ref_rgb_to_xyz`: matrix first, then encoding. Because `to_srgb` clamps,
// colours outside the gamut do not survive a round trip.
Triple ref_xyz_to_rgb(const Triple& xyz) {
    const double x = xyz[0], y = xyz[1], z = xyz[2];
    return {to_srgb(3.24048134 * x - 1.53715152 * y - 0.49853633 * z),
            to_srgb(-0.96925495 * x + 1.87599 * y + 0.04155593 * z),
            to_srgb(0.05564664 * x - 0.20404134 * y + 1.05731107 * z)};
}
Triple ref_xyz_to_lab(const Triple& xyz) {
    Triple f;
    for (int i = 0; i < 3; ++i) {
        const double w = xyz[i] / kWhite[i];
        // The cube root is replaced by a line near zero. Black has w = 0 and f = 16 / 116 for all
        // three, so L = 116 * 16 / 116 - 16 = 0 and the differences for a and b vanish.
        f[i] = w > 0.008856 ? std::cbrt(w) : 7.787 * w + 16.0 / 116.0;
    }
    return {116 * f[1] - 16, 500 * (f[0] - f[1]), 200 * (f[1] - f[2])};
}
Triple ref_lab_to_xyz(const Triple& lab) {
    const double fy = (lab[0] + 16) / 116;
    // Undoes the Lab equations, starting from L because a and b are offsets from fy. Only the Z
    // term is held at 0 or more; a large b could otherwise make it negative.
    const Triple f{lab[1] / 500 + fy, fy, std::max(fy - lab[2] / 200, 0.0)};
    Triple xyz;
    // The threshold 0.2068966 is the cube root of 0.008856, so this picks the same branch as the
    // forward direction. For black, f = 16 / 116 = 0.138 takes the line and returns 0.
    for (int i = 0; i < 3; ++i)
        xyz[i] = (f[i] > 0.2068966 ? f[i] * f[i] * f[i] : (f[i] - 16.0 / 116.0) / 7.787) * kWhite[i];
    return xyz;
}
// The scaling expected of RGB to LAB when no norms are passed: L of 100 becomes (100 - 50) / 100 =
// 0.5, and a and b are divided by 110.
Triple scale_lab(const Triple& lab) { return {(lab[0] - 50) / 100, lab[1] / 110, lab[2] / 110}; }
Triple ref_ycbcr(const Triple& rgb) {
    const double y = 0.299 * rgb[0] + 0.587 * rgb[1] + 0.114 * rgb[2];
    return {y, (rgb[2] - y) * 0.564 + 0.5, (rgb[0] - y) * 0.713 + 0.5};
}

TEST(ColorSpaces, WhiteBlackAndRedThroughEachSpace) {
    struct Row {
        const char* what;
        CF from, to;
        Triple input, expected;
    };
    // `grey` has three unequal channels, and its 0.02 lies below the sRGB threshold, so it reaches
    // the linear branch with a value other than 0.
    const Triple white{1, 1, 1}, black{0, 0, 0}, red{1, 0, 0}, grey{0.5, 0.25, 0.02};
    std::vector<Row> rows;
    for (const Triple& c : {white, black, red, grey}) {
        // Each conversion gets its input from the reference, not from the previous engine result,
        // so an error in one step cannot hide or cause a failure in another.
        const Triple xyz = ref_rgb_to_xyz(c), lab = ref_xyz_to_lab(xyz);
        rows.push_back({"rgb to xyz", CF::RGB, CF::XYZ, c, xyz});
        rows.push_back({"xyz to rgb", CF::XYZ, CF::RGB, xyz, ref_xyz_to_rgb(xyz)});
        rows.push_back({"xyz to lab", CF::XYZ, CF::LAB, xyz, lab});
        rows.push_back({"lab to xyz", CF::LAB, CF::XYZ, lab, ref_lab_to_xyz(lab)});
        // Lab is scaled only between RGB and LAB; the XYZ and LAB pairs above use plain Lab. The
        // next row therefore feeds scaled values in but computes its expectation from the unscaled
        // `lab`.
        rows.push_back({"rgb to lab", CF::RGB, CF::LAB, c, scale_lab(lab)});
        rows.push_back({"lab to rgb", CF::LAB, CF::RGB, scale_lab(lab), ref_xyz_to_rgb(ref_lab_to_xyz(lab))});
        rows.push_back({"rgb to ycbcr", CF::RGB, CF::YCBCR, c, ref_ycbcr(c)});
    }
    // Values stated for the engine: white's XYZ and unscaled Lab, red's YCbCr, black's L.
    rows.push_back({"white xyz", CF::RGB, CF::XYZ, white, {0.950456, 1.0, 1.088754}});
    // Literal numbers check the engine without the helper functions. The small a comes from the
    // two whites: 500 * (cbrt(0.950456 / 0.95047) - 1) is about -0.00245.
    rows.push_back({"white lab", CF::XYZ, CF::LAB, {0.950456, 1.0, 1.088754}, {100, -0.00245, 0.00465}});
    rows.push_back({"white scaled lab", CF::RGB, CF::LAB, white, {0.5, -0.00245 / 110, 0.00465 / 110}});
    rows.push_back({"red ycbcr", CF::RGB, CF::YCBCR, red, {0.299, 0.331364, 0.999813}});
    rows.push_back({"black lab", CF::XYZ, CF::LAB, {0, 0, 0}, {0, 0, 0}});
    for (const Row& row : rows) {
        const QueltTensor in = hwc_image({row.input[0], row.input[1], row.input[2]}, row.from, R::ZERO_TO_ONE);
        const QueltTensor out = in.to_color_format(row.to);
        // Single-precision arithmetic; Lab's L spans 0..100.
        const double tolerance = row.to == CF::LAB && row.from == CF::XYZ ? 1e-3 : 2e-5;
        expect_every_pixel(out, {row.expected[0], row.expected[1], row.expected[2]}, tolerance, row.what);
        EXPECT_EQ(out.color_format, row.to) << row.what;
    }
}

TEST(ColorSpaces, LumaAndEdgeValues) {
    expect_every_pixel(hwc_image({1, 0, 0}, CF::RGB, R::ZERO_TO_ONE).to_color_format(CF::Y), {0.299}, 1e-6, "red luma");
    // Black's L is exactly 116 * 16/116 - 16.
    const QueltTensor black_lab = hwc_image({0, 0, 0}, CF::XYZ, R::ZERO_TO_ONE).xyz_to_lab();
    // Compared exactly, without a tolerance: the constant in the linear branch and the 16
    // subtracted afterwards must cancel fully in single precision.
    EXPECT_EQ(black_lab.tensor[0][0][0].item<float>(), 0.0f);
    // Both branches are evaluated: a value below -0.055 poisons the result.
    EXPECT_TRUE(
        std::isnan(hwc_image({-0.1, 0, 0}, CF::RGB, R::ZERO_TO_ONE).rgb_to_xyz().tensor[0][0][0].item<float>()));
    // Outside the gamut: negative linear values are clamped to 0 before encoding.
    const Triple outside = ref_xyz_to_rgb({0, 0, 1});
    // The matrix gives red -0.4985, which becomes 0, and blue 1.0573, which encodes to about 1.025
    // and is not cut to 1.
    expect_every_pixel(hwc_image({0, 0, 1}, CF::XYZ, R::ZERO_TO_ONE).xyz_to_rgb(), {outside[0], outside[1], outside[2]},
                       2e-5, "blue-ish xyz");
    // A fourth channel is ignored.
    const QueltTensor rgba = hwc_image({1, 0, 0, 0.5}, CF::RGB, R::ZERO_TO_ONE);
    // The helper also checks the size, so the result must have exactly three channels: the extra
    // 0.5 is neither used nor passed through.
    expect_every_pixel(rgba.rgb_to_ycbcr(), {0.299, 0.331364, 0.999813}, 1e-6, "four channels");
    // Byte input computes in floating point.
    EXPECT_TRUE(
        at::isFloatingType(hwc_image({1, 0, 0}, CF::RGB, R::ZERO_TO_ONE, at::kByte).rgb_to_xyz().tensor.scalar_type()));
}

TEST(ColorSpaces, LabNormsScaleTheStoredValues) {
    // Values unlike the default scaling, so a conversion that ignored the argument would fail: the
    // expectation divides L by 50 without a shift, and a and b by 10.
    const quelt::ml_core::LAB_NORMS norms{50.0, 0.0, 10.0};
    const Triple lab = ref_xyz_to_lab(ref_rgb_to_xyz({1, 0, 0}));
    const QueltTensor red = hwc_image({1, 0, 0}, CF::RGB, R::ZERO_TO_ONE);
    const QueltTensor stored = red.to_color_format(CF::LAB, norms);
    expect_every_pixel(stored, {lab[0] / 50, lab[1] / 10, lab[2] / 10}, 2e-5, "scaled red");
    // The way back needs the same norms, as the default ones would undo a different scaling. The
    // tolerance is wider because rounding from two single-precision conversions adds up.
    expect_every_pixel(stored.to_color_format(CF::RGB, norms), {1, 0, 0}, 1e-4, "back to red");
}

}  // namespace
}  // namespace quelt_test
