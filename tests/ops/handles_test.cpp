// The public handles (quelt/ops/handles.hpp): every constructor of the catalogue builds
// its node class and variant; every descriptor rule in one table of cases; every build-time
// error in one table with its exact text.
#include "quelt/core/error.hpp"
#include "quelt/ops/handles.hpp"

#include <gtest/gtest.h>

#include "tests/temp_folder.hpp"

#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include "ops/image_file.hpp"
#include "tests/ops/image_file_bytes.hpp"
#include "records/payload_container.hpp"
#include "node_test_support.hpp"
#include "tests/log_level.hpp"

namespace quelt {
namespace {

using ml_core::ColorFormatEnum;
using ml_core::DataTypeEnum;
using ml_core::DeviceEnum;
using ml_core::OrderEnum;
using ml_core::QueltHash;
using ml_core::QueltIndex;
using ml_core::Slice;
using ml_core::ValueRangeEnum;
using model_metadata::ElementOptionsMessage;
using H = std::shared_ptr<ops::BaseOp>;

// A float tensor source of these sizes and order (RGB, 0 to 1).
H tensor(Int64List sizes, OrderEnum order = OrderEnum::BCHW) {
    // The value range is no parameter here: the node labels itself 0 to 1, which image_with below
    // takes as its default. The colour label stays RGB whatever the sizes are, also for the {7, 2}
    // point lists built with this helper.
    return std::make_shared<ops::ZerosOp>(std::move(sizes), order, DeviceEnum::CPU, DataTypeEnum::FLOAT_32,
                                          ColorFormatEnum::RGB);
}
// The usual input of the tables: height 4, width 5, and 1 * 3 * 4 * 5 = 60 elements. Expected
// sizes and error texts are worked out from these numbers, such as "the 60 elements of sizes [1,
// 3, 4, 5]", so changing them here changes many cases.
H image() { return tensor({1, 3, 4, 5}); }
// An input that is not a tensor, for the rules that need sizes or an order and must refuse it. The
// literal "words" comes back in expected descriptors and logged lines.
H text() { return std::make_shared<ops::FromTextOp>(std::string("words")); }
// An integer held by a node, for parameters that may come from the graph: an index, or the bounds
// and targets of normalising. As an index it leaves the size open, -1, in the expected descriptor.
H integer(int value) { return std::make_shared<ops::FromIntOp>(value); }
// A tensor with a size decided only at run time (-1), through a view.
H runtime_sized(Int64List sizes) {
    // The view rule checks the known sizes against the 60 elements of image(), so at most one size
    // may be -1 and the product of the others has to divide 60. {1, -1, 4, 5} passes, as 60 / 20 =
    // 3, yet the descriptor keeps the -1.
    return std::make_shared<ops::ViewOp>(image(), std::move(sizes), OrderEnum::BCHW, ColorFormatEnum::RGB);
}

// A block of 2 * 3 * 5 = 30 elements whose labels (SHORT, BGR, HWC, 0 to 255) differ from those of
// image(). A rule that ignored the metadata and filled in the usual labels would show up in the
// comparison. Callers choose the device only.
std::shared_ptr<RawMemoryObject> memory_block(DeviceEnum device) {
    // Static because the memory object is handed a pointer to these elements: they have to outlive
    // each block, and all blocks point at the same ones.
    static std::vector<std::int16_t> data(2 * 3 * 5);
    return std::make_shared<RawMemoryObject>(data.data(), DataTypeEnum::SHORT, ColorFormatEnum::BGR,
                                             std::vector<std::int64_t>{2, 3, 5}, OrderEnum::HWC,
                                             ValueRangeEnum::ZERO_TO_255, device, QueltHash(1, 2, 3, 4), false);
}

// The name is appended as it stands; no separator is put in between here.
std::string temp_path(const std::string& name) { return test::temp_folder() + name; }

// A PNG of 5 columns and 4 rows with 1, 3 or 4 channels; 16 bits per channel when asked.
std::string png(int channels, int depth = CV_8U) {
    // Channel count and depth are part of the name, so the variants used by one table do not
    // overwrite each other: png(3) writes handles_3_0.png and png(3, CV_16U) writes
    // handles_3_2.png.
    const std::string path = temp_path("handles_" + std::to_string(channels) + "_" + std::to_string(depth) + ".png");
    // cv::Mat takes rows before columns, which gives the height 4 and width 5 expected in the
    // image file rows. The scalar has four values, and a matrix of fewer channels uses the first
    // ones.
    const cv::Mat mat(4, 5, CV_MAKETYPE(depth, channels), cv::Scalar(10, 20, 30, 40));
    // An ASSERT would not compile here, since it returns without a value and this function returns
    // a string. A failed write is recorded and the path is returned all the same.
    EXPECT_TRUE(cv::imwrite(path, mat));
    return path;
}

// ---- the catalogue ----

struct CatalogueRow {
    // Overloads share a name, so rows may repeat it; the test counts the different names as well
    // as the rows.
    const char* handle;
    // Deferred, so that the constructor runs under the test's ASSERT_NO_THROW and trace, and not
    // while the table is being filled.
    std::function<H()> make;
    // The name the node gives itself, which need not be the handle's: FromBoolOp and FromFloatOp
    // both build a FromSimpleValueOp, and MapToRangeOp builds a ToValueRangeOp.
    const char* node_class;
    // Compared with the node's constructor_id, which tells the overloads of a class apart: AddOp
    // is 0 with a second tensor, 2 with a number, and 4 with a number and a value range.
    int variant;
};

void PrintTo(const CatalogueRow& row, std::ostream* os) { *os << row.handle << " -> " << row.node_class; }

// Gives one row per constructor and variant. The rows are closures: those with [] use nothing from
// here, while those with [=] copy the locals they need, so the fetcher, the file names and the
// slice stay valid after this function has returned.
std::vector<CatalogueRow> catalogue() {
    // CatOp and IndexOp take an optional colour in a single constructor, and whether it holds a
    // value picks the variant. The numbering differs between them: with a colour CatOp is 0 and
    // IndexOp is 1, without one CatOp is 1 and IndexOp is 0.
    const auto color = std::optional<ColorFormatEnum>(ColorFormatEnum::RGB);
    const std::optional<ColorFormatEnum> no_color;
    // Covers the whole first dimension of image(), whose size is 1, so that image() itself also
    // fits as the value to put.
    const IndexList slice{QueltIndex::from_slice(Slice(0, 1))};
    const auto cpu = DeviceEnum::CPU;
    const auto f32 = DataTypeEnum::FLOAT_32;
    // The fetcher is given the metadata alone; the block it was taken from is a temporary.
    const auto raw = std::make_shared<DeserializedRawMemoryFetcher>(memory_block(cpu)->get_meta_data());
    // This file and the PNG below are written before any row runs, because their sources read them
    // while the handle is built. The row for the saved file has to pass the same hash, 5, 6, 7, 8.
    const std::string saved = test::saved_tensor_file("handles_saved.bin", QueltHash(5, 6, 7, 8), {1, 3, 2, 2});
    const std::string png_file = png(3);
    // clang-format off
    return {
        {"AbsOp", [] { return std::make_shared<ops::AbsOp>(image()); }, "AbsOp", 0},
        {"AddOp", [] { return std::make_shared<ops::AddOp>(image(), image()); }, "AddOp", 0},
        {"AddOp", [] { return std::make_shared<ops::AddOp>(image(), 1.5); }, "AddOp", 2},
        {"AddOp", [] { return std::make_shared<ops::AddOp>(image(), 1.5, ValueRangeEnum::ZERO_TO_255); }, "AddOp", 4},
        {"AlignImagesOp", [] { return std::make_shared<ops::AlignImagesOp>(image(), image(), 0.5f, 100, 4); }, "AlignImagesOp", 0},
        {"AlphaOverOp", [] { return std::make_shared<ops::AlphaOverOp>(image(), image()); }, "AlphaOverOp", 0},
        {"ArangeOp", [=] { return std::make_shared<ops::ArangeOp>(0, 4, cpu, f32); }, "ArangeOp", 0},
        {"BracketsIndexOp", [] { return std::make_shared<ops::BracketsIndexOp>(image(), 0); }, "BracketsIndexOp", 0},
        {"CVMatFromRGBOp", [] { return std::make_shared<ops::CVMatFromRGBOp>(5, 4, 1, 2, 3); }, "CVMatFromRGBOp", 0},
        {"CatOp", [=] { return std::make_shared<ops::CatOp>(ops::OpHandleList{image(), image()}, 1, color); }, "CatOp", 0},
        {"CatOp", [=] { return std::make_shared<ops::CatOp>(ops::OpHandleList{image(), image()}, 1, no_color); }, "CatOp", 1},
        {"CheckerboardOp", [=] { return std::make_shared<ops::CheckerboardOp>(8, 40, cpu, f32); }, "CheckerboardOp", 0},
        {"ClampOp", [] { return std::make_shared<ops::ClampOp>(image(), 0.0, 1.0); }, "ClampOp", 0},
        {"ColorizeOp", [] { return std::make_shared<ops::ColorizeOp>(image(), 2); }, "ColorizeOp", 0},
        {"DebugImageOp", [] { return std::make_shared<ops::DebugImageOp>(image(), std::string("window")); }, "DebugImageOp", 0},
        {"DebugValueOp", [] { return std::make_shared<ops::DebugValueOp>(image(), std::string("label")); }, "DebugValueOp", 0},
        {"DilateOp", [] { return std::make_shared<ops::DilateOp>(image(), 3); }, "DilateOp", 0},
        {"DivOp", [] { return std::make_shared<ops::DivOp>(image(), image()); }, "DivOp", 0},
        {"DivOp", [] { return std::make_shared<ops::DivOp>(image(), 2.0); }, "DivOp", 2},
        {"DrawKeypointsOp", [] { return std::make_shared<ops::DrawKeypointsOp>(image(), tensor({7, 2}, OrderEnum::BC), 2); }, "DrawKeypointsOp", 0},
        {"DrawPointsOp", [] { return std::make_shared<ops::DrawPointsOp>(image(), tensor({7, 2}, OrderEnum::BC), 5.0f, 4.0f, 1); }, "DrawPointsOp", 0},
        {"DrawRectangles", [] { return std::make_shared<ops::DrawRectangles>(image(), tensor({2, 4}, OrderEnum::BC), 255, 0, 0, 1); }, "DrawRectanglesOp", 0},
        {"EnsureOrderOp", [] { return std::make_shared<ops::EnsureOrderOp>(image(), OrderEnum::BHWC); }, "EnsureOrderOp", 0},
        {"ExpandOneDimNeighboursOp", [] { return std::make_shared<ops::ExpandOneDimNeighboursOp>(image(), 3); }, "ExpandOneDimNeighboursOp", 0},
        {"FModOp", [] { return std::make_shared<ops::FModOp>(image(), 0.25); }, "FModOp", 0},
        {"FlipOp", [] { return std::make_shared<ops::FlipOp>(image(), 3); }, "FlipOp", 0},
        {"FromBoolOp", [] { return std::make_shared<ops::FromBoolOp>(true); }, "FromSimpleValueOp", 0},
        {"FromCVMatOp", [] { return std::make_shared<ops::FromCVMatOp>(cv::Mat(4, 5, CV_8UC3, cv::Scalar(1, 2, 3))); }, "FromCVMatOp", 0},
        {"FromFloatOp", [] { return std::make_shared<ops::FromFloatOp>(0.5f); }, "FromSimpleValueOp", 2},
        {"FromImageFileOp", [=] { return std::make_shared<ops::FromImageFileOp>(png_file); }, "FromImageFileOp", 0},
        {"FromIntListOp", [] { return std::make_shared<ops::FromIntListOp>(Int64List{1, 2, 3}); }, "FromIntListOp", 0},
        {"FromIntOp", [] { return std::make_shared<ops::FromIntOp>(7); }, "FromIntOp", 0},
        {"FromNumberOp", [=] { return std::make_shared<ops::FromNumberOp>(2.5, cpu); }, "FromNumberOp", 0},
        {"FromRawMemoryFetcherOp", [=] { return std::make_shared<ops::FromRawMemoryFetcherOp>(raw, cpu); }, "FromRawMemoryFetcherOp", 0},
        {"FromRawMemoryOp", [=] { return std::make_shared<ops::FromRawMemoryOp>(memory_block(cpu)); }, "FromRawMemoryOp", 0},
        {"FromSavedFileOp", [=] { return std::make_shared<ops::FromSavedFileOp>(saved, QueltHash(5, 6, 7, 8)); }, "FromSavedFileOp", 0},
        {"FromTextOp", [] { return std::make_shared<ops::FromTextOp>(std::string("words")); }, "FromTextOp", 0},
        {"GEOp", [] { return std::make_shared<ops::GEOp>(image(), 0.5); }, "GEOp", 0},
        {"GaussianBlurOp", [] { return std::make_shared<ops::GaussianBlurOp>(image(), 3); }, "GaussianBlurOp", 0},
        {"GridSampleOp", [] { return std::make_shared<ops::GridSampleOp>(image(), tensor({1, 4, 5, 2}, OrderEnum::BHWC)); }, "GridSampleOp", 0},
        {"IndexOp", [=] { return std::make_shared<ops::IndexOp>(image(), slice, no_color); }, "IndexOp", 0},
        {"IndexOp", [=] { return std::make_shared<ops::IndexOp>(image(), slice, color); }, "IndexOp", 1},
        {"IndexPutOp", [=] { return std::make_shared<ops::IndexPutOp>(image(), slice, image()); }, "IndexPutOp", 0},
        {"IndexPutOp", [=] { return std::make_shared<ops::IndexPutOp>(image(), slice, 1.5); }, "IndexPutOp", 1},
        {"IndexPutOp", [=] { return std::make_shared<ops::IndexPutOp>(image(), slice, 1.5f); }, "IndexPutOp", 2},
        {"IndexPutOp", [=] { return std::make_shared<ops::IndexPutOp>(image(), slice, 2); }, "IndexPutOp", 3},
        {"InferenceOp", [] { return std::make_shared<ops::InferenceOp>(test::model_record(), ops::OpHandleList{image()}, test::cpu_inference_args(), 0, std::string("folder")); }, "InferenceOp", 0},
        {"Interpolate2DOp", [] { return std::make_shared<ops::Interpolate2DOp>(image(), 8, 10, ml_core::Interpolation::BILINEAR, false, true); }, "Interpolate2DOp", 0},
        {"KeypointsOnImageOp", [] { return std::make_shared<ops::KeypointsOnImageOp>(image(), 50); }, "KeypointsOnImageOp", 0},
        {"LEOp", [] { return std::make_shared<ops::LEOp>(image(), 0.5); }, "LEOp", 0},
        {"LutCubeOp", [] { return std::make_shared<ops::LutCubeOp>(5); }, "LutCubeOp", 0},
        {"MakeDivByNumberOp", [] { return std::make_shared<ops::MakeDivByNumberOp>(image(), 8); }, "MakeDivByNumberOp", 0},
        {"MapToRangeOp", [] { return std::make_shared<ops::MapToRangeOp>(image(), ValueRangeEnum::ZERO_TO_255); }, "ToValueRangeOp", 0},
        {"MaxInTensorsOp", [] { return std::make_shared<ops::MaxInTensorsOp>(image(), image()); }, "MaxInTensorsOp", 0},
        {"MaxOp", [] { return std::make_shared<ops::MaxOp>(image()); }, "MaxOp", 0},
        {"MinOp", [] { return std::make_shared<ops::MinOp>(image()); }, "MinOp", 0},
        {"MulOp", [] { return std::make_shared<ops::MulOp>(image(), image()); }, "MulOp", 0},
        {"MulOp", [] { return std::make_shared<ops::MulOp>(image(), 2.0); }, "MulOp", 1},
        {"NoneOp", [] { return std::make_shared<ops::NoneOp>(); }, "NoneOp", 0},
        {"NormOp", [] { return std::make_shared<ops::NormOp>(image()); }, "NormOp", 0},
        {"NormalizeImagenetOp", [] { return std::make_shared<ops::NormalizeImagenetOp>(image()); }, "NormalizeImagenetOp", 0},
        {"NormalizeToZeroOneOP", [] { return std::make_shared<ops::NormalizeToZeroOneOP>(image()); }, "NormPredOp", 0},
        {"NormalizeToZeroOneOP", [] { return std::make_shared<ops::NormalizeToZeroOneOP>(image(), 0.0, 255.0); }, "NormPredOp", 1},
        {"NormalizeToZeroOneOP", [] { return std::make_shared<ops::NormalizeToZeroOneOP>(image(), 0.0, 255.0, -1.0, 1.0); }, "NormPredOp", 1},
        {"NormalizeToZeroOneOP", [] { return std::make_shared<ops::NormalizeToZeroOneOP>(image(), integer(0), integer(9), 0.0, 1.0); }, "NormPredOp", 3},
        {"NormalizeToZeroOneOP", [] { return std::make_shared<ops::NormalizeToZeroOneOP>(image(), 0.0, 9.0, integer(0), integer(1)); }, "NormPredOp", 4},
        {"OneMinusOp", [] { return std::make_shared<ops::OneMinusOp>(image()); }, "OneMinusOp", 0},
        {"OnesOp", [=] { return std::make_shared<ops::OnesOp>(Int64List{2, 3}, OrderEnum::HW, cpu, f32, ColorFormatEnum::R); }, "OnesOp", 0},
        {"PadOp", [] { return std::make_shared<ops::PadOp>(image(), Int64List{1, 1}, ml_core::PADDING_MODE::REFLECT); }, "PadOp", 0},
        {"PasteIntoCanvasOP", [] { return std::make_shared<ops::PasteIntoCanvasOP>(image(), 0, 0, 4, 5, 10, 8); }, "PasteIntoCanvasOP", 0},
        {"PowOp", [] { return std::make_shared<ops::PowOp>(image(), 2.0); }, "PowOp", 0},
        {"PrepareForHostCopyOP", [=] { return std::make_shared<ops::PrepareForHostCopyOP>(image(), DataTypeEnum::QUELT_BYTE, ColorFormatEnum::BGR, OrderEnum::BHWC, ValueRangeEnum::ZERO_TO_255, cpu); }, "PrepareForHostCopyOP", 0},
        {"RandOp", [=] { return std::make_shared<ops::RandOp>(Int64List{2, 3}, OrderEnum::HW, cpu, f32, ColorFormatEnum::R, 7); }, "RandOp", 0},
        {"RemoveBorderPointsOp", [] { return std::make_shared<ops::RemoveBorderPointsOp>(tensor({7, 2}, OrderEnum::BC), tensor({7, 2}, OrderEnum::BC), 640, 480, 8); }, "RemoveBorderPointsOp", 0},
        {"RepeatOp", [] { return std::make_shared<ops::RepeatOp>(image(), Int64List{1, 1, 2, 2}, ColorFormatEnum::RGB); }, "RepeatOp", 0},
        {"SaveImageOp", [] { return std::make_shared<ops::SaveImageOp>(image(), temp_path("handles_out.png")); }, "SaveImageOp", 0},
        {"SaveLUTCubeOp", [] { return std::make_shared<ops::SaveLUTCubeOp>(tensor({5, 5, 5, 3}, OrderEnum::UNKNOWN_ORDER), temp_path("handles.cube"), 5); }, "SaveLUTCubeOp", 0},
        {"SaveToFileOp", [] { return std::make_shared<ops::SaveToFileOp>(image(), temp_path("handles_out.bin"), QueltHash(1, 1, 1, 1)); }, "SaveToFileOp", 0},
        {"SinOp", [] { return std::make_shared<ops::SinOp>(image()); }, "SinOp", 0},
        {"SubOp", [] { return std::make_shared<ops::SubOp>(image(), image()); }, "SubOp", 0},
        {"SumOp", [] { return std::make_shared<ops::SumOp>(image(), Int64List{1}, true); }, "SumOp", 0},
        {"ToColorOp", [] { return std::make_shared<ops::ToColorOp>(image(), ColorFormatEnum::LAB); }, "ToColorOp", 0},
        {"ToColorOp", [] { return std::make_shared<ops::ToColorOp>(image(), ColorFormatEnum::LAB, ml_core::LAB_NORMS{}); }, "ToColorOp", 1},
        {"ToDeviceOp", [=] { return std::make_shared<ops::ToDeviceOp>(image(), cpu); }, "ToDeviceOp", 0},
        {"ToTypeOp", [] { return std::make_shared<ops::ToTypeOp>(image(), DataTypeEnum::FLOAT_64); }, "ToTypeOp", 0},
        {"TriangulatePointsOp", [] { return std::make_shared<ops::TriangulatePointsOp>(tensor({7, 2}, OrderEnum::BC)); }, "TriangulatePointsOp", 0},
        {"UnpremulOp", [] { return std::make_shared<ops::UnpremulOp>(tensor({1, 4, 4, 5})); }, "UnpremulOp", 0},
        {"VectorBlurForward", [] { return std::make_shared<ops::VectorBlurForward>(image(), tensor({1, 2, 4, 5}), 8, 1, 0.5, 0.05); }, "VectorBlurForward", 0},
        {"ViewOp", [] { return std::make_shared<ops::ViewOp>(image(), Int64List{3, 20}, OrderEnum::HW, ColorFormatEnum::R); }, "ViewOp", 0},
        {"WriteTextOp", [] { return std::make_shared<ops::WriteTextOp>(std::string("label"), 64, 16); }, "WriteTextOp", 0},
        {"ZerosOp", [=] { return std::make_shared<ops::ZerosOp>(Int64List{2, 3}, OrderEnum::HW, cpu, f32, ColorFormatEnum::R); }, "ZerosOp", 0},
    };
    // clang-format on
}

TEST(HandleCatalogue, EveryConstructorBuildsItsNodeClassAndVariant) {
    std::set<std::string> handles;
    const auto rows = catalogue();
    for (const CatalogueRow& row : rows) {
        // Names the row in each failure below, since one loop covers the whole table.
        SCOPED_TRACE(std::string(row.handle) + " variant " + std::to_string(row.variant));
        handles.insert(row.handle);
        H made;
        // An ASSERT, because the lines after it use the node. It ends the whole test, so rows
        // after the first throwing constructor are not reached.
        ASSERT_NO_THROW(made = row.make());
        ASSERT_TRUE(made && made->node);
        EXPECT_EQ(made->node->get_op_name(), row.node_class);
        // The class name alone would not show that an argument list had picked the wrong overload;
        // the variant number does.
        EXPECT_EQ(made->node->constructor_id, row.variant);
        // Sources without inputs, such as NoneOp, are held to this too, so a handle's count may
        // not be 0.
        EXPECT_GE(made->get_n_nodes(), 1);
    }
    // 89 constructors: CatOp and IndexOp have one each, listed once per variant it builds.
    EXPECT_EQ(rows.size(), 89u + 2u);
    // The 91 rows fall on 77 names because overloads repeat theirs: AddOp has three rows and
    // NormalizeToZeroOneOP five. A new constructor needs a row and a higher row count, and this
    // number rises only if the handle's name is new.
    EXPECT_EQ(handles.size(), 77u);
}

// ---- descriptor rules ----

ElementOptionsMessage meta(Int64List sizes, OrderEnum order, DataTypeEnum type, ColorFormatEnum color,
                           ValueRangeEnum range, DeviceEnum device = DeviceEnum::CPU) {
    ElementOptionsMessage descriptor;
    // The descriptor function takes the device before the type, while this helper takes it last so
    // that it can default to CPU. Keep the two orders in mind when adding a label.
    descriptor.mutable_meta_tensor()->CopyFrom(*make_meta_tensor_descriptor(sizes, order, device, type, color, range));
    return descriptor;
}

// Builds an expected descriptor from protobuf's text format, which is the short way for values
// that are not tensors, such as "integer_entry: 7". Text that does not parse is recorded as a
// failure together with the text, and the message is returned as far as it was filled.
ElementOptionsMessage parsed(const std::string& text) {
    ElementOptionsMessage descriptor;
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &descriptor)) << text;
    return descriptor;
}

// The descriptor of the image() source with some fields changed.
ElementOptionsMessage image_with(Int64List sizes, OrderEnum order = OrderEnum::BCHW,
                                 ColorFormatEnum color = ColorFormatEnum::RGB,
                                 ValueRangeEnum range = ValueRangeEnum::ZERO_TO_ONE,
                                 DataTypeEnum type = DataTypeEnum::FLOAT_32, DeviceEnum device = DeviceEnum::CPU) {
    // Colour and range come before the type in this helper and after it in meta, so the arguments
    // change places here. The defaults describe image() itself, which lets a row write only what
    // its rule changes.
    return meta(std::move(sizes), order, type, color, range, device);
}

struct DescriptorCase {
    const char* what;
    // Returns the node and not the handle, so that a row can also build a node class directly, as
    // the device and simple value rows do.
    std::function<std::shared_ptr<BaseNodeOp>()> make;
    // The complete descriptor and not just the fields that the rule changes, so a rule that loses
    // a label it should carry over fails its row.
    ElementOptionsMessage expected;
};

// gtest finds this overload through the argument's namespace. Without it a parameter would be
// printed as the raw bytes of the struct.
void PrintTo(const DescriptorCase& c, std::ostream* os) { *os << c.what; }

// Packs a handle class and its arguments into a closure that builds the handle when the case runs.
// The arguments are evaluated when the table is filled, so inputs such as image() exist by then
// and only the outer operation is built later. Their types are deduced, which a bare brace list
// does not allow; sizes are therefore written as Int64List{...}.
template <typename Handle, typename... Args>
std::function<std::shared_ptr<BaseNodeOp>()> via(Args... args) {
    // The handle is a temporary, and the returned shared pointer keeps its node alive.
    return [=] { return Handle(args...).node; };
}

// One row per rule, with sizes worked out by hand. Making divisible rounds up: 375 becomes 27 * 14
// = 378 and 500 becomes 36 * 14 = 504. Pad counts {1, 1, 2, 2} are read in pairs from the last
// dimension, so the width is 10 + 1 + 1 = 12 and the height 10 + 2 + 2 = 14. A lookup cube of 33
// is laid out as 33 rows of 33 * 33 = 1089 columns. Joining widths 5 and 5 at dimension -1 gives
// 10.
std::vector<DescriptorCase> descriptor_cases() {
    const auto F32 = DataTypeEnum::FLOAT_32;
    const auto ARB = ColorFormatEnum::ARBITRARY_CHANNELS;
    const auto Z1 = ValueRangeEnum::ZERO_TO_ONE;
    const auto UNK = ValueRangeEnum::UNKNOWN_VALUE_RANGE;
    const auto CPU = DeviceEnum::CPU;
    // Stands in the rows as a label that differs from the CPU default, so that a rule which
    // ignored its device parameter would be noticed.
    const auto CUDA = DeviceEnum::CUDA;
    // Type, order and colour differ from the labels of image(), so a matching descriptor has to
    // come from the file. The row has to pass this same hash.
    const auto saved = test::saved_tensor_file("descriptor_saved.bin", QueltHash(9, 9, 9, 9), {2, 5, 7}, OrderEnum::CHW,
                                               DataTypeEnum::QUELT_BYTE, ColorFormatEnum::BGR);
    // The metadata comes from a CPU block while the row asks for CUDA and expects CUDA: the
    // fetcher source takes its device from the parameter and its other labels from the metadata.
    const auto fetcher = std::make_shared<DeserializedRawMemoryFetcher>(memory_block(CPU)->get_meta_data());
    // An input labelled 0 to 255, where image() is 0 to 1. With image() the normalising rows could
    // not tell a rule that sets 0 to 1 from one that keeps the input's range.
    const auto to_255 = [] { return H(std::make_shared<ops::MapToRangeOp>(image(), ValueRangeEnum::ZERO_TO_255)); };
    // Without a colour the joined or indexed tensor keeps its input's label, even when 3 + 2
    // channels make 5 under RGB. The index rows count like Python slices. On sizes {1, 3, 8, 8},
    // Slice(0, -1, 2) stops before channel 2 and takes one element, Slice(5, 2) takes none, and
    // Slice(1, 100, 3) takes 1, 4 and 7. Slice(-3) on size 10 keeps the last three.
    const std::optional<ColorFormatEnum> no_color;
    // clang-format off
    return {
        // Value sources: complete meta tensors.
        {"arange in the type asked for", via<ops::ArangeOp>(2, 9, CUDA, DataTypeEnum::INT_32), meta({1, 7}, OrderEnum::BC, DataTypeEnum::INT_32, ARB, UNK, CUDA)},
        {"arange of no integers", via<ops::ArangeOp>(5, 5, CPU, F32), meta({1, 0}, OrderEnum::BC, F32, ARB, UNK)},
        {"constant colour image in 0..255", via<ops::CVMatFromRGBOp>(6, 4, 1, 2, 3), meta({1, 3, 4, 6}, OrderEnum::BCHW, F32, ColorFormatEnum::RGB, ValueRangeEnum::ZERO_TO_255)},
        {"checkerboard: four channels in ARGB of the type asked for", via<ops::CheckerboardOp>(6, 40, CUDA, DataTypeEnum::QUELT_BYTE), meta({1, 4, 40, 6}, OrderEnum::BCHW, DataTypeEnum::QUELT_BYTE, ColorFormatEnum::ARGB, Z1, CUDA)},
        {"number", via<ops::FromNumberOp>(2.5, CUDA), meta({1}, OrderEnum::C, F32, ARB, UNK, CUDA)},
        {"fetcher: metadata labels, the device parameter", via<ops::FromRawMemoryFetcherOp>(fetcher, CUDA), meta({2, 3, 5}, OrderEnum::HWC, DataTypeEnum::SHORT, ColorFormatEnum::BGR, ValueRangeEnum::ZERO_TO_255, CUDA)},
        {"raw memory: metadata labels, always CPU", via<ops::FromRawMemoryOp>(memory_block(DeviceEnum::MPS)), meta({2, 3, 5}, OrderEnum::HWC, DataTypeEnum::SHORT, ColorFormatEnum::BGR, ValueRangeEnum::ZERO_TO_255)},
        {"saved tensor: its sizes and labels", via<ops::FromSavedFileOp>(saved, QueltHash(9, 9, 9, 9)), meta({2, 5, 7}, OrderEnum::CHW, DataTypeEnum::QUELT_BYTE, ColorFormatEnum::BGR, Z1)},
        {"lookup cube", via<ops::LutCubeOp>(33), meta({1, 3, 33, 1089}, OrderEnum::BCHW, F32, ColorFormatEnum::RGB, UNK)},
        {"ones: the type and colour asked for", via<ops::OnesOp>(Int64List{2, 3}, OrderEnum::HW, CUDA, DataTypeEnum::INT_32, ColorFormatEnum::R), meta({2, 3}, OrderEnum::HW, DataTypeEnum::INT_32, ColorFormatEnum::R, Z1, CUDA)},
        {"rand: float whatever asked, the colour asked for", via<ops::RandOp>(Int64List{2, 3}, OrderEnum::HW, CPU, DataTypeEnum::INT_32, ColorFormatEnum::R, 1), meta({2, 3}, OrderEnum::HW, F32, ColorFormatEnum::R, Z1)},
        {"text image in bytes", via<ops::WriteTextOp>(std::string("a"), 64, 16), meta({1, 3, 16, 64}, OrderEnum::BCHW, DataTypeEnum::QUELT_BYTE, ColorFormatEnum::RGB, ValueRangeEnum::ZERO_TO_255)},
        {"zeros: its own type and colour", via<ops::ZerosOp>(Int64List{2, 3}, OrderEnum::HW, CUDA, DataTypeEnum::INT_32, ColorFormatEnum::R), meta({2, 3}, OrderEnum::HW, DataTypeEnum::INT_32, ColorFormatEnum::R, Z1, CUDA)},
        {"byte matrix", via<ops::FromCVMatOp>(cv::Mat(4, 6, CV_8UC1)), meta({1, 1, 4, 6}, OrderEnum::BCHW, DataTypeEnum::QUELT_BYTE, ARB, ValueRangeEnum::ZERO_TO_255)},
        {"16-bit matrix: floats in 0..1", via<ops::FromCVMatOp>(cv::Mat(4, 6, CV_16UC3)), meta({1, 3, 4, 6}, OrderEnum::BCHW, F32, ARB, Z1)},
        {"half-float matrix: floats", via<ops::FromCVMatOp>(cv::Mat(4, 6, CV_16FC4)), meta({1, 4, 4, 6}, OrderEnum::BCHW, F32, ARB, Z1)},
        {"colour image file", via<ops::FromImageFileOp>(png(3)), meta({1, 3, 4, 5}, OrderEnum::BCHW, F32, ColorFormatEnum::RGB, Z1)},
        {"grey image file: read in colour", via<ops::FromImageFileOp>(png(1)), meta({1, 3, 4, 5}, OrderEnum::BCHW, F32, ColorFormatEnum::RGB, Z1)},
        {"image file with alpha: read in colour", via<ops::FromImageFileOp>(png(4)), meta({1, 3, 4, 5}, OrderEnum::BCHW, F32, ColorFormatEnum::RGB, Z1)},
        {"16-bit image file", via<ops::FromImageFileOp>(png(3, CV_16U)), meta({1, 3, 4, 5}, OrderEnum::BCHW, F32, ColorFormatEnum::RGB, Z1)},
        // Value entries.
        {"integer", via<ops::FromIntOp>(7), parsed("integer_entry: 7")},
        {"text", via<ops::FromTextOp>(std::string("words")), parsed("text: 'words'")},
        {"device", [] { return std::shared_ptr<BaseNodeOp>(std::make_shared<FromDeviceOp>(DeviceEnum::MPS)); }, parsed("device: MPS")},
        {"none", via<ops::NoneOp>(), parsed("none {}")},
        {"integer list: the kind only", via<ops::FromIntListOp>(Int64List{1, 2, 3}), parsed("int_list_entry {}")},
        {"bool", via<ops::FromBoolOp>(true), parsed("bool_entry: true")},
        {"float", via<ops::FromFloatOp>(0.25f), parsed("float_entry: 0.25")},
        {"simple value from an int", [] { return std::shared_ptr<BaseNodeOp>(std::make_shared<FromSimpleValueOp>(std::int32_t{-4})); }, parsed("integer_entry: -4")},
        {"simple value from a double, in single precision", [] { return std::shared_ptr<BaseNodeOp>(std::make_shared<FromSimpleValueOp>(0.1)); }, parsed("float_entry: " + std::to_string(static_cast<float>(0.1)))},
        // The default rule: the first child's descriptor.
        {"default rule on a tensor", via<ops::AbsOp>(tensor({2, 3}, OrderEnum::HW)), image_with({2, 3}, OrderEnum::HW)},
        {"default rule on a text", via<ops::SinOp>(text()), parsed("text: 'words'")},
        {"default rule, several inputs: the first", via<ops::MaxInTensorsOp>(tensor({2, 3}, OrderEnum::HW), image()), image_with({2, 3}, OrderEnum::HW)},
        // Transforming rules.
        {"add with a value range", via<ops::AddOp>(image(), 1.0, ValueRangeEnum::ZERO_TO_255), image_with({1, 3, 4, 5}, OrderEnum::BCHW, ColorFormatEnum::RGB, ValueRangeEnum::ZERO_TO_255)},
        {"add without one", via<ops::AddOp>(to_255(), 1.0), image_with({1, 3, 4, 5}, OrderEnum::BCHW, ColorFormatEnum::RGB, ValueRangeEnum::ZERO_TO_255)},
        {"to device", via<ops::ToDeviceOp>(image(), CUDA), image_with({1, 3, 4, 5}, OrderEnum::BCHW, ColorFormatEnum::RGB, Z1, F32, CUDA)},
        {"to type", via<ops::ToTypeOp>(image(), DataTypeEnum::FLOAT_64), image_with({1, 3, 4, 5}, OrderEnum::BCHW, ColorFormatEnum::RGB, Z1, DataTypeEnum::FLOAT_64)},
        {"to type on a text: an empty tensor of that type", via<ops::ToTypeOp>(text(), DataTypeEnum::FLOAT_64), parsed("meta_tensor { data_type: FLOAT_64 }")},
        {"map to range", via<ops::MapToRangeOp>(image(), ValueRangeEnum::IMAGENET), image_with({1, 3, 4, 5}, OrderEnum::BCHW, ColorFormatEnum::RGB, ValueRangeEnum::IMAGENET)},
        {"view: sizes and labels set, an open size left to the run", via<ops::ViewOp>(image(), Int64List{2, -1}, OrderEnum::HW, ColorFormatEnum::R), image_with({2, -1}, OrderEnum::HW, ColorFormatEnum::R)},
        {"view in an order with channels as wide as the colour", via<ops::ViewOp>(image(), Int64List{4, 5, 3}, OrderEnum::HWC, ColorFormatEnum::BGR), image_with({4, 5, 3}, OrderEnum::HWC, ColorFormatEnum::BGR)},
        {"repeat multiplies the input's sizes", via<ops::RepeatOp>(image(), Int64List{1, 1, 2, 2}, ColorFormatEnum::RGB), image_with({1, 3, 8, 10})},
        {"to colour: the channel count of the target", via<ops::ToColorOp>(image(), ColorFormatEnum::R), image_with({1, 1, 4, 5}, OrderEnum::BCHW, ColorFormatEnum::R)},
        {"to colour with alpha", via<ops::ToColorOp>(image(), ColorFormatEnum::ARGB, ml_core::LAB_NORMS{}), image_with({1, 4, 4, 5}, OrderEnum::BCHW, ColorFormatEnum::ARGB)},
        {"ensure order", via<ops::EnsureOrderOp>(image(), OrderEnum::BHWC), image_with({1, 4, 5, 3}, OrderEnum::BHWC)},
        {"bracket index drops the first size and reduces the order", via<ops::BracketsIndexOp>(tensor({4, 3, 8, 8}), 1), image_with({3, 8, 8}, OrderEnum::CHW)},
        {"cat adds the sizes at its dimension", via<ops::CatOp>(ops::OpHandleList{image(), tensor({1, 2, 7, 5})}, 1, no_color), image_with({1, 5, 4, 5})},
        {"cat with a colour", via<ops::CatOp>(ops::OpHandleList{image(), image()}, 1, std::optional<ColorFormatEnum>(ColorFormatEnum::ARGB)), image_with({1, 6, 4, 5}, OrderEnum::BCHW, ColorFormatEnum::ARGB)},
        {"cat with a negative dimension", via<ops::CatOp>(ops::OpHandleList{image(), image()}, -1, no_color), image_with({1, 3, 4, 10})},
        {"cat of a size decided at run time", via<ops::CatOp>(ops::OpHandleList{image(), runtime_sized({1, -1, 4, 5})}, 1, no_color), image_with({1, -1, 4, 5})},
        {"index: slices, a node index, an open slice from the end",
         via<ops::IndexOp>(tensor({1, 3, 10, 10}), IndexList{QueltIndex::from_slice(Slice(0, 1)), QueltIndex::from_node(integer(1)), QueltIndex::from_slice(Slice(2, 5)), QueltIndex::from_slice(Slice(-3))}, no_color),
         image_with({1, -1, 3, 3})},
        {"index: steps, a negative stop, an empty slice",
         via<ops::IndexOp>(tensor({1, 3, 8, 8}), IndexList{QueltIndex::from_slice(Slice(0, 1)), QueltIndex::from_slice(Slice(0, -1, 2)), QueltIndex::from_slice(Slice(5, 2)), QueltIndex::from_slice(Slice(1, 100, 3))}, no_color),
         image_with({1, 1, 0, 3})},
        {"index: a slice of a size decided when the graph runs", via<ops::IndexOp>(runtime_sized({1, -1, 4, 5}), IndexList{QueltIndex::from_slice(Slice()), QueltIndex::from_slice(Slice(0, 2))}, no_color), image_with({1, -1, 4, 5})},
        {"index: an integer drops its dimension", via<ops::IndexOp>(tensor({4, 3, 8, 8}), IndexList{QueltIndex::from_int(2)}, no_color), image_with({3, 8, 8}, OrderEnum::CHW)},
        {"index: an inner integer leaves no known order", via<ops::IndexOp>(tensor({4, 3, 8, 8}), IndexList{QueltIndex::from_slice(Slice()), QueltIndex::from_int(-1)}, no_color), image_with({4, 8, 8}, OrderEnum::UNKNOWN_ORDER)},
        {"interpolate in BHWC", via<ops::Interpolate2DOp>(tensor({1, 480, 640, 3}, OrderEnum::BHWC), 240, 320, ml_core::Interpolation::BILINEAR, false, false), image_with({1, 240, 320, 3}, OrderEnum::BHWC)},
        {"make divisible by 14", via<ops::MakeDivByNumberOp>(tensor({1, 3, 375, 500}), 14), image_with({1, 3, 378, 504})},
        {"make divisible: a run-time size becomes the number", via<ops::MakeDivByNumberOp>(runtime_sized({1, 3, -1, 20}), 14), image_with({1, 3, 14, 28})},
        {"normalise: input alone gives 0 to 1", via<ops::NormalizeToZeroOneOP>(to_255()), image_with({1, 3, 4, 5})},
        {"normalise: target 0 to 1", via<ops::NormalizeToZeroOneOP>(to_255(), 0.0, 255.0), image_with({1, 3, 4, 5})},
        {"normalise: another target keeps the input's range", via<ops::NormalizeToZeroOneOP>(to_255(), 0.0, 1.0, 0.0, 255.0), image_with({1, 3, 4, 5}, OrderEnum::BCHW, ColorFormatEnum::RGB, ValueRangeEnum::ZERO_TO_255)},
        {"normalise: node bounds, target 0 to 1", via<ops::NormalizeToZeroOneOP>(to_255(), integer(0), integer(9), 0.0, 1.0), image_with({1, 3, 4, 5})},
        {"normalise: node targets keep the input's range", via<ops::NormalizeToZeroOneOP>(to_255(), 0.0, 9.0, integer(0), integer(1)), image_with({1, 3, 4, 5}, OrderEnum::BCHW, ColorFormatEnum::RGB, ValueRangeEnum::ZERO_TO_255)},
        {"pad: pairs from the last dimension back", via<ops::PadOp>(tensor({1, 3, 10, 10}), Int64List{1, 1, 2, 2}, ml_core::PADDING_MODE::ZEROS), image_with({1, 3, 14, 12})},
        {"paste into a canvas", via<ops::PasteIntoCanvasOP>(image(), 1, 1, 5, 6, 20, 10), image_with({1, 3, 10, 20})},
        {"prepare for host copy: all labels from the parameters",
         via<ops::PrepareForHostCopyOP>(image(), DataTypeEnum::QUELT_BYTE, ColorFormatEnum::BGR, OrderEnum::BHWC, ValueRangeEnum::ZERO_TO_255, CUDA),
         meta({1, 4, 5, 3}, OrderEnum::BHWC, DataTypeEnum::QUELT_BYTE, ColorFormatEnum::BGR, ValueRangeEnum::ZERO_TO_255, CUDA)},
        {"inference: the declared output of the record", via<ops::InferenceOp>(test::model_record("m", 3), ops::OpHandleList{image()}, test::cpu_inference_args(), 2, std::string()), parsed("int_list_entry {}")},
    };
    // clang-format on
}

// Adds nothing to the gtest base; it exists to give the parameterised tests their suite name and
// parameter type.
class DescriptorRules : public ::testing::TestWithParam<DescriptorCase> {};

TEST_P(DescriptorRules, GiveTheDescriptor) {
    const DescriptorCase& c = GetParam();
    std::shared_ptr<BaseNodeOp> node;
    // Building happens here and not while the table is filled, so an exception fails this one
    // case. The node is read right after, hence ASSERT.
    ASSERT_NO_THROW(node = c.make());
    // Compares the two messages as a whole. Both are printed on a failure, as the result alone
    // would not say which field differs.
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(node->descriptor, c.expected))
        << "got:\n"
        << node->descriptor.DebugString() << "expected:\n"
        << c.expected.DebugString();
}

// gtest calls descriptor_cases() while it registers the tests, before the first one runs, so the
// PNG and tensor files are written at each start of the program. The tests are numbered by row:
// inserting a row shifts the numbers of those after it.
INSTANTIATE_TEST_SUITE_P(Table, DescriptorRules, ::testing::ValuesIn(descriptor_cases()));

// The handle accessors read the descriptor.
TEST(DescriptorRules, HandleAccessorsReadTheDescriptor) {
    // Channels come last in this input, so height and width have to be found through the order.
    // They sit at positions 1 and 2 here; reading positions 2 and 3, as for BCHW, would give 320
    // and 3.
    ops::Interpolate2DOp resized(tensor({1, 480, 640, 3}, OrderEnum::BHWC), 240, 320, ml_core::Interpolation::BILINEAR,
                                 false, false);
    EXPECT_EQ(resized.get_sizes(), (Int64List{1, 240, 320, 3}));
    EXPECT_EQ(resized.get_height(), 240);
    EXPECT_EQ(resized.get_width(), 320);
    EXPECT_EQ(resized.get_order(), OrderEnum::BHWC);
    EXPECT_EQ(resized.get_type(), DataTypeEnum::FLOAT_32);
    EXPECT_EQ(resized.get_color_format(), ColorFormatEnum::RGB);
    // A device other than the CPU of the inputs above, so that an accessor giving a fixed value
    // would fail.
    EXPECT_EQ(ops::ArangeOp(0, 3, DeviceEnum::CUDA, DataTypeEnum::FLOAT_32).get_device(), DeviceEnum::CUDA);
}

// The lines the rules log besides their result.
TEST(DescriptorRules, LogLines) {
    // Declared outside the blocks so that it is in force for every capture of this test; some of
    // the lines read here are logged at info, below the default level of warning.
    test::TraceLevel trace;
    {
        // Each block has a capture of its own, so a line logged for one handle cannot satisfy the
        // check of another.
        Logging::CaptureLog capture;
        ops::MakeDivByNumberOp(tensor({1, 3, 375, 500}), 14);
        // The line names the width first: 500 becomes 504 and 375 becomes 378, the reverse of
        // their order in the sizes.
        EXPECT_TRUE(capture.contains("set size to 504 378"));
    }
    {
        Logging::CaptureLog capture;
        // The target order has no batch dimension, unlike the BCHW input. Only the logged line is
        // checked here, not the resulting sizes.
        ops::EnsureOrderOp(image(), OrderEnum::HWC);
        EXPECT_TRUE(capture.contains("has meta: true", spdlog::level::info));
    }
    {
        Logging::CaptureLog capture;
        ops::RepeatOp(image(), Int64List{1, 1, 2, 2}, ColorFormatEnum::RGB);
        EXPECT_TRUE(capture.contains("[1, 1, 2, 2] 4"));
    }
    {
        // Made before the capture starts, so the captured lines are those of the handle alone.
        const auto fetcher =
            std::make_shared<DeserializedRawMemoryFetcher>(memory_block(DeviceEnum::CPU)->get_meta_data());
        Logging::CaptureLog capture;
        ops::FromRawMemoryFetcherOp(fetcher, DeviceEnum::CUDA);
        EXPECT_TRUE(capture.contains("inconv from raw memory device 1"));
    }
    {
        Logging::CaptureLog capture;
        // An empty input list is accepted when the node is built; the name in the first line comes
        // from the record.
        ops::InferenceOp(test::model_record("named"), ops::OpHandleList{}, test::cpu_inference_args(), 0,
                         std::string());
        EXPECT_TRUE(capture.contains("create named", spdlog::level::info));
        EXPECT_TRUE(capture.contains("will return a integer list", spdlog::level::info));
    }
}

// The inference node takes the model's name from its record.
TEST(DescriptorRules, InferenceNodeIsNamedAfterItsModel) {
    const ops::InferenceOp op(test::model_record("depth"), ops::OpHandleList{image()}, test::cpu_inference_args(), 0,
                              std::string("folder"));
    // Without a namespace, InferenceOp is the node class; the handle of the same name is
    // ops::InferenceOp. Casting to a reference throws if the node is of another class, so the
    // fields below are never read from a wrong type.
    const auto& node = dynamic_cast<const InferenceOp&>(*op.node);
    // The name is not among the handle's arguments; it was put into the record by model_record and
    // read back from there.
    EXPECT_EQ(node.params.model_ident.value, "depth");
    EXPECT_EQ(node.params.payload_folder.value, "folder");
    // No method was passed above, so this is the value that the node has by default.
    EXPECT_EQ(node.params.method.value, "forward");
}

// ---- build-time errors ----

struct ErrorCase {
    const char* what;
    // Does all the work of the case. Most rows only construct a handle, while the one for the huge
    // image also writes its file first.
    std::function<void()> make;
    std::string text;                   // what() of the exception, also the last error line
    std::vector<std::string> logged{};  // error lines logged before it, in order (prefixes)
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.what; }

// Like via, but the handle is dropped at once, as its constructor is expected to throw. The
// arguments are evaluated when the table is filled, outside the case's try block, so inputs such
// as text() or runtime_sized(...) have to be valid themselves. Only the outermost handle may fail.
template <typename Handle, typename... Args>
std::function<void()> build(Args... args) {
    return [=] { Handle handle(args...); };
}

// Writes the damaged files and then lists the cases. The rows on 32-bit sizes sit just past the
// limit. An arange over the whole int range has 2147483647 + 2147483648 = 4294967295 elements. The
// largest size made divisible by 2 becomes 2147483648. Padding a width of 10 by 2147483647 and 1
// gives 2147483658. These sums have to be made in 64 bits, or they would wrap before being
// checked.
std::vector<ErrorCase> error_cases() {
    const auto CPU = DeviceEnum::CPU;
    const auto F32 = DataTypeEnum::FLOAT_32;
    // Passed by name because a template argument cannot be deduced from std::nullopt as an
    // optional colour.
    const std::optional<ColorFormatEnum> no_color;
    // Never written, so reading it fails. The expected text is put together from the same
    // variable, and matches wherever the temporary folder lies.
    const std::string missing = temp_path("no_such_image.png");
    const std::string missing_saved = temp_path("no_such_tensor.bin");
    const std::string not_a_container = temp_path("not_a_container.bin");
    // The stream is a temporary that closes at the end of the statement, so the bytes are on disk
    // before any case reads the file.
    std::ofstream(not_a_container, std::ios::binary) << "plain bytes, no container";
    // A file that decodes with its key but holds no tensor message.
    const std::string not_a_tensor = temp_path("not_a_tensor.bin");
    {
        // In protobuf's encoding the first byte opens a length-delimited field and 0x7f promises
        // 127 bytes, of which one follows. Decoding with the key succeeds and parsing fails, which
        // separates "tensor loading failed" from the "tensor reading failed" of the file above.
        std::vector<char> bytes = {'\x0a', '\x7f', 'x'};
        // Encodes the bytes in place. The key is made from the hash that the case passes, 9, 9, 9,
        // 9; with another one the case would stop at the decoding step and give the other text.
        EXPECT_TRUE(payload::encode_with_key(bytes, ml_core::saved_tensor_key(QueltHash(9, 9, 9, 9)), true));
        std::ofstream(not_a_tensor, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    // A file stating more elements than it holds.
    const std::string overstated = temp_path("overstated_tensor.bin");
    {
        // 65536 * 65536 elements of 4 bytes take 17179869184 bytes, against the 100 stored below.
        // The element count is 2^32 and would wrap to 0 in 32 bits, so this file also shows that
        // the sizes are multiplied in a wider type.
        basic_types::QueltTensor message;
        message.add_sizes(65536);
        message.add_sizes(65536);
        message.set_data_type(basic_types::FLOAT_32);
        message.set_torch_tensor(std::string(100, '\0'));
        ml_core::write_tensor_message(message, overstated, QueltHash(9, 9, 9, 9));
    }
    // More pixels than an image may have, as a 17 MB bitmap (1 bit a pixel) that decodes to 135 MB
    // of grey bytes; written by its own case only.
    const std::string huge_image = temp_path("huge_image.pbm");
    // Captures the path by value, because it runs long after this function has returned. Filling
    // the table only stores the closure and writes nothing.
    const auto build_huge_image = [huge_image] {
        {
            // The enclosing block closes the stream, so that the file is complete when the handle
            // opens it.
            std::ofstream file(huge_image, std::ios::binary);
            // Width, then height: 1048576 * 129 = 135266304 pixels. The limit of 134217728 is
            // 1048576 * 128, so this is one row too many at this width.
            file << "P4\n1048576 129\n";
            // At one bit a pixel a row takes 131072 bytes. The same string is written for each
            // row, so the whole picture is never held in memory here.
            const std::string row(1048576 / 8, '\0');
            for (int r = 0; r < 129; ++r) file << row;
        }
        ops::FromImageFileOp handle(huge_image);
    };
    // Files that lie about or lack their image data: refused from the header, before decoding.
    const auto write_image = [&](const std::string& name, std::vector<unsigned char> bytes) {
        // The path is returned so that the constructor call and the expected text of a row can use
        // the same string.
        const std::string path = temp_path(name);
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return path;
    };
    // Encodes a picture of 64 x 48 in the given form. A second argument of 1 keeps the first half
    // of the bytes, and any other value keeps them all.
    const auto encoded = [](const char* extension, std::size_t keep_fraction_of_2) {
        cv::Mat picture(48, 64, CV_8UC3);
        // Random pixels compress badly, so nearly the whole file is image data and the cut falls
        // inside it, behind an intact header.
        cv::randu(picture, 0, 255);
        std::vector<unsigned char> bytes;
        cv::imencode(extension, picture, bytes);
        if (keep_fraction_of_2 == 1) bytes.resize(bytes.size() / 2);
        return bytes;
    };
    // Signature and an IHDR chunk of 16384 x 16384 RGBA16, nothing more.
    const std::string png_bomb =
        write_image("bomb.png", {0x89, 'P',  'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R', 0,
                                 0,    0x40, 0,   0,   0,    0x40, 0,    16,   6, 0, 0, 0,  0,   0,   0,   0});
    // A BMP header of -8 x 6 pixels.
    std::vector<unsigned char> bmp_bytes(54, 0);
    // In a BMP file the size of the info header, 40, stands at offset 14, the width at 18 and the
    // height at 22. The other fields stay 0.
    bmp_bytes[0] = 'B', bmp_bytes[1] = 'M', bmp_bytes[14] = 40, bmp_bytes[22] = 6;
    // The width is stored lowest byte first, so F8 FF FF FF reads as the signed 32-bit number -8.
    // As an unsigned number it would be a very large width and give another error.
    for (int k = 18; k < 22; ++k) bmp_bytes[k] = k == 18 ? 0xF8 : 0xFF;
    const std::string negative_bmp = write_image("negative.bmp", bmp_bytes);
    const std::string cut_jpeg = write_image("cut.jpg", encoded(".jpg", 1));
    const std::string cut_png = write_image("cut.png", encoded(".png", 1));
    // An entry left from an earlier run is removed first, because mkfifo fails on a path that
    // exists. Opening a FIFO for reading normally waits for a writer, so a source that did not
    // look at the file type first could hang the case where it should fail.
    const std::string fifo = temp_path("image_fifo.png");
    ::unlink(fifo.c_str());
    ::mkfifo(fifo.c_str(), 0600);
    // Left as constructed, which stands for a request that names no backend, as its expected text
    // says.
    ml_core::InferenceArgsCollection no_backends;
    ml_core::InferenceArgsCollection cuda_only;
    // A backend that is missing from the test record, so the request is well formed and the
    // refusal comes from comparing the two lists.
    cuda_only.inference_args.backends = {basic_types::ONNX_CUDA_FP32};
    // A record whose single output is a text, a kind the node refuses. Its backend is valid, so
    // the case gets past the backend check. The message is serialised into the byte list in which
    // the handle takes a model.
    const auto text_record = [] {
        model_metadata::ExportedModel record;
        record.set_name("t");
        record.add_backends(basic_types::TORCHSCRIPT_CPU_FP32);
        record.add_outputs()->mutable_content()->set_text("x");
        const std::string bytes = record.SerializeAsString();
        return ByteList(bytes.begin(), bytes.end());
    }();
    // clang-format off
    return {
        // Texts of the transforming rules.
        {"cat of no inputs", build<ops::CatOp>(ops::OpHandleList{}, 0, no_color), "cannot cat empty list"},
        {"cat of a text after a tensor", build<ops::CatOp>(ops::OpHandleList{image(), text()}, 1, no_color), "can only cat elements of same type", {"first: ", "current: "}},
        {"ensure order on a text", build<ops::EnsureOrderOp>(text(), OrderEnum::BHWC), "cannot set order on a non-image descriptor"},
        {"bracket index on a text", build<ops::BracketsIndexOp>(text(), 0), "cannot bracket index", {"cannot bracket index text: \"words\""}},
        {"index with an empty entry", build<ops::IndexOp>(image(), IndexList{QueltIndex::none()}, no_color), "index is no slice"},
        {"interpolate a text", build<ops::Interpolate2DOp>(text(), 8, 8, ml_core::Interpolation::BILINEAR, false, false), "cannot set order in interpolate"},
        {"make a text divisible", build<ops::MakeDivByNumberOp>(text(), 8), "cannot set order in interpolate"},
        {"pad list of odd length", build<ops::PadOp>(tensor({1, 3, 10, 10}), Int64List{1, 1, 2}, ml_core::PADDING_MODE::ZEROS), "invalid sizes for pad"},
        {"pad list longer than the dimensions", build<ops::PadOp>(tensor({10, 10}, OrderEnum::HW), Int64List{1, 1, 1, 1, 1, 1}, ml_core::PADDING_MODE::ZEROS), "invalid sizes for pad"},
        {"paste a text", build<ops::PasteIntoCanvasOP>(text(), 0, 0, 1, 1, 8, 8), "picop: input needs to be bchw tensor"},
        {"repeat counts of another length", build<ops::RepeatOp>(image(), Int64List{1, 2, 2}, ColorFormatEnum::RGB), "repeat op sizes error"},
        {"an operation without its input", build<ops::AbsOp>(H()), "No children."},
        {"ensure order from an order without size conversion", build<ops::EnsureOrderOp>(tensor({5}, OrderEnum::W), OrderEnum::C), "not implemented in sizes to order from", {"W"}},
        {"sizes of a text", build<ops::PadOp>(text(), Int64List{1, 1}, ml_core::PADDING_MODE::ZEROS), "error getting sizes", {"cannot get sizes from descriptor: text: \"words\""}},
        // Saved tensors and images are read while the graph is built.
        {"saved tensor file missing", build<ops::FromSavedFileOp>(missing_saved, QueltHash()), "cannot read saved tensor file \"" + missing_saved + "\""},
        {"saved tensor file that is no container", build<ops::FromSavedFileOp>(not_a_container, QueltHash(9, 9, 9, 9)), "tensor reading failed"},
        {"saved tensor file without a tensor message", build<ops::FromSavedFileOp>(not_a_tensor, QueltHash(9, 9, 9, 9)), "tensor loading failed"},
        {"saved tensor file stating more than it holds", build<ops::FromSavedFileOp>(overstated, QueltHash(9, 9, 9, 9)), "saved tensor sizes [65536, 65536] of FLOAT_32 take 17179869184 bytes, its archive holds 100"},
        {"image file missing", build<ops::FromImageFileOp>(missing), "cannot read image file \"" + missing + "\""},
        {"image file of more pixels than an image may have", build_huge_image, "image file \"" + huge_image + "\" has 1048576 x 129 pixels, more than the 134217728 an image may have"},
        {"image file whose PNG header claims 16384 x 16384 pixels", build<ops::FromImageFileOp>(png_bomb), "image file \"" + png_bomb + "\" has 16384 x 16384 pixels, more than the 134217728 an image may have"},
        {"image file of a JPEG cut in half", build<ops::FromImageFileOp>(cut_jpeg), "image file \"" + cut_jpeg + "\" is truncated or damaged: its JPEG data ends before the end-of-image marker"},
        {"image file of a PNG cut in half", build<ops::FromImageFileOp>(cut_png), "image file \"" + cut_png + "\" is truncated or damaged: its PNG data ends before the IEND chunk"},
        {"image file of a BMP of negative width", build<ops::FromImageFileOp>(negative_bmp), "image file \"" + negative_bmp + "\" is truncated or damaged: its BMP header gives a negative width"},
        {"image file that is a FIFO", build<ops::FromImageFileOp>(fifo), "image file \"" + fifo + "\" is not a regular file"},
        {"matrix without pixels", build<ops::FromCVMatOp>(cv::Mat()), "matrix has no pixels"},
        // The model binding of the inference node.
        {"inference record that does not decode", build<ops::InferenceOp>(ByteList{'\x01', '\x02'}, ops::OpHandleList{}, test::cpu_inference_args(), 0, std::string()), "error: wrong model format: the model record (2 bytes) is neither a record written by quelt-export-model nor a bare model_metadata.ExportedModel message", {"could not read protobuf file", "internal error: wrong model format"}},
        {"inference output index past the outputs", build<ops::InferenceOp>(test::model_record("m", 1), ops::OpHandleList{}, test::cpu_inference_args(), 1, std::string()), "You are trying to access a model output at an index not defined. Output 1 was asked for; model m has 1 output (index 0)."},
        {"inference output index negative", build<ops::InferenceOp>(test::model_record(), ops::OpHandleList{}, test::cpu_inference_args(), -1, std::string()), "You are trying to access a model output at an index not defined. Output -1 was asked for; model m has 1 output (index 0)."},
        {"inference without backends", build<ops::InferenceOp>(test::model_record(), ops::OpHandleList{}, no_backends, 0, std::string()), "no compatible backend is available for model m: asked for no backend; the record offers ONNX_CPU_FP32, TORCHSCRIPT_CPU_FP32; this engine runs ONNX_CPU_FP32, TORCHSCRIPT_CPU_FP32, ONNX_DML_FP32, ONNX_DML_FP16", {"query backends:", "model backends:", "ONNX_CPU_FP32", "TORCHSCRIPT_CPU_FP32"}},
        {"inference on a backend the model lacks", build<ops::InferenceOp>(test::model_record(), ops::OpHandleList{}, cuda_only, 0, std::string()), "no compatible backend is available for model m: asked for ONNX_CUDA_FP32; the record offers ONNX_CPU_FP32, TORCHSCRIPT_CPU_FP32; this engine runs ONNX_CPU_FP32, TORCHSCRIPT_CPU_FP32, ONNX_DML_FP32, ONNX_DML_FP16", {"query backends:", "ONNX_CUDA_FP32", "model backends:", "ONNX_CPU_FP32", "TORCHSCRIPT_CPU_FP32"}},
        {"inference output of a kind it cannot give", build<ops::InferenceOp>(text_record, ops::OpHandleList{}, test::cpu_inference_args(), 0, std::string()), "cannot set inference output type"},
        {"inference input without a node", build<ops::InferenceOp>(test::model_record(), ops::OpHandleList{H()}, test::cpu_inference_args(), 0, std::string()), "an inference input holds no node"},
        // Sizes, divisors and counts of zero from the caller.
        {"arange longer than a size can be", build<ops::ArangeOp>(std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), CPU, F32), "tensor size 4294967295 does not fit a tensor descriptor"},
        {"checkerboard width 0", build<ops::CheckerboardOp>(0, 40, CPU, F32), "checkerboard width must be at least 1, got 0"},
        {"checkerboard height negative", build<ops::CheckerboardOp>(4, -2, CPU, F32), "checkerboard needs a height of at least 20, got -2"},
        {"checkerboard lower than one square", build<ops::CheckerboardOp>(4, 19, CPU, F32), "checkerboard needs a height of at least 20, got 19"},
        {"checkerboard of half floats", build<ops::CheckerboardOp>(4, 20, CPU, DataTypeEnum::FLOAT_16), "checkerboard cannot make a tensor of type FLOAT_16"},
        {"arange with its bounds reversed", build<ops::ArangeOp>(5, 2, CPU, F32), "arange end 2 lies before its begin 5"},
        {"arange of flags", build<ops::ArangeOp>(0, 2, CPU, DataTypeEnum::QUELT_BOOL), "arange cannot make a tensor of type QUELT_BOOL"},
        {"arange of bytes below 0", build<ops::ArangeOp>(-2, 5, CPU, DataTypeEnum::QUELT_BYTE), "arange from -2 to 5 does not fit QUELT_BYTE (0 to 255)"},
        {"arange of bytes past 255", build<ops::ArangeOp>(250, 257, CPU, DataTypeEnum::QUELT_BYTE), "arange from 250 to 257 does not fit QUELT_BYTE (0 to 255)"},
        {"arange of 16-bit integers past 32767", build<ops::ArangeOp>(0, 40000, CPU, DataTypeEnum::SHORT), "arange from 0 to 40000 does not fit SHORT (-32768 to 32767)"},
        {"zeros of complex numbers", build<ops::ZerosOp>(Int64List{2}, OrderEnum::C, CPU, DataTypeEnum::COMPLEX_64, ColorFormatEnum::R), "zeros cannot make a tensor of type COMPLEX_64"},
        {"ones of an unnamed type", build<ops::OnesOp>(Int64List{2}, OrderEnum::C, CPU, DataTypeEnum::FLOAT_32_16, ColorFormatEnum::R), "ones cannot make a tensor of type FLOAT_32_16"},
        {"matrix of doubles", build<ops::FromCVMatOp>(cv::Mat(2, 2, CV_64FC1)), "a matrix of element depth CV_64F cannot be read; depths CV_8U, CV_16U, CV_16F and CV_32F can"},
        {"matrix of signed 16-bit integers", build<ops::FromCVMatOp>(cv::Mat(2, 2, CV_16SC3)), "a matrix of element depth CV_16S cannot be read; depths CV_8U, CV_16U, CV_16F and CV_32F can"},
        // Views whose sizes do not hold the input's elements or whose labels contradict them.
        {"view of other element count", build<ops::ViewOp>(image(), Int64List{2, 31}, OrderEnum::HW, ColorFormatEnum::R), "a view with sizes [2, 31] cannot hold the 60 elements of sizes [1, 3, 4, 5]"},
        {"view whose open size does not divide", build<ops::ViewOp>(image(), Int64List{7, -1}, OrderEnum::HW, ColorFormatEnum::R), "a view with sizes [7, -1] cannot hold the 60 elements of sizes [1, 3, 4, 5]"},
        {"view with two open sizes", build<ops::ViewOp>(image(), Int64List{-1, -1}, OrderEnum::HW, ColorFormatEnum::R), "a view with sizes [-1, -1] leaves more than one size open"},
        {"view with a negative size", build<ops::ViewOp>(image(), Int64List{-2, -30}, OrderEnum::HW, ColorFormatEnum::R), "a view with sizes [-2, -30] has a negative size"},
        {"view in an order of other dimensions", build<ops::ViewOp>(image(), Int64List{12, 5}, OrderEnum::BCHW, ColorFormatEnum::RGB), "a view with sizes [12, 5] does not fit order BCHW of 4 dimensions"},
        {"view relabelled BHWC RGB with 800 channels", build<ops::ViewOp>(tensor({1, 3, 600, 800}), Int64List{1, 3, 600, 800}, OrderEnum::BHWC, ColorFormatEnum::RGB), "a view with sizes [1, 3, 600, 800] in order BHWC has 800 channels, colour format RGB has 3"},
        {"constant image width 0", build<ops::CVMatFromRGBOp>(0, 4, 1, 2, 3), "image width must be at least 1, got 0"},
        {"lookup cube size 0", build<ops::LutCubeOp>(0), "lookup cube size must be at least 1, got 0"},
        {"lookup cube too large", build<ops::LutCubeOp>(50000), "lookup cube size 50000 is too large, at most 256"},
        {"lookup cube one past the largest", build<ops::LutCubeOp>(257), "lookup cube size 257 is too large, at most 256"},
        {"text image height 0", build<ops::WriteTextOp>(std::string("a"), 8, 0), "text image height must be at least 1, got 0"},
        {"zeros with a size 0", build<ops::ZerosOp>(Int64List{2, 0}, OrderEnum::HW, CPU, F32, ColorFormatEnum::R), "tensor sizes must all be at least 1, got 0"},
        {"ones with a negative size", build<ops::OnesOp>(Int64List{-1}, OrderEnum::C, CPU, F32, ColorFormatEnum::R), "tensor sizes must all be at least 1, got -1"},
        {"rand with a size beyond 32 bits", build<ops::RandOp>(Int64List{(std::int64_t{1} << 32) + 5}, OrderEnum::C, CPU, F32, ColorFormatEnum::R, 0), "tensor size 4294967301 does not fit a tensor descriptor"},
        {"view with a size beyond 32 bits", build<ops::ViewOp>(runtime_sized({1, -1, 4, 5}), Int64List{std::int64_t{1} << 31}, OrderEnum::C, ColorFormatEnum::ARBITRARY_CHANNELS), "tensor size 2147483648 does not fit a tensor descriptor"},
        {"interpolate to height 0", build<ops::Interpolate2DOp>(image(), 0, 8, ml_core::Interpolation::BILINEAR, false, false), "interpolation height must be at least 1, got 0"},
        {"interpolate to width 0", build<ops::Interpolate2DOp>(image(), 8, 0, ml_core::Interpolation::BILINEAR, false, false), "interpolation width must be at least 1, got 0"},
        {"make divisible by 0", build<ops::MakeDivByNumberOp>(image(), 0), "number to make sizes divisible by must be at least 1, got 0"},
        {"make divisible beyond 32 bits", build<ops::MakeDivByNumberOp>(tensor({1, 3, std::numeric_limits<std::int32_t>::max(), 4}), 2), "tensor size 2147483648 does not fit a tensor descriptor"},
        {"canvas width 0", build<ops::PasteIntoCanvasOP>(image(), 0, 0, 1, 1, 0, 8), "canvas width must be at least 1, got 0"},
        {"point map downscale 0", build<ops::DrawPointsOp>(image(), tensor({7, 2}, OrderEnum::BC), 5.0f, 4.0f, 0), "point map downscale must be at least 1, got 0"},
        {"vector blur without samples", build<ops::VectorBlurForward>(image(), tensor({1, 2, 4, 5}), 0, 1, 0.5, 0.05), "vector blur samples must be at least 1, got 0"},
        {"pad beyond 32 bits", build<ops::PadOp>(tensor({1, 3, 10, 10}), Int64List{std::numeric_limits<std::int32_t>::max(), 1}, ml_core::PADDING_MODE::ZEROS), "tensor size 2147483658 does not fit a tensor descriptor"},
        // Dimension indices out of range.
        {"cat dimension past the dimensions", build<ops::CatOp>(ops::OpHandleList{image(), image()}, 4, no_color), "cat dimension 4 is outside the 4 dimensions of the input"},
        {"cat dimension past a later input's", build<ops::CatOp>(ops::OpHandleList{image(), tensor({2, 3}, OrderEnum::HW)}, 3, no_color), "cat dimension 3 is outside the 2 dimensions of input 1"},
        {"cat input without a node", build<ops::CatOp>(ops::OpHandleList{image(), H()}, 1, no_color), "cannot cat an input without a node"},
        {"flip dimension past the dimensions", build<ops::FlipOp>(image(), -5), "flip dimension -5 is outside the 4 dimensions of the input"},
        {"sum dimension past the dimensions", build<ops::SumOp>(image(), Int64List{0, 4}, false), "sum dimension 4 is outside the 4 dimensions of the input"},
        {"more indices than dimensions", build<ops::IndexOp>(tensor({2, 3}, OrderEnum::HW), IndexList{QueltIndex::from_int(0), QueltIndex::from_int(0), QueltIndex::from_int(0)}, no_color), "3 indices for a tensor of 2 dimensions"},
        {"integer index outside its dimension", build<ops::IndexOp>(image(), IndexList{QueltIndex::from_int(1)}, no_color), "index 1 is outside dimension 0 of size 1"},
        {"bracket index of a tensor without dimensions", build<ops::BracketsIndexOp>(tensor({}, OrderEnum::UNKNOWN_ORDER), 0), "cannot bracket index a tensor without dimensions"},
        {"to colour of a text", build<ops::ToColorOp>(text(), ColorFormatEnum::R), "colour conversion needs a tensor input with a channel dimension"},
        {"interpolate with too few sizes for the order", build<ops::Interpolate2DOp>(tensor({3, 4}, OrderEnum::BCHW), 8, 8, ml_core::Interpolation::BILINEAR, false, false), "the input has 2 sizes, too few for its order BCHW"},
    };
    // clang-format on
}

// The parameter type alone; gtest makes a separate test of each row, so one wrong text does not
// hide the others.
class BuildErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(BuildErrors, FailWithTheirText) {
    const ErrorCase& c = GetParam();
    // Starts before the handle is built, because the error line is logged during construction.
    Logging::CaptureLog capture;
    try {
        c.make();
        // Records the failure and carries on, so the log checks below still run and may show how
        // far the constructor got.
        ADD_FAILURE() << "built without an error";
    } catch (const ml_core::QueltError& error) {
        EXPECT_EQ(std::string(error.what()), c.text);
    } catch (const std::exception& error) {
        // Another standard exception fails the case even if its text is the right one. The few
        // refusals that keep their own type are tested apart from the table.
        ADD_FAILURE() << "not a QueltError: " << error.what();
    }
    std::vector<std::string> errors;
    // Keeps the lines of error level only; the rules also log at lower levels, such as "has meta:
    // false", and those lines may come in between.
    for (const auto& entry : capture.entries())
        if (entry.level == spdlog::level::err) errors.push_back(entry.text);
    // Stops here if nothing was logged, since back() on an empty list is undefined.
    ASSERT_FALSE(errors.empty());
    // The thrown text has to be logged as well, as the last error line, so that a reader of the
    // log alone sees why the build failed.
    EXPECT_EQ(errors.back(), c.text);
    // The lines logged before the last one, in order.
    std::size_t at = 0;
    // A forward walk through the error lines, in which rfind(line, 0) tests for a prefix. With
    // errors {"W", "not implemented ..."} and the expected line "W", it matches at 0 and moves on
    // to 1. Lines that no case names are stepped over, so extra output is tolerated while a wrong
    // order is not.
    for (const std::string& line : c.logged) {
        while (at + 1 < errors.size() && errors[at].rfind(line, 0) != 0) ++at;
        // The walk stops at the last entry at the latest, and that entry is the exception's own
        // text. Ending there means that the line was not found before it, and at + 1 then equals
        // the number of errors.
        EXPECT_LT(at + 1, errors.size()) << "missing or out of order: " << line;
        // Steps past the match, so that two equal expected prefixes need two logged lines.
        ++at;
    }
}

// As for the descriptor table, error_cases() runs while the tests are registered, so its small
// files are written at each start of the program. This is why the 17 MB image is left to its own
// closure.
INSTANTIATE_TEST_SUITE_P(Table, BuildErrors, ::testing::ValuesIn(error_cases()));

// Failures of the order table pass through the rules with their own exception.
TEST(BuildErrors, OrdersWithoutAReducedFormPassTheirRefusalThrough) {
    // Kept out of the table because the table accepts a QueltError only, and this refusal arrives
    // as std::invalid_argument. An exception of another type would leave the test body and fail it
    // as well.
    try {
        ops::BracketsIndexOp(tensor({2, 3, 4}, OrderEnum::BHW), 0);
        ADD_FAILURE() << "built without an error";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "not implemented in reduce order: order BHW cannot drop its first dimension");
    }
}

// "has meta: false" comes at info level before the refusal.
TEST(BuildErrors, EnsureOrderSaysWhetherItHasATensor) {
    const quelt_test::LogLevel info;  // the lines read here are diagnostics
    Logging::CaptureLog capture;
    // The macro catches the exception, which leaves the capture readable afterwards: the info line
    // has to be there although no handle was made.
    EXPECT_THROW(ops::EnsureOrderOp(text(), OrderEnum::BHWC), ml_core::QueltError);
    EXPECT_TRUE(capture.contains("has meta: false", spdlog::level::info));
}

// Every form the image source reads the header of, as OpenCV writes it: the sizes come from the
// header and a whole file is not taken for a damaged one (restart markers and the several scans
// of a progressive JPEG included).
TEST(ImageHeaders, GiveTheSizesOfWholeFilesOfEachForm) {
    // 48 rows and 64 columns. The two differ, so a header reader that swapped width and height
    // would be noticed.
    cv::Mat picture(48, 64, CV_8UC3);
    cv::randu(picture, 0, 255);
    struct Form {
        const char* extension;
        // Pairs of a flag and its value, as cv::imencode takes them; an empty list means the
        // defaults.
        std::vector<int> options;
        // The name that read_image_header has to report. Several rows may share it, as the three
        // JPEG forms do.
        const char* format;
    };
    const std::vector<Form> forms = {
        {".png", {}, "PNG"},
        {".jpg", {}, "JPEG"},
        {".jpg", {cv::IMWRITE_JPEG_RST_INTERVAL, 1}, "JPEG"},
        {".jpg", {cv::IMWRITE_JPEG_PROGRESSIVE, 1}, "JPEG"},
        {".bmp", {}, "BMP"},
        {".webp", {cv::IMWRITE_WEBP_QUALITY, 80}, "WebP"},
        {".webp", {cv::IMWRITE_WEBP_QUALITY, 101}, "WebP"},  // lossless: another header form
        {".ppm", {}, "PNM"},
        {".pfm", {}, "PFM"},
        {".pam", {}, "PAM"},
        {".tif", {}, "TIFF"},
        {".ras", {}, "Sun raster"},
        {".hdr", {}, "Radiance HDR"},
        {".jp2", {}, "JPEG 2000"},
    };
    for (const Form& form : forms) {
        // The options are part of the trace because the extension alone would not tell the three
        // .jpg rows apart.
        SCOPED_TRACE(std::string(form.extension) + " " + ::testing::PrintToString(form.options));
        std::vector<unsigned char> encoded;
        // Ends the test if OpenCV cannot write the form, since there would be no bytes to read a
        // header from.
        ASSERT_TRUE(cv::imencode(form.extension, picture, encoded, form.options));
        const auto header = read_image_header(std::vector<char>(encoded.begin(), encoded.end()));
        // Has to hold before the header is dereferenced below.
        ASSERT_TRUE(header.has_value());
        EXPECT_STREQ(header->format, form.format);
        EXPECT_EQ(header->width, 64);
        EXPECT_EQ(header->height, 48);
        // An empty text means that no damage was found. A reader that took restart markers or a
        // second scan for the end of the data would put a reason here.
        EXPECT_EQ(header->damage, "");
    }
    // Bytes of no known form give no header at all, which is a different answer from a header that
    // reports damage.
    EXPECT_FALSE(read_image_header(std::vector<char>{'n', 'o', ' ', 'i', 'm', 'a', 'g', 'e'}).has_value());
}

// Forms OpenCV does not write, made byte by byte (headers alone but for DICOM): the sizes of the
// whole file, then of the file cut anywhere, read within its bytes (each prefix in a buffer of
// its own size, so that a sanitizer build sees a read past it) and never other sizes than the
// whole file's: either none, or damage, or the same sizes. The same for the forms OpenCV writes.
TEST(ImageHeaders, ACutShortFileNeverGivesOtherSizes) {
    cv::Mat picture(48, 64, CV_8UC3);
    cv::randu(picture, 0, 255);
    // The two flags of tiff_header choose the byte order and the BigTIFF form, as the row names
    // show. The OpenEXR row gives its window by the first and last pixel, so 0 to 63 is 64 columns
    // and 0 to 47 is 48 rows. The DICOM rows pass 48 before 64, rows first.
    std::vector<std::pair<std::string, std::string>> files = {
        {"TIFF, big-endian", test::tiff_header(true, false, 64, 48)},
        {"BigTIFF", test::tiff_header(false, true, 64, 48)},
        {"BigTIFF, big-endian", test::tiff_header(true, true, 64, 48)},
        {"JPEG 2000 codestream", test::codestream(64, 48, 3)},
        {"JPEG 2000 boxes", test::jp2(64, 48, 3)},
        {"OpenEXR", test::openexr(0, 0, 63, 47)},
        {"DICOM", test::dicom(48, 64, 1, std::string(64 * 48, '\x40'))},
        {"DICOM, implicit representations", test::dicom(48, 64, 1, std::string(64 * 48, 'a'), "1.2.840.10008.1.2")},
        {"DICOM, explicit big-endian", test::dicom(48, 64, 3, "", "1.2.840.10008.1.2.2")},
    };
    // PNG, JPEG, BMP and WebP are not in this list; the test above reads them as whole files.
    for (const char* extension : {".ppm", ".pfm", ".pam", ".tif", ".ras", ".hdr", ".jp2"}) {
        std::vector<unsigned char> encoded;
        ASSERT_TRUE(cv::imencode(extension, picture, encoded));
        files.emplace_back(extension, std::string(encoded.begin(), encoded.end()));
    }
    for (const auto& [name, file] : files) {
        SCOPED_TRACE(name);
        // The whole file is read first: only when it gives 64 x 48 without damage does comparing
        // its prefixes with those numbers mean anything.
        const auto whole = read_image_header(std::vector<char>(file.begin(), file.end()));
        ASSERT_TRUE(whole.has_value());
        EXPECT_EQ(whole->width, 64);
        EXPECT_EQ(whole->height, 48);
        EXPECT_EQ(whole->damage, "");
        // The headers sit in the first bytes, a TIFF file's directory in the last ones.
        for (std::size_t size = 0; size < file.size();
             size = size == 512 && file.size() > 1024 ? file.size() - 512 : size + 1) {
            // Files of up to 1024 bytes are cut at every length. For longer ones the loop goes
            // through 0 to 512 and then jumps to the last 512 bytes: a file of 9000 bytes is cut
            // at 0 to 512 and at 8488 to 8999, which avoids copying thousands of prefixes from its
            // middle.
            const auto header = read_image_header(std::vector<char>(file.begin(), file.begin() + size));
            // Both answers are right for a cut file: not recognised, or recognised and reported as
            // damaged. Only a header that claims to be whole is held to the sizes.
            if (!header || !header->damage.empty()) continue;
            // An EXPECT, so the remaining lengths are still tried; the length is printed because
            // the trace names only the form.
            EXPECT_EQ(header->width, 64) << size << " bytes";
            EXPECT_EQ(header->height, 48) << size << " bytes";
        }
    }
}

}  // namespace
}  // namespace quelt
