// Runs of the image operations on small inputs with exact values.
#include <ATen/ops/arange.h>
#include <ATen/ops/full.h>
#include <ATen/ops/ones.h>
#include <ATen/ops/rand.h>
#include <ATen/ops/randint.h>
#include <ATen/ops/zeros.h>
#include <ATen/TensorOperators.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <string>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "tensor/quelt_ivalue.hpp"
#include "quelt/core/error.hpp"
#include "quelt/core/raw_memory.hpp"
#include "quelt/ops/nodes.hpp"
#include "tests/evaluation/runs/run_test_support.hpp"
#include "tests/reference_check.hpp"
#include "tests/tensor/tensor_test_support.hpp"
#include "tests/temp_folder.hpp"

namespace quelt_test {
namespace {

namespace fs = std::filesystem;
using quelt::ml_core::Interpolation;
using quelt::ml_core::PADDING_MODE;
using quelt::ml_core::QueltIValue;
using quelt::ml_core::ReturnCode;

// A source node that holds `value` as its evaluated result, as the evaluator leaves it.
std::shared_ptr<quelt::NodeOp> evaluated(const QueltTensor& value) {
    // The raw memory object takes a bare pointer plus sizes, so the elements have to lie in plain
    // row-major order. A sliced or permuted tensor would otherwise hand over its elements in the
    // wrong order.
    const at::Tensor dense = value.tensor.contiguous();
    // The buffer is asked for as a copy because dense is a local and may hold the last reference
    // to its storage once this function returns.
    auto memory = std::make_shared<quelt::RawMemoryObject>(
        dense.data_ptr(), quelt::ml_core::get_data_type(dense), value.color_format, sizes_of(value), value.order,
        value.value_range, DeviceEnum::CPU, std::nullopt, /*copy=*/true);
    auto node = std::make_shared<quelt::FromRawMemoryOp>(memory);
    // Setting the result by hand is what lets a test call run() directly on the node that takes
    // this one as input. Without it the input would have no value until an evaluator had visited
    // it.
    node->result = std::make_shared<QueltIValue>(value);
    return node;
}

// The node's value evaluated through the graph evaluator, as a caller gets it.
QueltTensor evaluate_tensor(const quelt::NodePtr& node) {
    // Use this helper when the node under test has inputs that are not evaluated yet, such as a
    // jitter feeding a dejitter. The code check is an EXPECT, so a failing run is reported and
    // get_tensor() is still called afterwards.
    auto [code, value] = run_graph(node);
    EXPECT_EQ(code, ReturnCode::OK);
    return value.get_tensor();
}

// Runs this one node without the graph evaluator, so its inputs must already hold results, which
// evaluated() arranges. Tests that inspect a single run use this; tests of whole graphs go through
// evaluate_tensor.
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
    // The size arguments are height, then width, and the two flags are align_corners and
    // antialias. Output column i samples the input at (i + 0.5) * 2 / 4 - 0.5, giving -0.25, 0.25,
    // 0.75 and 1.25; the outer two are clamped to the edge pixels. The height stays 2, so the rows
    // do not mix.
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
    // Output column i takes input column floor(i * 2 / 4), which is 0, 0, 1, 1. With the channels
    // last in memory, a resize that took the last two dimensions for rows and columns would mix B,
    // G and R, and the expected triples would break.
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
    // Both sides shrink, 6 to 3 and 6 to 5, so the antialiasing filter is at work. Its weights sum
    // to 1 only up to float error, so a result such as 199.99999 must be rounded to reach 200;
    // cutting off the fraction would give 199.
    quelt::Interpolate2DOp node(evaluated(input), 3, 5, Interpolation::BICUBIC, false, true);
    const QueltTensor out = run_tensor(node);
    EXPECT_EQ(out.tensor.scalar_type(), at::kByte);
    EXPECT_EQ(sizes_of(out), (std::vector<std::int64_t>{1, 3, 5, 3}));
    EXPECT_TRUE(out.tensor.eq(200).all().item<bool>());
}

// A one-plane image as a matrix of its element type (CV_32F or CV_8U).
cv::Mat plane_as_mat(const QueltTensor& image) {
    // The matrix reads rows and columns from dimensions 2 and 3, so the image must be BCHW with
    // one image and one channel. Any type other than byte is read as 32-bit float.
    const at::Tensor dense = image.tensor.contiguous();
    const int type = dense.scalar_type() == at::kByte ? CV_8U : CV_32F;
    // A cv::Mat built on a pointer does not own the pixels. The clone gives the result its own
    // storage, which outlives dense.
    return cv::Mat(static_cast<int>(dense.size(2)), static_cast<int>(dense.size(3)), type, dense.data_ptr()).clone();
}

// Both matrices are brought to float first because cv::absdiff needs operands of one type. They
// must also have equal sizes and a single channel, the latter because cv::minMaxLoc is asked for a
// maximum over plain elements.
double largest_difference(const cv::Mat& a, const cv::Mat& b) {
    cv::Mat fa, fb, difference;
    a.convertTo(fa, CV_32F);
    b.convertTo(fb, CV_32F);
    cv::absdiff(fa, fb, difference);
    double largest = 0;
    cv::minMaxLoc(difference, nullptr, &largest);
    return largest;
}

// What the model guide says of Interpolate2DOp and cv::resize: nearest, bilinear and bicubic
// without align_corners and antialias are OpenCV's INTER_NEAREST, INTER_LINEAR and INTER_CUBIC
// (bytes within 1, as OpenCV computes 8 bits in fixed point), AREA is INTER_AREA for whole
// factors, and antialias (shrinking with either smooth mode, or enlarging bicubic) and AREA at
// other factors are not. Bytes stay bytes.
TEST(Interpolate2DRun, MatchesOpenCVsResizeWhereTheModelGuideSaysSo) {
    // The fixed seed keeps the random pixels the same from run to run. The cases that must differ
    // from OpenCV depend on it too, since they need an image with enough detail for the difference
    // to show.
    at::manual_seed(3);
    const QueltTensor floats_in(at::rand({1, 1, 12, 18}), OrderEnum::BCHW, ColorFormatEnum::R,
                                ValueRangeEnum::ZERO_TO_ONE);
    const QueltTensor bytes_in(at::randint(0, 256, {1, 1, 12, 18}, at::kByte), OrderEnum::BCHW, ColorFormatEnum::R,
                               ValueRangeEnum::ZERO_TO_255);
    // The field same picks the direction of the check. From 12 x 18, the size 4 x 6 is a whole
    // factor of 3 on both sides, while 7 x 11 is not, which is why INTER_AREA appears once as
    // equal and once as different.
    const struct {
        const char* name;
        Interpolation mode;
        bool antialias;
        int height, width, flag;
        bool same;
    } cases[] = {
        {"nearest, enlarging", Interpolation::NEAREST, false, 29, 41, cv::INTER_NEAREST, true},
        {"nearest, shrinking", Interpolation::NEAREST, false, 7, 11, cv::INTER_NEAREST, true},
        {"bilinear, enlarging", Interpolation::BILINEAR, false, 29, 41, cv::INTER_LINEAR, true},
        {"bilinear, shrinking", Interpolation::BILINEAR, false, 7, 11, cv::INTER_LINEAR, true},
        {"bicubic, enlarging", Interpolation::BICUBIC, false, 29, 41, cv::INTER_CUBIC, true},
        {"bicubic, shrinking", Interpolation::BICUBIC, false, 7, 11, cv::INTER_CUBIC, true},
        {"area, shrinking by whole factors", Interpolation::AREA, false, 4, 6, cv::INTER_AREA, true},
        {"area, shrinking by other factors", Interpolation::AREA, false, 7, 11, cv::INTER_AREA, false},
        {"antialiased bilinear, enlarging", Interpolation::BILINEAR, true, 29, 41, cv::INTER_LINEAR, true},
        {"antialiased bilinear, shrinking", Interpolation::BILINEAR, true, 7, 11, cv::INTER_LINEAR, false},
        {"antialiased bicubic, enlarging", Interpolation::BICUBIC, true, 29, 41, cv::INTER_CUBIC, false},
        {"antialiased bicubic, shrinking", Interpolation::BICUBIC, true, 7, 11, cv::INTER_CUBIC, false},
    };
    for (const auto& c : cases) {
        for (const QueltTensor* input : {&floats_in, &bytes_in}) {
            // Which of the two inputs is in use is told by its address; it selects the trace text
            // and the tolerances below.
            const bool bytes = input == &bytes_in;
            SCOPED_TRACE(std::string(c.name) + (bytes ? ", bytes" : ", floats"));
            quelt::Interpolate2DOp node(evaluated(*input), c.height, c.width, c.mode, false, c.antialias);
            const QueltTensor out = run_tensor(node);
            EXPECT_EQ(out.tensor.scalar_type(), input->tensor.scalar_type());
            EXPECT_EQ(labels_of(out), labels_of(*input));
            cv::Mat expected;
            // cv::Size takes the width first, the reverse of the node's height and width. The two
            // zeros make OpenCV derive its scale factors from the target size.
            cv::resize(plane_as_mat(*input), expected, cv::Size(c.width, c.height), 0, 0, c.flag);
            const double difference = largest_difference(plane_as_mat(out), expected);
            // Nearest only copies pixels, so it must agree exactly for floats and bytes alike. The
            // smooth modes may be off by one byte step, or by 1e-5 for floats.
            const double allowed = c.mode == Interpolation::NEAREST ? 0 : bytes ? 1 : 1e-5;
            // Cases marked as different have to differ clearly, by more than 1 for bytes and 0.01
            // for floats. A mode that starts to agree with OpenCV therefore fails here as well,
            // and the guide's text and this table have to change together.
            if (c.same)
                EXPECT_LE(difference, allowed);
            else
                EXPECT_GT(difference, bytes ? 1 : 0.01);
        }
    }
}

// align_corners puts the centres of the corner pixels onto each other: output column i samples
// the input at i (W - 1) / (w - 1), so a ramp stays an exact ramp from its first to its last value.
TEST(Interpolate2DRun, AlignCornersMapsCornerCentresOntoEachOther) {
    // The range is left unknown because the ramp runs from 0 to 4 and so fits neither the unit
    // range nor a real byte image; the resize does not need to know it.
    const QueltTensor ramp(at::arange(5, at::kFloat).view({1, 1, 1, 5}), OrderEnum::BCHW, ColorFormatEnum::R,
                           ValueRangeEnum::UNKNOWN_VALUE_RANGE);
    // The first flag is align_corners. With 5 columns growing to 9, column i samples at i * 4 / 8,
    // so column 3 reads 1.5 and column 8 reads exactly 4. Half-pixel centres would instead flatten
    // the ends of the ramp.
    quelt::Interpolate2DOp node(evaluated(ramp), 1, 9, Interpolation::BILINEAR, true, false);
    expect_values_near(run_tensor(node).tensor, {0, 0.5, 1, 1.5, 2, 2.5, 3, 3.5, 4}, 1e-6);
}

// Asks to stop after `allowed` questions and counts them.
class StopAfterQuestions : public quelt::ml_core::ProgressCallback {
public:
    explicit StopAfterQuestions(int allowed) : allowed_(allowed) {}
    // The count goes up before the comparison, so with allowed at 3 the questions 1, 2 and 3
    // answer no and question 4 answers yes. Later questions would keep answering yes and keep
    // counting, which lets a test see whether anyone asked again.
    bool should_cancel() override { return ++asked > allowed_; }
    void on_progress() override {}
    int asked = 0;

private:
    int allowed_;
};

// The evaluator asks before each of the two nodes; a resize of several bands of rows asks again
// between its bands, so a request made while it runs stops it at the next band. Bilinear and
// nearest resizes of floats and bytes, and antialiased ones of bytes, go in bands.
TEST(Interpolate2DRun, ACancelRequestStopsALargeResizeBetweenItsBands) {
    struct Row {
        const char* name;
        at::ScalarType type;
        Interpolation mode;
        bool antialias;
    };
    // Each row takes a different route through the resize by type, mode and antialiasing, because
    // a route that works in bands has to ask for itself.
    const Row rows[] = {
        {"floats bilinear", at::kFloat, Interpolation::BILINEAR, false},
        {"bytes nearest", at::kByte, Interpolation::NEAREST, false},
        {"bytes bicubic antialiased", at::kByte, Interpolation::BICUBIC, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const QueltTensor input(at::zeros({1, 200, 300, 3}, row.type), OrderEnum::BHWC, ColorFormatEnum::BGR,
                                ValueRangeEnum::ZERO_TO_255);
        // The source comes from given() and not from evaluated(), since the evaluator has to visit
        // it as a node of its own for the count of questions to come out. The output of 4000 x
        // 3000 pixels is large so that the resize splits into several bands.
        const NodePtr resize =
            std::make_shared<quelt::Interpolate2DOp>(given(input), 4000, 3000, row.mode, false, row.antialias);
        // Questions 1 and 2 are the evaluator's, one before each node. Question 3 comes from
        // inside the resize and is answered no, and question 4, also inside it, stops the work. An
        // allowance of 2 would stop at the very first gap between bands and not show that work
        // goes on after a no.
        auto callback = std::make_shared<StopAfterQuestions>(3);
        quelt::computation_graph::GraphEvaluator evaluator(std::make_shared<quelt::ops::BaseOp>(resize));
        const auto [code, memory] = evaluator.evaluateToRawMemory(callback);
        EXPECT_EQ(code, ReturnCode::CANCELLED);
        EXPECT_EQ(memory, nullptr);
        // A stopped resize must not keep a partly filled image as its result, because a later
        // evaluation could take it for a finished one.
        EXPECT_FALSE(resize->has_result());
        // Exactly 4 means that the resize stopped at the first yes and that nothing asked again on
        // the way out. A higher count would mean that work went on after the request.
        EXPECT_EQ(callback->asked, 4);
    }
}

// The class adds nothing to its base; it gives these tests their suite name, and they build their
// file names with path().
class SaveImageRun : public quelt::test::ScratchFolderTest {};

// The floats are planar: the R plane is 1, 0, the G plane 0.5, 0.2 and the B plane 0, 1. Writing
// has to interleave the planes, reverse the channels and scale by 255.
TEST_F(SaveImageRun, WritesUnitRgbAsBytesInBlueGreenRedOrderAndPassesTheInputOn) {
    // Pixel 0 is (R 1, G 0.5, B 0), pixel 1 is (R 0, G 0.2, B 1); 0.5 * 255 = 127.5 rounds to 128.
    const QueltTensor input(floats({1, 0, 0.5, 0.2, 0, 1}, {1, 3, 1, 2}), OrderEnum::BCHW, ColorFormatEnum::RGB,
                            ValueRangeEnum::ZERO_TO_ONE);
    quelt::SaveImageOp node(evaluated(input), path("out.png"));
    const QueltTensor passed = run_tensor(node);
    EXPECT_EQ(labels_of(passed), "BCHW/RGB/ZERO_TO_ONE");
    EXPECT_EQ(passed.tensor.scalar_type(), at::kFloat);
    // The node hands on its input, not the scaled and reordered pixels it wrote, so it can sit in
    // the middle of a graph without changing what follows.
    EXPECT_TRUE(passed.tensor.equal(input.tensor));

    // The unchanged flag keeps the channel count and depth stored in the file. The default flag
    // would turn everything into 3-channel bytes and hide a wrong format.
    const cv::Mat written = cv::imread(path("out.png"), cv::IMREAD_UNCHANGED);
    // This and the size checks are ASSERTs because a failed read gives an empty matrix, and
    // at<cv::Vec3b> would then read outside its memory.
    ASSERT_EQ(written.type(), CV_8UC3);
    ASSERT_EQ(written.rows, 1);
    ASSERT_EQ(written.cols, 2);
    EXPECT_EQ(written.at<cv::Vec3b>(0, 0), cv::Vec3b(0, 128, 255));
    // The second pixel has G 0.2, and 0.2 * 255 is 51; its full blue comes first in the file's
    // order.
    EXPECT_EQ(written.at<cv::Vec3b>(0, 1), cv::Vec3b(255, 51, 0));
}

TEST_F(SaveImageRun, WritesByteImagesUnscaledAndSingleChannelsAsGrey) {
    const at::Tensor bgr = at::tensor({1, 2, 3, 250, 251, 252}, at::kByte).view({1, 1, 2, 3});
    quelt::SaveImageOp colour(
        evaluated(QueltTensor(bgr, OrderEnum::BHWC, ColorFormatEnum::BGR, ValueRangeEnum::ZERO_TO_255)),
        path("bgr.png"));
    const QueltTensor passed = run_tensor(colour);
    // A byte image is passed on as float with its values kept as 1 to 252, not scaled to the unit
    // range. Nodes after a save therefore see another element type than the one that went in.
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
    // The returned tensor is not needed here, but run_tensor still checks that the run ended with
    // OK.
    run_tensor(grey);
    const cv::Mat map = cv::imread(path("grey.png"), cv::IMREAD_UNCHANGED);
    ASSERT_EQ(map.type(), CV_8UC1);
    EXPECT_EQ(map.at<std::uint8_t>(0, 0), 0);
    EXPECT_EQ(map.at<std::uint8_t>(0, 1), 255);
    // Together with the next value this pins rounding to nearest: cutting off the fraction would
    // give 63 here, and rounding up would give 192 there.
    EXPECT_EQ(map.at<std::uint8_t>(1, 0), 64);   // 63.75
    EXPECT_EQ(map.at<std::uint8_t>(1, 1), 191);  // 191.25
}

TEST_F(SaveImageRun, RefusesOtherValueRangesAndWritesNothing) {
    quelt::SaveImageOp node(evaluated(QueltTensor(floats({-1, 1}, {1, 1, 1, 2}), OrderEnum::BCHW, ColorFormatEnum::R,
                                                  ValueRangeEnum::MINUS_ONE_TO_ONE)),
                            path("never.png"));
    // The range is refused before the file is opened, so the list holds the node's own message and
    // nothing from OpenCV.
    const auto errors = expect_refusal<quelt::ml_core::QueltError>([&] { node.run(); }, "cannot save image");
    EXPECT_EQ(errors, (std::vector<std::string>{"cannot save image"}));
    EXPECT_FALSE(fs::exists(path("never.png")));
}

// Both ways for a write to fail, a false return and an exception, must end in the same message
// with the path in it. One evaluated input serves both nodes, since saving leaves it as it was.
TEST_F(SaveImageRun, AFileThatCannotBeWrittenRaises) {
    const auto input = evaluated(
        QueltTensor(floats({0.5}, {1, 1, 1, 1}), OrderEnum::BCHW, ColorFormatEnum::R, ValueRangeEnum::ZERO_TO_ONE));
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
    // OpenCV's own text comes first and the node's message second. The count is asserted so that
    // errors[0] exists when it is read.
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_NE(errors[0].find("could not find a writer for the specified extension"), std::string::npos) << errors[0];
    EXPECT_FALSE(fs::exists(unknown));
}

// ---- resizing, padding, border extension and jitter ----

using MakeNode = std::function<std::shared_ptr<quelt::NodeOp>(const quelt::NodePtr&)>;

// The 2 x 3 image 0 1 2 / 3 4 5 (one channel, BCHW, unit range).
QueltTensor small_image() {
    return QueltTensor(floats({0, 1, 2, 3, 4, 5}, {1, 1, 2, 3}), OrderEnum::BCHW, ColorFormatEnum::R,
                       ValueRangeEnum::ZERO_TO_ONE);
}

// One row of the table: make builds the node under test on top of a given source, so a single loop
// can drive nodes with different constructors.
struct ResampleCase {
    const char* name;
    MakeNode make;
    std::vector<std::int64_t> sizes;  // of the result, BCHW with one image and one channel
    std::vector<double> values;
};

TEST(ResampleRuns, ForwardTheParametersToTheKernels) {
    // These are the side numbers the extend nodes take. A number outside 0 to 3, such as 7 below,
    // leaves the image as it is and raises nothing.
    const int left = 0, top = 1, right = 2, bottom = 3;
    // Mirroring repeats the edge pixel itself: row 0 1 2 extended left by 2 becomes 1 0 0 1 2. For
    // a divisor of 4, the 3 columns need 1 more and the 2 rows need 2 more, so the rows 0 1 2 2
    // and 3 4 5 5 are followed by the same two in reverse order.
    const std::vector<ResampleCase> cases = {
        {"interpolate x2 nearest",
         [](auto in) { return std::make_shared<quelt::InterpolateOp>(in, 2.0, Interpolation::NEAREST, false, false); },
         {4, 6},
         {0, 0, 1, 1, 2, 2, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 3, 3, 4, 4, 5, 5}},
        {"interpolate x0.5 truncates 1.5 to 1",
         [](auto in) { return std::make_shared<quelt::InterpolateOp>(in, 0.5, Interpolation::NEAREST, false, false); },
         {1, 1},
         {0}},
        {"pad zeros left 1 bottom 1",
         [](auto in) {
             // The list gives left, right, top, bottom, which is not the order of the side numbers
             // above. Here 1, 0, 0, 1 adds a zero column on the left and a zero row at the bottom,
             // so 2 x 3 becomes 3 x 4.
             return std::make_shared<quelt::PadOp>(in, quelt::Int64List{1, 0, 0, 1}, PADDING_MODE::ZEROS);
         },
         {3, 4},
         {0, 0, 1, 2, 0, 3, 4, 5, 0, 0, 0, 0}},
        {"pad replicate left and right",
         [](auto in) {
             // Only the first pair is nonzero, so each row repeats its own end values, as in 0 0 1
             // 2 2, and the height stays 2.
             return std::make_shared<quelt::PadOp>(in, quelt::Int64List{1, 1, 0, 0}, PADDING_MODE::REPLICATE);
         },
         {2, 5},
         {0, 0, 1, 2, 2, 3, 3, 4, 5, 5}},
        {"mirror left 2",
         [&](auto in) { return std::make_shared<quelt::ExtendMirrorOp>(in, left, 2); },
         {2, 5},
         {1, 0, 0, 1, 2, 4, 3, 3, 4, 5}},
        {"mirror bottom 1",
         [&](auto in) { return std::make_shared<quelt::ExtendMirrorOp>(in, bottom, 1); },
         {3, 3},
         {0, 1, 2, 3, 4, 5, 3, 4, 5}},
        {"repeat right 2",
         [&](auto in) { return std::make_shared<quelt::ExtendRepeatOp>(in, right, 2); },
         {2, 5},
         {0, 1, 2, 2, 2, 3, 4, 5, 5, 5}},
        {"repeat top 1",
         [&](auto in) { return std::make_shared<quelt::ExtendRepeatOp>(in, top, 1); },
         {3, 3},
         {0, 1, 2, 0, 1, 2, 3, 4, 5}},
        {"a side number that names no side",
         [](auto in) { return std::make_shared<quelt::ExtendRepeatOp>(in, 7, 2); },
         {2, 3},
         {0, 1, 2, 3, 4, 5}},
        {"divisible by 4: mirrored right by 1, then bottom by 2",
         [](auto in) { return std::make_shared<quelt::MakeDivByNumberOp>(in, 4); },
         {4, 4},
         {0, 1, 2, 2, 3, 4, 5, 5, 3, 4, 5, 5, 0, 1, 2, 2}},
        {"divisible by 1",
         [](auto in) { return std::make_shared<quelt::MakeDivByNumberOp>(in, 1); },
         {2, 3},
         {0, 1, 2, 3, 4, 5}},
        {"jitter: rand_0 shifts right, rand_1 down",
         [](auto in) {
             // The three numbers are rand_0, rand_1 and the extension. The extension of 1 enlarges
             // both sides to 3 x 4, and the offsets put the image at row 0, column 1; the rest of
             // the margin ends up at the bottom.
             return std::make_shared<quelt::JitterOp>(in, 1, 0, 1, PADDING_MODE::ZEROS, false, Interpolation::NEAREST);
         },
         {3, 4},
         {0, 0, 1, 2, 0, 3, 4, 5, 0, 0, 0, 0}},
        {"jitter keeping the size shrinks first",
         [](auto in) {
             // The image first shrinks by the extension to 1 x 2, where nearest takes columns 0
             // and 1 of the first row, values 0 and 1. Padding back to 2 x 3 with rand_0 at 0 and
             // rand_1 at 1 puts them at row 1, column 0, giving 0 0 0 / 0 1 0.
             return std::make_shared<quelt::JitterOp>(in, 0, 1, 1, PADDING_MODE::ZEROS, true, Interpolation::NEAREST);
         },
         {2, 3},
         {0, 0, 0, 0, 1, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QueltTensor out = evaluate_tensor(c.make(evaluated(small_image())));
        EXPECT_EQ(sizes_of(out), (std::vector<std::int64_t>{1, 1, c.sizes[0], c.sizes[1]}));
        EXPECT_EQ(labels_of(out), "BCHW/R/ZERO_TO_ONE");
        // The tolerance is 0 because each expected value is a copied pixel or a zero; none of
        // these modes blends.
        expect_values_near(out.tensor, c.values, 0);
    }
}

TEST(ResampleRuns, DejitterCutsOutWhatJitterPadded) {
    // Jitter then dejitter in one graph; byte HWC input: the runs work in the image's own order and type.
    const QueltTensor image(at::arange(12, at::kByte).view({2, 3, 2}), OrderEnum::HWC,
                            ColorFormatEnum::ARBITRARY_CHANNELS, ValueRangeEnum::ZERO_TO_255);
    // The extension of 3 makes a 5 x 6 image with the original at row 1, column 2. Its size and
    // position can only be undone if the dejitter gets the same three numbers.
    auto jitter = std::make_shared<quelt::JitterOp>(evaluated(image), 2, 1, 3, PADDING_MODE::REPLICATE, false,
                                                    Interpolation::NEAREST);
    // The jitter node has no result yet, so this graph has to go through the evaluator, which runs
    // it before the dejitter. The cut keeps rows 1 to 2 and columns 2 to 4, where the original
    // pixels lie.
    const QueltTensor back = evaluate_tensor(std::make_shared<quelt::DejitterOp>(jitter, 2, 1, 3));
    EXPECT_EQ(labels_of(back), "HWC/ARBITRARY_CHANNELS/ZERO_TO_255");
    EXPECT_TRUE(back.tensor.equal(image.tensor));
}

// One row of the table of refusals: error is the full text that the last reported error must
// equal.
struct RefusalCase {
    const char* name;
    MakeNode make;
    std::string error;
};

TEST(ResampleRuns, RefuseSizesAndOffsetsOutOfRange) {
    const std::string factor = "interpolation factor out of range", offsets = "jitter offsets out of range";
    // The factor is captured by value, as in the jitter helper below, because the returned
    // function is called only later, in the loop, when this call's parameters are gone.
    auto interpolate = [](double fac) -> MakeNode {
        return [fac](auto in) {
            return std::make_shared<quelt::InterpolateOp>(in, fac, Interpolation::BILINEAR, false, false);
        };
    };
    // The offsets must lie between 0 and the extension. When the size is kept, the extension must
    // also be smaller than both sides: the image is 2 high, so an extension of 2 would shrink it
    // to no rows at all.
    auto jitter = [](int r0, int r1, int extension, bool keep) -> MakeNode {
        return [=](auto in) {
            return std::make_shared<quelt::JitterOp>(in, r0, r1, extension, PADDING_MODE::ZEROS, keep,
                                                     Interpolation::NEAREST);
        };
    };
    // On the 2 x 3 image, a factor of 0.4 gives 0.8 rows, cut to 0. A factor of 1e9 gives 3e9
    // columns, beyond 2147483647, though its 2e9 rows would still fit. A divisor of 7 needs 4 more
    // columns, and a mirror can supply no more than the 3 the image has.
    const std::vector<RefusalCase> cases = {
        {"factor 0", interpolate(0.0), factor},
        {"negative factor", interpolate(-2.0), factor},
        {"NaN factor", interpolate(std::nan("")), factor},
        {"factor that leaves no row", interpolate(0.4), factor},
        {"factor beyond 32-bit sides", interpolate(1e9), factor},
        {"divisor 0 (the node refuses it too; a changed parameter reaches the run)",
         [](auto in) {
             auto node = std::make_shared<quelt::MakeDivByNumberOp>(in, 4);
             // The node is made with 4, which its constructor accepts, and only then set to 0, so
             // the check inside the run is the one being tested. No multiple of 0 exists to round
             // a side up to.
             node->params.number.value = 0;
             return node;
         },
         "number must be positive"},
        {"divisor that needs more than the side to mirror",
         [](auto in) { return std::make_shared<quelt::MakeDivByNumberOp>(in, 7); }, "extension width out of range"},
        {"mirror wider than the side", [](auto in) { return std::make_shared<quelt::ExtendMirrorOp>(in, 0, 4); },
         "extension width out of range"},
        {"negative repeat", [](auto in) { return std::make_shared<quelt::ExtendRepeatOp>(in, 3, -1); },
         "extension width out of range"},
        {"unknown pad mode",
         [](auto in) {
             // The cast makes a mode with no padding behind it; the run must refuse it instead of
             // falling back to one of the known modes.
             return std::make_shared<quelt::PadOp>(in, quelt::Int64List{1, 1}, static_cast<PADDING_MODE>(9));
         },
         "pad mode not implemented"},
        {"offset beyond the extension", jitter(2, 0, 1, false), offsets},
        {"negative offset", jitter(0, -1, 1, false), offsets},
        {"negative extension", jitter(0, 0, -1, false), offsets},
        {"kept size with an extension as tall as the image", jitter(0, 0, 2, true), offsets},
        {"dejitter offset beyond the extension",
         [](auto in) { return std::make_shared<quelt::DejitterOp>(in, 2, 0, 1); }, "error in dejitter"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The node is made outside the guarded call, so the test also requires that construction
        // accepts these parameters and that the refusal comes from run().
        const auto node = c.make(evaluated(small_image()));
        const auto errors = expect_refusal<quelt::ml_core::QueltError>([&] { node->run(); }, c.error);
        // Asserted because back() on an empty list is undefined.
        ASSERT_FALSE(errors.empty());
        // Only the last error is compared in full, which leaves room for other texts reported
        // before it.
        EXPECT_EQ(errors.back(), c.error);
    }
}

// ---- dilation, colour mapping, compositing, pasting ----

struct DilateCase {
    const char* name;
    // The sign chooses between maximum (positive) and minimum (negative), and the magnitude is the
    // side of the square window.
    int size;
    std::vector<std::int64_t> sizes;  // BCHW
    std::vector<float> input;
    std::vector<double> expected;
};

TEST(DilateRun, TakesTheMaximumOrMinimumOverTheWindowWithEdgesReplicated) {
    const std::vector<float> ramp{0, 1, 2, 3, 4, 5, 6, 7, 8};
    // For size 3, pixel 0 sees 0, 1, 3, 4 and repeats of them, so its maximum is 4. For size 4 in
    // the row 1 0 0 7 0 0, column 1 reads columns 0 to 3 and finds 7, while column 5 reads only
    // zeros. The width of 1000000 could not be handled by really padding the image, as that would
    // take about 10^12 pixels. The lowest int has no positive counterpart in 32 bits, so its
    // magnitude needs a wider type.
    const std::vector<DilateCase> cases = {
        {"3: maximum of the 3 x 3 neighbourhood", 3, {1, 1, 3, 3}, ramp, {4, 5, 5, 7, 8, 8, 7, 8, 8}},
        {"-3: minimum", -3, {1, 1, 3, 3}, ramp, {0, 0, 1, 0, 0, 1, 3, 3, 4}},
        // Even: one element before and two after (the last reads the replicated edge).
        {"4: window from i-1 to i+2", 4, {1, 1, 1, 6}, {1, 0, 0, 7, 0, 0}, {1, 7, 7, 7, 7, 0}},
        {"a window far wider than the image", 1000000, {1, 1, 3, 3}, ramp, {8, 8, 8, 8, 8, 8, 8, 8, 8}},
        {"the lowest int erodes to the minimum",
         std::numeric_limits<std::int32_t>::min(),
         {1, 1, 3, 3},
         ramp,
         {0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QueltTensor input(floats(c.input, c.sizes), OrderEnum::BCHW, ColorFormatEnum::R,
                                ValueRangeEnum::ZERO_TO_255);
        const QueltTensor out = evaluate_tensor(std::make_shared<quelt::DilateOp>(evaluated(input), c.size));
        EXPECT_EQ(sizes_of(out), c.sizes);
        EXPECT_EQ(labels_of(out), "BCHW/R/ZERO_TO_255");
        expect_values_near(out.tensor, c.expected, 0);
    }
}

TEST(DilateRun, WorksOverRowsAndColumnsInTheImagesOwnOrderAndType) {
    // A byte HWC image of 3 x 3 with one channel: the window spans rows and columns, not channels.
    const QueltTensor input(at::arange(9, at::kByte).view({3, 3, 1}), OrderEnum::HWC, ColorFormatEnum::R,
                            ValueRangeEnum::ZERO_TO_255);
    // The expected values equal those of the float BCHW ramp. A window laid over the last two
    // dimensions would cover columns and the single channel here, and no row would see its
    // neighbours.
    quelt::DilateOp node(evaluated(input), 3);
    const QueltTensor out = run_tensor(node);
    EXPECT_EQ(out.tensor.scalar_type(), at::kByte);
    EXPECT_EQ(sizes_of(out), (std::vector<std::int64_t>{3, 3, 1}));
    EXPECT_EQ(labels_of(out), "HWC/R/ZERO_TO_255");
    expect_values_near(out.tensor, {4, 5, 5, 7, 8, 8, 7, 8, 8}, 0);
    EXPECT_TRUE(input.tensor.equal(at::arange(9, at::kByte).view({3, 3, 1})));  // the input is untouched

    // A window of one pixel or none changes nothing, so these sizes hand back the very same
    // tensor. The identity check would fail for an equal copy.
    for (const int size : {-1, 0, 1}) {
        quelt::DilateOp unchanged(evaluated(input), size);
        EXPECT_TRUE(run_tensor(unchanged).tensor.is_same(input.tensor)) << size;
    }
}

TEST(ColorizeRun, MapsGreyThroughTheColourMapIntoRgbInTheInputsTypeAndRange) {
    const QueltTensor input(floats({0, 1}, {1, 1, 1, 2}), OrderEnum::BCHW, ColorFormatEnum::R,
                            ValueRangeEnum::ZERO_TO_ONE);
    // JET: dark blue at 0, dark red at 255.
    const QueltTensor out = evaluate_tensor(std::make_shared<quelt::ColorizeOp>(evaluated(input), 2));
    // The single channel becomes three, so the sizes change while the element type, order and
    // range stay those of the input.
    EXPECT_EQ(out.tensor.scalar_type(), at::kFloat);
    EXPECT_EQ(sizes_of(out), (std::vector<std::int64_t>{1, 3, 1, 2}));
    EXPECT_EQ(labels_of(out), "BCHW/RGB/ZERO_TO_ONE");
    // The values are planar: R is 0, 128, G is 0, 0 and B is 128, 0, which makes the first pixel
    // dark blue and the second dark red. Multiplying by 255 gets back the colour map's bytes, and
    // the small tolerance covers the float error of scaling them to the unit range.
    expect_values_near(out.tensor.mul(255), {0, 128, 0, 0, 128, 0}, 1e-3);
}

TEST(AlphaOverRun, BlendsTheColourOverTheCanvasByAlpha) {
    // Pixel 0 is opaque red over blue; pixel 1 is green at alpha 0.25 over grey 0.5.
    const QueltTensor canvas(floats({0, 0.5, 0, 0.5, 1, 0.5}, {1, 3, 1, 2}), OrderEnum::BCHW, ColorFormatEnum::RGB,
                             ValueRangeEnum::ZERO_TO_ONE);
    // Alpha is the first plane, 1 and 0.25, followed by R, G and B. The image is not
    // premultiplied: green stays 1 at alpha 0.25.
    const QueltTensor over(floats({1, 0.25, 1, 0, 0, 1, 0, 0}, {1, 4, 1, 2}), OrderEnum::BCHW, ColorFormatEnum::ARGB,
                           ValueRangeEnum::ZERO_TO_ONE);
    const QueltTensor out = evaluate_tensor(std::make_shared<quelt::AlphaOverOp>(evaluated(canvas), evaluated(over)));
    EXPECT_EQ(labels_of(out), "BCHW/RGB/ZERO_TO_ONE");
    // For pixel 1, red is 0.5 * 0.75 + 0 = 0.375 and green is 0.375 + 1 * 0.25 = 0.625. The
    // numbers used are exact in binary, so the tolerance can be 0. The alpha plane is gone from
    // the result, which keeps the canvas's three channels.
    expect_values_near(out.tensor, {1, 0.375, 0, 0.625, 0, 0.375}, 0);
}

// The one-pass compositing against the four element-wise steps it replaces (random images,
// bit for bit); an ARGB canvas, channels-last images and a batch of two take the steps or the
// pass as they fit.
TEST(AlphaOverRun, OnePassEqualsTheElementWiseSteps) {
    // Adds the channel order to the shared case type, because the sizes alone do not tell which
    // dimension holds the 7 channels.
    struct AlphaCase : ReferenceCase {
        OrderEnum order;
    };
    // Channels 0..2 of the input are the canvas, 3..6 the image with alpha in front.
    const std::vector<AlphaCase> cases = {
        {{"large", {1, 7, 300, 400}}, OrderEnum::BCHW},
        {{"batch of two", {2, 7, 33, 17}}, OrderEnum::BCHW},
        {{"channels last", {1, 30, 40, 7}}, OrderEnum::BHWC},
    };
    // Both sides of the comparison cut their images from one random input with this helper, so
    // they see the same bits. The slices are made contiguous because in the channels-last case a
    // slice of channels leaves gaps between its pixels.
    const auto parts = [](const at::Tensor& input, const AlphaCase& c) {
        const int channels = c.order == OrderEnum::BCHW ? 1 : 3;
        return std::make_pair(QueltTensor(input.slice(channels, 0, 3).contiguous(), c.order, ColorFormatEnum::RGB,
                                          ValueRangeEnum::ZERO_TO_ONE),
                              QueltTensor(input.slice(channels, 3, 7).contiguous(), c.order, ColorFormatEnum::ARGB,
                                          ValueRangeEnum::ZERO_TO_ONE));
    };
    expect_matches_reference(
        [&](const at::Tensor& input, const AlphaCase& c) {
            const auto [canvas, over] = parts(input, c);
            const QueltTensor out =
                evaluate_tensor(std::make_shared<quelt::AlphaOverOp>(evaluated(canvas), evaluated(over)));
            EXPECT_EQ(labels_of(out), labels_of(canvas));
            return out.tensor;
        },
        [&](const at::Tensor& input, const AlphaCase& c) {
            const auto [canvas, over] = parts(input, c);
            const int channels = c.order == OrderEnum::BCHW ? 1 : 3;
            // The slice keeps a channel dimension of size 1, so alpha spreads over the three
            // colours in either order.
            const at::Tensor alpha = over.tensor.slice(channels, 0, 1);
            // The result is compared bit for bit, so the order of these steps matters. An equal
            // formula such as canvas + (colour - canvas) * alpha rounds differently in its last
            // bits.
            return canvas.tensor.mul(alpha.mul(-1.0).add(1.0, 1)) + over.tensor.slice(channels, 1, 4).mul(alpha);
        },
        cases);
}

struct PasteCase {
    const char* name;
    // Bottom and right are the first row and column past the image, so bottom is top + image
    // height and right is left + image width. Top and left may be negative. The canvas width comes
    // before its height, while the image height comes before its width.
    int top, left, bottom, right, canvas_width, canvas_height;
    std::int64_t image_height, image_width;
    // Where the image lands on the canvas, and the first row and column of it that is kept.
    std::int64_t at_row, at_column, from_row, from_column, rows, columns;
};

TEST(PasteIntoCanvasRun, PlacesTheImageOnZerosAndCutsWhatLiesOutside) {
    // With left at -1, image column 0 falls outside, and columns 1 and 2 land on canvas columns 0
    // and 1. With top at -4, the 6-row image keeps only rows 4 and 5, which land on canvas rows 0
    // and 1.
    const std::vector<PasteCase> cases = {
        {"inside the canvas", 1, 2, 3, 4, 5, 4, 2, 2, 1, 2, 0, 0, 2, 2},
        {"10 x 10 at rows 2..11, columns 3..12 of 20 x 20", 2, 3, 12, 13, 20, 20, 10, 10, 2, 3, 0, 0, 10, 10},
        {"left -1 drops the first column", 0, -1, 2, 2, 4, 2, 2, 3, 0, 0, 0, 1, 2, 2},
        {"top -4 drops the first four rows", -4, 0, 2, 2, 2, 3, 6, 2, 0, 0, 4, 0, 2, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Counting starts at 1 so that no pixel equals the zero background. Each value is used
        // once, so a shift by a single row, column or channel shows.
        const at::Tensor pixels = at::arange(1, 1 + 4 * c.image_height * c.image_width, at::kFloat)
                                      .view({1, 4, c.image_height, c.image_width});
        const QueltTensor image(pixels, OrderEnum::BCHW, ColorFormatEnum::ARGB, ValueRangeEnum::ZERO_TO_255);
        const QueltTensor out = evaluate_tensor(std::make_shared<quelt::PasteIntoCanvasOP>(
            evaluated(image), c.top, c.left, c.bottom, c.right, c.canvas_width, c.canvas_height));
        EXPECT_EQ(labels_of(out), "BCHW/ARGB/ZERO_TO_255");
        at::Tensor expected = at::zeros({1, 4, c.canvas_height, c.canvas_width}, at::kFloat);
        // The slices are views into expected, so copy_ writes the kept part of the image straight
        // onto the zero canvas.
        expected.slice(2, c.at_row, c.at_row + c.rows)
            .slice(3, c.at_column, c.at_column + c.columns)
            .copy_(pixels.slice(2, c.from_row, c.from_row + c.rows).slice(3, c.from_column, c.from_column + c.columns));
        EXPECT_TRUE(out.tensor.equal(expected)) << out.tensor;
    }
}

TEST(PasteIntoCanvasRun, KeepsByteImagesInTheirRangeAndBringsOthersToUnitRange) {
    const QueltTensor bytes(at::full({1, 4, 1, 1}, 200, at::kByte), OrderEnum::BCHW, ColorFormatEnum::ARGB,
                            ValueRangeEnum::ZERO_TO_255);
    // The 1 x 1 image goes to column 1 of a canvas 2 wide and 1 high, so each of the four channels
    // reads 0, 200.
    quelt::PasteIntoCanvasOP kept(evaluated(bytes), 0, 1, 1, 2, 2, 1);
    const QueltTensor out = run_tensor(kept);
    EXPECT_EQ(out.tensor.scalar_type(), at::kByte);
    EXPECT_EQ(labels_of(out), "BCHW/ARGB/ZERO_TO_255");
    expect_values_near(out.tensor, {0, 200, 0, 200, 0, 200, 0, 200}, 0);

    const QueltTensor signed_range(at::full({1, 4, 1, 1}, 0.5), OrderEnum::BCHW, ColorFormatEnum::ARGB,
                                   ValueRangeEnum::MINUS_ONE_TO_ONE);
    // A value of 0.5 in -1..1 becomes (0.5 + 1) / 2 = 0.75. The background is still 0 in the
    // result, so the conversion comes before the image is set on zeros; converting the finished
    // canvas would turn the background into 0.5.
    quelt::PasteIntoCanvasOP converted(evaluated(signed_range), 0, 1, 1, 2, 2, 1);
    const QueltTensor unit = run_tensor(converted);
    EXPECT_EQ(labels_of(unit), "BCHW/ARGB/ZERO_TO_ONE");
    expect_values_near(unit.tensor, {0, 0.75, 0, 0.75, 0, 0.75, 0, 0.75}, 0);
}

// Bottom and right must agree with where top and left put the image: margins that do not add
// up to the canvas would give another size than the canvas, or an allocation without bound.
TEST(PasteIntoCanvasRun, RefusesMarginsThatDoNotFillTheCanvas) {
    // With a 10 x 10 image on a 20 x 20 canvas, top 2 and left 3 fit only bottom 12 and right 13.
    // Each case below departs from that in one number.
    const QueltTensor image(at::ones({1, 4, 10, 10}), OrderEnum::BCHW, ColorFormatEnum::ARGB,
                            ValueRangeEnum::ZERO_TO_ONE);
    // The text names the axis at fault with its two margins and the sizes. The last two cases use
    // the ends of the int range: top 2147483647 plus 10 does not fit in 32 bits, so the sum has to
    // be made in a wider type to be refused with the numbers intact.
    const struct {
        int top, left, bottom, right;
        std::string text;
    } cases[] = {
        {2, 3, 30, 13, "paste into canvas: top 2 and bottom 30 do not place an image 10 high in a canvas 20 high"},
        {2, 3, 5, 13, "paste into canvas: top 2 and bottom 5 do not place an image 10 high in a canvas 20 high"},
        {2, 3, 12, -2147483647 - 1,
         "paste into canvas: left 3 and right -2147483648 do not place an image 10 wide in a canvas 20 wide"},
        {2147483647, 3, 12, 13,
         "paste into canvas: top 2147483647 and bottom 12 do not place an image 10 high in a canvas 20 high"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        quelt::PasteIntoCanvasOP paste(evaluated(image), c.top, c.left, c.bottom, c.right, 20, 20);
        expect_refusal<quelt::ml_core::QueltError>([&] { paste.run(); }, c.text);
    }
}

TEST(PasteIntoCanvasRun, RefusesANegativeCanvasAndImagesOutsideBchw) {
    const QueltTensor image(at::ones({1, 4, 2, 2}), OrderEnum::BCHW, ColorFormatEnum::ARGB,
                            ValueRangeEnum::ZERO_TO_ONE);
    // The node refuses such a canvas when it is made; a parameter changed later reaches the run.
    quelt::PasteIntoCanvasOP negative(evaluated(image), 0, 0, 2, 2, 2, 2);
    // The constructor saw a valid 2 x 2 canvas, so only the check inside the run can catch this
    // width.
    negative.params.canvas_width.value = -3;
    EXPECT_EQ(expect_refusal<quelt::ml_core::QueltError>([&] { negative.run(); }, "canvas size out of range").back(),
              "canvas size out of range");
    const QueltTensor hwc(at::ones({2, 2, 4}), OrderEnum::HWC, ColorFormatEnum::ARGB, ValueRangeEnum::ZERO_TO_ONE);
    // The margins and canvas fit an image 2 high and 2 wide, so the order of the dimensions is the
    // only ground for the refusal.
    quelt::PasteIntoCanvasOP wrong_order(evaluated(hwc), 0, 0, 2, 2, 2, 2);
    EXPECT_EQ(
        expect_refusal<quelt::ml_core::QueltError>([&] { wrong_order.run(); }, "paste into canvas needs a BCHW image")
            .back(),
        "paste into canvas needs a BCHW image");
}

}  // namespace
}  // namespace quelt_test
