// Model inputs and outputs: node values converted to what the record declares, size rules, text
// inputs and outputs, the mapping of a runner's output back to node values; and both runners
// end to end on a byte BGR image that the record converts.
#include <gtest/gtest.h>

#include <ATen/core/Tensor.h>
#include <google/protobuf/text_format.h>

#include "records/payload_container.hpp"
#include "records/model_files.hpp"
#include "inference/runners/libtorch_runner.hpp"
#include "inference/runners/model_io.hpp"
#include "inference/runners/onnx_runner.hpp"
#include "inference/tokenizer/text_coding.hpp"
#include "runner_test_support.hpp"
#include "tests/log_level.hpp"
#include "tests/records/files_test_support.hpp"

namespace {

using namespace quelt_test;
using quelt::ml_core::ColorFormatEnum;
using quelt::ml_core::MessageToUserException;
using quelt::ml_core::OrderEnum;
using quelt::ml_core::QueltError;
using quelt::ml_core::QueltIValue;
using quelt::ml_core::QueltTensor;
using quelt::ml_core::ValueRangeEnum;

// Node values go through prepare_feed and runner outputs through outputs_to_values, both steered
// by model records written here as protobuf text. prepare_feed matches values to input descriptors
// by position, converts or tokenizes them and then holds images to the size rules;
// outputs_to_values gives outputs the labels and kinds the record declares. Refusals are compared
// with their logged error lines, the last of which is the text thrown. The final test chains
// everything: encoded payload file, provider, setup, feed, run and mapping. A record that does not
// parse fails its test here, but the test goes on with what was read.
model_metadata::ExportedModel parse_record(const std::string& text) {
    model_metadata::ExportedModel record;
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &record)) << text;
    return record;
}

// An image model: one float RGB BCHW 0-1 input whose height and width are multiples of 4 and
// at most 64, one output of the same form.
const char* kImageRecord = R"(
name: "painter"
inputs {
  name: "image"
  content { meta_tensor { data_type: FLOAT_32 normalization { norm: ZERO_TO_ONE } order: BCHW color_format: RGB } }
  input_sizes { min: 1 max: 1 } input_sizes { min: 3 max: 3 }
  input_sizes { modulo_by: 4 min: -1 max: 64 } input_sizes { modulo_by: 4 min: -1 max: 64 }
}
outputs {
  name: "painted"
  content { meta_tensor { data_type: FLOAT_32 normalization { norm: ZERO_TO_ONE } order: BCHW color_format: RGB } }
}
)";

// A byte image as OpenCV gives it: BHWC, BGR, 0-255.
QueltTensor bgr_image(int64_t height, int64_t width) {
    // The upper bound of randint is exclusive, so 256 gives the byte values 0 to 255.
    const at::Tensor pixels = at::randint(0, 256, {1, height, width, 3}, at::kByte);
    return QueltTensor(pixels, OrderEnum::BHWC, ColorFormatEnum::BGR, ValueRangeEnum::ZERO_TO_255);
}

// The same image as the model takes it, computed directly.
at::Tensor as_model_input(const QueltTensor& image) {
    // The order matters: after the permute dimension 1 holds the channels, and flipping it turns
    // BGR into RGB. Division comes after the change to float, so that 255 becomes 1.0 and values
    // between keep their fraction. permute only changes strides, hence the contiguous at the end.
    return image.tensor.permute({0, 3, 1, 2}).flip({1}).to(at::kFloat).div(255.0f).contiguous();
}

TEST(ModelInputs, ByteBgrImageBecomesWhatTheRecordDeclares) {
    const auto record = parse_record(kImageRecord);
    // 8 and 12 are multiples of 4 and below 64, so the size rules accept them; they differ, so
    // swapped height and width would be noticed.
    const QueltTensor image = bgr_image(8, 12);
    const auto feed = quelt::ml_core::prepare_feed(record, {QueltIValue(image)});
    ASSERT_EQ(feed.size(), 1u);
    const QueltTensor t = feed[0].get_tensor();
    EXPECT_EQ(t.tensor.scalar_type(), at::kFloat);
    EXPECT_EQ(labels_of(t), "BCHW/RGB/ZERO_TO_ONE");
    // With no relative tolerance, 1e-7 leaves room for one float step just below 1, which is about
    // 6e-8: dividing by 255 and multiplying by its inverse may round differently.
    EXPECT_TRUE(at::allclose(t.tensor, as_model_input(image), 0, 1e-7));
    EXPECT_TRUE(image.tensor.sizes() == at::IntArrayRef({1, 8, 12, 3})) << "the input is left alone";
}

TEST(ModelInputs, SizeRulesRefuseWithTheirTexts) {
    const auto record = parse_record(kImageRecord);
    // Sizes are given as BHWC, but the texts name them as BCHW because the rules are checked on
    // the converted tensor: {1, 10, 12, 3} is reported as [1, 3, 10, 12], with the height in
    // dimension 2. The 68 of the second case is a multiple of 4, so that it breaks the upper bound
    // and nothing else.
    struct Case {
        const char* name;
        std::vector<int64_t> sizes;  // BHWC
        std::string log;
        std::string text;
    } cases[] = {
        {"not divisible",
         {1, 10, 12, 3},
         "size 10 not divisible by 4",
         "sizes check failed: input 0 ('image') of model painter has the sizes [1, 3, 10, 12]: size 10 of dimension 2 "
         "is "
         "not divisible by 4"},
        {"above the bound",
         {1, 8, 68, 3},
         "! 68 <= 64 for 3",
         "sizes check failed: input 0 ('image') of model painter has the sizes [1, 3, 8, 68]: size 68 of dimension 3 "
         "is "
         "above 64"},
        {"a batch above its bound",
         {2, 8, 8, 3},
         "! 2 <= 1 for 0",
         "sizes check failed: input 0 ('image') of model painter has the sizes [2, 3, 8, 8]: size 2 of dimension 0 is "
         "above 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The pixel values play no part in the size rules, so zeros are enough.
        const QueltTensor image(at::zeros(c.sizes, at::kByte), OrderEnum::BHWC, ColorFormatEnum::BGR,
                                ValueRangeEnum::ZERO_TO_255);
        // The traces of the broken rule are written at debug level, so that level must be on while
        // the capture reads them.
        const quelt_test::LogLevel debug(spdlog::level::debug);
        quelt::Logging::CaptureLog capture(0);
        const auto errors = expect_refusal<MessageToUserException>(
            [&] { quelt::ml_core::prepare_feed(record, {QueltIValue(image)}); }, c.text);
        // The complete text alone at error level; the broken rule traced at debug level.
        EXPECT_EQ(errors, (std::vector<std::string>{c.text}));
        EXPECT_TRUE(capture.contains(c.log, spdlog::level::debug));
        EXPECT_TRUE(capture.contains("check of sizes for input 0 failed", spdlog::level::debug));
    }

    // The rules alone.
    auto dims = record.inputs(0).input_sizes();
    // The labels say nothing about order, channels or range: check_input_sizes is called here
    // without any conversion before it.
    auto sized = [](std::vector<int64_t> sizes) {
        return QueltTensor(at::zeros(sizes), OrderEnum::UNKNOWN_ORDER, ColorFormatEnum::ARBITRARY_CHANNELS,
                           ValueRangeEnum::UNKNOWN_VALUE_RANGE);
    };
    // 64 equals the upper bound of dimension 2 and passes, so the bound is inclusive.
    EXPECT_TRUE(quelt::ml_core::check_input_sizes(sized({1, 3, 64, 4}), dims));
    quelt::Logging::CaptureLog capture;
    // Called directly, the check returns false and logs at error level, where prepare_feed throws
    // and leaves the rule as a debug trace. Three sizes against four rules are refused for their
    // number alone.
    EXPECT_FALSE(quelt::ml_core::check_input_sizes(sized({1, 3, 64}), dims));
    EXPECT_TRUE(capture.contains("sizes [1, 3, 64] break the size rules: it has 3 dimensions, the model takes 4",
                                 spdlog::level::err));
    // Dimension 1 now has the minimum 4 and still the maximum 3. The size 3 respects the maximum,
    // so the text must name the minimum.
    dims.Mutable(1)->set_min(4);  // below its bound
    EXPECT_FALSE(quelt::ml_core::check_input_sizes(sized({1, 3, 64, 4}), dims));
    EXPECT_TRUE(capture.contains("sizes [1, 3, 64, 4] break the size rules: size 3 of dimension 1 is below 4",
                                 spdlog::level::err));
}

// A conversion the record asks for and the input cannot take is refused with the input, the
// labels on both sides and the conversion's own reason in one text.
TEST(ModelInputs, ConversionsThatCannotBeMadeSayWhy) {
    // A bound of -1 sets no limit: the 4 x 4 image below passes with both bounds at -1. The sizes
    // therefore cannot cause the refusal, which leaves the conversion.
    const auto record = parse_record(R"(
name: "classifier"
inputs {
  name: "image"
  content { meta_tensor { data_type: FLOAT_32 normalization { norm: IMAGENET } order: BCHW color_format: BGR } }
  input_sizes { min: -1 max: -1 } input_sizes { min: -1 max: -1 } input_sizes { min: -1 max: -1 } input_sizes { min: -1 max: -1 }
}
)");
    // What FromCVMatOp gives for an imread matrix: no colour label.
    const QueltTensor unlabelled(at::zeros({1, 3, 4, 4}, at::kByte), OrderEnum::BCHW,
                                 ColorFormatEnum::ARBITRARY_CHANNELS, ValueRangeEnum::ZERO_TO_255);
    // The text lists type, range, order and colour format of the value first and of the record
    // second, then the conversion's reason.
    const std::string text =
        "input 0 ('image') of model classifier cannot be converted from QUELT_BYTE, ZERO_TO_255, BCHW, "
        "ARBITRARY_CHANNELS "
        "to FLOAT_32, IMAGENET, BCHW, BGR, which the record declares: cannot convert format: cannot handle "
        "ARBITRARY_CHANNELS in pre imagenet conversion (the IMAGENET range needs RGB, BGR or ARGB channels)";
    const auto errors = expect_refusal<MessageToUserException>(
        [&] { quelt::ml_core::prepare_feed(record, {QueltIValue(unlabelled)}); }, text);
    EXPECT_EQ(errors.back(), text);

    // Labelled BGR, the same bytes convert.
    QueltTensor labelled = unlabelled;
    // Only the label changes, not a pixel. The ImageNet mean and deviation differ by channel, so
    // the conversion must know which channel is which before it can apply them.
    labelled.color_format = ColorFormatEnum::BGR;
    EXPECT_EQ(labels_of(quelt::ml_core::prepare_feed(record, {QueltIValue(labelled)})[0].get_tensor()),
              "BCHW/BGR/IMAGENET");
}

TEST(ModelInputs, TextValuesAndOthers) {
    const auto record = parse_record(R"(
name: "reader"
inputs { name: "prompt" content { string_to_tokenize_message { tokenizer: 3 } } }
inputs { name: "scale" content { float_entry: 1 } }
)");
    const at::Tensor extra = at::ones({2});
    // The record describes two inputs and gets six values. The first is tokenized because its
    // descriptor asks for it, the float passes, and the four beyond the descriptors go through
    // with their kinds unchanged.
    const auto feed = quelt::ml_core::prepare_feed(
        record, {QueltIValue(std::string("a photo of a cat")), QueltIValue(2.5), tensor_value(extra), QueltIValue(7),
                 QueltIValue(std::vector<int64_t>{1, 2}), QueltIValue(nullptr)});
    ASSERT_EQ(feed.size(), 6u);
    const QueltTensor ids = feed[0].get_tensor();
    EXPECT_EQ(ids.tensor.scalar_type(), at::kLong);
    // One string becomes a batch of one row with 77 ids, and [0][0] below reads the first of them.
    EXPECT_TRUE(ids.tensor.sizes() == at::IntArrayRef({1, 77}));
    EXPECT_EQ(ids.tensor[0][0].item<int64_t>(), 49406);
    EXPECT_EQ(feed[1].get_double(), 2.5);
    // is_same compares the identity of the tensor, not its contents, so a copy with equal values
    // would fail.
    EXPECT_TRUE(feed[2].get_tensor().tensor.is_same(extra)) << "a tensor beyond the descriptors is passed as it is";
    EXPECT_EQ(feed[3].get_int(), 7);
    EXPECT_EQ(feed[4].get_int_list(), (std::vector<int64_t>{1, 2}));
    EXPECT_TRUE(feed[5].is_none());

    QueltIValue chat;
    // This value brings its own tokenizer, which goes before the one in the record. The type shows
    // it: the plain string above gave 64-bit ids from the record's tokenizer, this one gives
    // 32-bit ids.
    chat.variant() = QueltIValue::TextToTokenize{tokenizer::CHAT_TEMPLATE, "hello"};
    const auto chat_feed = quelt::ml_core::prepare_feed(record, {chat});
    EXPECT_EQ(chat_feed[0].get_tensor().tensor.scalar_type(), at::kInt) << "the chat template gives 32-bit ids";

    // Each list holds the logged error lines in order, and its last entry is also the text thrown.
    // Inputs are numbered from 0; the third value of the second case has no descriptor, so its
    // text has a number but no name.
    struct Case {
        const char* name;
        std::vector<QueltIValue> inputs;
        std::vector<std::string> errors;
    } cases[] = {
        {"a string the record describes otherwise",
         {QueltIValue(std::string("a")), QueltIValue(std::string("b"))},
         {"cannot handle input string",
          "input 1 ('scale') of model reader is a string, but the model record does not describe it as text to "
          "tokenize"}},
        {"a string the record does not describe",
         {QueltIValue(1), QueltIValue(1), QueltIValue(std::string("c"))},
         {"cannot handle input string",
          "input 2 of model reader is a string, but the model record does not describe this input"}},
        {"a device",
         {QueltIValue(basic_types::CPU)},
         {"cannot put enum basic_types::Device into i value in model", "abort",
          "input 0 ('prompt') of model reader cannot be a device"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The first check is on the exception and its text, the second on the complete log, so an
        // extra or missing error line fails as well.
        EXPECT_EQ(expect_refusal<MessageToUserException>([&] { quelt::ml_core::prepare_feed(record, c.inputs); },
                                                         c.errors.back()),
                  c.errors);
    }
}

TEST(ModelOutputs, MappedByTheRecord) {
    const auto record = parse_record(R"(
name: "teller"
outputs { name: "depth" content { meta_tensor { order: BCHW color_format: ARBITRARY_CHANNELS normalization { norm: UNKNOWN_VALUE_RANGE } } } }
outputs { name: "ids" content { meta_tensor { order: BC color_format: ARBITRARY_CHANNELS normalization { norm: UNKNOWN_VALUE_RANGE } } } }
outputs { name: "text" content { tokenize_to_string_message { tokenizer: 4 } } }
outputs { name: "counts" content { int_list_entry {} } }
outputs { name: "odd" content { int_list_entry {} } }
)");
    // Four dimensions fit the declared order BCHW; the ids below have two, for BC. A count that
    // does not fit is refused, as the next test shows.
    const at::Tensor depth = at::rand({1, 1, 4, 4});
    // 2^40 does not fit into 32 bits, so an id narrowed on the way would break the comparison
    // below.
    const at::Tensor ids = at::tensor({int64_t(1) << 40, int64_t(7)}).view({1, 2});
    // The chat template's ids of "hello", as its encoder gives them.
    const at::Tensor chat = quelt::ml_core::encode_chat_template("hello").tensor;
    // Five elements for five descriptors, matched by position. The last is a string where the
    // record declares a list of integers.
    const c10::IValue output = c10::ivalue::Tuple::create(
        {depth, ids, chat, c10::IValue(c10::List<int64_t>({3, 4})), c10::IValue(std::string("what"))});
    quelt::Logging::CaptureLog capture;
    const auto values = quelt::ml_core::outputs_to_values(output, record);
    ASSERT_EQ(values.size(), 5u);
    const QueltTensor d = values[0].get_tensor();
    // The output is labelled without being copied: the same tensor comes back.
    EXPECT_TRUE(d.tensor.is_same(depth));
    EXPECT_EQ(labels_of(d), "BCHW/ARBITRARY_CHANNELS/UNKNOWN_VALUE_RANGE");
    EXPECT_EQ(values[1].get_tensor().tensor.scalar_type(), at::kLong) << "integer outputs keep their type";
    EXPECT_TRUE(values[1].get_tensor().tensor.equal(ids));
    // The decoded text is searched, not compared, because the ids come from the chat template and
    // may decode to more than the word itself.
    EXPECT_NE(values[2].get_string().find("hello"), std::string::npos) << values[2].get_string();
    EXPECT_EQ(values[3].get_int_list(), (std::vector<int64_t>{3, 4}));
    // A value of a kind that cannot be cast becomes none and leaves an error line. The other four
    // outputs are still delivered.
    EXPECT_TRUE(values[4].is_none());
    EXPECT_TRUE(capture.contains("cannot cast IValue of type String", spdlog::level::err));

    // A list (the ONNX runner's form) maps the same way.
    auto one = parse_record(R"(name: "one" outputs { content { meta_tensor { order: BCHW } } })");
    // A list with one tensor for a record with one output gives one value, again the same tensor
    // and not a copy.
    EXPECT_TRUE(quelt::ml_core::outputs_to_values(c10::IValue(c10::List<at::Tensor>({depth})), one)[0]
                    .get_tensor()
                    .tensor.is_same(depth));
}

TEST(ModelOutputs, RefusalsWithTheirTexts) {
    auto one = parse_record(R"(name: "one" outputs { name: "y" content { meta_tensor { order: BCHW } } })");
    const at::Tensor t = at::ones({1, 1, 2, 2});
    // No value is what a run that ran out of memory gives: a plain failure the server retries.
    EXPECT_EQ(expect_refusal<QueltError>([&] { quelt::ml_core::outputs_to_values(c10::IValue(), one); },
                                         "cannot deal with this return type"),
              (std::vector<std::string>{"cannot deal with this return type", "cannot deal with this return type"}));
    // Another run would not cure these mismatches between output and record, so they are raised as
    // messages for the user, unlike the missing value above.
    struct Case {
        const char* name;
        c10::IValue output;
        model_metadata::ExportedModel record;
        std::vector<std::string> errors;
    } cases[] = {
        {"two outputs for one",
         c10::ivalue::Tuple::create({t, t}),
         one,
         {"cannot match 2 model outputs to 1 expected output types",
          "model one gave 2 outputs, its record describes 1"}},
        {"a number",
         c10::IValue(3.0),
         one,
         {"cannot deal with this return type", "model one gave a Double, not a tensor, tuple or list"}},
        {"dimensions against the order",
         c10::IValue(at::ones({2, 2})),
         one,
         {"sizes [2, 2] don't match order BCHW", "output 0 ('y') of model one: sizes [2, 2] don't match order BCHW"}},
        {"float token ids",
         c10::IValue(at::ones({1, 2})),
         parse_record(R"(name: "one" outputs { content { tokenize_to_string_message { tokenizer: 4 } } })"),
         {"token ids must be integers, the model gave Float",
          "output 0 of model one: token ids must be integers, the model gave Float"}},
        {"a tensor for a number",
         c10::IValue(t),
         parse_record(R"(name: "one" outputs { content { float_entry: 1 } })"),
         {"cannot map tensor", "output 0 of model one: cannot map tensor"}},
    };
    // A case logs two lines: the bare reason, then the sentence that names the model and, where
    // one output is to blame, its number. An output without a name in the record is given by
    // number alone, as in the case of the float token ids.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(expect_refusal<MessageToUserException>([&] { quelt::ml_core::outputs_to_values(c.output, c.record); },
                                                         c.errors.back()),
                  c.errors);
    }
}

// Both runners as the model at run time drives them: payload files in the engine's container,
// the feed converted by the record, the output mapped back.
class RunnersEndToEnd : public TempFolder {};

TEST_F(RunnersEndToEnd, ByteImageThroughBothRunners) {
    // The same key of 32 characters encodes the file and goes to the provider that loads it again.
    const std::string key = "abcdefghijklmnopqrstuvwxyz012345";
    // map_to_device loads onto the backend's device, which is the CPU for every backend here.
    const struct {
        basic_types::Backend backend;
        std::vector<char> model;
        bool map_to_device;
    } models[] = {{basic_types::TORCHSCRIPT_CPU_FP32, torchscript_conv(), false},
                  {basic_types::TORCHSCRIPT_CPU_FP32, torchscript_conv(), true},
                  {basic_types::ONNX_CPU_FP32, onnx_conv(), false}};
    // 16 and 20 are multiples of 4 within the bound of 64, as the size rules of the record ask.
    const QueltTensor image = bgr_image(16, 20);
    // Computed once from the image without a record or a runner, so the three models are measured
    // against the same tensor.
    const at::Tensor expected = reference_conv(as_model_input(image));
    for (const auto& m : models) {
        SCOPED_TRACE(basic_types::Backend_Name(m.backend) + (m.map_to_device ? " map_to_device" : ""));
        auto record = parse_record(kImageRecord);
        // Must be set before the runner is made, because the runner is constructed with this
        // record.
        if (m.map_to_device) record.mutable_torchscript_model()->set_map_to_device(true);
        // The table is const and the encoding changes the bytes in place, so it works on a copy.
        std::vector<char> file = m.model;
        ASSERT_TRUE(quelt::payload::encode_with_key(file, key, true));
        write(path("payload.bin"), file);
        // The file is read when the runner calls the provider, not here, so it must be on disk
        // before setup. The lambda captures this for path(), so the provider must not outlive the
        // test.
        quelt::ml_core::PayloadProvider provider = [this, key] {
            return quelt::payload::load_from_path(path("payload.bin"), true, key);
        };
        std::shared_ptr<quelt::ml_core::IModelRunner> runner;
        if (m.backend == basic_types::ONNX_CPU_FP32)
            runner = std::make_shared<quelt::ml_core::ONNXModelRunner>(provider, record);
        else
            runner = std::make_shared<quelt::ml_core::LibtorchModelRunner>(provider, record);
        // setup does the loading; the call of to afterwards names the same backend, which for the
        // TorchScript runner means no second load.
        ASSERT_NO_THROW(runner->setup(m.backend));
        runner->to(m.backend);
        // The record is used on both sides of the run: prepare_feed turns BHWC BGR bytes into the
        // declared RGB floats, and outputs_to_values puts the declared labels on the result.
        const c10::IValue out = runner->run(quelt::ml_core::prepare_feed(record, {QueltIValue(image)}), false, nullptr);
        const auto values = quelt::ml_core::outputs_to_values(out, record);
        ASSERT_EQ(values.size(), 1u);
        const QueltTensor painted = values[0].get_tensor();
        EXPECT_EQ(labels_of(painted), "BCHW/RGB/ZERO_TO_ONE");
        // The tolerance is needed because ONNX Runtime computes the convolution with kernels of
        // its own, whose sums may round differently from those of libtorch.
        EXPECT_TRUE(at::allclose(painted.tensor, expected, 1e-5, 1e-5));
    }
}

}  // namespace
