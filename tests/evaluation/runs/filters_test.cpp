// Runs of the filter operations through the graph evaluator: GaussianBlurOp,
// Smooth1D2ChannelsOp, VectorBlurForward and SaveLUTCubeOp on small inputs.
#include <ATen/Context.h>
#include <ATen/ops/allclose.h>
#include <ATen/ops/rand.h>
#include <ATen/ops/randint.h>
#include <ATen/ops/zeros.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "tests/evaluation/blur_reference.hpp"
#include "tests/evaluation/runs/run_test_support.hpp"
#include "tests/temp_folder.hpp"

namespace quelt_test {
namespace {

namespace fs = std::filesystem;

TEST(FilterRuns, GiveTheirExactValues) {
    // Size 3 blurs one row [0, 3, 0] with taps e, 1, e over 1 + 2e (e = exp(-1 / 1.28)); the
    // single row replicated upwards and downwards leaves the vertical pass without effect.
    const double e = std::exp(-1.0 / 1.28), s = 1 + 2 * e;
    const std::vector<double> w = quelt::ml_core::gaussian_weights_1d(3, 1.0);
    const std::vector<TensorCase> cases = {
        {"gaussian blur of size 3",
         [] {
             return std::make_shared<quelt::GaussianBlurOp>(
                 given({0, 3, 0}, {1, 1, 1, 3}, OrderEnum::BCHW, ColorFormatEnum::R, ValueRangeEnum::ZERO_TO_ONE), 3);
         },
         {1, 1, 1, 3},
         {3 * e / s, 3 / s, 3 * e / s},
         DataTypeEnum::FLOAT_32,
         "BCHW/R/ZERO_TO_ONE",
         1e-6},
        {"gaussian blur of size 0 takes one tap",
         [] {
             return std::make_shared<quelt::GaussianBlurOp>(given({0, 3, 0}, {1, 1, 1, 3}, OrderEnum::BCHW), 0);
         },
         {1, 1, 1, 3},
         {0, 3, 0},
         DataTypeEnum::FLOAT_32,
         "BCHW/ARBITRARY_CHANNELS/UNKNOWN_VALUE_RANGE",
         1e-6},
        {"smoothing of two channels, width 3",
         [] {
             return std::make_shared<quelt::Smooth1D2ChannelsOp>(given({0, 2, 6, 2, 0, 2}, {3, 1, 2}, OrderEnum::CHW),
                                                                 3);
         },
         {3, 1, 2},
         {6 * w[0], 2 * (w[1] + w[2]), 6 * w[1], 2, 6 * w[2], 2 * (w[0] + w[1])},
         DataTypeEnum::FLOAT_32,
         "CHW/ARBITRARY_CHANNELS/UNKNOWN_VALUE_RANGE",
         1e-6},
        // One sample at -v: pixel 1 (x displacement 1) lands on column 0 and is averaged there;
        // column 1 keeps its colour.
        {"vector blur with one sample",
         [] {
             return std::make_shared<quelt::VectorBlurForward>(
                 given({10, 20, 30, 40}, {1, 1, 1, 4}, OrderEnum::BCHW, ColorFormatEnum::R,
                       ValueRangeEnum::ZERO_TO_255),
                 given({0, 1, 0, 0, 0, 0, 0, 0}, {1, 2, 1, 4}, OrderEnum::BCHW), 1, 1, 0.0, 0.0);
         },
         {1, 1, 1, 4},
         {15, 20, 30, 40},
         DataTypeEnum::FLOAT_32,
         "BCHW/R/ZERO_TO_255",
         1e-5},
    };
    for (const TensorCase& c : cases) expect_case(c);
}

TEST(FilterRuns, AnEvenBlurSizeGrowsByOne) {
    at::manual_seed(11);
    const QueltTensor image(at::rand({1, 2, 6, 5}), OrderEnum::BCHW, ColorFormatEnum::ARBITRARY_CHANNELS,
                            ValueRangeEnum::UNKNOWN_VALUE_RANGE);
    const std::vector<double> five = values_of(reference_blur(image.tensor, 5, 1.1));
    for (int size : {4, 5}) {
        SCOPED_TRACE(size);
        const QueltTensor out = tensor_of(std::make_shared<quelt::GaussianBlurOp>(given(image), size));
        expect_values_near(out.tensor, five, 1e-5);
    }
}

TEST(FilterRuns, RefuseSizesBelowOne) {
    expect_run_refused(std::make_shared<quelt::GaussianBlurOp>(given({1}, {1, 1, 1, 1}, OrderEnum::BCHW), -2),
                       "gaussian blur size must be at least 1, got -2");
    expect_run_refused(std::make_shared<quelt::Smooth1D2ChannelsOp>(given({1, 2}, {1, 1, 2}, OrderEnum::CHW), 0),
                       "smoothing width must be at least 1, got 0");
}

// Images in BHWC are blurred as in BCHW and come back in BHWC; the blur weighs pixels in
// floating point, so byte images are refused with a text saying what to do.
TEST(FilterRuns, GaussianBlurKeepsTheOrderAndRefusesBytes) {
    at::manual_seed(12);
    const QueltTensor image(at::rand({1, 3, 6, 5}), OrderEnum::BCHW, ColorFormatEnum::RGB, ValueRangeEnum::ZERO_TO_ONE);
    const QueltTensor bchw = tensor_of(std::make_shared<quelt::GaussianBlurOp>(given(image), 3));
    const QueltTensor bhwc =
        tensor_of(std::make_shared<quelt::GaussianBlurOp>(given(image.to_order(OrderEnum::BHWC)), 3));
    EXPECT_EQ(labels_of(bhwc), "BHWC/RGB/ZERO_TO_ONE");
    EXPECT_TRUE(at::allclose(bhwc.to_order(OrderEnum::BCHW).tensor, bchw.tensor, 0, 1e-6));
    const QueltTensor bytes(at::zeros({1, 3, 4, 4}, at::kByte), OrderEnum::BCHW, ColorFormatEnum::RGB,
                            ValueRangeEnum::ZERO_TO_255);
    expect_run_refused(std::make_shared<quelt::GaussianBlurOp>(given(bytes), 3),
                       "gaussian blur needs a floating-point image, got QUELT_BYTE (convert it with ToTypeOp first)");
}

// A vector blur averages the image's own values: bytes stay bytes in 0..255 (rounded), and a
// BHWC image with BHWC vectors gives the BCHW result in BHWC.
TEST(VectorBlurRun, KeepsTheImagesTypeRangeAndOrder) {
    at::manual_seed(13);
    const at::Tensor pixels = at::randint(0, 256, {1, 3, 7, 9}).to(at::kFloat);
    const at::Tensor vectors = at::rand({1, 2, 7, 9}).mul(4).sub(2);
    const auto blur = [&](const QueltTensor& image, OrderEnum order) {
        return tensor_of(std::make_shared<quelt::VectorBlurForward>(
            given(image.to_order(order)),
            given(QueltTensor(vectors, OrderEnum::BCHW, ColorFormatEnum::UV, ValueRangeEnum::UNKNOWN_VALUE_RANGE)
                      .to_order(order)),
            8, 1, 1.0, 0.0));
    };
    const QueltTensor floats(pixels, OrderEnum::BCHW, ColorFormatEnum::RGB, ValueRangeEnum::ZERO_TO_255);
    const QueltTensor bytes(pixels.to(at::kByte), OrderEnum::BCHW, ColorFormatEnum::RGB, ValueRangeEnum::ZERO_TO_255);
    const QueltTensor from_floats = blur(floats, OrderEnum::BCHW);
    EXPECT_EQ(labels_of(from_floats), "BCHW/RGB/ZERO_TO_255");
    const QueltTensor from_bytes = blur(bytes, OrderEnum::BHWC);
    EXPECT_EQ(labels_of(from_bytes), "BHWC/RGB/ZERO_TO_255");
    ASSERT_EQ(from_bytes.tensor.scalar_type(), at::kByte);
    EXPECT_TRUE(from_bytes.to_order(OrderEnum::BCHW).tensor.to(at::kFloat).equal(from_floats.tensor.round()));
}

// Too many samples are refused while the graph is built; vectors that are not finite when it
// runs.
TEST(VectorBlurRun, RefusesSampleCountsBeyondItsBoundAndVectorsThatAreNotFinite) {
    const auto image = [] {
        return given(std::vector<float>(63, 0.5f), {1, 1, 7, 9}, OrderEnum::BCHW, ColorFormatEnum::R);
    };
    const auto vectors = [](float v) { return given(std::vector<float>(126, v), {1, 2, 7, 9}, OrderEnum::BCHW); };
    expect_refusal<quelt::ml_core::QueltError>(
        [&] { std::make_shared<quelt::VectorBlurForward>(image(), vectors(1.f), 2000000000, 1, 1.0, 0.0); },
        "vector blur samples must be at most 1024, got 2000000000");
    for (const float v : {std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()})
        expect_run_refused(std::make_shared<quelt::VectorBlurForward>(image(), vectors(v), 4, 1, 1.0, 0.0),
                           "vector blur needs finite vectors, got sizes [1, 2, 7, 9] with NaN or infinite values");
}

// Asks to stop after `allowed` questions and counts them.
class StopAfter : public quelt::ml_core::ProgressCallback {
public:
    explicit StopAfter(int allowed) : allowed_(allowed) {}
    bool should_cancel() override { return ++asked > allowed_; }
    void on_progress() override {}
    int asked = 0;

private:
    int allowed_;
};

// The evaluator asks before each of the three nodes; the blur asks again before every sample,
// so a request made while it runs stops it after one more sample, not after all of them.
TEST(VectorBlurRun, ACancelRequestStopsItBetweenSamples) {
    const NodePtr blur = std::make_shared<quelt::VectorBlurForward>(
        given(std::vector<float>(63, 0.5f), {1, 1, 7, 9}, OrderEnum::BCHW, ColorFormatEnum::R),
        given(std::vector<float>(126, 1.f), {1, 2, 7, 9}, OrderEnum::BCHW), 1024, 1, 1.0, 0.0);
    auto callback = std::make_shared<StopAfter>(4);
    quelt::computation_graph::GraphEvaluator evaluator(std::make_shared<quelt::ops::BaseOp>(blur));
    const auto [code, memory] = evaluator.evaluateToRawMemory(callback);
    EXPECT_EQ(code, ReturnCode::CANCELLED);
    EXPECT_EQ(memory, nullptr);
    EXPECT_FALSE(blur->has_result());
    EXPECT_EQ(callback->asked, 5);
}

class SaveLutCubeRun : public quelt::test::ScratchFolderTest {};

// The identity table gives the identity file in every order it comes in: straight from
// LutCubeOp (BCHW), in BHWC, without its batch (CHW, HWC), and as values stored channel last
// in UNKNOWN_ORDER. The path of the file is logged at error level, so that it shows whatever
// level is set.
TEST_F(SaveLutCubeRun, WritesTheTableItGetsInAnyImageOrderAndGivesNone) {
    const std::string identity =
        "TITLE \"Generated LUT\"\nLUT_3D_SIZE 2\nDOMAIN_MIN 0.0 0.0 0.0\nDOMAIN_MAX 1.0 1.0 1.0\n"
        "0 0 0\n1 0 0\n0 1 0\n1 1 0\n0 0 1\n1 0 1\n0 1 1\n1 1 1\n";
    const auto in = [](OrderEnum order) -> NodePtr {
        const NodePtr cube = std::make_shared<quelt::LutCubeOp>(2);
        return order == OrderEnum::BCHW ? cube : std::make_shared<quelt::EnsureOrderOp>(cube, order);
    };
    const std::vector<std::pair<std::string, NodePtr>> tables = {
        {"BCHW", in(OrderEnum::BCHW)},
        {"BHWC", in(OrderEnum::BHWC)},
        {"CHW", in(OrderEnum::CHW)},
        {"HWC", in(OrderEnum::HWC)},
        {"stored channel last", std::make_shared<quelt::ViewOp>(in(OrderEnum::BHWC), quelt::Int64List{2, 2, 2, 3},
                                                                OrderEnum::UNKNOWN_ORDER, ColorFormatEnum::RGB)},
    };
    for (const auto& [name, table] : tables) {
        SCOPED_TRACE(name);
        const std::string file = path("id.cube");
        auto node = std::make_shared<quelt::SaveLUTCubeOp>(table, file, 2);
        quelt::Logging::CaptureLog capture;
        const NodeOp::RunResult result = run_graph(node);
        EXPECT_EQ(result.first, ReturnCode::OK);
        EXPECT_EQ(describe(result.second), "none");
        std::ifstream in(file);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(text, identity);
        bool logged = false;
        for (const auto& entry : capture.entries())
            logged = logged || (entry.text == file && entry.level == spdlog::level::err);
        EXPECT_TRUE(logged);
    }
}

// A table of another shape or colour would be written scrambled: refused while the graph is built.
TEST_F(SaveLutCubeRun, RefusesWhatIsNoTableOfItsSize) {
    const auto refused = [&](const NodePtr& table, int size, const std::string& text) {
        SCOPED_TRACE(text);
        expect_refusal<quelt::ml_core::QueltError>(
            [&] { std::make_shared<quelt::SaveLUTCubeOp>(table, path("x.cube"), size); }, text);
    };
    const NodePtr cube = std::make_shared<quelt::LutCubeOp>(2);
    refused(
        cube, 3,
        "a lookup table of size 3 must be one image of 3 channels, 3 rows and 9 columns, got BCHW sizes [1, 3, 2, 4]");
    refused(std::make_shared<quelt::ToColorOp>(cube, ColorFormatEnum::BGR), 2,
            "a lookup table to save must be RGB, got BGR");
    refused(std::make_shared<quelt::ViewOp>(cube, quelt::Int64List{3, 8}, OrderEnum::CH, ColorFormatEnum::RGB), 2,
            "a lookup table to save must be an image with height, width and channels, got order CH with sizes [3, 8]");
    refused(std::make_shared<quelt::FromTextOp>("table"), 2, "a lookup table to save must be a tensor");
    refused(
        std::make_shared<quelt::ViewOp>(cube, quelt::Int64List{4, 6}, OrderEnum::UNKNOWN_ORDER, ColorFormatEnum::RGB),
        3, "a lookup table of size 3 stored channel last must hold 81 values, got sizes [4, 6]");
    refused(cube, 0, "lookup cube size must be at least 1, got 0");
}

TEST_F(SaveLutCubeRun, AFileThatCannotBeWrittenFailsTheRun) {
    const std::string missing = path("missing/id.cube");
    expect_run_refused(std::make_shared<quelt::SaveLUTCubeOp>(std::make_shared<quelt::LutCubeOp>(2), missing, 2),
                       "could not write lookup table to \"" + missing + "\"");
    EXPECT_FALSE(fs::exists(missing));
}

}  // namespace
}  // namespace quelt_test
