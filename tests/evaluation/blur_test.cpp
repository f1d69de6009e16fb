// Blurs and smoothing: the Gaussian blur against a plain 2-D convolution, the smoothing
// weights and sequence smoothing, and the motion blur along vectors.
#include <ATen/ops/empty_like.h>
#include <ATen/ops/equal.h>
#include <ATen/ops/full.h>
#include <ATen/ops/isnan.h>
#include <ATen/ops/max_pool2d.h>
#include <ATen/ops/nan_to_num.h>
#include <ATen/ops/pad.h>
#include <ATen/ops/rand.h>
#include <ATen/ops/zeros.h>
#include <ATen/Context.h>
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "evaluation/filters.hpp"
#include "tensor/image_filters.hpp"
#include "quelt/core/error.hpp"
#include "tests/evaluation/blur_reference.hpp"
#include "tests/tensor/tensor_test_support.hpp"
#include "tests/reference_check.hpp"

namespace quelt_test {
namespace {

using quelt::ml_core::QueltError;

// The expected taps are worked out by hand here, so this test does not depend on the size-to-sigma
// rule or on any blur code.
TEST(GaussianKernel, TapsOfSize3AreTheNormalisedGaussianOfSigma08) {
    const at::Tensor taps = quelt::ml_core::make_gaussian_kernel(3, 0.8f, at::kCPU, at::kFloat);
    // At distance 1 the weight is exp(-1 / (2 * 0.8 * 0.8)) = exp(-1 / 1.28), about 0.458, against
    // 1 at the centre. Dividing by the sum 1 + 2e makes the taps about 0.239, 0.522 and 0.239.
    const double e = std::exp(-1.0 / 1.28);
    expect_values_near(taps, {e / (1 + 2 * e), 1 / (1 + 2 * e), e / (1 + 2 * e)}, 1e-6);
    EXPECT_EQ(taps.scalar_type(), at::kFloat);
}

TEST(GaussianBlur, MatchesThePlainTwoDimensionalConvolution) {
    // The inner braces of each case fill the ReferenceCase base, and the values after them fill
    // the members declared here. The order of the members is therefore part of the table's format.
    struct BlurCase : ReferenceCase {
        int size;
        double sigma;
    };
    // Sigma by size: 0.5, 0.8, 1.1, 1.4; size 7 reaches past the 5 rows (edges replicated).
    const std::vector<BlurCase> cases = {
        {{"size 1", {2, 3, 5, 6}, at::kFloat, 1e-5}, 1, 0.5},
        {{"size 3", {2, 3, 5, 6}, at::kFloat, 1e-5}, 3, 0.8},
        {{"size 5", {2, 3, 5, 6}, at::kFloat, 1e-5}, 5, 1.1},
        {{"size 7", {2, 3, 5, 6}, at::kFloat, 1e-5}, 7, 1.4},
    };
    expect_matches_reference(
        [](const at::Tensor& input, const BlurCase& c) {
            // The blur is told only the size, while the reference gets sigma from the table. This
            // pins the sigma derived from each size: a change to that rule fails here, even if the
            // filtering itself stays right.
            const QueltTensor image(input, OrderEnum::BCHW, ColorFormatEnum::RGB, ValueRangeEnum::ZERO_TO_ONE);
            const QueltTensor blurred = image.gaussian_blur(c.size);
            EXPECT_EQ(labels_of(blurred), "BCHW/RGB/ZERO_TO_ONE");
            return blurred.tensor;
        },
        [](const at::Tensor& input, const BlurCase& c) { return reference_blur(input, c.size, c.sigma); }, cases);
}

// The OpenCV separable filter against the grouped convolutions it replaces, with the same
// taps: planes split into bands of rows (tall images), windows wider than the image, strided
// inputs, float and double.
TEST(GaussianBlur, SeparableFilterMatchesTheConvolutionForm) {
    // `channels_last` comes last and has a default, so only the case that needs other strides has
    // to name it.
    struct BlurCase : ReferenceCase {
        int size;
        bool channels_last = false;
    };
    // Size 15 reaches 7 elements to each side of a 4 x 3 image, so every window there leans on
    // replicated edges. The double case has a far tighter tolerance, which would show a pass that
    // drops to float on the way.
    const std::vector<BlurCase> cases = {
        {{"size 1", {1, 3, 5, 6}, at::kFloat, 1e-6}, 1},
        {{"size 3", {2, 3, 5, 6}, at::kFloat, 1e-6}, 3},
        {{"size 5, bands of rows", {1, 3, 150, 70}, at::kFloat, 1e-6}, 5},
        {{"size 31, bands of rows", {1, 2, 211, 45}, at::kFloat, 1e-6}, 31},
        {{"size 15 wider than the image", {1, 2, 4, 3}, at::kFloat, 1e-6}, 15},
        {{"channels-last strides", {1, 3, 80, 33}, at::kFloat, 1e-6}, 7, true},
        {{"double", {2, 1, 96, 40}, at::kDouble, 1e-13}, 9},
    };
    // Changing the memory format keeps sizes and values but moves the strides: neighbours in a row
    // are then 3 elements apart, not 1. Code that walks a plane as if it were dense would read
    // other channels.
    const auto image = [](const at::Tensor& input, const BlurCase& c) {
        return c.channels_last ? input.contiguous(at::MemoryFormat::ChannelsLast) : input;
    };
    expect_matches_reference(
        [&](const at::Tensor& input, const BlurCase& c) {
            const QueltTensor blurred =
                QueltTensor(image(input, c), OrderEnum::BCHW, ColorFormatEnum::RGB, ValueRangeEnum::ZERO_TO_ONE)
                    .gaussian_blur(c.size);
            // Checked apart from the values, because a double image returned as float is a change
            // of type and not only a loss of digits.
            EXPECT_EQ(blurred.tensor.scalar_type(), input.scalar_type());
            return blurred.tensor;
        },
        [&](const at::Tensor& input, const BlurCase& c) {
            // Both sides take sigma from the same function, so this test compares the filtering
            // alone and would not notice a wrong sigma. The table in the test above covers that.
            // The taps follow the input's type, so that the double case is not held to float
            // precision.
            const at::Tensor taps = quelt::ml_core::make_gaussian_kernel(c.size, quelt::ml_core::gaussian_sigma(c.size),
                                                                         at::kCPU, input.scalar_type());
            return quelt::ml_core::gaussian_blur_by_convolution(image(input, c), taps);
        },
        cases);
}

// The blur in bands of rows, one pass along rows and one along columns, against OpenCV's
// separable filter over each whole plane in one call: bit for bit, with bands from a few rows
// (wide windows, several planes) to the whole plane.
TEST(GaussianBlur, BandsGiveTheWholePlaneFilterBitForBit) {
    struct BlurCase : ReferenceCase {
        int size;
    };
    // These cases give no tolerance of their own, unlike the two tables above. The sizes run from
    // a window much smaller than the plane to 1001 over 120 x 90, where each window reaches 500
    // elements to every side and so crosses all four edges.
    const std::vector<BlurCase> cases = {
        {{"size 3", {1, 3, 64, 48}}, 3},
        {{"size 5, the whole window in one pass over bands of rows", {1, 3, 400, 64}}, 5},
        {{"size 31, bands of rows", {1, 2, 211, 45}}, 31},
        {{"size 401, bands of a few rows", {1, 3, 300, 257}}, 401},
        {{"size 1001, window past every edge", {2, 1, 120, 90}}, 1001},
        {{"double, size 75", {1, 2, 150, 70}, at::kDouble}, 75},
    };
    expect_matches_reference(
        [](const at::Tensor& input, const BlurCase& c) {
            return QueltTensor(input, OrderEnum::BCHW, ColorFormatEnum::RGB, ValueRangeEnum::ZERO_TO_ONE)
                .gaussian_blur(c.size)
                .tensor;
        },
        [](const at::Tensor& input, const BlurCase& c) {
            const at::Tensor taps = quelt::ml_core::make_gaussian_kernel(c.size, quelt::ml_core::gaussian_sigma(c.size),
                                                                         at::kCPU, input.scalar_type());
            // The matrices below are laid over raw tensor memory, so this depth must agree with
            // the element type of the taps and the planes. Otherwise OpenCV would read the bytes
            // as another type.
            const int depth = input.scalar_type() == at::kDouble ? CV_64F : CV_32F;
            // This is a one-row header over the memory of `taps`, not a copy, so `taps` has to
            // stay alive until the last plane is filtered.
            const cv::Mat kernel(1, c.size, depth, taps.data_ptr());
            // The memory starts uninitialised. The loops below fill it plane by plane, one for
            // each pair of batch and channel.
            at::Tensor out = at::empty_like(input);
            for (std::int64_t b = 0; b < input.size(0); ++b)
                for (std::int64_t ch = 0; ch < input.size(1); ++ch) {
                    // The source header below is built without a row step, which tells OpenCV that
                    // rows follow each other without gaps; contiguous() makes that true for the
                    // source plane. `target` is a view, so writing through it fills `out`.
                    at::Tensor plane = input[b][ch].contiguous(), target = out[b][ch];
                    const cv::Mat source(static_cast<int>(plane.size(0)), static_cast<int>(plane.size(1)), depth,
                                         plane.data_ptr());
                    // Size and depth already match the result, so OpenCV keeps this buffer and
                    // writes into it. With a mismatch it would allocate another one, and `out`
                    // would stay unfilled.
                    cv::Mat whole(source.rows, source.cols, depth, target.data_ptr());
                    // The same taps serve as row and column filter. Depth -1 keeps the source's
                    // depth, the point (-1, -1) puts the anchor at the centre of the window, and
                    // the border mode must be replication, as in the blur under test.
                    cv::sepFilter2D(source, whole, -1, kernel, kernel, cv::Point(-1, -1), 0, cv::BORDER_REPLICATE);
                }
            return out;
        },
        cases);
}

// Images that OpenCV does not filter (bfloat16) take the convolution form, in bands of lines:
// the same values as the convolutions over the whole image.
TEST(GaussianBlur, ConvolutionInBandsGivesTheWholeConvolution) {
    struct BlurCase : ReferenceCase {
        int size;
    };
    // Float and double inputs are enough here, because the test calls the banded function directly
    // and does not rely on the blur choosing it by element type.
    const std::vector<BlurCase> cases = {
        {{"float, size 9", {1, 2, 40, 30}}, 9},
        {{"float, size 301, bands", {1, 1, 400, 300}}, 301},
        {{"double, size 7", {1, 3, 33, 20}, at::kDouble}, 7},
    };
    // One helper makes the taps for both sides, so that a difference can only come from the split
    // into bands.
    const auto taps_for = [](const at::Tensor& input, const BlurCase& c) {
        return quelt::ml_core::make_gaussian_kernel(c.size, quelt::ml_core::gaussian_sigma(c.size), at::kCPU,
                                                    input.scalar_type());
    };
    expect_matches_reference(
        [&](const at::Tensor& input, const BlurCase& c) {
            return quelt::ml_core::gaussian_blur_by_convolution_in_bands(input, taps_for(input, c));
        },
        [&](const at::Tensor& input, const BlurCase& c) {
            return quelt::ml_core::gaussian_blur_by_convolution(input, taps_for(input, c));
        },
        cases);
}

// The same pixels are stored once as planes and once interleaved. A blur that took the last two
// dimensions for rows and columns would mix the channels of the interleaved image.
TEST(GaussianBlur, BlursRowsAndColumnsInTheImagesOwnOrder) {
    const at::Tensor bchw = at::rand({1, 3, 40, 29});
    const QueltTensor planar(bchw, OrderEnum::BCHW, ColorFormatEnum::RGB, ValueRangeEnum::ZERO_TO_ONE);
    // permute() only reorders the strides; contiguous() then really lays the channels side by side
    // in memory.
    const QueltTensor interleaved(bchw.permute({0, 2, 3, 1}).contiguous(), OrderEnum::BHWC, ColorFormatEnum::RGB,
                                  ValueRangeEnum::ZERO_TO_ONE);
    const QueltTensor blurred = interleaved.gaussian_blur(5);
    EXPECT_EQ(labels_of(blurred), "BHWC/RGB/ZERO_TO_ONE");
    // The comparison is exact, so the blur of an interleaved image has to give the very same
    // floats as the planar one, not merely close ones.
    EXPECT_TRUE(at::equal(blurred.to_order(OrderEnum::BCHW).tensor, planar.gaussian_blur(5).tensor));
}

// The taps sum to 1 and the edges are replicated, so every weighted mean of 0.25 is 0.25 again.
// Zero padding or taps that are not normalised would show, at the borders first: with size 5 on 3
// columns, each window passes an edge.
TEST(GaussianBlur, KeepsAConstantImageConstantUpToTheBorders) {
    const QueltTensor image(at::full({1, 2, 4, 3}, 0.25f), OrderEnum::BCHW, ColorFormatEnum::ARBITRARY_CHANNELS,
                            ValueRangeEnum::UNKNOWN_VALUE_RANGE);
    expect_values_near(image.gaussian_blur(5).tensor, std::vector<double>(24, 0.25), 1e-6);
}

// -1 is odd, so it is there to check the lower bound apart from the parity. The last call uses the
// valid size 3, which leaves the missing batch dimension as the only reason to refuse.
TEST(GaussianBlur, RefusesEvenSizesAndNonImages) {
    const QueltTensor image(at::zeros({1, 1, 4, 4}), OrderEnum::BCHW, ColorFormatEnum::R, ValueRangeEnum::ZERO_TO_ONE);
    expect_refusal<QueltError>([&] { image.gaussian_blur(4); }, "gaussian blur size must be odd and at least 1, got 4");
    expect_refusal<QueltError>([&] { image.gaussian_blur(-1); },
                               "gaussian blur size must be odd and at least 1, got -1");
    const QueltTensor plane(at::zeros({1, 4, 4}), OrderEnum::CHW, ColorFormatEnum::R, ValueRangeEnum::ZERO_TO_ONE);
    expect_refusal<QueltError>([&] { plane.gaussian_blur(3); },
                               "gaussian blur needs a BCHW image, got sizes [1, 4, 4]");
}

// OpenCV's dilation and erosion against max pooling, exactly, for every element type (those
// OpenCV does not take go through pooling themselves), odd and even windows, windows wider
// than the image and tall images split into bands.
TEST(MaxFilter, MatchesThePoolingForm) {
    // The sign of `size` picks the operation: a positive size takes the maximum over a window of
    // that many elements, a negative one the minimum over a window of -size.
    struct FilterCase : ReferenceCase {
        std::int64_t size;
        at::ScalarType as = at::kFloat;  // the random floats in [0, 1) are scaled into this type
    };
    const std::vector<FilterCase> cases = {
        {{"float, 5", {1, 3, 40, 50}}, 5},
        {{"float, erode 5", {1, 3, 40, 50}}, -5},
        {{"float, 4 (one before, two after)", {2, 2, 17, 23}}, 4},
        {{"float, erode 6", {1, 2, 17, 23}}, -6},
        {{"float, 15, bands of rows", {1, 3, 300, 64}}, 15},
        {{"float, 3, the whole window in one pass over bands of rows", {1, 3, 400, 64}}, 3},
        {{"float, window wider than the image", {1, 1, 5, 3}}, 11},
        {{"bytes, 7", {1, 3, 90, 41}, at::kByte}, 7, at::kByte},
        {{"bytes, erode 2", {1, 3, 90, 41}, at::kByte}, -2, at::kByte},
        {{"16-bit, 3", {1, 2, 70, 30}}, 3, at::kShort},
        {{"16-bit, erode 8", {1, 2, 70, 30}}, -8, at::kShort},
        {{"double, 9", {1, 2, 70, 30}, at::kDouble}, 9, at::kDouble},
        {{"32-bit integers, erode 3", {1, 2, 33, 30}}, -3, at::kInt},
        {{"64-bit integers, 5", {1, 1, 33, 30}}, 5, at::kLong},
    };
    // Inputs already in the wanted type pass unchanged. Others are spread from [0, 1) over
    // [-30000, 30000), for example 0.25 to -15000, which gives both signs and still fits 16 bits.
    const auto image = [](const at::Tensor& input, const FilterCase& c) {
        if (input.scalar_type() == c.as) return input;
        return input.mul(60000).sub(30000).to(c.as);
    };
    expect_matches_reference([&](const at::Tensor& input,
                                 const FilterCase& c) { return quelt::ml_core::max_filter(image(input, c), c.size); },
                             [&](const at::Tensor& input, const FilterCase& c) {
                                 // The pooling form serves as reference here and is itself checked
                                 // in the next test, against pools written out in full.
                                 return quelt::ml_core::max_filter_by_pooling(image(input, c), c.size);
                             },
                             cases);
}

// The pooling form pools lines in bands when a window makes the work large: the same values as
// one pool over the whole image.
TEST(MaxFilter, PoolingInBandsGivesOnePool) {
    struct FilterCase : ReferenceCase {
        std::int64_t size;
    };
    // The first two windows are wide enough for the work to be split; the last is the small case
    // that stays in one piece.
    const std::vector<FilterCase> cases = {
        {{"window 301 over 400 x 300", {1, 1, 400, 300}}, 301},
        {{"erode 201 over two planes", {1, 2, 300, 350}}, -201},
        {{"window 5, one band", {1, 1, 20, 30}}, 5},
    };
    expect_matches_reference(
        [](const at::Tensor& input, const FilterCase& c) {
            return quelt::ml_core::max_filter_by_pooling(input, c.size);
        },
        [](const at::Tensor& input, const FilterCase& c) {
            const std::int64_t n = c.size < 0 ? -c.size : c.size;
            // An even window cannot be centred, so the extra element goes after the pixel: n = 4
            // gives 1 before and 2 after, while n = 5 gives 2 and 2. The forms compared in the
            // test above must agree on this side.
            const std::int64_t before = (n - 1) / 2, after = n - before - 1;
            // The minimum is found as the negated maximum of the negated values, so one pooling
            // operation covers both signs of `size`.
            at::Tensor t = c.size < 0 ? input.neg() : input;
            // pad() lists the last dimension first, so this pass widens and pools the columns.
            // With 300 columns and n = 301 it pads 150 on each side, and 600 - 301 + 1 = 300
            // columns come out. The padding is done separately because the pool's own padding is
            // the same on both sides, which an even window cannot use.
            t = at::max_pool2d(at::pad(t, {before, after, 0, 0}, "replicate"), {1, n}, {1, 1}, {0, 0}, {1, 1}, false);
            // The maximum over a rectangle is the maximum over the rows of each row's maximum, so
            // a second pass along the columns completes the n x n window.
            t = at::max_pool2d(at::pad(t, {0, 0, before, after}, "replicate"), {n, 1}, {1, 1}, {0, 0}, {1, 1}, false);
            return c.size < 0 ? t.neg() : t;
        },
        cases);
}

// Also where the NaN lies in a later piece of a band than the first that is looked at.
TEST(MaxFilter, SpreadsANanOverItsWindowsAsPoolingDoes) {
    // The three sizes go from a tiny image to one of over a million elements per plane, so that
    // the NaN is met under different splits of the work.
    for (const auto [rows, cols] : {std::pair<std::int64_t, std::int64_t>{5, 9}, {200, 9}, {1200, 1024}}) {
        SCOPED_TRACE(rows);
        at::Tensor input = at::rand({1, 2, rows, cols});
        // The NaN sits in the second plane, three rows from the bottom: row 2 of 5, 197 of 200 or
        // 1197 of 1200. A search that stops after the first piece would miss it in the larger
        // images.
        input[0][1][rows - 3][4] = std::nanf("");
        for (const std::int64_t size : {3, -4}) {
            const at::Tensor fast = quelt::ml_core::max_filter(input, size);
            const at::Tensor plain = quelt::ml_core::max_filter_by_pooling(input, size);
            // This guards against an empty comparison: if the reference did not spread the NaN
            // beyond its own pixel, the checks below would say little. A 3 x 3 window meets the
            // NaN from 9 positions.
            EXPECT_GT(at::isnan(plain).sum().item<std::int64_t>(), 1);
            // NaN is unequal to itself, so the outputs cannot be compared directly. The positions
            // of the NaNs are compared first, then the values with each NaN replaced by the same
            // number.
            EXPECT_TRUE(at::equal(at::isnan(fast), at::isnan(plain)));
            EXPECT_TRUE(at::equal(at::nan_to_num(fast, 7.0), at::nan_to_num(plain, 7.0)));
        }
    }
}

TEST(GaussianWeights1d, SpanThreeSigmaWhateverTheWidth) {
    // In width 5 the inner neighbours lie half as far from the centre as the outer ones, which
    // quarters the exponent: 9 / 4 becomes 2.25 / 4. The ends weigh `far` in widths 3, 4 and 5
    // alike, because the curve is stretched to the width.
    const double far = std::exp(-9.0 / 4), near = std::exp(-2.25 / 4);
    struct Case {
        int width;
        std::vector<double> proportional;
    };
    // Weights are listed relative to the peak and normalised in the loop. Even widths have two
    // middle elements of weight 1. Width 3 gives 1 / (1 + 2 * 0.1054), about 0.826, in the middle
    // and about 0.087 at each end.
    const std::vector<Case> cases = {
        {1, {1}}, {2, {1, 1}}, {3, {far, 1, far}}, {4, {far, 1, 1, far}}, {5, {far, near, 1, near, far}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width);
        const std::vector<double> weights = quelt::ml_core::gaussian_weights_1d(c.width, 1.0);
        double sum = 0;
        for (double w : c.proportional) sum += w;
        // This has to stop the test on a mismatch, since the loop below indexes both vectors by
        // the length of `weights`.
        ASSERT_EQ(weights.size(), c.proportional.size());
        for (std::size_t i = 0; i < weights.size(); ++i) EXPECT_NEAR(weights[i], c.proportional[i] / sum, 1e-12);
    }
    expect_refusal<QueltError>([] { quelt::ml_core::gaussian_weights_1d(0, 1.0); },
                               "smoothing width must be at least 1, got 0");
}

TEST(Smooth1dTwoChannels, FiltersEachChannelAlongTheSequenceWithZeroBorders) {
    // {5, 1, 2}: channel 0 an impulse at position 2, channel 1 the constant 1.
    const QueltTensor input(floats({0, 1, 0, 1, 1, 1, 0, 1, 0, 1}, {5, 1, 2}), OrderEnum::CHW,
                            ColorFormatEnum::ARBITRARY_CHANNELS, ValueRangeEnum::UNKNOWN_VALUE_RANGE);
    // The impulse in channel 0 brings out the single weights, and the constant in channel 1 shows
    // how much weight is lost at the ends.
    const std::vector<double> w = quelt::ml_core::gaussian_weights_1d(3, 1.0);
    const QueltTensor out = input.smooth1d_two_channels(3);
    EXPECT_EQ(sizes_of(out), (std::vector<std::int64_t>{5, 1, 2}));
    EXPECT_EQ(labels_of(out), "CHW/ARBITRARY_CHANNELS/UNKNOWN_VALUE_RANGE");
    // The values are listed in pairs, one pair per position. At both ends channel 1 keeps only two
    // of the three weights, about 0.913 and not 1, because what lies outside counts as zero and
    // the weights are not normalised again.
    expect_values_near(out.tensor, {0, w[1] + w[2], w[0], 1, w[1], 1, w[2], 1, 0, w[0] + w[1]}, 1e-6);
}

// Width 2 has the weights 0.5 and 0.5. The pair (1, 2) at position 2 shows up as (0.5, 1) at
// positions 1 and 2, so each output averages its own element with the one after it; averaging with
// the one before would fill positions 2 and 3.
TEST(Smooth1dTwoChannels, AnEvenWidthAveragesWithTheNextElement) {
    const QueltTensor input(floats({0, 0, 0, 0, 1, 2, 0, 0, 0, 0}, {5, 1, 2}), OrderEnum::CHW,
                            ColorFormatEnum::ARBITRARY_CHANNELS, ValueRangeEnum::UNKNOWN_VALUE_RANGE);
    expect_values_near(input.smooth1d_two_channels(2).tensor, {0, 0, 0.5, 1, 0.5, 1, 0, 0, 0, 0}, 1e-6);
}

TEST(Smooth1dTwoChannels, RefusesOtherShapes) {
    const QueltTensor input(at::zeros({5, 2}), OrderEnum::HW, ColorFormatEnum::ARBITRARY_CHANNELS,
                            ValueRangeEnum::UNKNOWN_VALUE_RANGE);
    expect_refusal<QueltError>([&] { input.smooth1d_two_channels(3); },
                               "two-channel smoothing needs an {a, b, 2} sequence, got sizes [5, 2]");
}

// A one-row grey image and its x displacements (y all 0).
QueltTensor row_image(std::vector<float> values) {
    // The length is read before the vector is moved from. Read inside the call below, it could
    // already be that of an emptied vector.
    const std::int64_t w = static_cast<std::int64_t>(values.size());
    return QueltTensor(floats(std::move(values), {1, 1, 1, w}), OrderEnum::BCHW, ColorFormatEnum::R,
                       ValueRangeEnum::ZERO_TO_ONE);
}
QueltTensor row_vectors(std::vector<float> x) {
    const std::int64_t w = static_cast<std::int64_t>(x.size());
    at::Tensor v = at::zeros({1, 2, 1, w});
    // The three selects take batch 0, channel 0 and row 0, leaving a view of one line, so the copy
    // lands in `v` itself. Channel 1 keeps its zeros, which means no vertical movement.
    v.select(0, 0).select(0, 0).select(0, 0).copy_(at::tensor(x));
    return QueltTensor(v, OrderEnum::BCHW, ColorFormatEnum::ARBITRARY_CHANNELS, ValueRangeEnum::UNKNOWN_VALUE_RANGE);
}

TEST(VectorBlur, SmearsPixelsAlongTheirVectors) {
    struct Case {
        const char* name;
        std::vector<float> image, x;
        int samples;
        double count_fac;
        std::vector<double> expected;
    };
    // In the weighted case the unmoved pixels 0 and 2 land three times on their own column with
    // weight 1, and pixel 1 lands once on each column with weight 2. Column 0 gives (3 * 0 + 2 *
    // 6) / 5 = 12 / 5, column 1 gives 12 / 2 = 6, and column 2 gives (3 * 3 + 2 * 6) / 5 = 21 / 5.
    const std::vector<Case> cases = {
        {"zero vectors give the source", {1, 2, 3, 4}, {0, 0, 0, 0}, 5, 2.0, {1, 2, 3, 4}},
        // One sample lands on -v: pixel 1 goes to column 0, which averages it with pixel 0;
        // column 1, hit by nothing, keeps its own colour.
        {"one sample takes the far end", {10, 20, 30, 40}, {0, 1, 0, 0}, 1, 0.0, {15, 20, 30, 40}},
        // Halves round to even: 1 - 0.5 goes to 0, 2 - 0.5 stays at 2.
        {"positions round halves to even", {0, 10, 20, 30}, {0, 0.5f, 0.5f, 0}, 1, 0.0, {5, 10, 20, 30}},
        // t = -1, 0, 1; pixel 1 weighs |v| + 1 = 2 and reaches all three columns.
        {"longer vectors weigh more", {0, 6, 3}, {0, 1, 0}, 3, 1.0, {12.0 / 5, 6, 21.0 / 5}},
        {"no samples give the source", {1, 2, 3}, {1, 1, 1}, 0, 1.0, {1, 2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The last argument, 0.0, leaves the vectors unblurred, so that the expected colours
        // follow from the listed displacements alone.
        const QueltTensor out =
            quelt::ml_core::vector_blur(row_image(c.image), row_vectors(c.x), c.samples, 1, c.count_fac, 0.0);
        // The result carries the labels of the image, not those of the vectors.
        EXPECT_EQ(labels_of(out), "BCHW/R/ZERO_TO_ONE");
        EXPECT_EQ(out.tensor.scalar_type(), at::kFloat);
        expect_values_near(out.tensor, c.expected, 1e-5);
    }
}

TEST(VectorBlur, BlursTheVectorsWithAnOddSizeFromTheFilterPercentage) {
    at::manual_seed(3);
    const QueltTensor image(at::rand({1, 3, 6, 7}), OrderEnum::BCHW, ColorFormatEnum::RGB, ValueRangeEnum::ZERO_TO_ONE);
    // The displacements lie in [-2, 2), so pixels move both ways along both axes and some leave
    // the 6 x 7 image.
    const QueltTensor vectors(at::rand({1, 2, 6, 7}) * 4 - 2, OrderEnum::BCHW, ColorFormatEnum::ARBITRARY_CHANNELS,
                              ValueRangeEnum::UNKNOWN_VALUE_RANGE);
    // 6 rows x 0.5 = 3 taps; x 0.34 = 2 taps, made 3; x 0.3 = 1: no blur.
    const at::Tensor pre3 = quelt::ml_core::vector_blur(image, vectors.gaussian_blur(3), 4, 1, 0.5, 0.0).tensor;
    for (double percentage : {0.5, 0.34}) {
        SCOPED_TRACE(percentage);
        expect_values_near(quelt::ml_core::vector_blur(image, vectors, 4, 1, 0.5, percentage).tensor, values_of(pre3),
                           1e-6);
    }
    // The tolerance is 0, since a size of 1 has to give exactly the result of no blur. The case
    // also shows that rows set the size: 7 columns x 0.3 would give 2, made 3, and so a blur.
    expect_values_near(quelt::ml_core::vector_blur(image, vectors, 4, 1, 0.5, 0.3).tensor,
                       values_of(quelt::ml_core::vector_blur(image, vectors, 4, 1, 0.5, 0.0).tensor), 0);
}

TEST(VectorBlur, RefusesMismatchedShapes) {
    expect_refusal<QueltError>(
        [] {
            // The vectors are one column short of the image. The sizes 1 and 4 in the expected
            // message are the image's rows and columns.
            quelt::ml_core::vector_blur(row_image({1, 2, 3, 4}), row_vectors({0, 0, 0}), 1, 1, 0, 0);
        },
        "vector blur needs {B, 2, 1, 4} vectors, got sizes [1, 2, 1, 3]");
    const QueltTensor two(at::zeros({2, 1, 1, 4}), OrderEnum::BCHW, ColorFormatEnum::R, ValueRangeEnum::ZERO_TO_ONE);
    expect_refusal<QueltError>(
        [&] {
            // The vectors are made for a single image and fit its rows and columns; the expected
            // message is the one about the number of images.
            quelt::ml_core::vector_blur(two, row_vectors({0, 0, 0, 0}), 1, 1, 0, 0);
        },
        "vector blur needs one BCHW image, got sizes [2, 1, 1, 4]");
}

}  // namespace
}  // namespace quelt_test
