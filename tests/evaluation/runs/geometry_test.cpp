// Runs of the drawing and geometry operations on small inputs, through the graph evaluator.
#include "tests/evaluation/runs/run_test_support.hpp"

#include <ATen/core/Tensor.h>
#include <ATen/ops/allclose.h>
#include <ATen/ops/cat.h>
#include <ATen/ops/full.h>
#include <ATen/ops/rand.h>
#include <ATen/ops/zeros.h>
#include <ATen/Context.h>
#include <ATen/TensorOperators.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <memory>
#include <utility>
#include <string>
#include <vector>

#include "evaluation/drawing.hpp"
#include "tests/core/refusal.hpp"

namespace quelt_test {
namespace {

using quelt::ml_core::QueltError;

// A black float RGB image of height x width, BCHW in [0, 1].
QueltTensor black(std::int64_t height, std::int64_t width, ColorFormatEnum color = ColorFormatEnum::RGB,
                  std::int64_t channels = 3) {
    // The channel count is a separate argument and is not derived from the colour, so a test can
    // build an image whose label and size disagree, such as one of four channels labelled RGB.
    return QueltTensor(at::zeros({1, channels, height, width}), OrderEnum::BCHW, color, ValueRangeEnum::ZERO_TO_ONE);
}

// Takes a flat list x0, y0, x1, y1, ... and gives a node of n rows with x in column 0 and y in
// column 1, so the list must hold an even number of values.
NodePtr points_node(std::vector<float> xy) {
    // The count has to be read before xy is moved into given on the next line; a moved-from vector
    // no longer has a size to rely on.
    const std::int64_t n = static_cast<std::int64_t>(xy.size() / 2);
    return given(std::move(xy), {n, 2}, OrderEnum::BC);
}

// ---- DrawPointsOp ----

TEST(DrawPointsRun, ADotAtTheFrameCentreAddsOneInTheFirstTwoChannels) {
    // x0 = floor(50 - 0.5) = 49 and no fraction: the whole weight lands on row 49, column 49
    // of channels 0 and 1; the third channel and the rest of the image stay 0.
    const QueltTensor out = tensor_of(
        std::make_shared<quelt::DrawPointsOp>(given(black(100, 100)), points_node({50.f, 50.f}), 100.f, 100.f, 1));
    EXPECT_EQ(labels_of(out), "BCHW/RGB/ZERO_TO_ONE");
    EXPECT_EQ(sizes_of(out), (std::vector<std::int64_t>{1, 3, 100, 100}));
    EXPECT_NEAR(out.tensor[0][0][49][49].item<float>(), 1.0, 1e-5);
    EXPECT_NEAR(out.tensor[0][1][49][49].item<float>(), 1.0, 1e-5);
    // The total over the whole image is 2, one unit in each of the two channels, so together with
    // the two pixels above it shows that no weight went anywhere else.
    EXPECT_NEAR(out.tensor.abs().sum().item<float>(), 2.0, 1e-4);
    EXPECT_EQ(out.tensor[0][2].abs().sum().item<float>(), 0.f);
}

TEST(DrawPointsRun, PointsOutsideTheFrameStayOnTheCanvasBorderBand) {
    // x = -50 clamps to 1 (column 0), y = 500 clamps to 98 (row 97): nothing is written outside.
    const QueltTensor out = tensor_of(std::make_shared<quelt::DrawPointsOp>(
        given(black(100, 100)), points_node({-50.f, 500.f, 1e9f, -1e9f}), 100.f, 100.f, 1));
    // Indices run batch, channel, row, column. The first point ends at the bottom left (row 97,
    // column 0) and the second, with x far above and y far below the frame, at the top right (row
    // 0, column 97).
    EXPECT_NEAR(out.tensor[0][0][97][0].item<float>(), 1.0, 1e-5);
    EXPECT_NEAR(out.tensor[0][0][0][97].item<float>(), 1.0, 1e-5);
    // Two points with a weight of 1 in two channels each make 4: neither point is dropped, and
    // neither loses weight by being clamped.
    EXPECT_NEAR(out.tensor.abs().sum().item<float>(), 4.0, 1e-4);
}

TEST(DrawPointsRun, ScalesPointsFromTheirFrameAndSplitsFractionsOverTheCell) {
    // Frame 50 x 50 on a 100 x 100 image: (25.25, 25) -> (50.5, 50), so x0 = 50, y0 = 49 and
    // fx = 0.5: w00 = 0.5 goes to (49, 50) and w10 = 0.5 to the next row, (50, 50).
    const QueltTensor out = tensor_of(
        std::make_shared<quelt::DrawPointsOp>(given(black(100, 100)), points_node({25.25f, 25.f}), 50.f, 50.f, 1));
    EXPECT_NEAR(out.tensor[0][0][49][50].item<float>(), 0.5, 1e-5);
    EXPECT_NEAR(out.tensor[0][0][50][50].item<float>(), 0.5, 1e-5);
    // The parts of a split point add up to 1 again (0.5 + 0.5), so a dot has the same total
    // brightness wherever it falls between pixels.
    EXPECT_NEAR(out.tensor[0][0].sum().item<float>(), 1.0, 1e-4);
}

// Most calls here go straight to draw_points without a graph, so its argument checks are tested on
// their own; the last case reaches the same check through the operation.
TEST(DrawPointsRun, RefusesDivisorsOfZeroAndCanvasesTooSmallForACell) {
    const QueltTensor image = black(8, 8);
    const at::Tensor points = at::full({1, 2}, 4.f);
    // Comparing the returned lines with a list of one text is stricter than searching for it: a
    // second line next to the expected one fails the test as well.
    const auto refused = [&](const std::function<void()>& call, const std::string& text) {
        EXPECT_EQ(expect_refusal<QueltError>(call, text), (std::vector<std::string>{text}));
    };
    refused([&] { quelt::ml_core::draw_points(image, points, 8, 8, 0); },
            "point map downscale must be at least 1, got 0");
    refused([&] { quelt::ml_core::draw_points(image, points, 0, 8, 1); },
            "draw_points needs a frame above 0 x 0, got 0 x 8");
    // The canvas is the image size divided by the downscale in whole numbers: 8 / 3 gives 2, which
    // is below the smallest side of 3.
    refused([&] { quelt::ml_core::draw_points(image, points, 8, 8, 3); },
            "draw_points needs a canvas of at least 3 x 3 after downscaling, got 2 x 2");
    refused([&] { quelt::ml_core::draw_points(image.to_order(OrderEnum::BHWC), points, 8, 8, 1); },
            "draw_points needs a four-dimensional BCHW image");
    // A max_w below 1 stored as a float truncates to 0 in the run.
    expect_run_refused(std::make_shared<quelt::DrawPointsOp>(given(image), points_node({4.f, 4.f}), 0.5f, 8.f, 1),
                       "draw_points needs a frame above 0 x 0, got 0 x 8");
}

// ---- DrawRectanglesOp ----

TEST(DrawRectanglesRun, OutlinesBoxesInTheirColourAndKeepsTheElementType) {
    // A box is given by two opposite corners and not by a corner and a size: the right edge is
    // expected at column 7, whereas a width of 7 would put it at column 9.
    const at::Tensor boxes = at::tensor({2, 2, 7, 7}, at::kFloat).view({1, 4});
    // The colour is passed in byte steps (255, 0, 0) although the image holds values in [0, 1];
    // the checks below expect it scaled to the image's range.
    const QueltTensor out = tensor_of(std::make_shared<quelt::DrawRectanglesOp>(
        given(black(10, 10)),
        given(QueltTensor(boxes, OrderEnum::BC, ColorFormatEnum::ARBITRARY_CHANNELS,
                          ValueRangeEnum::UNKNOWN_VALUE_RANGE)),
        255, 0, 0, 1));
    EXPECT_EQ(labels_of(out), "BCHW/RGB/ZERO_TO_ONE");
    EXPECT_EQ(out.tensor.scalar_type(), at::kFloat);
    EXPECT_GT(out.tensor[0][0][2][4].item<float>(), 0.5f);  // top edge, red
    EXPECT_GT(out.tensor[0][0][4][7].item<float>(), 0.5f);  // right edge
    // Row 4, column 4 lies between the edges at 2 and 7, so a filled box would fail here while an
    // outline passes.
    EXPECT_EQ(out.tensor[0][0][4][4].item<float>(), 0.f);   // inside stays black
    EXPECT_EQ(out.tensor[0][0][0][0].item<float>(), 0.f);
    // select drops the batch dimension, which leaves channels as dimension 0; the slice 1 to 3 is
    // then green and blue, and a red outline must leave both at 0.
    EXPECT_EQ(out.tensor.select(0, 0).slice(0, 1, 3).abs().sum().item<float>(), 0.f);
}

TEST(DrawRectanglesRun, AnEmptyBoxListReturnsTheImageAndOtherFormatsAreRefused) {
    // Random floats rather than a flat image: most of them are not multiples of 1/255, so a detour
    // through bytes would shift them by far more than allclose tolerates.
    const QueltTensor image(at::rand({1, 4, 5, 6}), OrderEnum::BCHW, ColorFormatEnum::ARGB,
                            ValueRangeEnum::ZERO_TO_ONE);
    const auto no_boxes = [] {
        return given_undescribed(QueltTensor(at::zeros({0, 4}), OrderEnum::BC, ColorFormatEnum::ARBITRARY_CHANNELS,
                                             ValueRangeEnum::UNKNOWN_VALUE_RANGE));
    };
    const QueltTensor out = tensor_of(std::make_shared<quelt::DrawRectanglesOp>(given(image), no_boxes(), 1, 2, 3, 1));
    EXPECT_EQ(labels_of(out), "BCHW/ARGB/ZERO_TO_ONE");
    EXPECT_TRUE(at::allclose(out.tensor, image.tensor));
    // The box list is empty here too, so the colour format is checked even when there is nothing
    // to draw.
    expect_run_refused(
        std::make_shared<quelt::DrawRectanglesOp>(given(black(5, 6, ColorFormatEnum::BGR)), no_boxes(), 1, 2, 3, 1),
        "cannot draw rectangle");
}

// ---- DrawKeypointsOp ----

TEST(DrawKeypointsRun, DrawsAGreenCrossAtEachKeypoint) {
    const QueltTensor out =
        tensor_of(std::make_shared<quelt::DrawKeypointsOp>(given(black(40, 40)), points_node({20.f, 20.f}), 1));
    EXPECT_EQ(labels_of(out), "BCHW/RGB/ZERO_TO_ONE");
    EXPECT_EQ(sizes_of(out), (std::vector<std::int64_t>{1, 3, 40, 40}));
    EXPECT_GT(out.tensor[0][1][20][20].item<float>(), 0.5f);
    // A marker of size 20 reaches 10 pixels to each side of its centre, so the horizontal arm
    // covers columns 10 to 30 of row 20 and column 28 lies on it.
    EXPECT_GT(out.tensor[0][1][20][28].item<float>(), 0.5f);  // on the horizontal arm (size 20)
    EXPECT_EQ(out.tensor[0][1][2][2].item<float>(), 0.f);
    // Red and blue must be exactly 0 over the whole image, which proves that the cross is pure
    // green and not white or yellow.
    EXPECT_EQ(out.tensor[0][0].abs().sum().item<float>(), 0.f);
    EXPECT_EQ(out.tensor[0][2].abs().sum().item<float>(), 0.f);
}

TEST(DrawKeypointsRun, RefusesBgrImagesAndAnUpscaleOfZero) {
    // The text for an unsupported colour is the same one DrawRectanglesOp gives, so it speaks of a
    // rectangle here as well.
    expect_run_refused(
        std::make_shared<quelt::DrawKeypointsOp>(given(black(8, 8, ColorFormatEnum::BGR)), points_node({4.f, 4.f}), 1),
        "cannot draw rectangle");
    expect_run_refused(std::make_shared<quelt::DrawKeypointsOp>(given(black(8, 8)), points_node({4.f, 4.f}), 0),
                       "draw_keypoints needs an upscale of at least 1, got 0");
}

// ---- AlignImagesOp, KeypointsOnImageOp ----

// A 220 x 220 RGB texture of random 8 x 8 blocks: many corners for ORB. Fixed seed.
at::Tensor block_texture() {
    // Seeding inside the function makes each call return the same texture, whatever order the
    // tests run in. It resets the global generator, so random values drawn after a call depend on
    // it too.
    at::manual_seed(7);
    const at::Tensor blocks = at::rand({1, 3, 28, 28});
    // 28 blocks of 8 pixels make 224 on a side; the slices cut that to 220, so the last row and
    // column of blocks are only 4 pixels wide.
    return blocks.repeat_interleave(8, 2).repeat_interleave(8, 3).slice(2, 0, 220).slice(3, 0, 220);
}

// slice shortens a range that runs past the edge instead of failing, so top + size and left + size
// must stay within 220 or the crop comes out smaller than asked. The largest end used here is 17 +
// 200 = 217. The clone gives the crop memory of its own, apart from the texture.
QueltTensor rgb_crop(const at::Tensor& texture, std::int64_t top, std::int64_t left, std::int64_t size) {
    return QueltTensor(texture.slice(2, top, top + size).slice(3, left, left + size).clone(), OrderEnum::BCHW,
                       ColorFormatEnum::RGB, ValueRangeEnum::ZERO_TO_ONE);
}

TEST(AlignImagesRun, WarpsAShiftedImageBackOntoTheReference) {
    // to_warp(y, x) = ref(y + 5, x + 7): aligned, it reproduces ref; the strip it cannot cover
    // (rows 0-4, columns 0-6) comes from ref itself.
    const at::Tensor texture = block_texture();
    const QueltTensor ref = rgb_crop(texture, 10, 10, 200);
    const QueltTensor to_warp = rgb_crop(texture, 15, 17, 200);
    const QueltTensor out =
        tensor_of(std::make_shared<quelt::AlignImagesOp>(given(to_warp), given(ref), 0.5f, 500, 10));
    EXPECT_EQ(labels_of(out), "BCHW/RGB/ZERO_TO_ONE");
    EXPECT_EQ(out.tensor.scalar_type(), at::kFloat);
    ASSERT_EQ(sizes_of(out), (std::vector<std::int64_t>{1, 3, 200, 200}));
    // ORB positions are not exact to the pixel: the interior matches ref far better than ref
    // moved by one pixel in any direction would.
    EXPECT_GT((to_warp.tensor - ref.tensor).abs().mean().item<float>(), 0.1f);
    // Leaving out 20 pixels on each side keeps the strip filled from ref, and the blurred seam
    // next to it, out of the comparison.
    const at::Tensor inner = out.tensor.slice(2, 20, 180).slice(3, 20, 180);
    const auto mismatch = [&](int dy, int dx) {
        // Row 20 of ref is row 30 of the texture, because ref starts at 10; the crop at (30, 30)
        // of size 160 is therefore exactly what inner should show, and dy and dx move it by single
        // pixels.
        return (inner - rgb_crop(texture, 30 + dy, 30 + dx, 160).tensor).abs().mean().item<float>();
    };
    const float aligned = mismatch(0, 0);
    EXPECT_LT(aligned, 0.03f);
    // If the warp were off by a whole pixel, one of these four neighbours would match better than
    // the aligned crop, and the factor of 2 leaves no room for a near tie.
    for (const auto& [dy, dx] : std::vector<std::pair<int, int>>{{-1, 0}, {1, 0}, {0, -1}, {0, 1}})
        EXPECT_LT(aligned * 2, mismatch(dy, dx)) << dy << ", " << dx;
    // Rows 0-3 are not covered by the warped image: they are ref's bytes (truncated from floats).
    const at::Tensor strip = (out.tensor - ref.tensor).abs().slice(2, 0, 4);
    // Truncating to bytes loses less than one step: 0.5 becomes 127 / 255, about 0.498. The extra
    // 1e-6 covers float rounding in the subtraction.
    EXPECT_LE(strip.max().item<float>(), 1.f / 255 + 1e-6f);
}

TEST(AlignImagesRun, TooFewKeptMatchesAreRefusedWithAMessageForTheUser) {
    // At most max_matches features give at most that many matches: one more is never reached.
    const at::Tensor texture = block_texture();
    const std::string text = "Not enough matches detected.";
    const auto lines = expect_refusal<quelt::ml_core::MessageToUserException>(
        [&] {
            // The last two arguments are max_matches and min_matches: 50 features at most, 51
            // matches required.
            evaluate_graph(std::make_shared<quelt::AlignImagesOp>(given(rgb_crop(texture, 15, 17, 200)),
                                                                  given(rgb_crop(texture, 10, 10, 200)), 2.0f, 50, 51));
        },
        text);
    // Only the presence of the text is checked, so other lines may stand beside it.
    EXPECT_NE(std::find(lines.begin(), lines.end(), text), lines.end());
    // A max_matches of 0 is refused as a bad argument, with a text about ORB, and not reported to
    // the user as too few matches.
    expect_run_refused(std::make_shared<quelt::AlignImagesOp>(given(rgb_crop(texture, 0, 0, 50)),
                                                              given(rgb_crop(texture, 0, 0, 50)), 1.0f, 0, 1),
                       "ORB needs max_matches of at least 1, got 0");
}

TEST(KeypointsOnImageRun, MarksKeypointsInTheirColourAndKeepsTheRestOfTheImage) {
    const QueltTensor image = rgb_crop(block_texture(), 0, 0, 120);
    const QueltTensor out = tensor_of(std::make_shared<quelt::KeypointsOnImageOp>(given(image), 100));
    EXPECT_EQ(labels_of(out), "BCHW/RGB/ZERO_TO_ONE");
    EXPECT_EQ(out.tensor.scalar_type(), at::kFloat);
    ASSERT_EQ(sizes_of(out), sizes_of(image));
    // Circles in (200, 200, 110) / 255, anti-aliased at their edges; the pixels away from them
    // are the input truncated to bytes.
    const at::Tensor marker = at::tensor({200.f / 255, 200.f / 255, 110.f / 255}).view({1, 3, 1, 1});
    // amax over the channel dimension takes the worst of the three channels, so a pixel counts as
    // marked only if red, green and blue all match the marker colour.
    const at::Tensor marked = (out.tensor - marker).abs().amax({1}).lt(1e-6);
    const at::Tensor kept = (out.tensor - image.tensor).abs().amax({1}).le(1.f / 255 + 1e-6f);
    EXPECT_GT(marked.sum().item<std::int64_t>(), 0);
    // The share must be below 1 because the circles change some pixels, and above 0.3 because
    // everything away from them stays within one byte step of the input.
    const float kept_share = kept.to(at::kFloat).mean().item<float>();
    EXPECT_GT(kept_share, 0.3f);
    EXPECT_LT(kept_share, 1.f);
    expect_run_refused(std::make_shared<quelt::KeypointsOnImageOp>(given(image), -1),
                       "ORB needs max_matches of at least 1, got -1");
}

// ---- images in bytes, in BHWC and with alpha ----

// `t` (BCHW floats in 0..1) as rounded bytes in 0..255, in the given order.
QueltTensor as_byte_image(const at::Tensor& t, OrderEnum order, ColorFormatEnum color = ColorFormatEnum::RGB) {
    // Rounding comes before the conversion because a conversion to bytes truncates: 0.999 * 255 =
    // 254.7 would become 254 instead of 255.
    QueltTensor bytes(t.mul(255).round().to(at::kByte), OrderEnum::BCHW, color, ValueRangeEnum::ZERO_TO_255);
    return bytes.to_order(order);
}

// The drawing and feature runs work on OpenCV's 8-bit or float copy of the image and give the
// result back as the image was: in its order, element type and value range. Each byte run is
// compared with the float run of the same picture, scaled to bytes.
TEST(ImageRunsOnBytes, GiveTheImagesOwnLabelsAndTheFloatRunsValuesInBytes) {
    const at::Tensor texture = rgb_crop(block_texture(), 0, 0, 120).tensor;
    const auto boxes = [] { return given({10.f, 10.f, 60.f, 50.f}, {1, 4}, OrderEnum::BC); };
    struct Case {
        std::string name;
        // A factory and not a finished node, since each case is built three times: once for the
        // float image and once for each of the two byte orders.
        std::function<NodePtr(const QueltTensor&)> make;
        double tolerance;  // in byte steps
    };
    const std::vector<Case> cases = {
        {"rectangles",
         [&](const QueltTensor& in) {
             return std::make_shared<quelt::DrawRectanglesOp>(given(in), boxes(), 255, 255, 255, 1);
         },
         1.0},
        {"keypoint crosses",
         [&](const QueltTensor& in) {
             return std::make_shared<quelt::DrawKeypointsOp>(given(in), points_node({30.f, 40.f}), 1);
         },
         1.0},
        {"ORB keypoints",
         [&](const QueltTensor& in) { return std::make_shared<quelt::KeypointsOnImageOp>(given(in), 100); }, 1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QueltTensor bytes_in = as_byte_image(texture, OrderEnum::BCHW);
        // The float image is made from the byte image and not from the texture, so both runs start
        // from exactly the same picture; otherwise the rounding in as_byte_image would add up to
        // half a step of difference.
        const QueltTensor floats_in(bytes_in.tensor.to(at::kFloat).div(255), OrderEnum::BCHW, ColorFormatEnum::RGB,
                                    ValueRangeEnum::ZERO_TO_ONE);
        const QueltTensor from_floats = tensor_of(c.make(floats_in));
        for (const OrderEnum order : {OrderEnum::BCHW, OrderEnum::BHWC}) {
            const QueltTensor out = tensor_of(c.make(bytes_in.to_order(order)));
            EXPECT_EQ(labels_of(out), std::string(quelt::ml_core::enum_name(order)) + "/RGB/ZERO_TO_255");
            ASSERT_EQ(out.tensor.scalar_type(), at::kByte);
            // The float result is brought to byte steps, and the byte result below is turned back
            // to BCHW, so that the two line up pixel by pixel and the tolerance can be read in
            // steps.
            const at::Tensor expected = from_floats.tensor.mul(255).round();
            const at::Tensor got = out.to_order(OrderEnum::BCHW).tensor.to(at::kFloat);
            EXPECT_LE((got - expected).abs().max().item<float>(), c.tolerance);
            EXPECT_GT(got.max().item<float>(), 200.f);  // not squeezed into 0 and 1
        }
    }
}

TEST(ImageRunsOnBytes, AlignImagesKeepsBytesInTheirRange) {
    const at::Tensor texture = block_texture();
    const QueltTensor ref = as_byte_image(rgb_crop(texture, 10, 10, 200).tensor, OrderEnum::BHWC);
    const QueltTensor to_warp = as_byte_image(rgb_crop(texture, 15, 17, 200).tensor, OrderEnum::BHWC);
    const QueltTensor out =
        tensor_of(std::make_shared<quelt::AlignImagesOp>(given(to_warp), given(ref), 0.5f, 500, 10));
    EXPECT_EQ(labels_of(out), "BHWC/RGB/ZERO_TO_255");
    ASSERT_EQ(out.tensor.scalar_type(), at::kByte);
    ASSERT_EQ(sizes_of(out), (std::vector<std::int64_t>{1, 200, 200, 3}));
    // In BHWC the rows and columns are dimensions 1 and 2. Both sides become floats before they
    // are subtracted, because unsigned bytes wrap around: 3 - 5 would give 254 and spoil the mean.
    const at::Tensor inner = out.tensor.slice(1, 20, 180).slice(2, 20, 180).to(at::kFloat);
    const at::Tensor expected = ref.tensor.slice(1, 20, 180).slice(2, 20, 180).to(at::kFloat);
    // This is the limit of the float test, 0.03, expressed in byte steps: about 7.65.
    EXPECT_LT((inner - expected).abs().mean().item<float>(), 0.03f * 255);
}

TEST(ImageRunsOnBytes, KeypointsOnAnImageWithAlphaKeepItsAlpha) {
    const at::Tensor rgb = rgb_crop(block_texture(), 0, 0, 120).tensor;
    const at::Tensor alpha = at::full({1, 1, 120, 120}, 0.5f);
    // In ARGB the alpha is channel 0, so it goes first in the cat and is read back below with
    // slice(1, 0, 1).
    const QueltTensor image(at::cat({alpha, rgb}, 1), OrderEnum::BCHW, ColorFormatEnum::ARGB,
                            ValueRangeEnum::ZERO_TO_ONE);
    const QueltTensor out = tensor_of(std::make_shared<quelt::KeypointsOnImageOp>(given(image), 100));
    EXPECT_EQ(labels_of(out), "BCHW/ARGB/ZERO_TO_ONE");
    ASSERT_EQ(sizes_of(out), (std::vector<std::int64_t>{1, 4, 120, 120}));
    // 0.5 has no exact byte value: through truncated bytes it would come back as about 0.498, far
    // outside 1e-6. The alpha therefore has to bypass the 8-bit copy used for the features.
    EXPECT_TRUE(at::allclose(out.tensor.slice(1, 0, 1), alpha, 0, 1e-6));
}

// Inputs the drawing and feature runs cannot use are refused with a text naming the operation
// and the sizes, instead of failing inside the libraries or drawing NaN.
TEST(ImageRunsRefusals, NameTheOperationAndTheSizes) {
    const QueltTensor pair(at::zeros({2, 3, 8, 8}), OrderEnum::BCHW, ColorFormatEnum::RGB, ValueRangeEnum::ZERO_TO_ONE);
    const QueltTensor four_channels_as_rgb = black(8, 8, ColorFormatEnum::RGB, 4);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const auto box = [] { return given({1.f, 1.f, 5.f, 5.f}, {1, 4}, OrderEnum::BC); };
    // Each case keeps a factory, so its node is built inside the loop, under the trace that names
    // the expected text.
    const struct {
        std::function<NodePtr()> make;
        std::string text;
    } cases[] = {
        {[&] { return std::make_shared<quelt::DrawRectanglesOp>(given(pair), box(), 255, 0, 0, 1); },
         "draw rectangles needs a single image, got sizes [2, 3, 8, 8]"},
        {[&] { return std::make_shared<quelt::DrawRectanglesOp>(given(four_channels_as_rgb), box(), 255, 0, 0, 1); },
         "draw rectangles needs 3 channels for RGB, got sizes [1, 4, 8, 8]"},
        {[&] {
             return std::make_shared<quelt::DrawRectanglesOp>(
                 given(black(8, 8)), given({1.f, 1.f, 5.f}, {1, 3}, OrderEnum::BC), 255, 0, 0, 1);
         },
         "draw rectangles needs boxes of shape [n, 4], got sizes [1, 3]"},
        {[&] { return std::make_shared<quelt::AlignImagesOp>(given(pair), given(black(8, 8)), 1.0f, 10, 4); },
         "align images needs a single image, got sizes [2, 3, 8, 8]"},
        {[&] { return std::make_shared<quelt::KeypointsOnImageOp>(given(pair), 10); },
         "keypoints on image needs a single image, got sizes [2, 3, 8, 8]"},
        {[&] {
             return std::make_shared<quelt::DrawKeypointsOp>(given(pair), points_node({1.f, 1.f}), 1);
         },
         "draw keypoints needs a single image, got sizes [2, 3, 8, 8]"},
        {[&] {
             // Huge finite values are clamped to the border by DrawPointsOp, but infinities and
             // NaN are refused; the cases put them in x and in y, so a check of a single column
             // would not pass.
             return std::make_shared<quelt::DrawKeypointsOp>(given(black(8, 8)), points_node({inf, 1.f}), 1);
         },
         "draw keypoints needs finite keypoints, got sizes [1, 2] with NaN or infinite values"},
        {[&] {
             return std::make_shared<quelt::DrawPointsOp>(given(black(8, 8)), points_node({nan, 1.f}), 8.f, 8.f, 1);
         },
         "draw points needs finite points, got sizes [1, 2] with NaN or infinite values"},
        {[&] {
             return std::make_shared<quelt::DrawPointsOp>(given(black(8, 8)), points_node({1.f, inf}), 8.f, 8.f, 1);
         },
         "draw points needs finite points, got sizes [1, 2] with NaN or infinite values"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // c.make() is evaluated before expect_run_refused is entered, so building the node must
        // succeed and the refusal has to come from the run.
        expect_run_refused(c.make(), c.text);
    }
}

TEST(AlignImagesRun, NoMatchesAreRefusedForTheUserEvenWhenNoneAreRequired) {
    // A flat image has no features; a homography needs four pairs whatever min_matches says.
    const std::string text = "Not enough matches detected.";
    expect_refusal<quelt::ml_core::MessageToUserException>(
        [&] {
            // With min_matches at 0, finding no matches meets the requested minimum, so only the
            // operation's own lower limit can refuse this run.
            evaluate_graph(
                std::make_shared<quelt::AlignImagesOp>(given(black(64, 64)), given(black(64, 64)), 1.0f, 100, 0));
        },
        text);
}

// ---- RemoveBorderPointsOp ----

TEST(RemoveBorderPointsRun, KeepsPairsStrictlyInsideTheBorderBand) {
    // Frame 10 x 8, border 1: x must lie in (1, 9), y in (1, 7), in both lists.
    const NodePtr first = points_node({5, 5, 1, 4, 8, 6, 5, 7, 2, 2, 4, 3});
    // Pair 1 drops out because x = 1 lies on the bound, pair 3 because y = 7 does, and pair 4
    // because its second point has y = 9 although its first, (2, 2), is inside. Pairs 0, 2 and 5
    // remain.
    const NodePtr second = points_node({4, 4, 4, 4, 4, 4, 4, 4, 2, 9, 6, 6});
    const QueltTensor out = tensor_of(std::make_shared<quelt::RemoveBorderPointsOp>(first, second, 10, 8, 1));
    EXPECT_EQ(labels_of(out), "HWC/ARBITRARY_CHANNELS/UNKNOWN_VALUE_RANGE");
    // The dimensions are list, pair and coordinate: the kept points of the first list come first,
    // then their partners from the second in the same order.
    ASSERT_EQ(sizes_of(out), (std::vector<std::int64_t>{2, 3, 2}));
    expect_values_near(out.tensor, {5, 5, 8, 6, 4, 3, 4, 4, 4, 4, 6, 6}, 0);
}

TEST(RemoveBorderPointsRun, ListsOfDifferentSizesAreRefused) {
    // 5 points against 6, all of them inside the frame, so the different lengths are the only
    // reason to refuse.
    expect_run_refused(
        std::make_shared<quelt::RemoveBorderPointsOp>(points_node(std::vector<float>(10, 3.f)),
                                                      points_node(std::vector<float>(12, 3.f)), 10, 10, 0),
        "sizes no match");
}

// ---- TriangulatePointsOp ----

// The rows of a triangulation as sorted corner triples, in row order.
std::vector<std::vector<int>> sorted_rows(const QueltTensor& triangles) {
    std::vector<std::vector<int>> rows;
    const at::Tensor t = triangles.tensor.contiguous();
    for (std::int64_t i = 0; i < t.size(0); ++i) {
        // A triangle may start at any of its corners and run either way round, so the indices are
        // sorted within each row to make rows comparable; callers that compare whole lists sort
        // the rows as well.
        std::vector<int> row{t[i][0].item<int>(), t[i][1].item<int>(), t[i][2].item<int>()};
        std::sort(row.begin(), row.end());
        rows.push_back(row);
    }
    return rows;
}

TEST(TriangulatePointsRun, FourPointsGiveTheirTwoDelaunayTriangles) {
    const QueltTensor out =
        tensor_of(std::make_shared<quelt::TriangulatePointsOp>(points_node({0.f, 0.f, 2.f, 0.f, 0.f, 2.f, 3.f, 3.f})));
    EXPECT_EQ(labels_of(out), "BC/ARBITRARY_CHANNELS/UNKNOWN_VALUE_RANGE");
    EXPECT_EQ(out.tensor.scalar_type(), at::kInt);
    ASSERT_EQ(sizes_of(out), (std::vector<std::int64_t>{2, 3}));
    std::vector<std::vector<int>> rows = sorted_rows(out);
    std::sort(rows.begin(), rows.end());
    // The circle through points 0, 1 and 2 has its centre at (1, 1) and a squared radius of 2.
    // Point 3 is at squared distance 8, outside it, so {0, 1, 2} is a Delaunay triangle and the
    // shared edge runs from 1 to 2, not from 0 to 3.
    EXPECT_EQ(rows, (std::vector<std::vector<int>>{{0, 1, 2}, {1, 2, 3}}));
}

TEST(TriangulatePointsRun, ASquareWithItsCentreGivesFourTrianglesAroundTheCentre) {
    // Integer points are converted to doubles first; every triangle holds the centre (index 4)
    // and no triangle is listed twice.
    const QueltTensor points(at::tensor({0, 0, 4, 0, 0, 4, 4, 4, 2, 2}, at::kInt).view({5, 2}), OrderEnum::BC,
                             ColorFormatEnum::ARBITRARY_CHANNELS, ValueRangeEnum::UNKNOWN_VALUE_RANGE);
    const QueltTensor out = tensor_of(std::make_shared<quelt::TriangulatePointsOp>(given(points)));
    std::vector<std::vector<int>> rows = sorted_rows(out);
    ASSERT_EQ(rows.size(), 4u);
    std::sort(rows.begin(), rows.end());
    // unique only finds equal neighbours, which is why the rows are sorted first; it returns the
    // end when there was nothing to remove.
    EXPECT_EQ(std::unique(rows.begin(), rows.end()), rows.end());
    for (const auto& row : rows) {
        // Rows are sorted and 4 is the highest index, so the centre has to be in the last place.
        // The four corners share a circle around the centre, so no triangle of corners alone is
        // possible.
        EXPECT_EQ(row[2], 4);
        EXPECT_GE(row[0], 0);
    }
}

TEST(TriangulatePointsRun, FewerThanFourPointsAreRefusedWithAMessageForTheUser) {
    const std::string text = "Not enough reference points.";
    const auto lines = expect_refusal<quelt::ml_core::MessageToUserException>(
        [&] {
            // Three points would form one valid triangle, yet the operation requires at least
            // four, so this is the largest count that is still refused.
            evaluate_graph(std::make_shared<quelt::TriangulatePointsOp>(points_node({0, 0, 1, 0, 0, 1})));
        },
        text);
    EXPECT_NE(std::find(lines.begin(), lines.end(), text), lines.end());
}

TEST(TriangulatePointsRun, PointsOnOneLineRaiseQhullsError) {
    // Points on one line span no area, so there is no first triangle to start from. Only the
    // exception's base type is checked, not its text.
    EXPECT_THROW(evaluate_graph(std::make_shared<quelt::TriangulatePointsOp>(points_node({0, 0, 1, 1, 2, 2, 3, 3}))),
                 std::exception);
}

TEST(TriangulatePointsRun, PointsWithAThirdColumnAreRefused) {
    // Qhull would read the third column as the next point's x.
    expect_run_refused(
        std::make_shared<quelt::TriangulatePointsOp>(given(std::vector<float>(12, 1.f), {4, 3}, OrderEnum::BC)),
        "triangulation needs points of shape [n, 2], got [4, 3]");
}

}  // namespace
}  // namespace quelt_test
