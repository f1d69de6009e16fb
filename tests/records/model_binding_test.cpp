// Binding an inference node to its model record: backend choice, output index, each size rule,
// device, and each misfit record refused with its text.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "records/model_binding.hpp"
#include "records/model_files.hpp"
#include "records/payload_container.hpp"
#include "quelt/core/error.hpp"
#include "quelt/logging.hpp"
#include "tests/core/refusal.hpp"
#include "tests/log_level.hpp"

namespace {

using namespace quelt::ml_core;
using B = basic_types::Backend;
using Rule = basic_types::ModelOutputDimensionDescriptorMessage;

// Gives what a model file holds: the serialized message wrapped in the container.
// encode_model_record replaces the vector's content in place, so what is returned is no longer a
// bare message.
std::vector<char> wrapped(const model_metadata::ExportedModel& record) {
    const std::string text = record.SerializeAsString();
    std::vector<char> bytes(text.begin(), text.end());
    encode_model_record(bytes);
    return bytes;
}

// Bytes in the engine's file wrapping, with a payload's key: what a payload file holds.
std::vector<char> payload_file() {
    // The content is arbitrary; only the wrapping matters. The misfit case below calls
    // payload_file() twice, once for the record and once for the byte count in the expected text,
    // so both calls have to give the same length.
    std::vector<char> bytes = {'o', 'n', 'n', 'x'};
    quelt::payload::encode_with_key(bytes, "0123456789abcdef0123456789abcdef", true);
    return bytes;
}

// One rule gives one output dimension. A fixed size other than -1 is the answer itself; with -1
// the size is read from dimension which_index of node input which_input and scaled by num / denom.
// Since a 0 in either num or denom means no scaling, rule(5) is just the size 5 and rule(-1,
// false, 1) passes input 1 through unchanged.
Rule rule(int fixed, bool ignore = false, int which_input = 0, int which_index = 0, int num = 0, int denom = 0) {
    Rule r;
    r.set_output_fixed_size(fixed);
    r.set_output_ignore(ignore);
    r.set_output_which_input(which_input);
    r.set_output_which_index(which_index);
    r.set_output_multiplier_num(num);
    r.set_output_multiplier_denom(denom);
    return r;
}

// A model with one BCHW tensor input (a second input of any kind) and one BCHW float output
// whose sizes follow `rules`.
model_metadata::ExportedModel model(std::vector<Rule> rules, std::vector<B> backends = {basic_types::ONNX_CPU_FP32}) {
    model_metadata::ExportedModel record;
    record.set_name("m");
    for (B b : backends) record.add_backends(b);
    record.add_inputs()->mutable_content()->mutable_meta_tensor()->set_order(basic_types::BCHW);
    // The second input has no content, yet it counts: rules may name inputs 0 and 1, while a rule
    // naming input 2 is refused because the model declares only two.
    record.add_inputs();
    auto* meta = record.add_outputs()->mutable_content()->mutable_meta_tensor();
    meta->set_order(basic_types::BCHW);
    meta->set_data_type(basic_types::FLOAT_32);
    meta->set_color_format(basic_types::L);
    // Order matters: rules[i] decides dimension i of output 0. Empty rules leave a tensor output
    // without sizes, enough for the cases that are refused before sizes are read or that swap the
    // content for another kind.
    for (const auto& r : rules) *record.mutable_outputs(0)->add_output_sizes() = r;
    return record;
}

// The output descriptors of node inputs: a tensor, an integer, a text.
model_metadata::ElementOptionsMessage tensor_descriptor(std::vector<int> sizes, basic_types::OrderMessage order) {
    model_metadata::ElementOptionsMessage descriptor;
    auto* meta = descriptor.mutable_meta_tensor();
    meta->set_order(order);
    // Sizes are stored in the order given, so they have to match `order`: 480 is at index 2 of {1,
    // 3, 480, 640} in BCHW, but at index 1 of {1, 480, 640, 3} in BHWC.
    for (int s : sizes) meta->add_sizes()->set_size(s);
    return descriptor;
}

// Setting the entry makes this an integer descriptor even though the value is 0. That 0 is not
// what a size rule reads: the number comes from source_value in int_input, which is why the
// SizeRules cases expect 7 and 10.
model_metadata::ElementOptionsMessage int_descriptor() {
    model_metadata::ElementOptionsMessage descriptor;
    descriptor.set_integer_entry(0);
    return descriptor;
}

model_metadata::ElementOptionsMessage text_descriptor() {
    model_metadata::ElementOptionsMessage descriptor;
    descriptor.set_text("hello");
    return descriptor;
}

BindingInput tensor_input(std::vector<int> sizes, basic_types::OrderMessage order) {
    return binding_input(tensor_descriptor(std::move(sizes), order));
}

// With std::nullopt the input is still an integer, but has no known value at binding time, so a
// rule that takes its size from it is refused with "cast failed".
BindingInput int_input(std::optional<int> source_value) { return binding_input(int_descriptor(), source_value); }

BindingInput text_input() { return binding_input(text_descriptor()); }

// Collects the bound sizes in order, so that one comparison covers both their number and their
// values.
std::vector<std::int64_t> sizes_of(const ModelBinding& binding) {
    std::vector<std::int64_t> sizes;
    for (const auto& d : binding.descriptor.meta_tensor().sizes()) sizes.push_back(d.size());
    return sizes;
}

const std::vector<B> kCpu = {basic_types::ONNX_CPU_FP32};
// The input used by most cases: index 2 is the height, 480, and index 3 the width, 640.
const BindingInput kImage = tensor_input({1, 3, 480, 640}, basic_types::BCHW);

// Each row binds output 0 of a fresh model and compares all its sizes. Scaling multiplies before
// it divides, in whole numbers: 7 * 3 / 2 is 21 / 2, so 10, where dividing first would give 9.
// Likewise 255 * 1 / 2 gives 127.
TEST(ModelBinding, SizeRules) {
    struct Case {
        const char* name;
        // One rule for each expected size, in the same order.
        std::vector<Rule> rules;
        // Node inputs by position. There may be fewer than the model's two, as long as no rule
        // names the one left out: most rows pass kImage alone.
        std::vector<BindingInput> inputs;
        std::vector<std::int64_t> sizes;
    } cases[] = {
        {"fixed sizes, 0 included", {rule(1), rule(0), rule(5)}, {kImage}, {1, 0, 5}},
        {"all schema defaults is the fixed size 0", {Rule()}, {kImage}, {0}},
        {"ignored is -1 and not scaled", {rule(-1, true, 0, 0, 1, 2)}, {kImage}, {-1}},
        {"half the input height", {rule(-1, false, 0, 2, 1, 2)}, {kImage}, {240}},
        {"BHWC input converted to the model's BCHW",
         {rule(-1, false, 0, 2, 1, 2)},
         {tensor_input({1, 480, 640, 3}, basic_types::BHWC)},
         {240}},
        {"truncated toward zero",
         {rule(-1, false, 0, 3, 1, 2)},
         {tensor_input({1, 1, 1, 255}, basic_types::BCHW)},
         {127}},
        {"a zero multiplier leaves the size",
         {rule(-1, false, 0, 3, 0, 2), rule(-1, false, 0, 3, 3, 0)},
         {kImage},
         {640, 640}},
        {"integer source value, scaled", {rule(-1, false, 1, 0, 3, 2)}, {kImage, int_input(7)}, {10}},
        {"integer source ignores the index", {rule(-1, false, 1, 9)}, {kImage, int_input(7)}, {7}},
    };
    for (const auto& c : cases) {
        // The inputs carry their own order. In the BHWC row index 2 of the raw sizes is 640, so
        // the expected 240 is reached only if the sizes are reordered to the model's BCHW before
        // the rule picks index 2.
        const auto binding = bind_model_record(wrapped(model(c.rules)), 0, kCpu, c.inputs);
        EXPECT_EQ(sizes_of(binding), c.sizes) << c.name;
        EXPECT_EQ(binding.model_ident, "m");
        // Order, type and colour stay as the record declares them; the device is the backend's.
        EXPECT_EQ(binding.descriptor.meta_tensor().order(), basic_types::BCHW) << c.name;
        EXPECT_EQ(binding.descriptor.meta_tensor().data_type(), basic_types::FLOAT_32) << c.name;
        EXPECT_EQ(binding.descriptor.meta_tensor().color_format(), basic_types::L) << c.name;
        EXPECT_EQ(binding.descriptor.meta_tensor().device(), basic_types::CPU) << c.name;
    }
}

// A binding is kept and given again for the same record bytes, output, backends and inputs;
// anything else that differs is bound anew.
TEST(ModelBinding, KeptBindingsServeOnlyTheirOwnInputsAndBackends) {
    const std::vector<char> bytes = wrapped(model({rule(-1, false, 0, 2, 1, 2)}, {basic_types::ONNX_CPU_FP32}));
    // Differs from kImage in the height alone, so a binding kept for kImage and wrongly given here
    // would show 240 where 50 is expected.
    const BindingInput small = tensor_input({1, 3, 100, 640}, basic_types::BCHW);
    // The same picture as `small` once it is converted to BCHW, but with other raw sizes and
    // another order. Both give 100 / 2 = 50; reading index 2 without the conversion would give 640
    // / 2 = 320.
    const BindingInput lying = tensor_input({1, 100, 640, 3}, basic_types::BHWC);
    // The sequence is the test: kImage twice in a row can be answered by the kept binding, `small`
    // must not be, and kImage after `small` must give 240 again. All six calls use the same bytes,
    // output and backends, so only the inputs can tell them apart.
    for (const auto& [inputs, height] : std::vector<std::pair<std::vector<BindingInput>, std::int64_t>>{
             {{kImage}, 240}, {{kImage}, 240}, {{small}, 50}, {{kImage}, 240}, {{lying}, 50}, {{small}, 50}})
        EXPECT_EQ(sizes_of(bind_model_record(bytes, 0, kCpu, inputs)), std::vector<std::int64_t>{height});
    // Output 0 of these bytes has just been bound several times with the same backends and inputs.
    // Asking for output 1 must still reach the index check and not be answered from a kept
    // binding.
    quelt_test::expect_refusal<QueltError>([&] { bind_model_record(bytes, 1, kCpu, {kImage}); },
                                           "You are trying to access a model output at an index not defined. Output "
                                           "1 was asked for; model m has 1 output (index 0).");
    // Here only the requested backend differs. The engine runs it, but the record does not offer
    // it, so a binding kept for ONNX_CPU_FP32 must not be given.
    quelt_test::expect_refusal<QueltError>(
        [&] { bind_model_record(bytes, 0, {basic_types::TORCHSCRIPT_CPU_FP32}, {kImage}); },
        "no compatible backend is available for model m: asked for TORCHSCRIPT_CPU_FP32; the record offers "
        "ONNX_CPU_FP32; this engine runs ONNX_CPU_FP32, TORCHSCRIPT_CPU_FP32, ONNX_DML_FP32, ONNX_DML_FP16");
}

// A backend is usable only if it is asked for, offered by the record and run by this engine.
// ONNX_DML_FP32 is asked for first, but the record offers ONNX_CPU_FP32 alone, so the second
// request is taken and the device is the CPU. No node inputs are needed, because the one rule is a
// fixed size.
TEST(ModelBinding, BackendChoice) {
    const quelt_test::LogLevel info;  // the lines read here are diagnostics
    quelt::Logging::CaptureLog capture;
    const auto binding =
        bind_model_record(wrapped(model({rule(1)})), 0, {basic_types::ONNX_DML_FP32, basic_types::ONNX_CPU_FP32}, {});
    EXPECT_EQ(binding.descriptor.meta_tensor().device(), basic_types::CPU);
    EXPECT_TRUE(capture.contains("create m", spdlog::level::info));
    // A CUDA TorchScript record binds to the CPU TorchScript backend.
    EXPECT_NO_THROW(bind_model_record(wrapped(model({rule(1)}, {basic_types::TORCHSCRIPT_CUDA_FP32})), 0,
                                      {basic_types::TORCHSCRIPT_CUDA_FP32, basic_types::TORCHSCRIPT_CPU_FP32}, {}));
}

TEST(ModelBinding, NonTensorOutputsKeepTheirDescriptor) {
    // Output 0 starts as a tensor without sizes and is turned into an integer list on the next
    // line; the tokenizer output added after it gets index 1.
    auto record = model({});
    record.mutable_outputs(0)->mutable_content()->mutable_int_list_entry()->add_ints(3);
    record.add_outputs()->mutable_content()->mutable_tokenize_to_string_message()->set_tokenizer(4);
    for (const auto& [index, log] :
         {std::pair<int, const char*>{0, "will return a integer list"}, {1, "will return a string"}}) {
        const quelt_test::LogLevel info;  // the lines read here are diagnostics
        quelt::Logging::CaptureLog capture;
        const auto binding = bind_model_record(wrapped(record), index, kCpu, {});
        // Compares the serialized content, so the whole descriptor has to come through unchanged,
        // including the listed 3 and the tokenizer value 4, and not just its kind.
        EXPECT_EQ(binding.descriptor.SerializeAsString(), record.outputs(index).content().SerializeAsString());
        EXPECT_TRUE(capture.contains(log, spdlog::level::info));
    }
}

// Each row lists all the error lines its call must log, in order, and the last one is also the
// text of the thrown QueltError. Rewording, adding or reordering a message on these paths
// therefore breaks the row.
TEST(ModelBinding, MisfitRecordsAreRefusedWithTheirTexts) {
    auto text_output = model({});
    // Replaces the tensor that model() put there. The three variants built here (text, no content
    // at all, a number) are refused alike, with "cannot set inference output type".
    text_output.mutable_outputs(0)->mutable_content()->set_text("x");
    auto no_content = model({});
    no_content.mutable_outputs(0)->clear_content();
    auto number_output = model({});
    number_output.mutable_outputs(0)->mutable_content()->set_float_entry(1);
    // The expected text quotes the length, 5 bytes, so a change in the number of entries has to be
    // made there too.
    const std::vector<char> garbage = {'\x12', '\x03', '\xc3', '\x28', 'x'};

    struct Case {
        const char* name;
        // Captures the records above by reference and runs only in the loop below, while they are
        // still alive.
        std::function<void()> call;
        // Must hold at least one line, because the loop takes back() as the refusal's text.
        std::vector<std::string> error_lines;
    } cases[] = {
        {"record does not parse",
         [&] { bind_model_record(garbage, 0, kCpu, {}); },
         {"cannot deobfuscate", "could not read protobuf file", "internal error: wrong model format",
          "error: wrong model format: the model record (5 bytes) is neither a record written by quelt-export-model nor "
          "a bare model_metadata.ExportedModel message"}},
        // No bytes would parse as a record without a name or outputs.
        {"no bytes",
         [&] { bind_model_record({}, 0, kCpu, {}); },
         {"internal error: wrong model format", "error: wrong model format: the model record is empty (0 bytes)"}},
        {"a payload file given as the record",
         [&] { bind_model_record(payload_file(), 0, kCpu, {}); },
         {"could not read protobuf file", "internal error: wrong model format",
          "error: wrong model format: the model record (" + std::to_string(payload_file().size()) +
              " bytes) is wrapped as an engine file, but not with the model key around a model_metadata.ExportedModel "
              "message (a payload file or saved tensor given as a record?)"}},
        {"index equal to the output count",
         [&] { bind_model_record(wrapped(model({})), 1, kCpu, {}); },
         {"You are trying to access a model output at an index not defined. Output 1 was asked for; model m has 1 "
          "output (index 0)."}},
        {"negative index",
         [&] { bind_model_record(wrapped(model({})), -1, kCpu, {}); },
         {"You are trying to access a model output at an index not defined. Output -1 was asked for; model m has 1 "
          "output (index 0)."}},
        {"record without name or outputs",
         [&] { bind_model_record(wrapped(model_metadata::ExportedModel()), 0, kCpu, {}); },
         {"You are trying to access a model output at an index not defined. Output 0 was asked for; the model (its "
          "record has no name) has no outputs."}},
        {"no requested backend",
         [&] {
             // The record lists ONNX_DML_FP16 first, yet the expected lines name ONNX_CPU_FP32
             // first: the report does not follow the record's order. With nothing asked for,
             // "query backends:" is followed directly by "model backends:".
             bind_model_record(wrapped(model({}, {basic_types::ONNX_DML_FP16, basic_types::ONNX_CPU_FP32})), 0, {}, {});
         },
         {"query backends:", "model backends:", "ONNX_CPU_FP32", "ONNX_DML_FP16",
          "no compatible backend is available for model m: asked for no backend; the record offers ONNX_CPU_FP32, "
          "ONNX_DML_FP16; this engine runs ONNX_CPU_FP32, TORCHSCRIPT_CPU_FP32, ONNX_DML_FP32, ONNX_DML_FP16"}},
        {"MPS-only record",
         [&] {
             // Asked for and offered, but not run by this engine. Asking for TORCHSCRIPT_CPU_FP32
             // as well does not help: a CUDA TorchScript record may bind to the CPU backend, as
             // BackendChoice shows, but an MPS one does not.
             bind_model_record(wrapped(model({}, {basic_types::TORCHSCRIPT_MPS_FP32})), 0,
                               {basic_types::TORCHSCRIPT_MPS_FP32, basic_types::TORCHSCRIPT_CPU_FP32}, {});
         },
         {"query backends:", "TORCHSCRIPT_MPS_FP32", "TORCHSCRIPT_CPU_FP32", "model backends:", "TORCHSCRIPT_MPS_FP32",
          "no compatible backend is available for model m: asked for TORCHSCRIPT_MPS_FP32, TORCHSCRIPT_CPU_FP32; the "
          "record offers TORCHSCRIPT_MPS_FP32; this engine runs ONNX_CPU_FP32, TORCHSCRIPT_CPU_FP32, ONNX_DML_FP32, "
          "ONNX_DML_FP16"}},
        {"record without backends, asked for ONNX",
         [&] { bind_model_record(wrapped(model({}, {})), 0, kCpu, {}); },
         {"query backends:", "ONNX_CPU_FP32", "model backends:", "TORCHSCRIPT_CUDA_FP32", "TORCHSCRIPT_MPS_FP32",
          "TORCHSCRIPT_CPU_FP32",
          "no compatible backend is available for model m: asked for ONNX_CPU_FP32; the record lists no backends, "
          "which "
          "stands for TORCHSCRIPT_CUDA_FP32, TORCHSCRIPT_MPS_FP32, TORCHSCRIPT_CPU_FP32; this engine runs "
          "ONNX_CPU_FP32, TORCHSCRIPT_CPU_FP32, ONNX_DML_FP32, ONNX_DML_FP16"}},
        {"text output",
         [&] { bind_model_record(wrapped(text_output), 0, kCpu, {}); },
         {"cannot set inference output type"}},
        {"output without content",
         [&] { bind_model_record(wrapped(no_content), 0, kCpu, {}); },
         {"cannot set inference output type"}},
        {"number output",
         [&] { bind_model_record(wrapped(number_output), 0, kCpu, {}); },
         {"cannot set inference output type"}},
        {"rule names a missing node input",
         [&] { bind_model_record(wrapped(model({rule(-1, false, 3)})), 0, kCpu, {kImage}); },
         {"requested input: 3", "not enough inputs"}},
        {"rule names a negative input",
         [&] { bind_model_record(wrapped(model({rule(-1, false, -1)})), 0, kCpu, {kImage}); },
         {"requested input: -1", "not enough inputs"}},
        {"rule names an input the model lacks",
         [&] {
             // Three node inputs are passed so that input 2 exists at the node and the first check
             // succeeds. The model declares only two inputs, so the second check refuses it, with
             // the longer text "from model def".
             bind_model_record(wrapped(model({rule(-1, false, 2)})), 0, kCpu, {kImage, kImage, kImage});
         },
         {"requested input: 2", "not enough inputs from model def"}},
        {"integer input that is no integer source",
         [&] {
             // Input 1 exists for both node and model, so both count checks are met and the
             // missing source value is what stops the binding. The 0 held in the descriptor is not
             // used in its place.
             bind_model_record(wrapped(model({rule(-1, false, 1)})), 0, kCpu, {kImage, int_input(std::nullopt)});
         },
         {"cast failed"}},
        {"text input",
         [&] {
             // A text has neither dimensions nor an integer value to take a size from. The same
             // line is expected twice: both entries are logged, and the last is also the refusal's
             // text.
             bind_model_record(wrapped(model({rule(-1, false, 1)})), 0, kCpu, {kImage, text_input()});
         },
         {"cannot fetch input size", "cannot fetch input size"}},
        {"size index beyond the input's dimensions",
         [&] { bind_model_record(wrapped(model({rule(-1, false, 0, 4)})), 0, kCpu, {kImage}); },
         {"requested input size index 4 outside the 4 dimensions of input 0", "input size index out of range"}},
    };
    for (const auto& c : cases) {
        const auto lines = quelt_test::expect_refusal<QueltError>(c.call, c.error_lines.back());
        // Compares the complete list, so an extra or missing error line fails the row even when
        // the thrown text is right.
        EXPECT_EQ(lines, c.error_lines) << c.name;
    }
}

// A damaged record must never take the process down. Each of 2,000 damaged records is bound in
// a process of its own, so one crash cannot hide behind another: bind_record_child forks once per
// record (a fork of this program, which holds the whole engine, costs tens of milliseconds) and
// prints "bound" when the record bound, "refused" when it was refused, and anything else (a
// signal) is a failure.
TEST(ModelBinding, MalformedRecordsBindOrThrowInAFreshProcess) {
    // The four rules take different paths: half of the input height (240), the integer 7 scaled to
    // 10, an ignored size and the fixed size 4. Damage can therefore land in the data of each of
    // them.
    auto rich = model({rule(-1, false, 0, 2, 1, 2), rule(-1, false, 1, 0, 3, 2), rule(-1, true), rule(4)});
    // Output 1 is an integer list, so index 1 is valid in the undamaged record and leads to the
    // path for outputs that are not tensors.
    rich.add_outputs()->mutable_content()->mutable_int_list_entry();
    const std::string serialized = rich.SerializeAsString();
    // The node inputs as the child reads them: each output descriptor with an integer source's value.
    const std::vector<std::pair<model_metadata::ElementOptionsMessage, std::optional<int>>> inputs = {
        {tensor_descriptor({1, 3, 480, 640}, basic_types::BCHW), std::nullopt},
        {int_descriptor(), 7},
        {text_descriptor(), std::nullopt},
        {tensor_descriptor({1, 480, 640, 3}, basic_types::BHWC), std::nullopt}};
    // The undamaged record offers only the last of these. The other two give a record whose
    // backend entry was damaged a chance to match something else.
    const std::vector<B> backends = {basic_types::ONNX_DML_FP32, basic_types::TORCHSCRIPT_CPU_FP32,
                                     basic_types::ONNX_CPU_FP32};

    // The request file bind_record_child reads: backends, inputs, then each record with its index.
    std::string requests;
    // Appends the raw bytes of the value in this machine's byte order. The callers cast to a type
    // of fixed width first, because the helper has to read back exactly the same widths.
    auto put = [&](auto value) { requests.append(reinterpret_cast<const char*>(&value), sizeof value); };
    // A 32-bit length followed by the bytes, so records may be empty or hold zero bytes and
    // newlines without confusing the reader.
    auto put_bytes = [&](const std::string& bytes) {
        put(static_cast<std::uint32_t>(bytes.size()));
        requests += bytes;
    };
    put(static_cast<std::uint32_t>(backends.size()));
    for (B b : backends) put(static_cast<std::int32_t>(b));
    put(static_cast<std::uint32_t>(inputs.size()));
    // Each input takes the same fields whether or not it has a value: descriptor, a one-byte flag,
    // then four bytes of value, 0 when there is none. Leaving the value out would shift all that
    // follows.
    for (const auto& [descriptor, value] : inputs) {
        put_bytes(descriptor.SerializeAsString());
        put(static_cast<std::uint8_t>(value.has_value()));
        put(static_cast<std::int32_t>(value.value_or(0)));
    }

    // The undamaged record goes first, with index 0. That makes 2,001 records in the file, while
    // the check below expects exactly 2,000 verdicts, so verdict i belongs to damaged record i and
    // not to this one.
    put_bytes(serialized);
    put(static_cast<std::int32_t>(0));

    // The fixed seed gives the same records on each run of the same build, so a reported record
    // number can be looked into again. Adding or removing a draw anywhere below changes the
    // records that follow.
    std::mt19937 random(20261212);
    // Works on its own copy and makes one to four edits, so `serialized` stays intact for the next
    // record.
    auto mutate = [&](std::string bytes) {
        const int edits = 1 + static_cast<int>(random() % 4);
        // Erasing can empty the string; the loop then has to stop, since the next line takes a
        // remainder by its size.
        for (int e = 0; e < edits && !bytes.empty(); ++e) {
            const std::size_t at = random() % bytes.size();
            // The first two edits keep the length, the third removes up to eight bytes (fewer near
            // the end, where erase stops by itself) and the last inserts one to four copies of a
            // byte. Changes in length make the sizes stored inside the message disagree with what
            // follows them.
            switch (random() % 4) {
                case 0: bytes[at] = static_cast<char>(bytes[at] ^ (1 << (random() % 8))); break;
                case 1: bytes[at] = static_cast<char>(random()); break;
                case 2: bytes.erase(at, 1 + random() % 8); break;
                default: bytes.insert(at, std::string(1 + random() % 4, static_cast<char>(random()))); break;
            }
        }
        return bytes;
    };
    constexpr int kRecords = 2000;
    // Half of the records (even i) are damaged before wrapping. A quarter (i % 4 == 1) are damaged
    // after it, and the remaining quarter (i % 4 == 3) are damaged without a container.
    for (int i = 0; i < kRecords; ++i) {
        std::vector<char> record;
        if (i % 2 == 0) {
            // Damage inside the container: the parser sees it.
            const std::string inner = mutate(serialized);
            record.assign(inner.begin(), inner.end());
            // Wrapping comes after the damage, so the container itself is intact and the damaged
            // message gets as far as the parser.
            encode_model_record(record);
        } else {
            // Damage to the wrapped bytes, or to a record stored without the container.
            std::vector<char> whole(serialized.begin(), serialized.end());
            if (i % 4 == 1) encode_model_record(whole);
            const std::string damaged = mutate(std::string(whole.begin(), whole.end()));
            record.assign(damaged.begin(), damaged.end());
        }
        // Gives -1 to 2. Usually it is 0, 1 or 2; for each seventh record it is one less, the only
        // way to reach -1. The undamaged record has outputs 0 and 1, so both ends lie outside it.
        const int index = static_cast<int>(random() % 3) - (i % 7 == 0 ? 1 : 0);
        put_bytes(std::string(record.begin(), record.end()));
        put(static_cast<std::int32_t>(index));
    }
    // The process id keeps test programs running at the same time from writing to the same file.
    const std::string request_file = ::testing::TempDir() + "bind_records_" + std::to_string(::getpid());
    {
        // The block closes the stream, and so writes out what it still buffers, before the helper
        // opens the file.
        std::ofstream out(request_file, std::ios::binary);
        out << requests;
        ASSERT_TRUE(out.good()) << request_file;
    }

    // Standard output only: the children's parser warnings go to standard error, as they would
    // here. LD_BIND_NOW: the helper resolves its symbols once, not again in each child.
    FILE* pipe = ::popen(("LD_BIND_NOW=1 " + std::string(BIND_RECORD_CHILD) + " " + request_file).c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::vector<std::string> verdicts;
    // Room for a verdict and its newline. A line of 64 characters or more would be read as several
    // verdicts and upset the count checked below.
    char line[64];
    while (std::fgets(line, sizeof line, pipe) != nullptr) verdicts.emplace_back(line, std::strcspn(line, "\n"));
    // Waits for the helper to end and gives its wait status, so the request file is removed only
    // once nobody reads it.
    const int status = ::pclose(pipe);
    std::remove(request_file.c_str());
    // This is the status of the helper itself. A record that crashes its forked child shows up as
    // a verdict line instead.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "bind_record_child failed: status " << status;
    // Has to stop the test on a mismatch, because the loop below indexes verdicts up to kRecords.
    ASSERT_EQ(verdicts.size(), static_cast<std::size_t>(kRecords));

    int bound = 0;
    int refused = 0;
    for (int i = 0; i < kRecords; ++i) {
        // Stops at the first bad verdict and names its record; i % 4 then tells how that record
        // was damaged.
        ASSERT_TRUE(verdicts[i] == "bound" || verdicts[i] == "refused")
            << "record " << i << " ended the process: " << verdicts[i];
        (verdicts[i] == "bound" ? bound : refused)++;
    }
    // Both outcomes occur: the damage reaches past the parser.
    EXPECT_GT(bound, 0);
    // Without a single refusal the damage would be too mild to show anything; without a single
    // binding, too heavy.
    EXPECT_GT(refused, 0);
}

}  // namespace
