// Every operation's node states what its run will give: for each operation and constructor
// variant, the evaluated result's kind, sizes, order, element type, colour format and value
// range equal the node's output descriptor. One table over all of them, each run on small
// BCHW and BHWC images in float (0..1) and byte (0..255), so that an operation added later
// cannot break the agreement unnoticed; and sweeps over the inputs where the agreement is easy
// to lose: slices of every form, every element type a source can be asked for, matrices of
// every depth, views under other labels, and the arithmetic with integer and float scalars on
// tensors of every element type. What a node cannot give is refused while it is built.
#include <ATen/core/Tensor.h>
#include <ATen/CPUGeneratorImpl.h>
#include <ATen/ops/full.h>
#include <ATen/ops/rand.h>
#include <ATen/ops/randint.h>
#include <ATen/ops/upsample_nearest2d.h>
#include <ATen/ops/zeros.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tensor/saved_tensor.hpp"
#include "quelt/core/fetcher.hpp"
#include "quelt/core/raw_memory.hpp"
#include "tests/evaluation/runs/run_test_support.hpp"
#include "tests/temp_folder.hpp"

namespace quelt_test {
namespace {

using quelt::IndexList;
using quelt::ml_core::QueltHash;
using quelt::ml_core::QueltIndex;
using Interp = quelt::ml_core::Interpolation;
using Pad = quelt::ml_core::PADDING_MODE;
using Sizes = std::vector<std::int64_t>;
namespace fs = std::filesystem;

// Both sizes are multiples of 6, as picture() needs for whole blocks, and they differ, so that a
// mix-up of height and width shows. An RGB image has 3 * 72 * 96 = 20736 elements, the number that
// the views below have to preserve.
constexpr std::int64_t kHeight = 72, kWidth = 96;
constexpr ColorFormatEnum kRgb = ColorFormatEnum::RGB;

// The input forms an operation is run on.
enum Form : unsigned {
    // Each single form has a bit of its own, and the names further down are unions of them: kByte
    // is 4 | 8 = 12 and kBhwc is 2 | 8 = 10. Membership is tested with &, so a new form needs the
    // next free bit.
    kBchwFloat = 1,
    kBhwcFloat = 2,
    kBchwByte = 4,
    kBhwcByte = 8,
    kFloat = kBchwFloat | kBhwcFloat,
    kByte = kBchwByte | kBhwcByte,
    kBchw = kBchwFloat | kBchwByte,
    kBhwc = kBhwcFloat | kBhwcByte,
    kAll = kFloat | kByte,
    // Equal to a single form on purpose: the loop over the four forms meets such a case exactly
    // once, and check() can be handed kOnce directly.
    kOnce = kBchwFloat,  // value sources: the form does not take part
};

// Meant for a single form, not for a union, which would fall through to the default. Cases marked
// kOnce appear as "BCHW float" in failure messages.
const char* form_name(Form form) {
    switch (form) {
        case kBchwFloat: return "BCHW float";
        case kBhwcFloat: return "BHWC float";
        case kBchwByte: return "BCHW byte";
        default: return "BHWC byte";
    }
}

// A source node over a copy of `t`, labelled as given: the descriptor is the raw memory's.
NodePtr raw(const at::Tensor& t, OrderEnum order, ColorFormatEnum color, ValueRangeEnum range) {
    // The memory object is told sizes but no strides, so a permuted tensor has to be laid out
    // densely first. Without this step a BHWC image would be read in the element order of its BCHW
    // original.
    const at::Tensor dense = t.contiguous();
    // The dense tensor may end with this function while the node lives on, which is why the object
    // needs bytes of its own.
    auto memory = std::make_shared<quelt::RawMemoryObject>(
        dense.data_ptr(), quelt::ml_core::get_data_type(dense), color, dense.sizes().vec(), order, range,
        DeviceEnum::CPU, QueltHash(1, 2, 3, static_cast<std::uint64_t>(dense.numel())), true);
    return std::make_shared<quelt::FromRawMemoryOp>(memory);
}

// For inputs that are not pictures, such as points, rectangles and indices: they have no colour
// format or value range to state.
NodePtr plain(const at::Tensor& t, OrderEnum order) {
    return raw(t, order, ColorFormatEnum::ARBITRARY_CHANNELS, ValueRangeEnum::UNKNOWN_VALUE_RANGE);
}

// A blocky random picture in 0..1 (blocks of 6 x 6 pixels give corners to find), BCHW.
at::Tensor picture(std::int64_t channels, std::uint64_t seed, std::int64_t height, std::int64_t width) {
    // A generator with its own seed makes the picture the same on every run and independent of
    // other random calls; another seed gives a second picture of the same size.
    at::Generator generator = at::detail::createCPUGenerator(seed);
    // The integer divisions assume that height and width are multiples of 6: 72 x 96 gives 12 x 16
    // random blocks, which the nearest-neighbour upsampling enlarges without blending, so the
    // block edges stay sharp.
    const at::Tensor blocks = at::rand({1, channels, height / 6, width / 6}, generator);
    return at::upsample_nearest2d(blocks, {height, width});
}

// The input images of one form: RGB unless another colour is asked for.
struct Inputs {
    // One single form; order() and bytes() below test it against the unions, so they follow from
    // the bits and need no table.
    Form form;
    OrderEnum order() const { return form & kBhwc ? OrderEnum::BHWC : OrderEnum::BCHW; }
    bool bytes() const { return (form & kByte) != 0; }
    NodePtr image(ColorFormatEnum color = kRgb, std::uint64_t seed = 1, std::int64_t height = kHeight,
                  std::int64_t width = kWidth) const {
        // The channel count comes from the colour format, so an ARGB image gets four planes and an
        // R image one. Sizes and label therefore agree for whatever format is asked for.
        at::Tensor t = picture(quelt::ml_core::get_channel_count(color), seed, height, width);
        ValueRangeEnum range = ValueRangeEnum::ZERO_TO_ONE;
        if (bytes()) {
            // Rounding comes before the conversion because the cast to bytes cuts off the
            // fraction: 0.999 * 255 = 254.7 becomes 255, where a bare cast would give 254. The
            // label changes with the values, to 0..255.
            t = t.mul(255).round().to(at::kByte);
            range = ValueRangeEnum::ZERO_TO_255;
        }
        // Moves the channels to the end: {1, 3, 72, 96} becomes {1, 72, 96, 3}. This is a view
        // with other strides, which raw() then copies into dense memory.
        if (order() == OrderEnum::BHWC) t = t.permute({0, 2, 3, 1});
        return raw(t, order(), color, range);
    }
    // Large enough for feature detection.
    NodePtr large_image() const { return image(kRgb, 3, 4 * kHeight, 4 * kWidth); }
};

// Points as {n, 2} rows of (x, y) inside the image.
NodePtr some_points() {
    // Five points, with x below 96 and y below 72. The closest one to an edge is 7 pixels away (72
    // - 65), so none lies in the 2 pixels that the border case below passes.
    return plain(at::tensor({10.f, 10.f, 80.f, 12.f, 40.f, 60.f, 85.f, 65.f, 50.f, 30.f}).view({5, 2}), OrderEnum::HW);
}

NodePtr number(double value) { return std::make_shared<quelt::FromNumberOp>(value, DeviceEnum::CPU); }

// The prefix keeps these files apart from those that other tests may put in the same folder. A
// name used twice is the same file, and the later write replaces the earlier one.
fs::path temp_file(const std::string& name) { return fs::path(quelt::test::temp_folder()) / ("invariant_" + name); }

// Writes the picture before the node is made, so the file exists both while the node is built and
// when it runs. The format is chosen by OpenCV from the extension, and PNG stores the pixels
// without loss.
NodePtr image_file(const std::string& name, const cv::Mat& pixels) {
    const std::string path = temp_file(name).string();
    EXPECT_TRUE(cv::imwrite(path, pixels));
    return std::make_shared<quelt::FromImageFileOp>(path);
}

// Writes a file with labels far from the usual image ones (BC, AB, -1..1, FLOAT_64), so a node
// that assumed common labels instead of reading the stored ones would disagree. The node is given
// the hash under which the file was saved.
NodePtr saved_file() {
    const QueltHash hash(1, 2, 3, 4);
    quelt::ml_core::SavedTensor value;
    value.tensor = at::tensor({1.5, -2.0}, at::kDouble).view({1, 2});
    value.order = OrderEnum::BC;
    value.color_format = ColorFormatEnum::AB;
    value.value_range = ValueRangeEnum::MINUS_ONE_TO_ONE;
    const std::string path = temp_file("saved.qt").string();
    quelt::ml_core::save_tensor_file(value, DataTypeEnum::FLOAT_64, path, hash);
    return std::make_shared<quelt::FromSavedFileOp>(path, hash);
}

// A minimal fetcher over one fixed object. The metadata and the fetched memory both come from that
// object, so the fetcher cannot itself cause a difference between what the node states and what
// its run gives.
class Fetcher : public quelt::RawMemoryFetcher {
public:
    Fetcher() {
        // Static, so the values stay valid for the whole process, whatever the lifetime of the
        // fetcher. The six floats fill the sizes 1 * 2 * 3.
        static float data[6] = {1, 2, 3, 4, 5, 6};
        object_ = std::make_shared<quelt::RawMemoryObject>(data, DataTypeEnum::FLOAT_32, ColorFormatEnum::RGB,
                                                           Sizes{1, 2, 3}, OrderEnum::CHW, ValueRangeEnum::ZERO_TO_255,
                                                           DeviceEnum::CPU, std::nullopt, true);
    }
    std::pair<ReturnCode, std::shared_ptr<quelt::RawMemoryObject>> fetch() override {
        return {ReturnCode::OK, object_};
    }
    std::shared_ptr<quelt::RawMemoryMetadata> get_meta_data() override {
        return std::make_shared<quelt::RawMemoryMetadata>(object_->get_meta_data());
    }
    std::string describe() override { return "six floats"; }
    bool is_deserialized() override { return false; }
    void* get_source() override { return nullptr; }

private:
    std::shared_ptr<quelt::RawMemoryObject> object_;
};

// What a descriptor states, in the same words as `evaluated` below. A size of -1 (decided
// when the graph runs) takes the evaluated size at its position.
std::string described(const model_metadata::ElementOptionsMessage& d, const Sizes& actual) {
    using Kind = model_metadata::ElementOptionsMessage;
    // The words have to match those of evaluated(), since the two strings are compared as a whole.
    // "nothing stated" has no counterpart there, so a node with an unset descriptor cannot pass.
    switch (d.element_option_case()) {
        case Kind::kIntegerEntry: return "int";
        case Kind::kFloatEntry: return "number";
        case Kind::kBoolEntry: return "bool";
        case Kind::kIntListEntry: return "int list";
        case Kind::kText: return "text";
        case Kind::kDevice: return "device";
        case Kind::kNone: return "none";
        case Kind::kMetaTensor: break;
        default: return "nothing stated";
    }
    const auto& meta = d.meta_tensor();
    std::ostringstream text;
    text << "tensor {";
    for (int i = 0; i < meta.sizes_size(); ++i) {
        std::int64_t size = meta.sizes(i).size();
        // Only a size left open is taken from the result, and only when the number of dimensions
        // agrees. For a stated {-1, 96} and an evaluated {216, 96} the text becomes {216,96}. With
        // a different number of dimensions the -1 stays in the text and the comparison fails.
        if (size == -1 && static_cast<std::size_t>(meta.sizes_size()) == actual.size()) size = actual[i];
        text << (i ? "," : "") << size;
    }
    // The message holds the labels as numbers, so they are cast back to be written by name. The
    // order of the parts and the spaces between them must stay the same as in evaluated().
    text << "} " << quelt::ml_core::enum_name(static_cast<OrderEnum>(meta.order())) << " "
         << quelt::ml_core::enum_name(static_cast<DataTypeEnum>(meta.data_type())) << " "
         << quelt::ml_core::enum_name(static_cast<ColorFormatEnum>(meta.color_format())) << " "
         << quelt::ml_core::enum_name(static_cast<ValueRangeEnum>(meta.normalization().norm()));
    return text.str();
}

// The numbers are the positions of the alternatives in QueltIValue, with the tensor at 0, so
// reordering that variant means changing this list. "tensor list" and the default's "kind" text
// have no counterpart in described() and cannot agree with any descriptor.
std::string evaluated(const QueltIValue& value) {
    switch (value.index()) {
        case 0: break;
        case 1: return "device";
        case 2: return "tensor list";
        case 4: return "int";
        case 5: return "number";
        case 6: return "bool";
        case 7: return "text";
        case 8: return "none";
        case 9: return "int list";
        default: return "kind " + std::to_string(value.index());
    }
    const QueltTensor& t = value.get_tensor();
    std::ostringstream text;
    text << "tensor {";
    const Sizes sizes = sizes_of(t);
    for (std::size_t i = 0; i < sizes.size(); ++i) text << (i ? "," : "") << sizes[i];
    // The element type is read from the tensor itself, not from a label, so a run that computes in
    // another type than the node states is found out. Order, colour format and value range are the
    // labels that the run attached.
    text << "} " << quelt::ml_core::enum_name(t.order) << " "
         << quelt::ml_core::enum_name(quelt::ml_core::get_data_type(t.tensor)) << " "
         << quelt::ml_core::enum_name(t.color_format) << " " << quelt::ml_core::enum_name(t.value_range);
    return text.str();
}

// One operation variant. `make` builds the node over inputs of one form; `forms` are the forms
// it runs on, `refused` those whose run must fail (with a text asserted in the operation's own
// tests). `known` lists the forms where the result still disagrees with the descriptor (or the
// run still fails), with the reason in `why`: they are checked to disagree, so a fix shows up
// as a failure until its entry is struck.
struct Case {
    // An entry that stops after `make` runs on all four forms. GaussianBlurOp on bytes is the one
    // entry that sets `refused`, and no entry at present sets `known`.
    std::string name;
    std::function<NodePtr(const Inputs&)> make;
    unsigned forms = kAll;
    unsigned refused = 0;
    unsigned known = 0;
    std::string why = "";
};

// Builds the node for one form, runs it and compares the two descriptions. The refused forms are
// dealt with first, then failed runs, and only a run that gave a value gets to the comparison.
void check(const Case& c, Form form) {
    SCOPED_TRACE(c.name + " on " + form_name(form));
    // Building lies outside the try block below, so a node that cannot be built ends the test with
    // its exception. This also holds for refused forms: there the build has to succeed and only
    // the run may throw.
    const NodePtr node = c.make(Inputs{form});
    if (c.refused & form) {
        EXPECT_ANY_THROW(evaluate_graph(node)) << "expected the run to be refused";
        return;
    }
    Evaluated result;
    std::string failure;
    // Exceptions are turned into text so that the known forms can be consulted before a failure is
    // reported, and so that one broken operation does not keep the rest of the table from running.
    try {
        result = evaluate_graph(node);
    } catch (const std::exception& error) {
        failure = error.what();
    } catch (...) {
        failure = "unknown exception";
    }
    // The raw memory form refuses roots that are not tensors; those hold their value all the same.
    if (failure.empty() && result.code != ReturnCode::OK && !(node->has_result() && !result.value.is_tensor()))
        failure = "evaluation code " + std::to_string(static_cast<int>(result.code));
    if (!failure.empty()) {
        // On a known form a failed run is accepted without a report. Elsewhere the text is cut to
        // 200 characters, which keeps long library messages readable.
        if (!(c.known & form)) ADD_FAILURE() << "run failed: " << failure.substr(0, 200);
        return;
    }
    const std::string got = evaluated(result.value);
    // The evaluated sizes are passed along so that described() can fill in open ones. For a value
    // that is no tensor the list is empty and plays no part.
    const Sizes actual = result.value.is_tensor() ? sizes_of(result.value.get_tensor()) : Sizes{};
    const std::string stated = described(node->descriptor, actual);
    if (c.known & form)
        EXPECT_NE(got, stated) << "agrees now: strike the known disagreement (" << c.why << ")";
    else
        EXPECT_EQ(got, stated);
}

// Gives the braced entries a type. make_shared forwards its arguments and cannot deduce one from a
// bare braced list.
IndexList indices(std::vector<QueltIndex> list) { return list; }
QueltIndex slice(std::int64_t start, std::int64_t stop) {
    return QueltIndex::from_slice(quelt::ml_core::Slice(start, stop));
}
// This overload takes optional bounds, where std::nullopt leaves a side open, and it always takes
// a step. The one above is the short form for two given bounds.
QueltIndex slice(std::optional<std::int64_t> start, std::optional<std::int64_t> stop, std::int64_t step) {
    return QueltIndex::from_slice(quelt::ml_core::Slice(start, stop, step));
}
// Stands for a dimension taken whole, used to get past the leading dimensions to the one under
// test.
QueltIndex all() { return QueltIndex::from_slice(quelt::ml_core::Slice()); }

// Every element type; the ones a tensor can be made of here, and what stands for them.
const DataTypeEnum kAllTypes[] = {DataTypeEnum::INT_32,     DataTypeEnum::FLOAT_32,    DataTypeEnum::QUELT_BYTE,
                                  DataTypeEnum::QUELT_BOOL, DataTypeEnum::FLOAT_32_16, DataTypeEnum::FLOAT_16,
                                  DataTypeEnum::SHORT,      DataTypeEnum::INT_64,      DataTypeEnum::FLOAT_64,
                                  DataTypeEnum::COMPLEX_64};
bool made_here(DataTypeEnum type) {
    // Splits kAllTypes in two. The types accepted here go into the source and arithmetic sweeps;
    // the three others must be refused in SourcesRefuseWhatTheyCannotMake. A type that the engine
    // learns to make is moved from one group to the other by changing this line.
    return type != DataTypeEnum::FLOAT_32_16 && type != DataTypeEnum::FLOAT_16 && type != DataTypeEnum::COMPLEX_64;
}
at::ScalarType torch_type(DataTypeEnum type) { return quelt::ml_core::to_torch_dtype(type); }
std::string type_name(DataTypeEnum type) { return std::string(quelt::ml_core::enum_name(type)); }

// A small BCHW RGB image of `type` with values 0, 1 and 2 (flags: false and true), labelled as
// such values are.
NodePtr typed_image(DataTypeEnum type) {
    at::Generator generator = at::detail::createCPUGenerator(5);
    // The upper bound of randint is exclusive, so 3 gives the values 0 to 2 and 2 gives just 0 and
    // 1 for flags. Such small numbers fit every element type used here, so the conversion changes
    // none of them.
    const at::Tensor t =
        at::randint(0, type == DataTypeEnum::QUELT_BOOL ? 2 : 3, {1, 3, 4, 5}, generator).to(torch_type(type));
    return raw(t, OrderEnum::BCHW, kRgb, ValueRangeEnum::UNKNOWN_VALUE_RANGE);
}

// The entries hold builders, not nodes: each call makes new nodes, so no result held from one form
// can reach the next. Value sources ignore their argument and are marked kOnce; an entry without
// forms runs on all four.
std::vector<Case> cases() {
    using namespace quelt;
    return {
        // ---- value sources ----
        {"ArangeOp float",
         [](const Inputs&) { return std::make_shared<ArangeOp>(2, 5, DeviceEnum::CPU, DataTypeEnum::FLOAT_32); },
         kOnce},
        {"ArangeOp int",
         [](const Inputs&) { return std::make_shared<ArangeOp>(2, 5, DeviceEnum::CPU, DataTypeEnum::INT_32); }, kOnce},
        {"CVMatFromRGBOp", [](const Inputs&) { return std::make_shared<CVMatFromRGBOp>(4, 3, 255, 0, 0); }, kOnce},
        {"CheckerboardOp",
         [](const Inputs&) { return std::make_shared<CheckerboardOp>(4, 40, DeviceEnum::CPU, DataTypeEnum::FLOAT_32); },
         kOnce},
        {"FromCVMatOp bytes",
         [](const Inputs&) { return std::make_shared<FromCVMatOp>(cv::Mat(2, 3, CV_8UC3, cv::Scalar(1, 2, 3))); },
         kOnce},
        {"FromCVMatOp floats",
         [](const Inputs&) { return std::make_shared<FromCVMatOp>(cv::Mat(2, 3, CV_32FC1, cv::Scalar(0.5))); }, kOnce},
        {"FromDeviceOp", [](const Inputs&) { return std::make_shared<FromDeviceOp>(DeviceEnum::CPU); }, kOnce},
        {"FromImageFileOp grey",
         [](const Inputs&) { return image_file("grey.png", cv::Mat(2, 3, CV_8UC1, cv::Scalar(51))); }, kOnce},
        {"FromImageFileOp colour",
         [](const Inputs&) { return image_file("colour.png", cv::Mat(2, 3, CV_8UC3, cv::Scalar(1, 2, 3))); }, kOnce},
        {"FromImageFileOp alpha",
         [](const Inputs&) { return image_file("alpha.png", cv::Mat(2, 3, CV_8UC4, cv::Scalar(1, 2, 3, 4))); }, kOnce},
        {"FromIntListOp",
         [](const Inputs&) {
             return std::make_shared<FromIntListOp>(Int64List{1, 2, 3});
         },
         kOnce},
        {"FromIntOp", [](const Inputs&) { return std::make_shared<FromIntOp>(3); }, kOnce},
        {"FromNumberOp", [](const Inputs&) { return number(2.5); }, kOnce},
        {"FromRawMemoryFetcherOp",
         [](const Inputs&) {
             // The node is built from the fetcher alone, so its descriptor has to come from what
             // the fetcher reports.
             return std::make_shared<FromRawMemoryFetcherOp>(std::make_shared<Fetcher>(), DeviceEnum::CPU);
         },
         kOnce},
        {"FromRawMemoryOp", [](const Inputs& in) { return in.image(); }},
        {"FromSavedFileOp", [](const Inputs&) { return saved_file(); }, kOnce},
        {"FromSimpleValueOp bool", [](const Inputs&) { return std::make_shared<FromSimpleValueOp>(true); }, kOnce},
        {"FromSimpleValueOp int", [](const Inputs&) { return std::make_shared<FromSimpleValueOp>(std::int32_t{3}); },
         kOnce},
        {"FromSimpleValueOp float", [](const Inputs&) { return std::make_shared<FromSimpleValueOp>(2.5f); }, kOnce},
        {"FromSimpleValueOp double", [](const Inputs&) { return std::make_shared<FromSimpleValueOp>(2.5); }, kOnce},
        {"FromTextOp", [](const Inputs&) { return std::make_shared<FromTextOp>("hello"); }, kOnce},
        {"LutCubeOp", [](const Inputs&) { return std::make_shared<LutCubeOp>(2); }, kOnce},
        {"NoneOp", [](const Inputs&) { return std::make_shared<NoneOp>(); }, kOnce},
        {"OnesOp",
         [](const Inputs&) {
             // AB has two channels, which fits the channel dimension of {1, 2} in BC. The entry
             // after it differs only in asking for INT_32, to show that the asked type reaches
             // both the descriptor and the tensor.
             return std::make_shared<OnesOp>(Int64List{1, 2}, OrderEnum::BC, DeviceEnum::CPU, DataTypeEnum::FLOAT_32,
                                             ColorFormatEnum::AB);
         },
         kOnce},
        {"OnesOp int",
         [](const Inputs&) {
             return std::make_shared<OnesOp>(Int64List{1, 2}, OrderEnum::BC, DeviceEnum::CPU, DataTypeEnum::INT_32,
                                             ColorFormatEnum::AB);
         },
         kOnce},
        {"RandOp",
         [](const Inputs&) {
             return std::make_shared<RandOp>(Int64List{2, 3}, OrderEnum::HW, DeviceEnum::CPU, DataTypeEnum::FLOAT_32,
                                             ColorFormatEnum::R, 7);
         },
         kOnce},
        {"RandOp int",
         [](const Inputs&) {
             return std::make_shared<RandOp>(Int64List{2, 3}, OrderEnum::HW, DeviceEnum::CPU, DataTypeEnum::INT_32,
                                             ColorFormatEnum::R, 7);
         },
         kOnce},
        {"WriteTextOp", [](const Inputs&) { return std::make_shared<WriteTextOp>("Hi", 20, 10); }, kOnce},
        {"ZerosOp",
         [](const Inputs&) {
             return std::make_shared<ZerosOp>(Int64List{3}, OrderEnum::C, DeviceEnum::CPU, DataTypeEnum::INT_32,
                                              ColorFormatEnum::RGB);
         },
         kOnce},

        // ---- element-wise arithmetic ----
        {"AbsOp", [](const Inputs& in) { return std::make_shared<AbsOp>(in.image()); }},
        {"AddOp node", [](const Inputs& in) { return std::make_shared<AddOp>(in.image(), in.image(kRgb, 2)); }},
        {"AddOp float", [](const Inputs& in) { return std::make_shared<AddOp>(in.image(), 0.25f); }, kAll},
        {"AddOp double", [](const Inputs& in) { return std::make_shared<AddOp>(in.image(), 0.25); }, kAll},
        {"AddOp int", [](const Inputs& in) { return std::make_shared<AddOp>(in.image(), std::int32_t{1}); }, kAll},
        {"AddOp with range",
         [](const Inputs& in) { return std::make_shared<AddOp>(in.image(), 0.25, ValueRangeEnum::MINUS_ONE_TO_ONE); },
         kAll},
        {"SubOp node", [](const Inputs& in) { return std::make_shared<SubOp>(in.image(), in.image(kRgb, 2)); }},
        {"SubOp float", [](const Inputs& in) { return std::make_shared<SubOp>(in.image(), 0.25f); }, kAll},
        {"SubOp int", [](const Inputs& in) { return std::make_shared<SubOp>(in.image(), std::int32_t{1}); }},
        {"SubOp double", [](const Inputs& in) { return std::make_shared<SubOp>(in.image(), 0.25); }, kAll},
        {"MulOp node", [](const Inputs& in) { return std::make_shared<MulOp>(in.image(), in.image(kRgb, 2)); }},
        {"MulOp double", [](const Inputs& in) { return std::make_shared<MulOp>(in.image(), 0.5); }, kAll},
        {"DivOp node", [](const Inputs& in) { return std::make_shared<DivOp>(in.image(), number(2.0)); }, kAll},
        {"DivOp float", [](const Inputs& in) { return std::make_shared<DivOp>(in.image(), 2.0f); }, kAll},
        {"DivOp double", [](const Inputs& in) { return std::make_shared<DivOp>(in.image(), 2.0); }, kAll},
        {"FModOp", [](const Inputs& in) { return std::make_shared<FModOp>(in.image(), 0.3); }, kAll},
        {"PowOp", [](const Inputs& in) { return std::make_shared<PowOp>(in.image(), 2.0); }, kAll},
        {"SinOp", [](const Inputs& in) { return std::make_shared<SinOp>(in.image()); }, kAll},
        {"OneMinusOp", [](const Inputs& in) { return std::make_shared<OneMinusOp>(in.image()); }, kAll},
        {"ClampOp", [](const Inputs& in) { return std::make_shared<ClampOp>(in.image(), 0.2, 0.8); }, kAll},
        {"GEOp", [](const Inputs& in) { return std::make_shared<GEOp>(in.image(), 0.5); }, kAll},
        {"LEOp", [](const Inputs& in) { return std::make_shared<LEOp>(in.image(), 0.5); }, kAll},
        {"MaxInTensorsOp",
         [](const Inputs& in) { return std::make_shared<MaxInTensorsOp>(in.image(), in.image(kRgb, 2)); }},
        {"MaxOp", [](const Inputs& in) { return std::make_shared<MaxOp>(in.image()); }, kAll},
        {"MinOp", [](const Inputs& in) { return std::make_shared<MinOp>(in.image()); }, kAll},
        {"MeanOp", [](const Inputs& in) { return std::make_shared<MeanOp>(in.image()); }, kFloat},
        {"SumOp keepdim", [](const Inputs& in) { return std::make_shared<SumOp>(in.image(), Int64List{1}, true); },
         kAll},
        {"SumOp", [](const Inputs& in) { return std::make_shared<SumOp>(in.image(), Int64List{1}, false); }, kAll},
        {"NormOp", [](const Inputs& in) { return std::make_shared<NormOp>(in.image()); }, kFloat},
        {"NormPredOp", [](const Inputs& in) { return std::make_shared<NormPredOp>(in.image()); }, kAll},
        {"NormPredOp numbers",
         [](const Inputs& in) { return std::make_shared<NormPredOp>(in.image(), 0.0, 1.0, -1.0, 1.0); }, kAll},
        {"NormPredOp numbers to unit",
         [](const Inputs& in) { return std::make_shared<NormPredOp>(in.image(), 0.0, 1.0, 0.0, 1.0); }, kAll},
        {"NormPredOp nodes",
         [](const Inputs& in) {
             // The bounds are nodes that yield plain numbers, whereas the arithmetic tests pass
             // one-element tensors. The two entries that follow mix nodes for one pair of bounds
             // with numbers for the other, as each mix has a constructor of its own.
             return std::make_shared<NormPredOp>(in.image(), number(0), number(1), number(-1), number(1));
         },
         kAll},
        {"NormPredOp nodes to numbers",
         [](const Inputs& in) { return std::make_shared<NormPredOp>(in.image(), number(0), number(1), 0.0, 1.0); },
         kAll},
        {"NormPredOp numbers to nodes",
         [](const Inputs& in) { return std::make_shared<NormPredOp>(in.image(), 0.0, 1.0, number(0), number(1)); },
         kAll},
        {"NormalizeImagenetOp", [](const Inputs& in) { return std::make_shared<NormalizeImagenetOp>(in.image()); },
         kFloat},
        {"NormalizeMinusOneOneOp",
         [](const Inputs& in) { return std::make_shared<NormalizeMinusOneOneOp>(in.image()); }, kFloat},
        {"UnpremulOp", [](const Inputs& in) { return std::make_shared<UnpremulOp>(in.image(ColorFormatEnum::ARGB)); },
         kBchw},

        // ---- labels, layout and indexing ----
        {"ToTypeOp", [](const Inputs& in) { return std::make_shared<ToTypeOp>(in.image(), DataTypeEnum::FLOAT_64); }},
        {"ToDeviceOp", [](const Inputs& in) { return std::make_shared<ToDeviceOp>(in.image(), DeviceEnum::CPU); }},
        {"ToValueRangeOp",
         [](const Inputs& in) {
             return std::make_shared<ToValueRangeOp>(in.image(), ValueRangeEnum::MINUS_ONE_TO_ONE);
         }},
        {"ToColorOp BGR",
         [](const Inputs& in) { return std::make_shared<ToColorOp>(in.image(), ColorFormatEnum::BGR); }, kAll},
        {"ToColorOp ARGB",
         [](const Inputs& in) { return std::make_shared<ToColorOp>(in.image(), ColorFormatEnum::ARGB); }, kAll},
        {"ToColorOp R", [](const Inputs& in) { return std::make_shared<ToColorOp>(in.image(), ColorFormatEnum::R); },
         kAll},
        {"ToColorOp YCbCr",
         [](const Inputs& in) { return std::make_shared<ToColorOp>(in.image(), ColorFormatEnum::YCBCR); }, kAll},
        {"ToColorOp Lab",
         [](const Inputs& in) {
             return std::make_shared<ToColorOp>(in.image(), ColorFormatEnum::LAB, quelt::ml_core::LAB_NORMS{});
         },
         kAll},
        {"EnsureOrderOp BCHW",
         [](const Inputs& in) { return std::make_shared<EnsureOrderOp>(in.image(), OrderEnum::BCHW); }},
        {"EnsureOrderOp BHWC",
         [](const Inputs& in) { return std::make_shared<EnsureOrderOp>(in.image(), OrderEnum::BHWC); }},
        {"PrepareForHostCopyOP",
         [](const Inputs& in) {
             // Asks for all conversions in one node. On the BHWC byte form only the swap from RGB
             // to BGR is left to do, while BCHW float needs every step except the change of
             // device.
             return std::make_shared<PrepareForHostCopyOP>(in.image(), DataTypeEnum::QUELT_BYTE, ColorFormatEnum::BGR,
                                                           OrderEnum::BHWC, ValueRangeEnum::ZERO_TO_255,
                                                           DeviceEnum::CPU);
         }},
        {"ViewOp",
         [](const Inputs& in) {
             // Flattens everything but the batch: 3 * 72 * 96 = 20736. The count is the same for
             // BCHW and BHWC, so one entry serves all the forms.
             return std::make_shared<ViewOp>(in.image(), Int64List{1, 3 * kHeight * kWidth}, OrderEnum::BC,
                                             ColorFormatEnum::ARBITRARY_CHANNELS);
         }},
        {"RepeatOp",
         [](const Inputs& in) {
             // Doubles the batch from 1 to 2 and leaves the other sizes. The channel count is
             // untouched in either order, so the RGB label still fits.
             return std::make_shared<RepeatOp>(in.image(), Int64List{2, 1, 1, 1}, kRgb);
         },
         kAll},
        {"CloneOp", [](const Inputs& in) { return std::make_shared<CloneOp>(in.image()); }},
        {"ContiguousOp", [](const Inputs& in) { return std::make_shared<ContiguousOp>(in.image()); }},
        {"DebugValueOp", [](const Inputs& in) { return std::make_shared<DebugValueOp>(in.image(), "value"); }},
        {"DebugImageOp", [](const Inputs& in) { return std::make_shared<DebugImageOp>(in.image(), "image"); }},
        {"SleepAndPassTensor", [](const Inputs& in) { return std::make_shared<SleepAndPassTensor>(in.image(), 0); },
         kAll},
        {"FlipOp", [](const Inputs& in) { return std::make_shared<FlipOp>(in.image(), 2); }},
        {"FlipLROp", [](const Inputs& in) { return std::make_shared<FlipLROp>(in.image()); }},
        {"BracketsIndexOp", [](const Inputs& in) { return std::make_shared<BracketsIndexOp>(in.image(), 0); }},
        {"CatOp",
         [](const Inputs& in) {
             // Dimension 2 is the height in BCHW, giving 72 + 72 = 144, and the width in BHWC,
             // giving 96 + 96 = 192. The channels stay three either way, so the entry needs no
             // colour format.
             return std::make_shared<CatOp>(NodeList{in.image(), in.image(kRgb, 2)}, 2);
         }},
        {"CatOp with colour",
         [](const Inputs& in) {
             // Dimension 1 is the channel dimension in BCHW, where 3 + 3 = 6 channels no longer
             // fit RGB; this is why a colour format is given. In BHWC the same call joins the
             // heights to 144.
             return std::make_shared<CatOp>(NodeList{in.image(), in.image(kRgb, 2)}, 1,
                                            ColorFormatEnum::ARBITRARY_CHANNELS);
         }},
        {"IndexOp slices",
         [](const Inputs& in) {
             // The sizes become 1, 2 and 8, and the dimension without an entry stays whole: {1, 2,
             // 8, 96} for BCHW and {1, 2, 8, 3} for BHWC. On BCHW the second slice cuts the
             // channels from three to two, so the stated colour format has to take account of
             // that.
             return std::make_shared<IndexOp>(in.image(), indices({slice(0, 1), slice(1, 3), slice(2, 10)}));
         }},
        {"IndexOp integer",
         [](const Inputs& in) { return std::make_shared<IndexOp>(in.image(), indices({QueltIndex::from_int(0)})); },
         kAll},
        {"IndexOp with colour",
         [](const Inputs& in) {
             // On BCHW two channels are left, which is what AB needs. On BHWC the same slice takes
             // two rows and leaves the channels alone; the given label is to appear in the result
             // and the descriptor alike.
             return std::make_shared<IndexOp>(in.image(), indices({slice(0, 1), slice(0, 2)}), ColorFormatEnum::AB);
         },
         kAll},
        {"IndexPutOp node",
         [](const Inputs& in) {
             // The four IndexPutOp entries write to the same region and differ in how the value is
             // given: as a node, a double, a float or an integer. On byte images this checks that
             // the stated element type holds even when the written value is 0.5.
             return std::make_shared<IndexPutOp>(in.image(), indices({slice(0, 1), slice(0, 2)}), number(0.5));
         }},
        {"IndexPutOp double",
         [](const Inputs& in) {
             return std::make_shared<IndexPutOp>(in.image(), indices({slice(0, 1), slice(0, 2)}), 0.5);
         }},
        {"IndexPutOp float",
         [](const Inputs& in) {
             return std::make_shared<IndexPutOp>(in.image(), indices({slice(0, 1), slice(0, 2)}), 0.5f);
         }},
        {"IndexPutOp int",
         [](const Inputs& in) {
             return std::make_shared<IndexPutOp>(in.image(), indices({slice(0, 1), slice(0, 2)}), std::int32_t{1});
         }},
        {"ExpandOneDimNeighboursOp",
         [](const Inputs&) {
             // Works on whole-number indices and not on an image: two rows with one INT_64 value
             // each.
             return std::make_shared<ExpandOneDimNeighboursOp>(
                 plain(at::tensor({4, 9}, at::kLong).view({2, 1}), OrderEnum::HW), 1);
         },
         kOnce},

        // ---- resampling and borders ----
        {"Interpolate2DOp",
         [](const Inputs& in) {
             // The height is halved but the width goes from 96 to 40, not to 48. Height and width
             // taken in the wrong order would thus give other sizes.
             return std::make_shared<Interpolate2DOp>(in.image(), 36, 40, Interp::BILINEAR, false, false);
         }},
        {"InterpolateOp",
         [](const Inputs& in) {
             // The new size is not given but worked out from the factor: 72 x 96 at 0.5 is 36 x
             // 48. The descriptor has to reach the same numbers while the graph is built.
             return std::make_shared<InterpolateOp>(in.image(), 0.5, Interp::BILINEAR, false, false);
         },
         kAll},
        {"MakeDivByNumberOp", [](const Inputs& in) { return std::make_shared<MakeDivByNumberOp>(in.image(), 10); }},
        {"PadOp",
         [](const Inputs& in) {
             // Four different amounts, in pairs of 1 + 2 = 3 and 3 + 4 = 7, so padding added to
             // the wrong dimension changes the sizes and is noticed.
             return std::make_shared<PadOp>(in.image(), Int64List{1, 2, 3, 4}, Pad::ZEROS);
         },
         kAll},
        {"ExtendMirrorOp", [](const Inputs& in) { return std::make_shared<ExtendMirrorOp>(in.image(), 0, 5); }, kAll},
        {"ExtendRepeatOp", [](const Inputs& in) { return std::make_shared<ExtendRepeatOp>(in.image(), 1, 5); }, kAll},
        {"JitterOp",
         [](const Inputs& in) {
             // This entry and the next differ in the padding mode and in the flag for keeping the
             // size. With false the descriptor has to follow the change of size, with true it has
             // to repeat the input's sizes.
             return std::make_shared<JitterOp>(in.image(), 1, 2, 3, Pad::ZEROS, false, Interp::BILINEAR);
         },
         kAll},
        {"JitterOp keeping the size",
         [](const Inputs& in) {
             return std::make_shared<JitterOp>(in.image(), 1, 2, 3, Pad::REPLICATE, true, Interp::BILINEAR);
         }},
        {"DejitterOp", [](const Inputs& in) { return std::make_shared<DejitterOp>(in.image(), 1, 2, 3); }, kAll},
        {"GridSampleOp",
         [](const Inputs& in) {
             // The output takes its height and width from the grid, 5 x 7, and its channels from
             // the image. The grid has two coordinates per point in its last dimension whatever
             // the image's order, and zeros all point at the centre of the range -1..1.
             return std::make_shared<GridSampleOp>(
                 in.image(),
                 raw(at::zeros({1, 5, 7, 2}), OrderEnum::BHWC, ColorFormatEnum::UV, ValueRangeEnum::MINUS_ONE_TO_ONE));
         },
         kBchw},
        {"PasteIntoCanvasOP",
         [](const Inputs& in) { return std::make_shared<PasteIntoCanvasOP>(in.image(), 2, 3, 74, 99, 120, 100); },
         kBchw},
        {"PasteIntoCanvasOP ARGB",
         [](const Inputs& in) {
             // The box has the image's own size, as 70 + 2 = 72 and 93 + 3 = 96, but it starts
             // before 0 and its far edge at 93 lies past both 90 and 80. The part outside has to
             // be cut off while the result keeps the canvas size. The entry before this one has a
             // box that lies fully inside.
             return std::make_shared<PasteIntoCanvasOP>(in.image(ColorFormatEnum::ARGB), -2, -3, 70, 93, 90, 80);
         },
         kBchw},

        // ---- filters and colour maps ----
        {"GaussianBlurOp", [](const Inputs& in) { return std::make_shared<GaussianBlurOp>(in.image(), 3); }, kAll,
         kByte},
        {"DilateOp", [](const Inputs& in) { return std::make_shared<DilateOp>(in.image(), 3); }},
        {"Smooth1D2ChannelsOp",
         [](const Inputs&) {
             // A sequence of six steps with two channels, in HWC with a height of 1. The operation
             // does not take an image, so it runs once.
             return std::make_shared<Smooth1D2ChannelsOp>(
                 raw(at::rand({1, 6, 2}), OrderEnum::HWC, ColorFormatEnum::UV, ValueRangeEnum::UNKNOWN_VALUE_RANGE), 3);
         },
         kOnce},
        {"VectorBlurForward",
         [](const Inputs& in) {
             // The vector field stays in BCHW float for each form of the image, so on BHWC images
             // the two inputs differ in order. Its height and width match the image, with a
             // constant vector of (2, 2).
             return std::make_shared<VectorBlurForward>(in.image(),
                                                        raw(at::full({1, 2, kHeight, kWidth}, 2.0f), OrderEnum::BCHW,
                                                            ColorFormatEnum::UV, ValueRangeEnum::UNKNOWN_VALUE_RANGE),
                                                        4, 1, 1.0, 0.0);
         },
         kAll},
        {"ColorizeOp", [](const Inputs& in) { return std::make_shared<ColorizeOp>(in.image(ColorFormatEnum::R), 2); },
         kAll},
        {"AlphaOverOp",
         [](const Inputs& in) { return std::make_shared<AlphaOverOp>(in.image(), in.image(ColorFormatEnum::ARGB, 2)); },
         kAll},
        {"SaveImageOp",
         [](const Inputs& in) { return std::make_shared<SaveImageOp>(in.image(), temp_file("saved.png").string()); },
         kAll},
        {"SaveToFileOp",
         [](const Inputs& in) {
             // Saves under a name and a hash that differ from those in saved_file(), so the two
             // entries do not overwrite each other's file. As with the other saving nodes, what is
             // compared is the value the node gives, not the file's content.
             return std::make_shared<SaveToFileOp>(in.image(), temp_file("saved.tensor").string(),
                                                   QueltHash(5, 6, 7, 8));
         }},
        {"SaveLUTCubeOp",
         [](const Inputs&) {
             return std::make_shared<SaveLUTCubeOp>(std::make_shared<LutCubeOp>(2), temp_file("cube.cube").string(), 2);
         },
         kOnce},

        // ---- drawing and geometry ----
        {"DrawPointsOp",
         [](const Inputs& in) { return std::make_shared<DrawPointsOp>(in.image(), some_points(), 96.0f, 72.0f, 1); },
         kBchw},
        {"DrawRectanglesOp",
         [](const Inputs& in) {
             // One rectangle as a row of four numbers, all within the 72 x 96 image. It is
             // labelled HW because the rows are a plain table, not a picture.
             return std::make_shared<DrawRectanglesOp>(
                 in.image(), plain(at::tensor({10.f, 10.f, 40.f, 30.f}).view({1, 4}), OrderEnum::HW), 255, 255, 255, 1);
         },
         kAll},
        {"DrawKeypointsOp",
         [](const Inputs& in) { return std::make_shared<DrawKeypointsOp>(in.image(), some_points(), 1); }, kAll},
        {"AlignImagesOp",
         [](const Inputs& in) {
             // Both inputs are the same large picture, since the seed is fixed. Matching features
             // are therefore there to be found, which the small image might not offer in
             // sufficient number.
             return std::make_shared<AlignImagesOp>(in.large_image(), in.large_image(), 1.0f, 500, 4);
         },
         kAll},
        {"KeypointsOnImageOp", [](const Inputs& in) { return std::make_shared<KeypointsOnImageOp>(in.image(), 100); },
         kAll},
        {"RemoveBorderPointsOp",
         [](const Inputs&) { return std::make_shared<RemoveBorderPointsOp>(some_points(), some_points(), 96, 72, 2); },
         kOnce},
        {"TriangulatePointsOp", [](const Inputs&) { return std::make_shared<TriangulatePointsOp>(some_points()); },
         kOnce},
    };
}

// Slices of every form on the height and width of each image: a step, negative starts and
// stops, empty slices and bounds past the end.
std::vector<Case> slice_cases() {
    using quelt::IndexOp;
    const auto index = [](std::vector<QueltIndex> entries) {
        // The entries are captured by value: the returned function is called after index() has
        // ended, when its parameter is gone.
        return [entries](const Inputs& in) { return std::make_shared<IndexOp>(in.image(), indices(entries)); };
    };
    // No bound on that side. Named, because an empty optional in a call to slice() would be hard
    // to read.
    const std::optional<std::int64_t> open;
    // The same entry meets different dimensions in the two orders. Step 2 on dimension 2 gives 36
    // rows in BCHW and 48 columns in BHWC. From 3 to 1000 by 4 on dimension 3 gives 24 columns in
    // BCHW, but nothing in BHWC, where just three channels exist. From -20 to -2 by 3 gives 18 / 3
    // = 6 in both.
    return {
        {"IndexOp step 2", index({all(), all(), slice(open, open, 2)})},
        {"IndexOp step 5 from 1", index({all(), all(), slice(1, open, 5), slice(0, 50, 7)})},
        {"IndexOp negative start", index({all(), all(), slice(-3, open, 1)})},
        {"IndexOp negative stop", index({all(), all(), all(), slice(2, -4, 1)})},
        {"IndexOp negative start and stop with a step", index({all(), all(), slice(-20, -2, 3)})},
        {"IndexOp start before the beginning", index({all(), all(), slice(-1000, 5, 1)})},
        {"IndexOp empty: start after stop", index({all(), all(), slice(5, 2, 1)})},
        {"IndexOp empty: start at stop", index({all(), all(), all(), slice(7, 7, 1)})},
        {"IndexOp past the end", index({all(), all(), slice(60, 1000, 1)})},
        {"IndexOp stop past the end with a step", index({all(), all(), all(), slice(3, 1000, 4)})},
        {"IndexOp step past the end", index({all(), all(), slice(0, open, 1000)})},
        {"IndexOp integer from the end", index({all(), QueltIndex::from_int(-1)})},
    };
}

// Every element type a source can be asked for. The types the engine makes no tensors of are
// refused while the source is built (SourcesRefuseTypesTheyCannotMake); arange makes no flags.
std::vector<Case> typed_source_cases() {
    using namespace quelt;
    std::vector<Case> cases;
    for (const DataTypeEnum type : kAllTypes) {
        if (!made_here(type)) continue;
        const std::string name = " " + type_name(type);
        // Flags are left out for arange because it refuses them, although the other sources make
        // them. SourcesRefuseWhatTheyCannotMake holds the matching check.
        if (type != DataTypeEnum::QUELT_BOOL)
            cases.push_back({"ArangeOp" + name,
                             [type](const Inputs&) {
                                 // A byte cannot hold -2, so bytes start at 250 and give the six
                                 // values up to 255. The other types start at -2 and give 258
                                 // values, which checks that the count is right across 0.
                                 return std::make_shared<ArangeOp>(type == DataTypeEnum::QUELT_BYTE ? 250 : -2, 256,
                                                                   DeviceEnum::CPU, type);
                             },
                             kOnce});
        cases.push_back(
            {"CheckerboardOp" + name,
             [type](const Inputs&) { return std::make_shared<CheckerboardOp>(9, 40, DeviceEnum::CPU, type); }, kOnce});
        cases.push_back({"OnesOp" + name,
                         [type](const Inputs&) {
                             return std::make_shared<OnesOp>(Int64List{2, 3}, OrderEnum::HW, DeviceEnum::CPU, type,
                                                             ColorFormatEnum::R);
                         },
                         kOnce});
        cases.push_back({"ZerosOp" + name,
                         [type](const Inputs&) {
                             return std::make_shared<ZerosOp>(Int64List{2, 3}, OrderEnum::HW, DeviceEnum::CPU, type,
                                                              ColorFormatEnum::R);
                         },
                         kOnce});
        cases.push_back({"RandOp" + name,
                         [type](const Inputs&) {
                             return std::make_shared<RandOp>(Int64List{2, 3}, OrderEnum::HW, DeviceEnum::CPU, type,
                                                             ColorFormatEnum::R, 3);
                         },
                         kOnce});
        // Covers memory handed in from outside: here the element type comes from the tensor behind
        // the memory and not from an argument of the node.
        cases.push_back({"FromRawMemoryOp" + name, [type](const Inputs&) { return typed_image(type); }, kOnce});
    }
    return cases;
}

// Matrices of every depth that is read, with one, three and four channels.
std::vector<Case> matrix_cases() {
    std::vector<Case> cases;
    // These are the depths that FromCVMatOp accepts; the four tried at the end of the file are
    // refused. A depth that becomes readable has to move from that list to this one.
    for (const int depth : {CV_8U, CV_16U, CV_16F, CV_32F})
        for (const int channels : {1, 3, 4}) {
            const std::string name =
                std::string("FromCVMatOp ") + cv::depthToString(depth) + "C" + std::to_string(channels);
            cases.push_back({name,
                             [depth, channels](const Inputs&) {
                                 // Depth and channel count are combined into one OpenCV type,
                                 // CV_8U with 3 giving CV_8UC3. Both are captured by value, as the
                                 // function runs long after the loops have ended.
                                 cv::Mat mat(3, 5, CV_MAKETYPE(depth, channels));
                                 // A new matrix has undefined contents, so it is filled first.
                                 // Values below 200 fit the smallest depth, the byte.
                                 cv::randu(mat, 0, 200);
                                 return std::make_shared<quelt::FromCVMatOp>(mat);
                             },
                             kOnce});
        }
    return cases;
}

// The same elements under other sizes and labels: only labels that fit the sizes are built.
std::vector<Case> view_cases() {
    using quelt::Int64List;
    using quelt::ViewOp;
    return {
        {"ViewOp as HWC",
         [](const Inputs& in) {
             // Drops the batch dimension and puts the channels last: 72 * 96 * 3 is again 20736.
             // From a BCHW input this no longer shows the same picture, but the test compares
             // sizes and labels, not pixels.
             return std::make_shared<ViewOp>(in.image(), Int64List{kHeight, kWidth, 3}, OrderEnum::HWC,
                                             ColorFormatEnum::BGR);
         }},
        {"ViewOp with an open size",
         [](const Inputs& in) {
             // The open size follows from the rest: 20736 / (3 * 96) = 72. As the input's sizes
             // are known, this can be worked out while building.
             return std::make_shared<ViewOp>(in.image(), Int64List{3, -1, kWidth}, OrderEnum::CHW, kRgb);
         }},
        {"ViewOp as one grey plane",
         [](const Inputs& in) {
             // The three planes are stacked into one of 216 rows. With a single channel the label
             // R fits, where RGB would not.
             return std::make_shared<ViewOp>(in.image(), Int64List{1, 1, 3 * kHeight, kWidth}, OrderEnum::BCHW,
                                             ColorFormatEnum::R);
         }},
        {"ViewOp as unnamed channels",
         [](const Inputs& in) {
             // Halving the height to 36 doubles the channels to 6, which keeps the count at 20736.
             // ARBITRARY_CHANNELS is the label that makes no claim about how many there are.
             return std::make_shared<ViewOp>(in.image(), Int64List{1, 6, kHeight / 2, kWidth}, OrderEnum::BCHW,
                                             ColorFormatEnum::ARBITRARY_CHANNELS);
         }},
        {"ViewOp of a view decided when the graph runs",
         [](const Inputs& in) {
             // Two open sizes in a row. The first view has 20736 / 96 = 216 rows, the second a
             // width of 20736 / (3 * 72) = 96. Where a descriptor leaves such a size at -1,
             // described() fills in the evaluated one before comparing.
             const NodePtr open =
                 std::make_shared<ViewOp>(in.image(), Int64List{-1, kWidth}, OrderEnum::HW, ColorFormatEnum::R);
             return std::make_shared<ViewOp>(open, Int64List{1, 3, kHeight, -1}, OrderEnum::BCHW, kRgb);
         }},
    };
}

// The element-wise arithmetic with integer and float scalars, given as numbers and as nodes
// that yield them, on tensors of every element type the engine makes.
std::vector<Case> scalar_arithmetic_cases() {
    using namespace quelt;
    using Make = std::function<NodePtr(const NodePtr&)>;
    // These two make nodes that yield a number when they run, so the operation cannot read the
    // value while it is built and has to state its result type from the kind of the operand alone.
    const auto integer = [](int v) { return std::make_shared<FromIntOp>(v); };
    const auto real = [](double v) { return std::make_shared<FromSimpleValueOp>(v); };
    // Builders that take the tensor operand as an argument, so that the list can be crossed with
    // the element types below: 18 operations on 7 types make 126 cases.
    const std::vector<std::pair<std::string, Make>> operations = {
        {"AddOp int", [](const NodePtr& x) { return std::make_shared<AddOp>(x, std::int32_t{3}); }},
        {"AddOp float", [](const NodePtr& x) { return std::make_shared<AddOp>(x, 0.5f); }},
        {"AddOp double", [](const NodePtr& x) { return std::make_shared<AddOp>(x, 0.5); }},
        {"AddOp double with range",
         [](const NodePtr& x) { return std::make_shared<AddOp>(x, 0.5, ValueRangeEnum::MINUS_ONE_TO_ONE); }},
        {"AddOp int node", [integer](const NodePtr& x) { return std::make_shared<AddOp>(x, integer(3)); }},
        {"AddOp double node", [real](const NodePtr& x) { return std::make_shared<AddOp>(x, real(0.5)); }},
        {"SubOp int", [](const NodePtr& x) { return std::make_shared<SubOp>(x, std::int32_t{1}); }},
        {"SubOp float", [](const NodePtr& x) { return std::make_shared<SubOp>(x, 0.5f); }},
        {"SubOp double", [](const NodePtr& x) { return std::make_shared<SubOp>(x, 0.5); }},
        {"SubOp int node", [integer](const NodePtr& x) { return std::make_shared<SubOp>(x, integer(1)); }},
        {"SubOp double node", [real](const NodePtr& x) { return std::make_shared<SubOp>(x, real(0.5)); }},
        {"MulOp double", [](const NodePtr& x) { return std::make_shared<MulOp>(x, 2.0); }},
        {"MulOp int node", [integer](const NodePtr& x) { return std::make_shared<MulOp>(x, integer(2)); }},
        {"MulOp double node", [real](const NodePtr& x) { return std::make_shared<MulOp>(x, real(0.5)); }},
        {"DivOp float", [](const NodePtr& x) { return std::make_shared<DivOp>(x, 2.0f); }},
        {"DivOp double", [](const NodePtr& x) { return std::make_shared<DivOp>(x, 2.0); }},
        {"DivOp int node", [integer](const NodePtr& x) { return std::make_shared<DivOp>(x, integer(2)); }},
        {"DivOp double node", [real](const NodePtr& x) { return std::make_shared<DivOp>(x, real(0.5)); }},
    };
    std::vector<Case> cases;
    for (const DataTypeEnum type : kAllTypes) {
        if (!made_here(type)) continue;
        // The builder is copied into the new function by name. The list is local and ends with
        // this function, and a name from a structured binding cannot be captured directly before
        // C++20.
        for (const auto& [name, make] : operations)
            cases.push_back({name + " on " + type_name(type),
                             [type, make = make](const Inputs&) { return make(typed_image(type)); }, kOnce});
    }
    return cases;
}

// The colour conversion's channel count lands in the channel dimension of the input's order,
// so a BHWC handle reports its height as height, and a later change of order is right too.
TEST(DescriptorInvariant, ColourConversionWritesTheChannelDimensionOfTheOrder) {
    // With the channels last, a channel count written at index 1 would replace the height of 480.
    // BCHW inputs cannot show this, because there index 1 is the right place.
    const Sizes bhwc{1, 480, 640, 3};
    const NodePtr image = std::make_shared<quelt::ZerosOp>(bhwc, OrderEnum::BHWC, DeviceEnum::CPU,
                                                           DataTypeEnum::FLOAT_32, ColorFormatEnum::BGR);
    const auto to_rgb = std::make_shared<quelt::ToColorOp>(image, ColorFormatEnum::RGB);
    EXPECT_EQ(to_rgb->get_sizes(), bhwc);
    // The count changes from 3 to 4, so this step shows where it is written: at the end, with 480
    // and 640 unharmed. The conversion before it keeps three channels and must leave the sizes as
    // they were.
    const auto to_argb = std::make_shared<quelt::ToColorOp>(to_rgb, ColorFormatEnum::ARGB);
    EXPECT_EQ(to_argb->get_sizes(), (Sizes{1, 480, 640, 4}));
    // Builds on the sizes stated by the colour node: the permutation of {1, 480, 640, 3} is {1, 3,
    // 480, 640}. A wrong position in the step before would be carried along into this one.
    EXPECT_EQ(std::make_shared<quelt::EnsureOrderOp>(to_rgb, OrderEnum::BCHW)->get_sizes(), (Sizes{1, 3, 480, 640}));
}

// A tensor with fewer channels than its colour format would be converted into nothing: it is
// refused while the graph is built, and when the run meets one its descriptor did not state.
TEST(DescriptorInvariant, ColourConversionRefusesChannelsUnlikeTheFormat) {
    // The same text is expected from both places that check, the build and the run.
    const std::string text = "colour conversion from RGB to XYZ needs 3 channels, got sizes [1, 2, 4, 4]";
    const QueltTensor two(at::rand({1, 2, 4, 4}), OrderEnum::BCHW, ColorFormatEnum::RGB, ValueRangeEnum::ZERO_TO_ONE);
    expect_refusal<quelt::ml_core::QueltError>(
        [&] { std::make_shared<quelt::ToColorOp>(given(two), ColorFormatEnum::XYZ); }, text);
    // A node described as three channels that holds two.
    const auto misdescribed = std::make_shared<quelt::ZerosOp>(Sizes{1, 3, 4, 4}, OrderEnum::BCHW, DeviceEnum::CPU,
                                                               DataTypeEnum::FLOAT_32, ColorFormatEnum::RGB);
    // Replaces what the node would compute by the two-channel tensor, while its descriptor still
    // says three. The build below sees just the descriptor and accepts it, so the refusal has to
    // come from the run.
    misdescribed->result = std::make_shared<QueltIValue>(two);
    expect_run_refused(std::make_shared<quelt::ToColorOp>(misdescribed, ColorFormatEnum::XYZ), text);
}

// Left out, with the reason: CrashOp ends the process; InferenceOp needs a model record (its
// descriptor comes from the record's bindings, compared with its runs in the runner tests);
// MakeTensorListOp gives a list of tensors, a kind that descriptors cannot state.
TEST(DescriptorInvariant, EveryOperationsResultIsWhatItsNodeStates) {
    // A form is run when its bit is set in the case, so entries marked kOnce run on BCHW float
    // alone. Refused and known forms must also be in `forms`, or check() is not called for them.
    for (const Case& c : cases())
        for (Form form : {kBchwFloat, kBhwcFloat, kBchwByte, kBhwcByte})
            if (c.forms & form) check(c, form);
}

TEST(DescriptorInvariant, SlicesOfEveryForm) {
    // The slices go through all four forms, since an index that cuts the height in BCHW cuts the
    // width in BHWC, where other sizes and limits apply.
    for (const Case& c : slice_cases())
        for (Form form : {kBchwFloat, kBhwcFloat, kBchwByte, kBhwcByte}) check(c, form);
}

TEST(DescriptorInvariant, SourcesOfEveryElementType) {
    for (const Case& c : typed_source_cases()) check(c, kOnce);
}

TEST(DescriptorInvariant, MatricesOfEveryDepthThatIsRead) {
    for (const Case& c : matrix_cases()) check(c, kOnce);
}

TEST(DescriptorInvariant, ViewsUnderLabelsThatFitTheirSizes) {
    for (const Case& c : view_cases())
        for (Form form : {kBchwFloat, kBhwcFloat, kBchwByte, kBhwcByte}) check(c, form);
}

TEST(DescriptorInvariant, ArithmeticWithScalarsOnEveryElementType) {
    for (const Case& c : scalar_arithmetic_cases()) check(c, kOnce);
}

// What a node could not give is refused while it is built, with a text that says why: element
// types the engine makes no tensors of, matrix depths it does not read, bounds in reverse.
TEST(DescriptorInvariant, SourcesRefuseWhatTheyCannotMake) {
    using namespace quelt;
    // The other half of the sweep in typed_source_cases: here the types that made_here rejects are
    // tried on each source, so a type in kAllTypes is tested either as made or as refused.
    for (const DataTypeEnum type : kAllTypes) {
        if (made_here(type)) continue;
        const std::string name = type_name(type);
        SCOPED_TRACE(name);
        expect_refusal<quelt::ml_core::QueltError>([&] { std::make_shared<ArangeOp>(0, 2, DeviceEnum::CPU, type); },
                                                   "arange cannot make a tensor of type " + name);
        // The height of 20 is just enough for 4, as the refusal further down shows, so the element
        // type is the one thing wrong with this node.
        expect_refusal<quelt::ml_core::QueltError>(
            [&] { std::make_shared<CheckerboardOp>(4, 20, DeviceEnum::CPU, type); },
            "checkerboard cannot make a tensor of type " + name);
        expect_refusal<quelt::ml_core::QueltError>(
            [&] { std::make_shared<OnesOp>(Int64List{2}, OrderEnum::C, DeviceEnum::CPU, type, ColorFormatEnum::R); },
            "ones cannot make a tensor of type " + name);
        expect_refusal<quelt::ml_core::QueltError>(
            [&] { std::make_shared<ZerosOp>(Int64List{2}, OrderEnum::C, DeviceEnum::CPU, type, ColorFormatEnum::R); },
            "zeros cannot make a tensor of type " + name);
    }
    // Flags are a type the engine has, but a sequence of them is not something arange makes, so
    // this needs a check of its own outside the loop.
    expect_refusal<quelt::ml_core::QueltError>(
        [] { std::make_shared<ArangeOp>(0, 2, DeviceEnum::CPU, DataTypeEnum::QUELT_BOOL); },
        "arange cannot make a tensor of type QUELT_BOOL");
    expect_refusal<quelt::ml_core::QueltError>(
        [] { std::make_shared<ArangeOp>(5, 2, DeviceEnum::CPU, DataTypeEnum::FLOAT_32); },
        "arange end 2 lies before its begin 5");
    // One below the smallest height allowed for 4, which pins the limit at exactly 20.
    expect_refusal<quelt::ml_core::QueltError>(
        [] { std::make_shared<CheckerboardOp>(4, 19, DeviceEnum::CPU, DataTypeEnum::FLOAT_32); },
        "checkerboard needs a height of at least 20, got 19");
    // Static memory for the four values of a 2 x 2 plane, so it stays valid as long as the object
    // refers to it. Describing half floats as raw memory is allowed; the refusal comes when a node
    // is to make a tensor of them.
    static std::uint16_t halves[4] = {};
    const auto half_memory = std::make_shared<quelt::RawMemoryObject>(
        halves, DataTypeEnum::FLOAT_16, ColorFormatEnum::R, Sizes{2, 2}, OrderEnum::HW, ValueRangeEnum::ZERO_TO_ONE,
        DeviceEnum::CPU, QueltHash(1, 2, 3, 4), false);
    expect_refusal<quelt::ml_core::QueltError>([&] { std::make_shared<FromRawMemoryOp>(half_memory); },
                                               "raw memory cannot make a tensor of type FLOAT_16");
    // The depths that matrix_cases leaves out. The message names the depth that was given as well
    // as those that can be read, so a change to the readable depths also changes this text.
    for (const int depth : {CV_8S, CV_16S, CV_32S, CV_64F})
        expect_refusal<quelt::ml_core::QueltError>(
            [&] { std::make_shared<FromCVMatOp>(cv::Mat(2, 2, CV_MAKETYPE(depth, 3))); },
            std::string("a matrix of element depth ") + cv::depthToString(depth) +
                " cannot be read; depths CV_8U, CV_16U, CV_16F and CV_32F can");
}

}  // namespace
}  // namespace quelt_test
