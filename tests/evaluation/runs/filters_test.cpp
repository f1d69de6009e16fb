// Runs of the filter operations through the graph evaluator: GaussianBlurOp,
// Smooth1D2ChannelsOp, VectorBlurForward and SaveLUTCubeOp on small inputs.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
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
         {1, 1, 1, 3}, {3 * e / s, 3 / s, 3 * e / s}, DataTypeEnum::FLOAT_32, "BCHW/R/ZERO_TO_ONE", 1e-6},
        {"gaussian blur of size 0 takes one tap",
         [] { return std::make_shared<quelt::GaussianBlurOp>(given({0, 3, 0}, {1, 1, 1, 3}, OrderEnum::BCHW), 0); },
         {1, 1, 1, 3}, {0, 3, 0}, DataTypeEnum::FLOAT_32, "BCHW/ARBITRARY_CHANNELS/UNKNOWN_VALUE_RANGE", 1e-6},
        {"smoothing of two channels, width 3",
         [] {
             return std::make_shared<quelt::Smooth1D2ChannelsOp>(
                 given({0, 2, 6, 2, 0, 2}, {3, 1, 2}, OrderEnum::CHW), 3);
         },
         {3, 1, 2}, {6 * w[0], 2 * (w[1] + w[2]), 6 * w[1], 2, 6 * w[2], 2 * (w[0] + w[1])}, DataTypeEnum::FLOAT_32,
         "CHW/ARBITRARY_CHANNELS/UNKNOWN_VALUE_RANGE", 1e-6},
        // One sample at -v: pixel 1 (x displacement 1) lands on column 0 and is averaged there;
        // column 1 keeps its colour.
        {"vector blur with one sample",
         [] {
             return std::make_shared<quelt::VectorBlurForward>(
                 given({10, 20, 30, 40}, {1, 1, 1, 4}, OrderEnum::BCHW, ColorFormatEnum::R,
                       ValueRangeEnum::ZERO_TO_255),
                 given({0, 1, 0, 0, 0, 0, 0, 0}, {1, 2, 1, 4}, OrderEnum::BCHW), 1, 1, 0.0, 0.0);
         },
         {1, 1, 1, 4}, {15, 20, 30, 40}, DataTypeEnum::FLOAT_32, "BCHW/R/ZERO_TO_ONE", 1e-5},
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

class SaveLutCubeRun : public quelt::test::ScratchFolderTest {};

TEST_F(SaveLutCubeRun, WritesTheTableItGetsAndGivesNone) {
    auto table = std::make_shared<quelt::EnsureOrderOp>(std::make_shared<quelt::LutCubeOp>(2), OrderEnum::BHWC);
    auto node = std::make_shared<quelt::SaveLUTCubeOp>(table, path("id.cube"), 2);
    const NodeOp::RunResult result = run_graph(node);
    EXPECT_EQ(result.first, ReturnCode::OK);
    EXPECT_EQ(describe(result.second), "none");
    std::ifstream in(path("id.cube"));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text,
              "TITLE \"Generated LUT\"\nLUT_3D_SIZE 2\nDOMAIN_MIN 0.0 0.0 0.0\nDOMAIN_MAX 1.0 1.0 1.0\n"
              "0 0 0\n1 0 0\n0 1 0\n1 1 0\n0 0 1\n1 0 1\n0 1 1\n1 1 1\n");
}

TEST_F(SaveLutCubeRun, AFileThatCannotBeWrittenFailsTheRun) {
    const std::string missing = path("missing/id.cube");
    expect_run_refused(std::make_shared<quelt::SaveLUTCubeOp>(std::make_shared<quelt::LutCubeOp>(2), missing, 2),
                       "could not write lookup table to \"" + missing + "\"");
    EXPECT_FALSE(fs::exists(missing));
}

}  // namespace
}  // namespace quelt_test
