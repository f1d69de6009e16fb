// Runs of the drawing and geometry operations on small inputs, through the graph evaluator.
#include "tests/evaluation/runs/run_test_support.hpp"

#include <ATen/ATen.h>

#include <memory>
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
    return QueltTensor(at::zeros({1, channels, height, width}), OrderEnum::BCHW, color, ValueRangeEnum::ZERO_TO_ONE);
}

NodePtr points_node(std::vector<float> xy) {
    const std::int64_t n = static_cast<std::int64_t>(xy.size() / 2);
    return given(std::move(xy), {n, 2}, OrderEnum::BC);
}

// ---- DrawPointsOp ----

TEST(DrawPointsRun, ADotAtTheFrameCentreAddsOneInTheFirstTwoChannels) {
    // x0 = floor(50 - 0.5) = 49 and no fraction: the whole weight lands on row 49, column 49
    // of channels 0 and 1; the third channel and the rest of the image stay 0.
    const QueltTensor out = tensor_of(std::make_shared<quelt::DrawPointsOp>(
        given(black(100, 100)), points_node({50.f, 50.f}), 100.f, 100.f, 1));
    EXPECT_EQ(labels_of(out), "BCHW/RGB/ZERO_TO_ONE");
    EXPECT_EQ(sizes_of(out), (std::vector<std::int64_t>{1, 3, 100, 100}));
    EXPECT_NEAR(out.tensor[0][0][49][49].item<float>(), 1.0, 1e-5);
    EXPECT_NEAR(out.tensor[0][1][49][49].item<float>(), 1.0, 1e-5);
    EXPECT_NEAR(out.tensor.abs().sum().item<float>(), 2.0, 1e-4);
    EXPECT_EQ(out.tensor[0][2].abs().sum().item<float>(), 0.f);
}

TEST(DrawPointsRun, PointsOutsideTheFrameStayOnTheCanvasBorderBand) {
    // x = -50 clamps to 1 (column 0), y = 500 clamps to 98 (row 97): nothing is written outside.
    const QueltTensor out = tensor_of(std::make_shared<quelt::DrawPointsOp>(
        given(black(100, 100)), points_node({-50.f, 500.f, 1e9f, -1e9f}), 100.f, 100.f, 1));
    EXPECT_NEAR(out.tensor[0][0][97][0].item<float>(), 1.0, 1e-5);
    EXPECT_NEAR(out.tensor[0][0][0][97].item<float>(), 1.0, 1e-5);
    EXPECT_NEAR(out.tensor.abs().sum().item<float>(), 4.0, 1e-4);
}

TEST(DrawPointsRun, ScalesPointsFromTheirFrameAndSplitsFractionsOverTheCell) {
    // Frame 50 x 50 on a 100 x 100 image: (25.25, 25) -> (50.5, 50), so x0 = 50, y0 = 49 and
    // fx = 0.5: w00 = 0.5 goes to (49, 50) and w10 = 0.5 to the next row, (50, 50).
    const QueltTensor out = tensor_of(std::make_shared<quelt::DrawPointsOp>(
        given(black(100, 100)), points_node({25.25f, 25.f}), 50.f, 50.f, 1));
    EXPECT_NEAR(out.tensor[0][0][49][50].item<float>(), 0.5, 1e-5);
    EXPECT_NEAR(out.tensor[0][0][50][50].item<float>(), 0.5, 1e-5);
    EXPECT_NEAR(out.tensor[0][0].sum().item<float>(), 1.0, 1e-4);
}

TEST(DrawPointsRun, RefusesDivisorsOfZeroAndCanvasesTooSmallForACell) {
    const QueltTensor image = black(8, 8);
    const at::Tensor points = at::full({1, 2}, 4.f);
    const auto refused = [&](const std::function<void()>& call, const std::string& text) {
        EXPECT_EQ(expect_refusal<QueltError>(call, text), (std::vector<std::string>{text}));
    };
    refused([&] { quelt::ml_core::draw_points(image, points, 8, 8, 0); },
            "point map downscale must be at least 1, got 0");
    refused([&] { quelt::ml_core::draw_points(image, points, 0, 8, 1); },
            "draw_points needs a frame above 0 x 0, got 0 x 8");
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
    const at::Tensor boxes = at::tensor({2, 2, 7, 7}, at::kFloat).view({1, 4});
    const QueltTensor out = tensor_of(std::make_shared<quelt::DrawRectanglesOp>(
        given(black(10, 10)), given(QueltTensor(boxes, OrderEnum::BC, ColorFormatEnum::ARBITRARY_CHANNELS,
                                                ValueRangeEnum::UNKNOWN_VALUE_RANGE)),
        255, 0, 0, 1));
    EXPECT_EQ(labels_of(out), "BCHW/RGB/ZERO_TO_ONE");
    EXPECT_EQ(out.tensor.scalar_type(), at::kFloat);
    EXPECT_GT(out.tensor[0][0][2][4].item<float>(), 0.5f);  // top edge, red
    EXPECT_GT(out.tensor[0][0][4][7].item<float>(), 0.5f);  // right edge
    EXPECT_EQ(out.tensor[0][0][4][4].item<float>(), 0.f);   // inside stays black
    EXPECT_EQ(out.tensor[0][0][0][0].item<float>(), 0.f);
    EXPECT_EQ(out.tensor.index({0, at::indexing::Slice(1, 3)}).abs().sum().item<float>(), 0.f);
}

TEST(DrawRectanglesRun, AnEmptyBoxListReturnsTheImageAndOtherFormatsAreRefused) {
    const QueltTensor image(at::rand({1, 4, 5, 6}), OrderEnum::BCHW, ColorFormatEnum::ARGB,
                            ValueRangeEnum::ZERO_TO_ONE);
    const auto no_boxes = [] {
        return given_undescribed(QueltTensor(at::zeros({0, 4}), OrderEnum::BC, ColorFormatEnum::ARBITRARY_CHANNELS,
                                 ValueRangeEnum::UNKNOWN_VALUE_RANGE));
    };
    const QueltTensor out = tensor_of(std::make_shared<quelt::DrawRectanglesOp>(given(image), no_boxes(), 1, 2, 3, 1));
    EXPECT_EQ(labels_of(out), "BCHW/ARGB/ZERO_TO_ONE");
    EXPECT_TRUE(at::allclose(out.tensor, image.tensor));
    expect_run_refused(std::make_shared<quelt::DrawRectanglesOp>(given(black(5, 6, ColorFormatEnum::BGR)), no_boxes(),
                                                                 1, 2, 3, 1),
                       "cannot draw rectangle");
}

// ---- DrawKeypointsOp ----

TEST(DrawKeypointsRun, DrawsAGreenCrossAtEachKeypoint) {
    const QueltTensor out = tensor_of(std::make_shared<quelt::DrawKeypointsOp>(
        given(black(40, 40)), points_node({20.f, 20.f}), 1));
    EXPECT_EQ(labels_of(out), "BCHW/RGB/ZERO_TO_ONE");
    EXPECT_EQ(sizes_of(out), (std::vector<std::int64_t>{1, 3, 40, 40}));
    EXPECT_GT(out.tensor[0][1][20][20].item<float>(), 0.5f);
    EXPECT_GT(out.tensor[0][1][20][28].item<float>(), 0.5f);  // on the horizontal arm (size 20)
    EXPECT_EQ(out.tensor[0][1][2][2].item<float>(), 0.f);
    EXPECT_EQ(out.tensor[0][0].abs().sum().item<float>(), 0.f);
    EXPECT_EQ(out.tensor[0][2].abs().sum().item<float>(), 0.f);
}

TEST(DrawKeypointsRun, RefusesBgrImagesAndAnUpscaleOfZero) {
    expect_run_refused(std::make_shared<quelt::DrawKeypointsOp>(given(black(8, 8, ColorFormatEnum::BGR)),
                                                                points_node({4.f, 4.f}), 1),
                       "cannot draw rectangle");
    expect_run_refused(std::make_shared<quelt::DrawKeypointsOp>(given(black(8, 8)), points_node({4.f, 4.f}), 0),
                       "draw_keypoints needs an upscale of at least 1, got 0");
}

}  // namespace
}  // namespace quelt_test
