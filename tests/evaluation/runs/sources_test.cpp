// Runs of the source operations, with exact values on small inputs.
#include <ATen/ops/equal.h>
#include <ATen/ops/from_blob.h>
#include <ATen/ops/full.h>
#include <ATen/ops/rand.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <filesystem>
#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

#include "evaluation/node_evaluation.hpp"
#include "inference/result_cache.hpp"
#include "tensor/saved_tensor.hpp"
#include "quelt/core/fetcher.hpp"
#include "quelt/core/raw_memory.hpp"
#include "quelt/ops/handles.hpp"
#include "tests/evaluation/runs/run_test_support.hpp"
#include "tests/temp_folder.hpp"

namespace quelt_test {
namespace {

using quelt::ml_core::QueltHash;
namespace fs = std::filesystem;

// The runs_sources_ prefix keeps these files apart from those of other tests that share the
// folder: "saved.qt" becomes "runs_sources_saved.qt". The same name gives the same path again,
// which the rewriting tests further down rely on.
fs::path temp_file(const std::string& name) { return fs::path(quelt::test::temp_folder()) / ("runs_sources_" + name); }

// A PNG written by OpenCV from this matrix (B, G, R[, A] channel order), read back by the node.
NodePtr image_file(const std::string& name, const cv::Mat& pixels) {
    const std::string path = temp_file(name).string();
    // A failed write is reported with EXPECT, because the ASSERT macros return nothing and cannot
    // be used in a function that returns a node.
    EXPECT_TRUE(cv::imwrite(path, pixels));
    return std::make_shared<quelt::FromImageFileOp>(path);
}

// Six floats 1..6 laid out as {1, 2, 3} in CHW order, labelled RGB.
std::shared_ptr<quelt::RawMemoryObject> six_floats() {
    // The array is static, so it outlives the call whatever the object does with the pointer. The
    // last constructor argument, true, asks the object to own its memory, so two calls give two
    // separate blocks with equal floats.
    static float data[6] = {1, 2, 3, 4, 5, 6};
    return std::make_shared<quelt::RawMemoryObject>(data, DataTypeEnum::FLOAT_32, ColorFormatEnum::RGB,
                                                    std::vector<std::int64_t>{1, 2, 3}, OrderEnum::CHW,
                                                    ValueRangeEnum::ZERO_TO_255, DeviceEnum::CPU, std::nullopt, true);
}

// Stands in for a source of raw memory: it answers with the code and object it was built with, in
// whatever combination, and counts how often it was asked. That lets a test pair a failing code
// with a good object, or OK with a null one.
class Fetcher : public quelt::RawMemoryFetcher {
public:
    Fetcher(ReturnCode code, std::shared_ptr<quelt::RawMemoryObject> object)
        : code_(code), object_(std::move(object)) {}
    std::pair<ReturnCode, std::shared_ptr<quelt::RawMemoryObject>> fetch() override {
        // Counted before the answer goes out, so fetches that fail or are cancelled count too.
        ++fetched;
        return {code_, object_};
    }
    std::shared_ptr<quelt::RawMemoryMetadata> get_meta_data() override {
        // The declaration is that of six_floats() even when object_ is null or the code is not OK.
        // A node can therefore be built over a fetcher whose fetch will go wrong, and the fault
        // shows up only when the graph runs.
        return std::make_shared<quelt::RawMemoryMetadata>(six_floats()->get_meta_data());
    }
    std::string describe() override { return "six floats"; }
    bool is_deserialized() override { return false; }
    void* get_source() override { return nullptr; }
    int fetched = 0;

private:
    ReturnCode code_;
    std::shared_ptr<quelt::RawMemoryObject> object_;
};

// The fetcher is reachable only through the node here. A test that needs the fetch count builds
// its Fetcher itself and keeps a pointer to it.
NodePtr fetcher_node(ReturnCode code, std::shared_ptr<quelt::RawMemoryObject> object) {
    return std::make_shared<quelt::FromRawMemoryFetcherOp>(std::make_shared<Fetcher>(code, std::move(object)),
                                                           DeviceEnum::CPU);
}

NodePtr saved_file() {
    // The same hash goes into the file and into the node that reads it back, so the two must be
    // changed together.
    const QueltHash hash(1, 2, 3, 4);
    quelt::ml_core::SavedTensor value;
    // Both numbers have an exact binary form, so the table can compare them with tolerance 0. The
    // view makes the sizes {1, 2}, which the two-letter order BC needs.
    value.tensor = at::tensor({1.5, -2.0}, at::kDouble).view({1, 2});
    value.order = OrderEnum::BC;
    value.color_format = ColorFormatEnum::AB;
    // The values 1.5 and -2.0 lie outside this range. The case still expects the label back, so it
    // shows that the range is read from the file and not worked out from the data.
    value.value_range = ValueRangeEnum::MINUS_ONE_TO_ONE;
    const std::string path = temp_file("saved.qt").string();
    quelt::ml_core::save_tensor_file(value, DataTypeEnum::FLOAT_64, path, hash);
    return std::make_shared<quelt::FromSavedFileOp>(path, hash);
}

// Rows and columns of channel 0 of a BCHW image that hold anything but 0.
void expect_text_inside(const QueltTensor& image, std::int64_t first_row, std::int64_t last_row,
                        std::int64_t first_col) {
    // Indexing with [0] takes the first image of the batch and sum(0) adds its channels, leaving
    // rows by columns, so a pixel lit in any channel counts. The sum of bytes is made in 64-bit
    // integers: a white pixel gives 765 and does not wrap. The result of nonzero() has one line
    // per lit pixel, its row first and its column second.
    const at::Tensor lit = image.tensor[0].sum(0).nonzero();
    // This must stop the function, because min() and max() of an empty tensor raise an error and
    // would hide the plain message that nothing was drawn.
    ASSERT_GT(lit.size(0), 0) << "no text drawn";
    EXPECT_GE(lit.select(1, 0).min().item<std::int64_t>(), first_row);
    EXPECT_LE(lit.select(1, 0).max().item<std::int64_t>(), last_row);
    // Only the left edge is checked. How far the text runs to the right depends on the font, so no
    // last column is given.
    EXPECT_GE(lit.select(1, 1).min().item<std::int64_t>(), first_col);
    // At least one element must reach full white. Dimmer pixels are accepted, so smoothed edges of
    // the letters do not fail the test.
    EXPECT_EQ(image.tensor.max().item<int>(), 255);
}

// A row holds a function that makes the graph, not the graph itself, so image and tensor files are
// written when their row runs. Rows whose elements are awkward to list leave the values empty and
// look at chosen places through their check instead.
TEST(SourceRuns, TensorValues) {
    // Two rows of one pixel with three channels. OpenCV stores them interleaved as 1 2 3, 4 5 6,
    // and the node must give planes: {1, 4}, {2, 5}, {3, 6}. The channels are not swapped, since a
    // bare matrix does not say which colours it holds.
    const cv::Mat two_pixels = (cv::Mat_<cv::Vec3b>(2, 1) << cv::Vec3b(1, 2, 3), cv::Vec3b(4, 5, 6));
    // Image rows give their pixels to OpenCV as B, G, R and expect R, G, B divided by 255. For
    // Scalar(51, 102, 255) the red plane is 255 / 255 = 1, green 102 / 255 = 0.4 and blue 51 / 255
    // = 0.2, with each number repeated once per pixel of the plane. In the 16-bit row, 256 * 51
    // comes down to 51 and so to 0.2 as well.
    const std::vector<TensorCase> cases = {
        {"matrix: channels as given, one plane each",
         [&] { return std::make_shared<quelt::FromCVMatOp>(two_pixels); },
         {1, 3, 2, 1},
         {1, 4, 2, 5, 3, 6},
         DataTypeEnum::QUELT_BYTE,
         "BCHW/ARBITRARY_CHANNELS/ZERO_TO_255"},
        {"16-bit matrix: every value kept, as floats v / 65535",
         [] {
             cv::Mat mat(1, 4, CV_16UC1);
             // The ends of the range and both sides of the signed 16-bit limit: 32767 still fits a
             // signed number, 40000 does not and would turn negative if read as one. The 1 would
             // vanish if the data went through 8 bits. Neighbouring values lie about 1.5e-5 apart,
             // far more than the tolerance of 1e-7, so a value off by one step fails.
             const std::uint16_t values[] = {1, 32767, 40000, 65535};
             for (int i = 0; i < 4; ++i) mat.at<std::uint16_t>(0, i) = values[i];
             return std::make_shared<quelt::FromCVMatOp>(mat);
         },
         {1, 1, 1, 4},
         {1 / 65535.0, 32767 / 65535.0, 40000 / 65535.0, 1.0},
         DataTypeEnum::FLOAT_32,
         "BCHW/ARBITRARY_CHANNELS/ZERO_TO_ONE",
         1e-7},
        {"colour image file in RGB order",
         [] { return image_file("colour.png", cv::Mat(1, 2, CV_8UC3, cv::Scalar(51, 102, 255))); },
         {1, 3, 1, 2},
         {1, 1, 0.4, 0.4, 0.2, 0.2},
         DataTypeEnum::FLOAT_32,
         "BCHW/RGB/ZERO_TO_ONE",
         1e-6},
        // Files are read in colour: three channels, RGB, whatever the file holds.
        {"grey image file: the grey in all three channels",
         [] { return image_file("grey.png", cv::Mat(2, 1, CV_8UC1, cv::Scalar(51))); },
         {1, 3, 2, 1},
         {0.2, 0.2, 0.2, 0.2, 0.2, 0.2},
         DataTypeEnum::FLOAT_32,
         "BCHW/RGB/ZERO_TO_ONE",
         1e-6},
        {"image file with alpha: the colour without it",
         [] { return image_file("alpha.png", cv::Mat(1, 1, CV_8UC4, cv::Scalar(51, 102, 153, 204))); },
         {1, 3, 1, 1},
         {0.6, 0.4, 0.2},
         DataTypeEnum::FLOAT_32,
         "BCHW/RGB/ZERO_TO_ONE",
         1e-6},
        {"16-bit image file: read in 8 bits",
         [] { return image_file("sixteen.png", cv::Mat(1, 1, CV_16UC3, cv::Scalar(256 * 51, 256 * 102, 256 * 255))); },
         {1, 3, 1, 1},
         {1.0, 0.4, 0.2},
         DataTypeEnum::FLOAT_32,
         "BCHW/RGB/ZERO_TO_ONE",
         1e-6},
        {"raw memory, copied",
         [] { return std::make_shared<quelt::FromRawMemoryOp>(six_floats()); },
         {1, 2, 3},
         {1, 2, 3, 4, 5, 6},
         DataTypeEnum::FLOAT_32,
         "CHW/RGB/ZERO_TO_255"},
        {"fetched memory",
         [] { return fetcher_node(ReturnCode::OK, six_floats()); },
         {1, 2, 3},
         {1, 2, 3, 4, 5, 6},
         DataTypeEnum::FLOAT_32,
         "CHW/RGB/ZERO_TO_255"},
        {"saved tensor file", saved_file, {1, 2}, {1.5, -2.0}, DataTypeEnum::FLOAT_64, "BC/AB/MINUS_ONE_TO_ONE"},
        {"number: any value, so no range",
         [] { return std::make_shared<quelt::FromNumberOp>(2.5, DeviceEnum::CPU); },
         {1},
         {2.5},
         DataTypeEnum::FLOAT_32,
         "C/ARBITRARY_CHANNELS/UNKNOWN_VALUE_RANGE"},
        {"range",
         [] { return std::make_shared<quelt::ArangeOp>(2, 5, DeviceEnum::CPU, DataTypeEnum::INT_32); },
         {1, 3},
         {2, 3, 4},
         DataTypeEnum::INT_32,
         "BC/ARBITRARY_CHANNELS/UNKNOWN_VALUE_RANGE"},
        {"checkerboard: squares of height / 20, top-left one white",
         [] { return std::make_shared<quelt::CheckerboardOp>(4, 40, DeviceEnum::CPU, DataTypeEnum::FLOAT_32); },
         {1, 4, 40, 4},
         {},
         DataTypeEnum::FLOAT_32,
         "BCHW/ARGB/ZERO_TO_ONE",
         0.0,
         [](const QueltTensor& v) {
             // With height 40 a square is 40 / 20 = 2 pixels wide and high. The selects take the
             // first image, then row 0, then column 0, which leaves the four channels of the
             // top-left pixel, and all of them must be 1.
             expect_values_near(v.tensor.select(0, 0).select(1, 0).select(1, 0), {1, 1, 1, 1}, 1e-6);
             // Here the second select takes channel 0, so what remains is row 0 across the width
             // of 4: one square of two ones, then one of two zeros.
             expect_values_near(v.tensor.select(0, 0).select(0, 0).select(0, 0), {1, 1, 0, 0}, 1e-6);
             // Row 2 is the first row of the second line of squares, so the pattern starts with
             // the other colour. Together with row 0 this fixes the square size in both
             // directions.
             expect_values_near(v.tensor.select(0, 0).select(0, 0).select(0, 2), {0, 0, 1, 1}, 1e-6);
         }},
        {"colour image (255, 0, 0) of width 2 and height 3",
         [] { return std::make_shared<quelt::CVMatFromRGBOp>(2, 3, 255, 0, 0); },
         {1, 3, 3, 2},
         {255, 255, 255, 255, 255, 255, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         DataTypeEnum::FLOAT_32,
         "BCHW/RGB/ZERO_TO_255"},
        {"ones",
         [] {
             // Order and colour format are passed in and must come back unchanged. The range
             // ZERO_TO_ONE is not passed: the node sets it itself.
             return std::make_shared<quelt::OnesOp>(std::vector<std::int64_t>{1, 2}, OrderEnum::BC, DeviceEnum::CPU,
                                                    DataTypeEnum::FLOAT_32, ColorFormatEnum::AB);
         },
         {1, 2},
         {1, 1},
         DataTypeEnum::FLOAT_32,
         "BC/AB/ZERO_TO_ONE"},
        {"zeros",
         [] {
             // A single dimension with an integer type, to show that the range label stays
             // ZERO_TO_ONE for integers too.
             return std::make_shared<quelt::ZerosOp>(std::vector<std::int64_t>{3}, OrderEnum::C, DeviceEnum::CPU,
                                                     DataTypeEnum::INT_32, ColorFormatEnum::RGB);
         },
         {3},
         {0, 0, 0},
         DataTypeEnum::INT_32,
         "C/RGB/ZERO_TO_ONE"},
        {"random values, equal for equal seeds",
         [] {
             return std::make_shared<quelt::RandOp>(std::vector<std::int64_t>{2, 3}, OrderEnum::HW, DeviceEnum::CPU,
                                                    DataTypeEnum::FLOAT_32, ColorFormatEnum::R, 7);
         },
         {2, 3},
         {},
         DataTypeEnum::FLOAT_32,
         "HW/R/ZERO_TO_ONE",
         0.0,
         [](const QueltTensor& v) {
             // The bounds are those of a half-open range: 0 may occur, 1 may not.
             EXPECT_GE(v.tensor.min().item<float>(), 0.0f);
             EXPECT_LT(v.tensor.max().item<float>(), 1.0f);
             // A second node with the same arguments and seed. Neither node is tagged for caching,
             // so equal tensors have to come from the seed and not from a stored result.
             const auto again =
                 std::make_shared<quelt::RandOp>(std::vector<std::int64_t>{2, 3}, OrderEnum::HW, DeviceEnum::CPU,
                                                 DataTypeEnum::FLOAT_32, ColorFormatEnum::R, 7);
             // The comparison is exact, in sizes and in each element, with no tolerance: equal
             // seeds must give the very same numbers.
             EXPECT_TRUE(tensor_of(again).tensor.equal(v.tensor));
         }},
        {"identity lookup table of size 2: row r, column g*2+b holds (r, g, b)",
         [] { return std::make_shared<quelt::LutCubeOp>(2); },
         {1, 3, 2, 4},
         {0, 0, 0, 0, 1, 1, 1, 1, 0, 0, 1, 1, 0, 0, 1, 1, 0, 1, 0, 1, 0, 1, 0, 1},
         DataTypeEnum::FLOAT_32,
         "BCHW/RGB/UNKNOWN_VALUE_RANGE"},
        {"identity lookup table of size 1",
         [] { return std::make_shared<quelt::LutCubeOp>(1); },
         {1, 3, 1, 1},
         {0.5, 0.5, 0.5},
         DataTypeEnum::FLOAT_32,
         "BCHW/RGB/UNKNOWN_VALUE_RANGE"},
        {"identity lookup table of size 3: thirds",
         [] { return std::make_shared<quelt::LutCubeOp>(3); },
         {1, 3, 3, 9},
         {},
         DataTypeEnum::FLOAT_32,
         "BCHW/RGB/UNKNOWN_VALUE_RANGE",
         0.0,
         [](const QueltTensor& v) {
             // Row 2 (r = 2), column 1 * 3 + 2 (g = 1, b = 2).
             expect_values_near(v.tensor.select(0, 0).select(1, 2).select(1, 5), {1.0, 0.5, 1.0}, 1e-6);
         }},
        {"text on a small image: its origin (100, 100) lies outside",
         [] { return std::make_shared<quelt::WriteTextOp>("hello", 3, 2); },
         {1, 3, 2, 3},
         std::vector<double>(18, 0.0),
         DataTypeEnum::QUELT_BYTE,
         "BCHW/RGB/ZERO_TO_255"},
        {"text in white from (100, 100), above its baseline",
         [] { return std::make_shared<quelt::WriteTextOp>("Hi", 200, 120); },
         {1, 3, 120, 200},
         {},
         DataTypeEnum::QUELT_BYTE,
         "BCHW/RGB/ZERO_TO_255",
         0.0,
         [](const QueltTensor& v) { expect_text_inside(v, 75, 100, 100); }},
    };
    // The ASSERT checks inside expect_case leave only that function, so a broken row does not keep
    // the later rows from running. The trace set there names the row that failed.
    for (const TensorCase& c : cases) expect_case(c);
}

// These roots are not tensors, so the raw memory form refuses them. The test goes through
// run_graph, which returns the value held by the root, and compares it as text, so one string
// checks both the kind and the value: "bool 1" and "int 1" differ.
TEST(SourceRuns, PlainValues) {
    struct Case {
        std::string name;
        std::function<NodePtr()> make;
        std::string value;
    };
    // The expected device text is the number of the enum value, so "device 2" has to follow if the
    // numbering of DeviceEnum changes. The float row expects a double, because a value made from a
    // float is held as a double.
    const std::vector<Case> cases = {
        {"int", [] { return std::make_shared<quelt::FromIntOp>(7); }, "int 7"},
        {"int list, copied",
         [] {
             return std::make_shared<quelt::FromIntListOp>(quelt::Int64List{1, -2});
         },
         "list [1, -2]"},
        {"bool", [] { return std::make_shared<quelt::FromSimpleValueOp>(true); }, "bool 1"},
        {"int as simple value", [] { return std::make_shared<quelt::FromSimpleValueOp>(std::int32_t{3}); }, "int 3"},
        {"float becomes double", [] { return std::make_shared<quelt::FromSimpleValueOp>(0.5f); }, "double 0.5"},
        {"double", [] { return std::make_shared<quelt::FromSimpleValueOp>(1.25); }, "double 1.25"},
        {"device", [] { return std::make_shared<quelt::FromDeviceOp>(DeviceEnum::MPS); }, "device 2"},
        {"none", [] { return std::make_shared<quelt::NoneOp>(); }, "none"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const NodeOp::RunResult result = run_graph(c.make());
        EXPECT_EQ(result.first, ReturnCode::OK);
        EXPECT_EQ(describe(result.second), c.value);
    }
    // A float 0.5 is the double alternative exactly, not a tensor.
    const QueltIValue half = run_graph(std::make_shared<quelt::FromSimpleValueOp>(0.5f)).second;
    // The row above compares printed text, and a stream prints six significant digits by default,
    // so 0.50000001 would pass as "0.5" there. This second look compares the number itself. The
    // kind is asserted first, so the value is read only as what it is.
    ASSERT_TRUE(half.is_double());
    EXPECT_EQ(half.get_double(), 0.5);
}

// Text enters a graph filtered: listed words standing alone go, the rest is kept byte for byte.
TEST(SourceRuns, TextIsFilteredIntoAString) {
    // The listed word disappears where it stands alone but stays as the start of "analysis". The
    // spaces on both sides of it are kept, which is why the expected text has two in a row. The
    // accented letters are written as UTF-8 bytes, and the t after an escape is not a hex digit,
    // so it ends the escape.
    auto text = std::make_shared<quelt::ops::FromTextOp>(std::string("an anal analysis, \xc3\xa9t\xc3\xa9"));
    // The handle type from quelt::ops goes straight into the evaluator here, while the helpers
    // above wrap a bare node in a BaseOp first. The result is asked for as a string, since a text
    // root has no raw memory form.
    quelt::computation_graph::GraphEvaluator evaluator(text);
    const auto [code, value] = evaluator.evaluateToString();
    EXPECT_EQ(code, ReturnCode::OK);
    EXPECT_EQ(value, "an  analysis, \xc3\xa9t\xc3\xa9");
    const NodeOp::RunResult result = run_graph(std::make_shared<quelt::FromTextOp>(""));
    ASSERT_TRUE(result.second.is_string());
    EXPECT_EQ(result.second.get_string(), "");
}

// A fetch that fails or is cancelled stops the evaluation with its code; the fetcher is asked
// again by the next evaluation.
TEST(SourceRuns, FetcherThatDoesNotDeliverHandsItsCodeOn) {
    VerboseLog verbose;
    for (const ReturnCode code : {ReturnCode::CANCELLED, ReturnCode::ERROR}) {
        // The fetcher hands over a perfectly good object along with the failing code. The memory
        // must still come back null, so it is the code that decides and not the presence of an
        // object.
        auto fetcher = std::make_shared<Fetcher>(code, six_floats());
        auto node = std::make_shared<quelt::FromRawMemoryFetcherOp>(fetcher, DeviceEnum::CPU);
        // A new capture for each code, so that the line count below starts from nothing and does
        // not include the lines of the previous round.
        quelt::Logging::CaptureLog capture;
        const Evaluated evaluated = evaluate_graph(node);
        EXPECT_EQ(evaluated.code, code);
        EXPECT_EQ(evaluated.memory, nullptr);
        // No result may stay in the node after a failed fetch. If one did, the next evaluation
        // would have no reason to ask the fetcher again.
        EXPECT_FALSE(node->has_result());
        int lines = 0;
        for (const auto& entry : capture.entries())
            if (entry.text == "could not get memory object") {
                // Counted by hand because other entries may be logged as well. Just this text must
                // occur once, at info level: a fetch that is cancelled or fails is not reported as
                // an error of the graph.
                ++lines;
                EXPECT_EQ(entry.level, spdlog::level::info);
            }
        EXPECT_EQ(lines, 1);
        evaluate_graph(node);
        // Two evaluations have run, with one fetch each, so building the node has fetched nothing.
        // The count is read before the node is run directly below, because that run is not part of
        // it.
        EXPECT_EQ(fetcher->fetched, 2);
        // The run itself hands the code on with the none value.
        const NodeOp::RunResult result = node->run();
        EXPECT_EQ(result.first, code);
        EXPECT_TRUE(result.second.is_none());
    }
}

// ---- identity: what the result cache may answer a source's parents with ----

// A fetcher of one block that declares the block's own metadata, with its hash or without one.
class BlockFetcher : public quelt::RawMemoryFetcher {
public:
    BlockFetcher(std::shared_ptr<quelt::RawMemoryObject> block, bool declares_hash) : block_(std::move(block)) {
        // Read from the member block_, because the parameter was moved from in the initialiser
        // list and is empty by now.
        declared_ = block_->get_meta_data();
        // A default hash stands for none given. Everything else in the declaration stays true to
        // the block, so the two fetcher cases differ in the hash alone.
        if (!declares_hash) declared_.set_hash(QueltHash());
    }
    // Takes the declaration separately from the block, so a test can declare one thing and deliver
    // another, or declare a given hash for a block.
    BlockFetcher(std::shared_ptr<quelt::RawMemoryObject> block, quelt::RawMemoryMetadata declared)
        : block_(std::move(block)), declared_(std::move(declared)) {}
    // The pointer is copied out and block_ keeps its own, so a block fetched from here has a
    // second holder for as long as the fetcher lives. The ownership test uses this for its case of
    // a block that must be copied.
    std::pair<ReturnCode, std::shared_ptr<quelt::RawMemoryObject>> fetch() override { return {ReturnCode::OK, block_}; }
    std::shared_ptr<quelt::RawMemoryMetadata> get_meta_data() override {
        return std::make_shared<quelt::RawMemoryMetadata>(declared_);
    }
    std::string describe() override { return "block"; }
    bool is_deserialized() override { return false; }
    void* get_source() override { return nullptr; }

private:
    std::shared_ptr<quelt::RawMemoryObject> block_;
    quelt::RawMemoryMetadata declared_;
};

// Two floats in HW order, in a buffer of their own (so equal data never shares an address).
std::vector<float>& buffer_of(float first) {
    // The list keeps the buffers until the program ends, because the blocks made from them only
    // borrow the memory. The unique_ptr keeps each vector in place when the list grows; without
    // it, a reference returned earlier would dangle.
    static std::vector<std::unique_ptr<std::vector<float>>> buffers;
    buffers.push_back(std::make_unique<std::vector<float>>(std::vector<float>{first, 0.5f}));
    return *buffers.back();
}

// Used in two ways: as the metadata of a block without a hash, and as the declaration in the
// refusal test, whose expected message spells out these same labels and sizes. A change here has
// to be made in that message too.
const quelt::RawMemoryMetadata kTwoFloats(OrderEnum::HW, DataTypeEnum::FLOAT_32, ColorFormatEnum::R,
                                          ValueRangeEnum::ZERO_TO_ONE, {1, 2}, QueltHash(), DeviceEnum::CPU);

// Built from metadata whose hash is all zero: the caller gave no hash.
std::shared_ptr<quelt::RawMemoryObject> unhashed_block(float first) {
    // The last argument, false, means the object borrows the memory. No hash comes with the data,
    // yet the cache test expects a hit for equal floats at another address, so the node has to
    // identify the block by its contents.
    return std::make_shared<quelt::RawMemoryObject>(buffer_of(first).data(), kTwoFloats, false);
}

std::shared_ptr<quelt::RawMemoryObject> hashed_block(float first) {
    // Built from separate labels, not from kTwoFloats, so that the metadata carries a hash. Two of
    // these blocks with equal floats at different addresses must count as the same data in the
    // cache test.
    return std::make_shared<quelt::RawMemoryObject>(buffer_of(first).data(), DataTypeEnum::FLOAT_32, ColorFormatEnum::R,
                                                    std::vector<std::int64_t>{1, 2}, OrderEnum::HW,
                                                    ValueRangeEnum::ZERO_TO_ONE, DeviceEnum::CPU, std::nullopt, false);
}

cv::Mat& shared_matrix() {
    // One matrix for all calls, so its address and size stay the same while its pixels change. It
    // starts without defined contents, and the case using it fills it before building a node.
    static cv::Mat mat(2, 3, CV_8UC3);
    return mat;
}

// Builds the graph over the first data (0) or over changed data (1); `hit` is whether building it
// again over the first data finds the first result in the cache.
struct IdentityCase {
    const char* name;
    std::function<NodePtr(int)> make;
    // False where nothing identifies the data before it is fetched. The rebuilt graph then has to
    // run again, though its result is still equal.
    bool hit;
};

// Every source kind under a parent tagged for caching: the same data is answered from the cache
// (unless nothing identifies it), changed data runs again and gives its own bytes.
TEST(SourceIdentity, TheResultCacheAnswersOnlyForTheSameData) {
    // Made once outside the cases, so both versions of the image are written under the same path
    // and only the pixels can tell them apart.
    const std::string image_path = temp_file("identity.png").string();
    // The parent is the node tagged for caching, and its identity must follow that of its source.
    // Adding 0.0 lets the data through, so a wrong answer from the cache would show up as the
    // wrong values.
    const auto over = [](NodePtr source) { return NodePtr(std::make_shared<quelt::AddOp>(std::move(source), 0.0)); };
    // Each call gives a new node with the same floats, so in the two scalar cases below the graphs
    // differ in the scalar and in nothing else.
    const auto scalar_source = [] { return given({0.5f, 1.5f}, {1, 2}, OrderEnum::HW); };
    // The cache is not emptied between cases, so each case needs data of its own. The four cases
    // over float blocks start with different pairs: 0.25 and 0.75, 0.3 and 0.7, 0.125 and 0.875,
    // 0.375 and 0.625. A new case that reused one of them could find the entry of another case and
    // fail the first check.
    const std::vector<IdentityCase> cases = {
        {"raw memory with a hash",
         [&](int k) { return over(std::make_shared<quelt::FromRawMemoryOp>(hashed_block(k ? 0.75f : 0.25f))); }, true},
        {"raw memory without a hash",
         [&](int k) { return over(std::make_shared<quelt::FromRawMemoryOp>(unhashed_block(k ? 0.7f : 0.3f))); }, true},
        {"fetcher declaring a hash",
         [&](int k) {
             return over(std::make_shared<quelt::FromRawMemoryFetcherOp>(
                 std::make_shared<BlockFetcher>(hashed_block(k ? 0.875f : 0.125f), true), DeviceEnum::CPU));
         },
         true},
        {"fetcher without a hash",
         [&](int k) {
             return over(std::make_shared<quelt::FromRawMemoryFetcherOp>(
                 std::make_shared<BlockFetcher>(hashed_block(k ? 0.625f : 0.375f), false), DeviceEnum::CPU));
         },
         false},
        {"image file rewritten under its path",
         [&](int k) {
             // The file is written again on each call, also when the pixels are the same. The
             // rebuilt graph over equal pixels must still hit the cache, so a new write time must
             // not count as new data. For changed data only the red value moves, from 30 to 200.
             EXPECT_TRUE(cv::imwrite(image_path, cv::Mat(2, 3, CV_8UC3, cv::Scalar(10, 20, k ? 200 : 30))));
             return over(std::make_shared<quelt::FromImageFileOp>(image_path));
         },
         true},
        {"matrix written by its owner",
         [&](int k) {
             // Writes into the shared matrix itself, so the nodes built earlier see their source
             // change under them. One channel goes from 3 to 4 while address, size and type stay
             // as they were.
             shared_matrix().setTo(cv::Scalar(1, 2, k ? 4 : 3));
             return over(std::make_shared<quelt::FromCVMatOp>(shared_matrix()));
         },
         true},
        {"scalar float, then int of the same bits",
         [&](int k) {
             // The integer 1065353216 has the same 32 bits as the float 1.0. The first element
             // gives 0.5 + 1 = 1.5 with the float and more than a billion with the integer, so a
             // hash that took in the bits without the type would answer with the wrong result.
             return k ? NodePtr(std::make_shared<quelt::AddOp>(scalar_source(), std::int32_t{1065353216}))
                      : NodePtr(std::make_shared<quelt::AddOp>(scalar_source(), 1.0f));
         },
         true},
        {"scalar double, then another float",
         [&](int k) {
             // The double 0.5 turns {0.5, 1.5} into {0, 1}, while the float 0.25 turns it into
             // {0.25, 1.25}. Both the type and the value of the scalar change here.
             return k ? NodePtr(std::make_shared<quelt::SubOp>(scalar_source(), 0.25f))
                      : NodePtr(std::make_shared<quelt::SubOp>(scalar_source(), 0.5));
         },
         true},
    };
    for (const IdentityCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Builds a new node on each call, so a value found in it before it has run can only come
        // from the result cache, not from an earlier evaluation of the same node.
        const auto tagged = [&](int k) {
            NodePtr node = c.make(k);
            node->tag_for_caching(true);
            return node;
        };
        const NodePtr first = tagged(0);
        // The graph must be unknown to the cache at this point. Otherwise the later hit would
        // prove nothing about this evaluation.
        EXPECT_FALSE(first->has_cached_value());
        // Evaluating the tagged node is what puts its value into the cache for the next graph to
        // find.
        const QueltTensor first_value = tensor_of(first);

        const NodePtr again = tagged(0);
        // Asked before the node is evaluated, because the evaluation would give it a value in any
        // case.
        EXPECT_EQ(again->has_cached_value(), c.hit);
        // Holds for both kinds of case: the value is either taken from the cache or computed again
        // from equal data.
        EXPECT_TRUE(at::equal(tensor_of(again).tensor, first_value.tensor));

        const NodePtr changed = tagged(1);
        EXPECT_FALSE(changed->has_cached_value());
        const QueltTensor changed_value = tensor_of(changed);
        // The reference is a graph without the caching tag over the same changed data. Its result
        // is what a real run gives, and the tagged graph has to match it.
        const QueltTensor uncached = tensor_of(c.make(1));
        EXPECT_TRUE(at::equal(changed_value.tensor, uncached.tensor));
        // Guards the test itself: if the change in the data left the result as it was, a stale
        // answer could not be told from a right one.
        EXPECT_FALSE(at::equal(changed_value.tensor, first_value.tensor));
    }
}

// The node keeps its own copy of the caller's matrix: writing into the matrix afterwards changes
// neither the node's result nor its hash, cached or not.
TEST(SourceIdentity, AMatrixNodeKeepsThePixelsItWasBuiltFrom) {
    cv::Mat pixels(2, 2, CV_8UC1, cv::Scalar(7));
    const auto node = std::make_shared<quelt::FromCVMatOp>(pixels);
    // Taken before the matrix is overwritten, so that the later comparison shows whether the hash
    // still follows the caller's pixels.
    const QueltHash built_hash = node->hash();
    pixels.setTo(cv::Scalar(9));
    const QueltTensor after_write = tensor_of(node);
    // A 2 x 2 matrix with one channel becomes {1, 1, 2, 2}. The expected tensor is made of bytes
    // because the element types have to agree for the two to be equal.
    EXPECT_TRUE(at::equal(after_write.tensor, at::full({1, 1, 2, 2}, 7, at::kByte)));
    EXPECT_EQ(node->hash(), built_hash);
    // Another matrix at another address with the same sevens must give the same hash, while the
    // matrix that now holds nines must not. Identity therefore follows the pixels and not the
    // matrix object.
    EXPECT_EQ(std::make_shared<quelt::FromCVMatOp>(cv::Mat(2, 2, CV_8UC1, cv::Scalar(7)))->hash(), built_hash);
    EXPECT_NE(std::make_shared<quelt::FromCVMatOp>(pixels)->hash(), built_hash);
}

// An image file is identified by the pixels read, not by its path alone.
TEST(SourceIdentity, AnImageFileRewrittenUnderItsPathIsAnotherNode) {
    const std::string path = temp_file("rewritten.png").string();
    ASSERT_TRUE(cv::imwrite(path, cv::Mat(3, 2, CV_8UC3, cv::Scalar(1, 2, 3))));
    const auto before = std::make_shared<quelt::FromImageFileOp>(path);
    // Two nodes are built before the file is written again. The hashes are compared only after
    // that, so these nodes must answer for the pixels they were built from and not for what the
    // file holds by then.
    const auto same = std::make_shared<quelt::FromImageFileOp>(path);
    // Only the red value changes, from 3 to 4. Path, size and type stay the same, so the pixels
    // are all that can tell the new node from the old ones.
    ASSERT_TRUE(cv::imwrite(path, cv::Mat(3, 2, CV_8UC3, cv::Scalar(1, 2, 4))));
    const auto after = std::make_shared<quelt::FromImageFileOp>(path);
    EXPECT_EQ(before->hash(), same->hash());
    EXPECT_NE(before->hash(), after->hash());
    EXPECT_FALSE(before->equals(after.get()));
}

// Data fetched in this process must be what its node declared: every descriptor above the node
// was computed from that declaration.
TEST(SourceIdentity, FetchedDataUnlikeItsDeclarationIsRefused) {
    const auto block = [](DataTypeEnum type, std::vector<std::int64_t> sizes, OrderEnum order, ColorFormatEnum color,
                          ValueRangeEnum range) {
        // Eight 64-bit integers, 64 bytes, are more than enough for the two 4-byte elements that
        // each case describes. The buffer is static because the blocks only borrow it. Its
        // contents do not matter, since the blocks are refused for their labels.
        static std::vector<std::int64_t> data(8, 0);
        return std::make_shared<quelt::RawMemoryObject>(data.data(), type, color, std::move(sizes), order, range,
                                                        DeviceEnum::CPU, std::nullopt, false);
    };
    struct Case {
        const char* name;
        std::shared_ptr<quelt::RawMemoryObject> fetched;
        std::string came;
    };
    const ColorFormatEnum R = ColorFormatEnum::R;
    const ValueRangeEnum unit = ValueRangeEnum::ZERO_TO_ONE;
    // Each block departs from kTwoFloats in one property. Where it can, the amount of memory stays
    // equal: sizes {2, 1} also hold two elements, and INT_32 also takes four bytes, so comparing
    // byte counts would not notice either case.
    const std::vector<Case> cases = {
        {"other sizes", block(DataTypeEnum::FLOAT_32, {2, 1}, OrderEnum::HW, R, unit),
         "FLOAT_32 HW R ZERO_TO_ONE [2, 1]"},
        {"other order", block(DataTypeEnum::FLOAT_32, {1, 2}, OrderEnum::CH, R, unit),
         "FLOAT_32 CH R ZERO_TO_ONE [1, 2]"},
        {"other type", block(DataTypeEnum::INT_32, {1, 2}, OrderEnum::HW, R, unit), "INT_32 HW R ZERO_TO_ONE [1, 2]"},
        {"other colour format", block(DataTypeEnum::FLOAT_32, {1, 2}, OrderEnum::HW, ColorFormatEnum::A, unit),
         "FLOAT_32 HW A ZERO_TO_ONE [1, 2]"},
        {"other value range", block(DataTypeEnum::FLOAT_32, {1, 2}, OrderEnum::HW, R, ValueRangeEnum::ZERO_TO_255),
         "FLOAT_32 HW R ZERO_TO_255 [1, 2]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The node is built without complaint, since it sees only the declaration. The mismatch
        // can first be noticed when the data arrives during the run.
        const auto node = std::make_shared<quelt::FromRawMemoryFetcherOp>(
            std::make_shared<BlockFetcher>(c.fetched, kTwoFloats), DeviceEnum::CPU);
        // The id is read from the node because it differs from node to node. The whole message is
        // compared, so the wording and the order type, order, colour, range, sizes are fixed by
        // this test.
        expect_run_refused(node, "the data fetched for class quelt::FromRawMemoryFetcherOp " +
                                     std::to_string(node->node_id) + " is " + c.came +
                                     ", the node declared FLOAT_32 HW R ZERO_TO_ONE [1, 2]");
    }
}

TEST(SourceRuns, Refusals) {
    // An OK code without an object is an error and raises. A code other than OK, as in the fetcher
    // test above, ends the evaluation quietly with that code.
    expect_run_refused(fetcher_node(ReturnCode::OK, nullptr), "the memory fetcher gave no memory object");
    const quelt::RawMemoryMetadata metadata(OrderEnum::C, DataTypeEnum::FLOAT_32, ColorFormatEnum::R,
                                            ValueRangeEnum::ZERO_TO_ONE, {4}, QueltHash(), DeviceEnum::CPU);
    // Both the object with a null pointer and the node over it are made outside the check, so
    // building them must succeed. The refusal has to come from running the graph.
    expect_run_refused(
        std::make_shared<quelt::FromRawMemoryOp>(std::make_shared<quelt::RawMemoryObject>(nullptr, metadata, false)),
        "the memory object holds no data");
}

// ---- ownership of the memory at the graph's edges ----

// 1 x 3 x 4 x 4 floats 0, 0.01, 0.02, ... in BCHW order, labelled RGB 0..1.
std::vector<float> caller_pixels() {
    // 48 is 1 * 3 * 4 * 4, the number of elements that kPixels describes.
    std::vector<float> pixels(48);
    // The values run from 0 to 0.47. They fit the 0..1 label and all differ, so a channel or row
    // in the wrong place changes the comparison.
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<float>(i) / 100.0f;
    return pixels;
}

// The hash is a fixed one and not computed from data, so a block described by kPixels must hold
// the values of caller_pixels(). With other contents, two different images would pass for the same
// data.
const quelt::RawMemoryMetadata kPixels(OrderEnum::BCHW, DataTypeEnum::FLOAT_32, ColorFormatEnum::RGB,
                                       ValueRangeEnum::ZERO_TO_ONE, {1, 3, 4, 4}, QueltHash(1, 2, 3, 5),
                                       DeviceEnum::CPU);

// A fetcher that hands over a new block of its own on every fetch and keeps nothing.
class HandingOverFetcher : public quelt::RawMemoryFetcher {
public:
    explicit HandingOverFetcher(std::vector<float> pixels) : pixels_(std::move(pixels)) {}
    std::pair<ReturnCode, std::shared_ptr<quelt::RawMemoryObject>> fetch() override {
        // Owned, so the block has its own copy of the floats and does not point into pixels_. The
        // receiver may then use the block without affecting a later fetch.
        auto block = std::make_shared<quelt::RawMemoryObject>(pixels_.data(), kPixels, true);
        // Only the bare address is remembered. Keeping the shared pointer would make the fetcher a
        // second holder, and the block would no longer be handed over outright.
        handed_over = block->get_data_ptr();
        return {ReturnCode::OK, block};
    }
    std::shared_ptr<quelt::RawMemoryMetadata> get_meta_data() override {
        return std::make_shared<quelt::RawMemoryMetadata>(kPixels);
    }
    std::string describe() override { return "handed over"; }
    bool is_deserialized() override { return false; }
    void* get_source() override { return nullptr; }
    const void* handed_over = nullptr;

private:
    std::vector<float> pixels_;
};

// A raw memory source reads memory in place only where nothing can change it while the graph
// holds it: memory the object borrows (its owner keeps it unchanged for the object's life), or
// a block that only the node (or the fetch) holds. A block someone else holds is copied.
TEST(RawMemoryOwnership, SourcesReadInPlaceOnlyMemoryNobodyElseWrites) {
    std::vector<float> pixels = caller_pixels();
    struct Case {
        const char* name;
        std::function<NodePtr(const void*& memory)> make;  // sets the address the object holds
        bool in_place;
    };
    // Declared outside the cases so that this second holder is still alive while the graph runs.
    // If it were local to the case, the block would belong to the node alone and could be read in
    // place.
    std::shared_ptr<quelt::RawMemoryObject> kept_by_caller;
    const std::vector<Case> cases = {
        {"borrowed memory",
         [&](const void*& memory) {
             memory = pixels.data();
             return std::make_shared<quelt::FromRawMemoryOp>(
                 std::make_shared<quelt::RawMemoryObject>(pixels.data(), kPixels, false));
         },
         true},
        {"an owned block only the node holds",
         [&](const void*& memory) {
             auto block = std::make_shared<quelt::RawMemoryObject>(pixels.data(), kPixels, true);
             memory = block->get_data_ptr();
             // The pointer is moved into the node, which makes the node its sole holder. The
             // address has to be noted before the move, as the local pointer is empty afterwards.
             return std::make_shared<quelt::FromRawMemoryOp>(std::move(block));
         },
         true},
        {"an owned block the caller keeps",
         [&](const void*& memory) {
             kept_by_caller = std::make_shared<quelt::RawMemoryObject>(pixels.data(), kPixels, true);
             memory = kept_by_caller->get_data_ptr();
             return std::make_shared<quelt::FromRawMemoryOp>(kept_by_caller);
         },
         false},
        {"a fetched block the fetcher keeps",
         [&](const void*& memory) {
             auto block = std::make_shared<quelt::RawMemoryObject>(pixels.data(), kPixels, true);
             memory = block->get_data_ptr();
             // Here both the fetcher and the local variable have held the block, and the fetcher
             // still holds it while the graph runs. The node cannot rely on nobody else writing
             // into it, so a copy is expected.
             return std::make_shared<quelt::FromRawMemoryFetcherOp>(std::make_shared<BlockFetcher>(block, kPixels),
                                                                    DeviceEnum::CPU);
         },
         false},
        {"fetched borrowed memory",
         [&](const void*& memory) {
             memory = pixels.data();
             // The memory is borrowed as in the first case, but it arrives through a fetcher that
             // goes on holding the object. The expected result is a copy, so borrowed memory is
             // read in place when given to the node directly and not when fetched this way.
             auto block = std::make_shared<quelt::RawMemoryObject>(pixels.data(), kPixels, false);
             return std::make_shared<quelt::FromRawMemoryFetcherOp>(std::make_shared<BlockFetcher>(block, kPixels),
                                                                    DeviceEnum::CPU);
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const void* memory = nullptr;
        // Making the node also sets the address through the reference, so this has to come before
        // the address is compared.
        const NodePtr node = c.make(memory);
        const QueltTensor value = tensor_of(node);
        // The values must be right with or without a copy. Only the address check below tells the
        // two apart.
        EXPECT_TRUE(at::equal(value.tensor, floats(caller_pixels(), {1, 3, 4, 4})));
        EXPECT_EQ(value.tensor.data_ptr() == memory, c.in_place);
        // The library's own answer has to agree with the address comparison. It is also true for
        // an owned block that the node alone holds, not just for memory of the caller.
        EXPECT_EQ(quelt::ml_core::reads_borrowed_memory(value.tensor), c.in_place);
    }

    auto fetcher = std::make_shared<HandingOverFetcher>(caller_pixels());
    // The address is known only once the evaluation has fetched, which is why it is compared after
    // this call.
    const QueltTensor fetched = tensor_of(std::make_shared<quelt::FromRawMemoryFetcherOp>(fetcher, DeviceEnum::CPU));
    EXPECT_EQ(fetched.tensor.data_ptr(), fetcher->handed_over) << "a block handed over outright is read in place";
}

// Every operation over borrowed memory leaves the caller's bytes as they were and gives what it
// gives over a copy of them; the raw memory handed out never is the caller's memory, also when
// the root's value is a view of it.
TEST(RawMemoryOwnership, NoOperationWritesIntoBorrowedMemory) {
    using quelt::ml_core::QueltIndex;
    std::vector<float> pixels = caller_pixels();
    const std::vector<std::pair<const char*, std::function<NodePtr(NodePtr)>>> operations = {
        {"source itself", [](NodePtr in) { return in; }},
        {"add", [](NodePtr in) { return std::make_shared<quelt::AddOp>(in, 1.0); }},
        {"index put",
         [](NodePtr in) {
             // Index 0 along the batch dimension, which has size 1, covers all 48 floats. The 9.0
             // lies far outside the values 0 to 0.47, so writing in place would plainly show in
             // the caller's array.
             return std::make_shared<quelt::IndexPutOp>(in, quelt::IndexList{QueltIndex::from_int(0)}, 9.0);
         }},
        {"clamp", [](NodePtr in) { return std::make_shared<quelt::ClampOp>(in, 0.1, 0.3); }},
        {"order (a view)", [](NodePtr in) { return std::make_shared<quelt::EnsureOrderOp>(in, OrderEnum::BHWC); }},
        {"same type (the same tensor)",
         [](NodePtr in) { return std::make_shared<quelt::ToTypeOp>(in, DataTypeEnum::FLOAT_32); }},
        {"to bytes", [](NodePtr in) { return std::make_shared<quelt::ToTypeOp>(in, DataTypeEnum::QUELT_BYTE); }},
        {"colour", [](NodePtr in) { return std::make_shared<quelt::ToColorOp>(in, ColorFormatEnum::BGR); }},
        {"flip", [](NodePtr in) { return std::make_shared<quelt::FlipOp>(in, 3); }},
        {"blur", [](NodePtr in) { return std::make_shared<quelt::GaussianBlurOp>(in, 3); }},
        {"dilate", [](NodePtr in) { return std::make_shared<quelt::DilateOp>(in, 3); }},
    };
    for (const auto& [name, operation] : operations) {
        SCOPED_TRACE(name);
        const auto borrowed = std::make_shared<quelt::RawMemoryObject>(pixels.data(), kPixels, false);
        const Evaluated over_borrowed = evaluate_graph(operation(std::make_shared<quelt::FromRawMemoryOp>(borrowed)));
        // The variable keeps a second hold on this block while the graph runs, so the source
        // copies it, and this run serves as the reference that does not touch the caller's array.
        const auto kept = std::make_shared<quelt::RawMemoryObject>(pixels.data(), kPixels, true);
        const Evaluated over_copy = evaluate_graph(operation(std::make_shared<quelt::FromRawMemoryOp>(kept)));
        // Checked inside the loop, so the trace names the operation that wrote. It also guards the
        // reference: its block is filled from pixels after the first run, and damaged pixels would
        // make both results agree on wrong values.
        EXPECT_EQ(pixels, caller_pixels());
        ASSERT_EQ(over_borrowed.code, ReturnCode::OK);
        ASSERT_TRUE(over_borrowed.memory && over_copy.memory);
        EXPECT_TRUE(over_borrowed.memory->has_ownership());
        // This matters most for the source itself, the changed order and the unchanged type, where
        // the root's value may lie in the caller's memory. The object handed out must hold its own
        // bytes even then.
        EXPECT_NE(over_borrowed.memory->get_data_ptr(), static_cast<void*>(pixels.data()));
        EXPECT_EQ(over_borrowed.memory->get_meta_data(), over_copy.memory->get_meta_data());
        // The sizes must agree before the comparison below, which reads that many bytes from both
        // blocks.
        ASSERT_EQ(over_borrowed.memory->get_memory_size(), over_copy.memory->get_memory_size());
        EXPECT_EQ(std::memcmp(over_borrowed.memory->get_data_ptr(), over_copy.memory->get_data_ptr(),
                              static_cast<std::size_t>(over_copy.memory->get_memory_size())),
                  0);
    }
}

// A value over a caller's memory goes into the result cache as a copy of its own: the memory is
// the caller's again once the graph is gone.
TEST(RawMemoryOwnership, TheResultCacheKeepsNoCallersMemory) {
    std::vector<float> pixels = caller_pixels();
    QueltHash cached_hash;
    {
        const NodePtr view = std::make_shared<quelt::EnsureOrderOp>(
            std::make_shared<quelt::FromRawMemoryOp>(
                std::make_shared<quelt::RawMemoryObject>(pixels.data(), kPixels, false)),
            OrderEnum::BHWC);
        // The tag has to be set before the evaluation, because that is when the value goes into
        // the cache.
        view->tag_for_caching(true);
        const QueltTensor value = tensor_of(view);
        // Makes sure the test has its subject: the node's own value still points into the caller's
        // memory, so the entry in the cache can be independent only if it was copied.
        EXPECT_TRUE(quelt::ml_core::reads_borrowed_memory(value.tensor)) << "the held value is a view";
        // Carried out of the block, because the node is gone after it and the hash is all that is
        // left to find the entry by.
        cached_hash = view->hash();
    }
    // Every pixel becomes -1, a value the image does not contain. An entry that still read the
    // caller's memory would now give -1 everywhere.
    std::fill(pixels.begin(), pixels.end(), -1.0f);
    const std::shared_ptr<QueltIValue> cached = quelt::computation_graph::find_in_result_cache(cached_hash, 0);
    ASSERT_TRUE(cached);
    const QueltTensor value = cached->get_tensor();
    EXPECT_FALSE(quelt::ml_core::reads_borrowed_memory(value.tensor));
    // The changed order puts the channels last, so the original {1, 3, 4, 4} is permuted to {1, 4,
    // 4, 3}. The comparison goes element by element, whatever the layout in memory.
    EXPECT_TRUE(at::equal(value.tensor, floats(caller_pixels(), {1, 3, 4, 4}).permute({0, 2, 3, 1})));
}

// Raw memory handed out stays as it was while later evaluations run, also when their results
// take blocks of its size from the pool of large blocks.
TEST(RawMemoryOwnership, AHandedOutResultIsNotChangedByALaterEvaluation) {
    const std::vector<std::int64_t> sizes{1, 3, 1024, 1024};  // 12 MiB: a pooled block
    // Returns only the raw memory. The graph and its tensors are released on return, so whatever
    // blocks they no longer need can be used again by the next call. The image is borrowed and
    // must live until the call ends.
    const auto blur_of = [&](const at::Tensor& image) {
        auto memory = std::make_shared<quelt::RawMemoryObject>(
            image.data_ptr(), DataTypeEnum::FLOAT_32, ColorFormatEnum::RGB, sizes, OrderEnum::BCHW,
            ValueRangeEnum::ZERO_TO_ONE, DeviceEnum::CPU, std::nullopt, false);
        return evaluate_graph(std::make_shared<quelt::GaussianBlurOp>(
                                  std::make_shared<quelt::FromRawMemoryOp>(std::move(memory)), 5))
            .memory;
    };
    // Two different images, so that a later result written over the first one would change its
    // bytes.
    const at::Tensor first_image = at::rand(sizes), second_image = at::rand(sizes);
    const std::shared_ptr<quelt::RawMemoryObject> first = blur_of(first_image);
    ASSERT_TRUE(first);
    // The clone is essential. A tensor from from_blob only looks at the memory, and without a copy
    // the last check would compare the block with itself and pass whatever had happened.
    const at::Tensor first_bytes = at::from_blob(first->get_data_ptr(), sizes).clone();
    // Each later result is dropped at the end of its round, so a block of that size can be taken
    // up again in the next. The first result is held throughout and must not be among those
    // reused.
    for (int i = 0; i < 3; ++i) {
        const std::shared_ptr<quelt::RawMemoryObject> later = blur_of(second_image);
        ASSERT_TRUE(later);
        EXPECT_NE(later->get_data_ptr(), first->get_data_ptr());
    }
    EXPECT_TRUE(at::equal(at::from_blob(first->get_data_ptr(), sizes), first_bytes));
}

// Bytes of the image, channels last, turned back into floats 0..1 channels first by conversions
// that the evaluator runs as one pass.
NodePtr one_pass_conversion(NodePtr in) {
    // Reads from the inside out: the floats are multiplied by 255, turned into bytes and put
    // channels last. This is the input the conversions below start from.
    const NodePtr bytes = std::make_shared<quelt::EnsureOrderOp>(
        std::make_shared<quelt::ToTypeOp>(std::make_shared<quelt::MulOp>(in, 255.0), DataTypeEnum::QUELT_BYTE),
        OrderEnum::BHWC);
    // The second half goes from those bytes to BGR, to floats, to the range 0..1 and back to
    // channels first. The result is therefore not the input again: red and blue have changed
    // places, and the values went through bytes.
    return std::make_shared<quelt::EnsureOrderOp>(
        std::make_shared<quelt::ToValueRangeOp>(
            std::make_shared<quelt::ToTypeOp>(std::make_shared<quelt::ToColorOp>(bytes, ColorFormatEnum::BGR),
                                              DataTypeEnum::FLOAT_32),
            ValueRangeEnum::ZERO_TO_ONE),
        OrderEnum::BCHW);
}

// Raw memory handed out is the caller's to write: what the graph keeps (the root's value, the
// result cache's entry) gives the values as evaluated however the caller changed its copy, read
// again through the same evaluator, a new one, a parent node or a new graph the cache serves.
TEST(RawMemoryOwnership, ACallersWriteIntoItsResultChangesNothingTheGraphKeeps) {
    const std::vector<std::int64_t> sizes{1, 3, 1024, 1024};  // 12 MiB: a pooled block
    // Kept for the whole test, since the sources only borrow its memory.
    const at::Tensor image = at::rand(sizes);
    // Gives a new node over the same image on each call, so a graph built later shares the data
    // with the first one but none of its nodes.
    const auto source = [&] {
        return std::make_shared<quelt::FromRawMemoryOp>(std::make_shared<quelt::RawMemoryObject>(
            image.data_ptr(), DataTypeEnum::FLOAT_32, ColorFormatEnum::RGB, sizes, OrderEnum::BCHW,
            ValueRangeEnum::ZERO_TO_ONE, DeviceEnum::CPU, std::nullopt, false));
    };
    struct Root {
        const char* name;
        std::function<NodePtr(NodePtr)> make;
        bool cached;
    };
    const std::vector<Root> roots = {
        {"a computed value", [](NodePtr in) { return std::make_shared<quelt::GaussianBlurOp>(in, 5); }, false},
        {"a computed value in the result cache",
         [](NodePtr in) { return std::make_shared<quelt::GaussianBlurOp>(in, 5); }, true},
        {"the source's own value", [](NodePtr in) { return in; }, false},
        {"a view of the source in the result cache",
         [](NodePtr in) { return std::make_shared<quelt::EnsureOrderOp>(in, OrderEnum::BHWC); }, true},
        // Conversions of channels-last bytes that one pass computes, writing the raw memory's copy
        // in the same pass.
        {"a one-pass conversion", one_pass_conversion, false},
        {"a one-pass conversion in the result cache", one_pass_conversion, true},
    };
    using Reader = std::function<std::shared_ptr<quelt::RawMemoryObject>(
        quelt::computation_graph::GraphEvaluator & first, const NodePtr& root, const Root& kind)>;
    // Each reader gets the first evaluator, the root and the kind, and takes what it needs. They
    // differ in what is reused: evaluator and root, the root alone, the root as an input, or
    // nothing but what the cache may hold.
    const std::vector<std::pair<const char*, Reader>> readers = {
        {"the same evaluator again", [](quelt::computation_graph::GraphEvaluator& first, const NodePtr&,
                                        const Root&) { return first.evaluateToRawMemory().second; }},
        {"a new evaluator over the root", [](quelt::computation_graph::GraphEvaluator&, const NodePtr& root,
                                             const Root&) { return evaluate_graph(root).memory; }},
        {"a parent over the root",
         [](quelt::computation_graph::GraphEvaluator&, const NodePtr& root, const Root&) {
             // Multiplying by 1.0 leaves the floats bit for bit the same, so the result can be
             // compared with the bytes of the root. It reads the root's kept value as its input.
             return evaluate_graph(std::make_shared<quelt::MulOp>(root, 1.0)).memory;
         }},
        {"a new graph",
         [&](quelt::computation_graph::GraphEvaluator&, const NodePtr&, const Root& kind) {
             const NodePtr again = kind.make(source());
             // Tagged the same way as the first root. With the tag the answer can come from the
             // cache entry; without it the graph is computed afresh and serves as a plain
             // cross-check.
             again->tag_for_caching(kind.cached);
             return evaluate_graph(again).memory;
         }},
    };
    for (const Root& kind : roots) {
        for (const auto& [how, read] : readers) {
            SCOPED_TRACE(std::string(kind.name) + ", read by " + how);
            // Emptied for each pair of root and reader. Otherwise a tagged root would be answered
            // from the entry of the pair before, and its own evaluation would not be tested.
            quelt::workload_management::get_result_cache().clear();
            const NodePtr root = kind.make(source());
            root->tag_for_caching(kind.cached);
            // The evaluator is kept in a variable instead of using evaluate_graph, because the
            // first reader asks the same one again.
            quelt::computation_graph::GraphEvaluator evaluator(std::make_shared<quelt::ops::BaseOp>(root));
            const std::shared_ptr<quelt::RawMemoryObject> handed_out = evaluator.evaluateToRawMemory().second;
            ASSERT_TRUE(handed_out);
            const auto bytes = static_cast<std::size_t>(handed_out->get_memory_size());
            // The bytes are saved before the memory is overwritten; they are the only record of
            // the result as it was evaluated.
            const std::vector<unsigned char> as_evaluated(
                static_cast<unsigned char*>(handed_out->get_data_ptr()),
                static_cast<unsigned char*>(handed_out->get_data_ptr()) + bytes);
            std::memset(handed_out->get_data_ptr(), 0xff, bytes);  // NaNs everywhere
            const std::shared_ptr<quelt::RawMemoryObject> again = read(evaluator, root, kind);
            ASSERT_TRUE(again);
            ASSERT_EQ(static_cast<std::size_t>(again->get_memory_size()), bytes);
            // The first result is still held, so its address cannot have been given out again.
            // Equal addresses would mean that both callers share one block.
            EXPECT_NE(again->get_data_ptr(), handed_out->get_data_ptr());
            // Compares bytes, not floats, so even a single element that took over the overwritten
            // pattern is found.
            EXPECT_EQ(std::memcmp(again->get_data_ptr(), as_evaluated.data(), bytes), 0);
        }
    }
}

}  // namespace
}  // namespace quelt_test
