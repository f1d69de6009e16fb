// Runs of the image operations: Interpolate2DOp and SaveImageOp on small inputs.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include <opencv2/imgcodecs.hpp>

#include "evaluation/quelt_ivalue.hpp"
#include "quelt/core/error.hpp"
#include "quelt/core/raw_memory.hpp"
#include "quelt/ops/nodes.hpp"
#include "tests/evaluation/tensor_test_support.hpp"

namespace quelt_test {
namespace {

namespace fs = std::filesystem;
using quelt::ml_core::Interpolation;
using quelt::ml_core::QueltIValue;
using quelt::ml_core::ReturnCode;

// A source node that holds `value` as its evaluated result, as the evaluator leaves it.
std::shared_ptr<quelt::NodeOp> evaluated(const QueltTensor& value) {
    const at::Tensor dense = value.tensor.contiguous();
    auto memory = std::make_shared<quelt::RawMemoryObject>(
        dense.data_ptr(), quelt::ml_core::get_data_type(dense), value.color_format, sizes_of(value), value.order,
        value.value_range, DeviceEnum::CPU, std::nullopt, /*copy=*/true);
    auto node = std::make_shared<quelt::FromRawMemoryOp>(memory);
    node->result = std::make_shared<QueltIValue>(value);
    return node;
}

QueltTensor run_tensor(quelt::NodeOp& node) {
    auto [code, value] = node.run();
    EXPECT_EQ(code, ReturnCode::OK);
    return value.get_tensor();
}

TEST(Interpolate2DRun, ResizesToHeightThenWidthAndKeepsTheLabels) {
    // Bilinear with half-pixel centres: the columns of a 2-wide input land at 0, 1/4, 3/4, 1
    // of the step between them; 2 x 2 grows to 2 rows and 4 columns.
    const QueltTensor input(floats({0, 1, 2, 3}, {1, 1, 2, 2}), OrderEnum::BCHW, ColorFormatEnum::R,
                            ValueRangeEnum::ZERO_TO_ONE);
    quelt::Interpolate2DOp node(evaluated(input), 2, 4, Interpolation::BILINEAR, false, false);
    const QueltTensor out = run_tensor(node);
    EXPECT_EQ(sizes_of(out), (std::vector<std::int64_t>{1, 1, 2, 4}));
    EXPECT_EQ(labels_of(out), "BCHW/R/ZERO_TO_ONE");
    expect_values_near(out.tensor, {0, 0.25, 0.75, 1, 2, 2.25, 2.75, 3}, 1e-6);
}

TEST(Interpolate2DRun, ResizesByteImagesInTheirOwnOrder) {
    // A byte BHWC image of one row: nearest-neighbour doubling repeats each pixel, channels intact.
    const at::Tensor bytes = at::tensor({10, 20, 30, 40, 50, 60}, at::kByte).view({1, 1, 2, 3});
    const QueltTensor input(bytes, OrderEnum::BHWC, ColorFormatEnum::BGR, ValueRangeEnum::ZERO_TO_255);
    quelt::Interpolate2DOp node(evaluated(input), 1, 4, Interpolation::NEAREST, false, false);
    const QueltTensor out = run_tensor(node);
    EXPECT_EQ(out.tensor.scalar_type(), at::kByte);
    EXPECT_EQ(sizes_of(out), (std::vector<std::int64_t>{1, 1, 4, 3}));
    EXPECT_EQ(labels_of(out), "BHWC/BGR/ZERO_TO_255");
    expect_values_near(out.tensor, {10, 20, 30, 10, 20, 30, 40, 50, 60, 40, 50, 60}, 0);
}

TEST(Interpolate2DRun, ABicubicAntialiasedByteImageIsResizedInFloatAndRoundedBack) {
    // A constant image stays constant through any smooth resize; byte rounding keeps it exact.
    const QueltTensor input(at::full({1, 6, 6, 3}, 200, at::kByte), OrderEnum::BHWC, ColorFormatEnum::BGR,
                            ValueRangeEnum::ZERO_TO_255);
    quelt::Interpolate2DOp node(evaluated(input), 3, 5, Interpolation::BICUBIC, false, true);
    const QueltTensor out = run_tensor(node);
    EXPECT_EQ(out.tensor.scalar_type(), at::kByte);
    EXPECT_EQ(sizes_of(out), (std::vector<std::int64_t>{1, 3, 5, 3}));
    EXPECT_TRUE(out.tensor.eq(200).all().item<bool>());
}

class SaveImageRun : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("quelt_save_image_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    fs::path dir_;
};

TEST_F(SaveImageRun, WritesUnitRgbAsBytesInBlueGreenRedOrderAndPassesTheInputOn) {
    // Pixel 0 is (R 1, G 0.5, B 0), pixel 1 is (R 0, G 0.2, B 1); 0.5 * 255 = 127.5 rounds to 128.
    const QueltTensor input(floats({1, 0, 0.5, 0.2, 0, 1}, {1, 3, 1, 2}), OrderEnum::BCHW, ColorFormatEnum::RGB,
                            ValueRangeEnum::ZERO_TO_ONE);
    quelt::SaveImageOp node(evaluated(input), path("out.png"));
    const QueltTensor passed = run_tensor(node);
    EXPECT_EQ(labels_of(passed), "BCHW/RGB/ZERO_TO_ONE");
    EXPECT_EQ(passed.tensor.scalar_type(), at::kFloat);
    EXPECT_TRUE(passed.tensor.equal(input.tensor));

    const cv::Mat written = cv::imread(path("out.png"), cv::IMREAD_UNCHANGED);
    ASSERT_EQ(written.type(), CV_8UC3);
    ASSERT_EQ(written.rows, 1);
    ASSERT_EQ(written.cols, 2);
    EXPECT_EQ(written.at<cv::Vec3b>(0, 0), cv::Vec3b(0, 128, 255));
    EXPECT_EQ(written.at<cv::Vec3b>(0, 1), cv::Vec3b(255, 51, 0));
}

TEST_F(SaveImageRun, WritesByteImagesUnscaledAndSingleChannelsAsGrey) {
    const at::Tensor bgr = at::tensor({1, 2, 3, 250, 251, 252}, at::kByte).view({1, 1, 2, 3});
    quelt::SaveImageOp colour(evaluated(QueltTensor(bgr, OrderEnum::BHWC, ColorFormatEnum::BGR,
                                                    ValueRangeEnum::ZERO_TO_255)),
                              path("bgr.png"));
    const QueltTensor passed = run_tensor(colour);
    EXPECT_EQ(passed.tensor.scalar_type(), at::kFloat);
    expect_values_near(passed.tensor, {1, 2, 3, 250, 251, 252}, 0);
    const cv::Mat written = cv::imread(path("bgr.png"), cv::IMREAD_UNCHANGED);
    ASSERT_EQ(written.type(), CV_8UC3);
    EXPECT_EQ(written.at<cv::Vec3b>(0, 0), cv::Vec3b(1, 2, 3));
    EXPECT_EQ(written.at<cv::Vec3b>(0, 1), cv::Vec3b(250, 251, 252));

    // A depth map as the sample program saves it: one channel in 0..1.
    quelt::SaveImageOp grey(evaluated(QueltTensor(floats({0, 1, 0.25, 0.75}, {1, 1, 2, 2}), OrderEnum::BCHW,
                                                  ColorFormatEnum::ARBITRARY_CHANNELS, ValueRangeEnum::ZERO_TO_ONE)),
                            path("grey.png"));
    run_tensor(grey);
    const cv::Mat map = cv::imread(path("grey.png"), cv::IMREAD_UNCHANGED);
    ASSERT_EQ(map.type(), CV_8UC1);
    EXPECT_EQ(map.at<std::uint8_t>(0, 0), 0);
    EXPECT_EQ(map.at<std::uint8_t>(0, 1), 255);
    EXPECT_EQ(map.at<std::uint8_t>(1, 0), 64);   // 63.75
    EXPECT_EQ(map.at<std::uint8_t>(1, 1), 191);  // 191.25
}

TEST_F(SaveImageRun, RefusesOtherValueRangesAndWritesNothing) {
    quelt::SaveImageOp node(evaluated(QueltTensor(floats({-1, 1}, {1, 1, 1, 2}), OrderEnum::BCHW, ColorFormatEnum::R,
                                                  ValueRangeEnum::MINUS_ONE_TO_ONE)),
                            path("never.png"));
    const auto errors = expect_refusal<quelt::ml_core::QueltError>([&] { node.run(); }, "cannot save image");
    EXPECT_EQ(errors, (std::vector<std::string>{"cannot save image"}));
    EXPECT_FALSE(fs::exists(path("never.png")));
}

TEST_F(SaveImageRun, AFileThatCannotBeWrittenRaises) {
    const auto input = evaluated(QueltTensor(floats({0.5}, {1, 1, 1, 1}), OrderEnum::BCHW, ColorFormatEnum::R,
                                             ValueRangeEnum::ZERO_TO_ONE));
    // A folder that does not exist: OpenCV reports false.
    const std::string missing = path("no/such/folder/out.png");
    quelt::SaveImageOp into_missing(input, missing);
    EXPECT_EQ(expect_refusal<quelt::ml_core::QueltError>([&] { into_missing.run(); },
                                                         "could not write image to \"" + missing + "\""),
              (std::vector<std::string>{"could not write image to \"" + missing + "\""}));

    // A name without a known image extension: OpenCV raises; its text is logged first.
    const std::string unknown = path("out.unknown");
    quelt::SaveImageOp unknown_format(input, unknown);
    const auto errors = expect_refusal<quelt::ml_core::QueltError>([&] { unknown_format.run(); },
                                                                   "could not write image to \"" + unknown + "\"");
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_NE(errors[0].find("could not find a writer for the specified extension"), std::string::npos) << errors[0];
    EXPECT_FALSE(fs::exists(unknown));
}

}  // namespace
}  // namespace quelt_test
