// OpenCV matrices to and from the tensor value: layouts, element types, range labels,
// regions of interest, lifetimes and refusals.
#include <ATen/TensorOperators.h>
#include <ATen/ops/full.h>
#include <ATen/ops/rand.h>
#include <ATen/ops/zeros.h>
#include <opencv2/core.hpp>

#include <stdexcept>

#include "tensor/cv_mat.hpp"
#include "quelt/core/error.hpp"
#include "tests/tensor/tensor_test_support.hpp"

namespace quelt_test {
namespace {

using quelt::ml_core::from_cv_depth;
using quelt::ml_core::from_cv_mat;
using quelt::ml_core::QueltError;
using quelt::ml_core::to_cv_mat;

// Moves image data across the OpenCV boundary in both directions with to_cv_mat and from_cv_mat,
// and compares element type, label text and pixel values on each side. A matrix is addressed by
// row, column, then channel, while the tensors here are mostly BCHW, so the pixel checks reorder
// the indices. Refusal tests compare the collected messages, or only that a call throws. The tests
// share no state: each one builds its own input.
TEST(CvMat, TensorToMatrixKeepsChannelOrder) {
    const QueltTensor v(at::rand({1, 3, 48, 64}), OrderEnum::BCHW, ColorFormatEnum::RGB, ValueRangeEnum::ZERO_TO_ONE);
    cv::Mat mat = to_cv_mat(v);
    ASSERT_EQ(mat.rows, 48);
    ASSERT_EQ(mat.cols, 64);
    ASSERT_EQ(mat.type(), CV_32FC3);
    const auto pixel = mat.at<cv::Vec3f>(17, 29);
    // Exact equality is right here because float elements are only rearranged, not scaled. Matrix
    // channel c must be tensor channel c, so RGB stays RGB and is not swapped to BGR, the order
    // many OpenCV functions expect.
    for (int c = 0; c < 3; ++c) EXPECT_EQ(pixel[c], v.tensor[0][c][17][29].item<float>());
}

TEST(CvMat, TypesAndChannelCounts) {
    // BHW has no channel dimension, so it must come out as a one-channel matrix.
    const QueltTensor bhw(at::rand({1, 4, 5}), OrderEnum::BHW, ColorFormatEnum::R, ValueRangeEnum::ZERO_TO_ONE);
    EXPECT_EQ(to_cv_mat(bhw).type(), CV_32FC1);
    const QueltTensor bytes(at::zeros({1, 4, 4, 5}, at::kByte), OrderEnum::BCHW, ColorFormatEnum::ARGB,
                            ValueRangeEnum::ZERO_TO_255);
    EXPECT_EQ(to_cv_mat(bytes).type(), CV_8UC4);
    const QueltTensor half(at::zeros({1, 3, 4, 5}, at::kHalf), OrderEnum::BCHW, ColorFormatEnum::RGB,
                           ValueRangeEnum::ZERO_TO_ONE);
    EXPECT_EQ(to_cv_mat(half).type(), CV_16FC3);

    const QueltTensor two(at::zeros({1, 2, 4, 5}), OrderEnum::BCHW, ColorFormatEnum::UV, ValueRangeEnum::ZERO_TO_ONE);
    // Two messages are expected, the specific cause first and then the general one. The
    // unsupported element type below gives a single message and a different exception type,
    // std::invalid_argument.
    EXPECT_EQ(expect_refusal<QueltError>([&] { to_cv_mat(two); }, "cv::Mat creation error"),
              (std::vector<std::string>{"cannot create cv mat with 2 channels", "cv::Mat creation error"}));
    const QueltTensor longs(at::zeros({1, 3, 4, 5}, at::kLong), OrderEnum::BCHW, ColorFormatEnum::RGB,
                            ValueRangeEnum::ZERO_TO_ONE);
    const std::string longs_refusal = "wrong data format given: cannot convert quelt datatype INT_64 to opencv";
    EXPECT_EQ(expect_refusal<std::invalid_argument>([&] { to_cv_mat(longs); }, longs_refusal),
              std::vector<std::string>{longs_refusal});
    // A matrix holds one image, so a batch of two cannot be converted. Neither the exception type
    // nor its text is fixed by this check.
    const QueltTensor batch(at::zeros({2, 3, 4, 5}), OrderEnum::BCHW, ColorFormatEnum::RGB,
                            ValueRangeEnum::ZERO_TO_ONE);
    EXPECT_ANY_THROW(to_cv_mat(batch));
}

// 16-bit unsigned values do not fit the engine's signed 16-bit type: they are widened to floats
// v / 65535 in 0..1, so every value stays apart and comes back exactly.
TEST(CvMat, SixteenBitUnsignedValuesAreAllKept) {
    cv::Mat mat(2, 3, CV_16UC1);
    const std::uint16_t values[] = {0, 1, 1000, 32767, 40000, 65535};
    // Fills the matrix row by row: i = 4 gives row 1, column 1, which holds 40000.
    for (int i = 0; i < 6; ++i) mat.at<std::uint16_t>(i / 3, i % 3) = values[i];
    const QueltTensor v = from_cv_mat(mat, ColorFormatEnum::R);
    EXPECT_EQ(v.tensor.scalar_type(), at::kFloat);
    EXPECT_EQ(labels_of(v), "BCHW/R/ZERO_TO_ONE");
    // Rounding removes the float error of dividing and multiplying by 65535. A float has 24
    // significant bits, so neighbouring 16-bit steps stay distinct.
    EXPECT_EQ(values_of(v.tensor.mul(65535.0).round()), (std::vector<double>{0, 1, 1000, 32767, 40000, 65535}));
    EXPECT_EQ(v.tensor.max().item<float>(), 1.0f);
    // Back as a float matrix that holds the same values.
    const cv::Mat back = to_cv_mat(v);
    EXPECT_EQ(back.type(), CV_32FC1);
    cv::Mat restored;
    back.convertTo(restored, CV_16U, 65535.0);
    // NORM_INF is the largest absolute difference, so 0 proves that each element matches.
    EXPECT_EQ(cv::norm(restored, mat, cv::NORM_INF), 0.0);
}

// SHORT values cross into 16-bit unsigned matrices; negative ones do not wrap around to large
// unsigned ones.
TEST(CvMat, ShortValuesBecomeSixteenBitMatrices) {
    const QueltTensor shorts(at::tensor({-5, 0, 1000, 32767}, at::kShort).view({1, 1, 1, 4}), OrderEnum::BCHW,
                             ColorFormatEnum::R, ValueRangeEnum::ZERO_TO_32768);
    const cv::Mat back = to_cv_mat(shorts);
    EXPECT_EQ(back.type(), CV_16UC1);
    // The -5 must be clamped to 0; keeping its bits would read as 65531.
    EXPECT_EQ(back.at<std::uint16_t>(0, 0), 0);
    EXPECT_EQ(back.at<std::uint16_t>(0, 2), 1000);
    EXPECT_EQ(back.at<std::uint16_t>(0, 3), 32767);
}

TEST(CvMat, MatrixToTensorLabelsAndLayout) {
    cv::Mat bgr(48, 64, CV_8UC3);
    // The upper bound of randu is exclusive for integers, so 256 is needed to reach 255.
    cv::randu(bgr, 0, 256);
    const QueltTensor v = from_cv_mat(bgr, ColorFormatEnum::BGR);
    EXPECT_EQ(sizes_of(v), (std::vector<std::int64_t>{1, 3, 48, 64}));
    EXPECT_EQ(v.tensor.scalar_type(), at::kByte);
    EXPECT_EQ(labels_of(v), "BCHW/BGR/ZERO_TO_255");
    EXPECT_EQ(v.tensor[0][2][10][20].item<std::uint8_t>(), bgr.at<cv::Vec3b>(10, 20)[2]);

    cv::Mat floats_mat(4, 5, CV_32FC1, cv::Scalar(0.25));
    EXPECT_EQ(labels_of(from_cv_mat(floats_mat, ColorFormatEnum::R)), "BCHW/R/ZERO_TO_ONE");

    EXPECT_EQ(expect_refusal<std::invalid_argument>([] { from_cv_mat(cv::Mat(2, 2, CV_64FC1), ColorFormatEnum::R); },
                                                    "wrong data format given: wrong opencv data format 6"),
              std::vector<std::string>{"wrong data format given: wrong opencv data format 6"});
    // Half floats are widened to floats, exactly.
    const QueltTensor half = from_cv_mat(cv::Mat(2, 2, CV_16FC1, cv::Scalar(0.375)), ColorFormatEnum::R);
    EXPECT_EQ(half.tensor.scalar_type(), at::kFloat);
    EXPECT_EQ(labels_of(half), "BCHW/R/ZERO_TO_ONE");
    // 0.375 is 3/8, which half and single floats both hold exactly, so no tolerance is needed.
    EXPECT_EQ(values_of(half.tensor), std::vector<double>(4, 0.375));
}

TEST(CvMat, RegionOfInterestReadsOnlyItsPixels) {
    cv::Mat image(40, 50, CV_8UC3);
    cv::randu(image, 0, 256);
    const cv::Mat roi = image(cv::Rect(7, 5, 20, 12));  // x, y, width, height
    // Without gaps between rows, code that ignored the row step would pass too. Here a row of the
    // region uses 20 * 3 = 60 bytes, but the next one starts 50 * 3 = 150 bytes later.
    ASSERT_FALSE(roi.isContinuous());
    const QueltTensor v = from_cv_mat(roi, ColorFormatEnum::BGR);
    ASSERT_EQ(sizes_of(v), (std::vector<std::int64_t>{1, 3, 12, 20}));
    // Takes the first, a middle and the last row and column, where an offset error would show. For
    // y = 11, x = 19 the source pixel is row 16, column 26.
    for (int y : {0, 6, 11})
        for (int x : {0, 13, 19})
            for (int c = 0; c < 3; ++c)
                EXPECT_EQ(v.tensor[0][c][y][x].item<std::uint8_t>(), image.at<cv::Vec3b>(5 + y, 7 + x)[c]);
    // And back: the matrix made from the value equals the region.
    EXPECT_EQ(cv::norm(to_cv_mat(v), roi, cv::NORM_INF), 0.0);
}

TEST(CvMat, ResultsOutliveTheirSources) {
    // Declared outside the block so that the matrix is destroyed before the values are read. A
    // tensor that borrowed the matrix's memory without keeping it alive would read freed storage.
    QueltTensor v;
    {
        cv::Mat mat(3, 4, CV_32FC1, cv::Scalar(0.5));
        v = from_cv_mat(mat, ColorFormatEnum::R);
    }
    EXPECT_EQ(values_of(v.tensor), std::vector<double>(12, 0.5));
    cv::Mat mat;
    {
        const QueltTensor temp(at::full({1, 1, 3, 4}, 0.75), OrderEnum::BCHW, ColorFormatEnum::R,
                               ValueRangeEnum::ZERO_TO_ONE);
        mat = to_cv_mat(temp);
    }
    // Reads the last element after the source tensor has gone out of scope, so the matrix must own
    // its pixels or keep them alive.
    EXPECT_EQ(mat.at<float>(2, 3), 0.75f);
}

TEST(CvMat, DepthOfAMatrixType) {
    EXPECT_EQ(from_cv_depth(CV_8UC3), DataTypeEnum::QUELT_BYTE);
    // Reports the type that from_cv_mat produces, not the stored one: 16-bit unsigned and half
    // floats both become FLOAT_32.
    EXPECT_EQ(from_cv_depth(CV_16UC1), DataTypeEnum::FLOAT_32);
    EXPECT_EQ(from_cv_depth(CV_32FC4), DataTypeEnum::FLOAT_32);
    EXPECT_EQ(from_cv_depth(CV_16FC1), DataTypeEnum::FLOAT_32);
    // The text gives the matrix type: depth in the low three bits, channels above them.
    const std::pair<int, const char*> refusals[] = {
        {CV_8SC1, "wrong data format given: wrong opencv data format 1"},
        {CV_16SC1, "wrong data format given: wrong opencv data format 3"},
        {CV_32SC2, "wrong data format given: wrong opencv data format 12"},
        {CV_64FC1, "wrong data format given: wrong opencv data format 6"},
    };
    // The number in the text is the depth plus 8 for each channel after the first: CV_32SC2 has
    // depth 4 and two channels, so 4 + 8 = 12.
    for (const auto& [refused, text] : refusals)
        expect_refusal<std::invalid_argument>([&] { from_cv_depth(refused); }, text);
}

}  // namespace
}  // namespace quelt_test
