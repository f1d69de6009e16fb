// quelt-export-model end to end: a TorchScript module and an ONNX model made here, exported
// into payload files or inline, read back through the engine's readers; every refusal exits
// non-zero with its message and leaves no file behind.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <ATen/core/Tensor.h>
#include <ATen/ops/full.h>
#include <ATen/ops/ones.h>
#include <onnx/onnx_pb.h>
#include <torch/csrc/jit/api/module.h>
#include <torch/csrc/jit/serialization/import.h>

#include "tests/records/files_test_support.hpp"
#include "records/sha256.hpp"
#include "records/model_files.hpp"
#include "records/payload_container.hpp"
#include "quelt/core/raw_memory.hpp"
#include "quelt/evaluation/graph_evaluator.hpp"
#include "quelt/ops/handles.hpp"
#include "quelt/ops/nodes.hpp"
#include "quelt/workload_management/world.hpp"
#include "tests/command_output.hpp"

namespace {

using quelt_test::TempFolder;

const std::string kId = "abcdefghijklmnopqrstuvwxyz012345";

std::vector<char> torchscript_module_bytes() {
    torch::jit::Module module("TinyModule");
    module.define(R"(
def forward(self, x):
    return x * 2.0 + 1.0
)");
    std::ostringstream stream;
    module.save(stream);
    const std::string text = stream.str();
    return std::vector<char>(text.begin(), text.end());
}

std::vector<char> onnx_model_bytes() {
    onnx::ModelProto model;
    model.set_ir_version(7);
    model.set_producer_name("quelt-test");
    auto* opset = model.add_opset_import();
    opset->set_domain("");
    opset->set_version(13);
    auto* graph = model.mutable_graph();
    graph->set_name("identity");
    auto* node = graph->add_node();
    node->set_op_type("Identity");
    node->add_input("x");
    node->add_output("y");
    for (auto* info : {graph->add_input(), graph->add_output()}) {
        info->set_name(info == &graph->input(0) ? "x" : "y");
        auto* tensor = info->mutable_type()->mutable_tensor_type();
        tensor->set_elem_type(onnx::TensorProto::FLOAT);
        tensor->mutable_shape()->add_dim()->set_dim_value(4);
    }
    const std::string text = model.SerializeAsString();
    return std::vector<char>(text.begin(), text.end());
}

// The tool of the build tree, or the one QUELT_EXPORT_TOOL names (an installed copy).
std::string tool_path() {
    const char* chosen = std::getenv("QUELT_EXPORT_TOOL");
    return chosen != nullptr && *chosen != '\0' ? chosen : QUELT_EXPORT_TOOL;
}

quelt_test::CommandOutput run_tool(const std::string& arguments) {
    return quelt_test::run_command(tool_path() + " " + arguments);
}

class ExportTool : public TempFolder {
protected:
    void SetUp() override {
        TempFolder::SetUp();
        write(path("module.pt"), torchscript_module_bytes());
        write(path("model.onnx"), onnx_model_bytes());
    }
    std::string record_file(const std::string& name, const std::string& text) {
        write(path(name), std::vector<char>(text.begin(), text.end()));
        return path(name).string();
    }
    std::string args(const std::string& record, const std::string& payload, const std::string& out,
                     bool inline_payload = false) {
        return "--record " + record + " --payload " + payload + " --out " + out + (inline_payload ? " --inline" : "");
    }
    static model_metadata::ExportedModel read_record(const std::filesystem::path& p) {
        model_metadata::ExportedModel record;
        EXPECT_TRUE(quelt::ml_core::parse_exported_model(read(p), record));
        return record;
    }
};

// An inference handle over an exported record, asking for these backends.
quelt::ops::InferenceOp inference_handle(const std::filesystem::path& record,
                                         std::vector<basic_types::Backend> backends) {
    quelt::ml_core::InferenceArgsCollection args;
    args.inference_args.backends = std::move(backends);
    std::ifstream in(record, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return quelt::ops::InferenceOp(bytes, {}, args, 0, record.parent_path().string());
}

const char* kTorchScriptRecord = R"(
name: "tiny_ts"
pretty_name: "Tiny TorchScript"
backends: TORCHSCRIPT_CPU_FP32
torchscript_model { id: "abcdefghijklmnopqrstuvwxyz012345" payload { filename: "tiny_ts_payload" } }
outputs { content { meta_tensor { order: BCHW data_type: FLOAT_32 } } }
)";

const char* kOnnxRecord = R"(
name: "tiny_onnx"
backends: ONNX_CPU_FP32
onnx_payload { payload { filename: "ignored_when_inline" } }
outputs { content { int_list_entry {} } }
)";

TEST_F(ExportTool, TorchScriptIntoAPayloadFile) {
    const auto out = path("out");
    const auto run =
        run_tool(args(record_file("ts.txt", kTorchScriptRecord), path("module.pt").string(), out.string()));
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.output,
              "wrote " + (out / "tiny_ts_payload.bin").string() + "\nwrote " + (out / "tiny_ts.model").string() + "\n");
    EXPECT_EQ(listing(out), (std::vector<std::string>{"tiny_ts.model", "tiny_ts_payload.bin"}));

    const auto record = read_record(out / "tiny_ts.model");
    EXPECT_EQ(record.name(), "tiny_ts");
    EXPECT_EQ(record.torchscript_model().id(), kId);
    EXPECT_EQ(record.torchscript_model().payload().filename(), "tiny_ts_payload");
    // The digest that seals the payload file's bytes as written.
    const std::vector<char> written = read(out / "tiny_ts_payload.bin");
    EXPECT_EQ(record.torchscript_model().payload().sha256(),
              quelt::payload::sha256_hex(written.data(), written.size()));
    EXPECT_EQ(record.backends(0), basic_types::TORCHSCRIPT_CPU_FP32);

    // The inference handle binds to the exported record while the graph is built.
    const quelt::ops::InferenceOp op = inference_handle(out / "tiny_ts.model", {basic_types::TORCHSCRIPT_CPU_FP32});
    EXPECT_EQ(dynamic_cast<const quelt::InferenceOp&>(*op.node).params.model_ident.value, "tiny_ts");
    EXPECT_EQ(op.node->get_order(), quelt::ml_core::OrderEnum::BCHW);
    EXPECT_EQ(op.node->get_device(), quelt::ml_core::DeviceEnum::CPU);

    const auto payload =
        quelt::payload::load_from_path(out / "tiny_ts_payload.bin", true, record.torchscript_model().id());
    ASSERT_TRUE(payload);
    EXPECT_EQ(*payload, read(path("module.pt")));
    std::istringstream stream(std::string(payload->begin(), payload->end()));
    auto module = torch::jit::load(stream);
    const auto y = module.forward({at::ones({2})}).toTensor();
    EXPECT_TRUE(y.equal(at::full({2}, 3.0)));
}

// libtorch comes with a module the tool loads for TorchScript payloads only: a copy of the tool
// without it still exports ONNX models, and refuses a TorchScript payload saying where it looked.
TEST_F(ExportTool, WithoutItsTorchScriptModuleOnlyTorchScriptIsRefused) {
    // An installed tool finds its libraries relative to its own folder: a copy elsewhere would not start.
    if (std::getenv("QUELT_EXPORT_TOOL") != nullptr) GTEST_SKIP() << "checked with the build tree's tool";
    const std::filesystem::path alone = path("alone");
    std::filesystem::create_directories(alone);
    std::filesystem::copy_file(tool_path(), alone / "quelt-export-model");
    const std::string tool = (alone / "quelt-export-model").string();
    const std::string out = path("out").string();

    const auto onnx = quelt_test::run_command(
        tool + " " + args(record_file("onnx.txt", kOnnxRecord), path("model.onnx").string(), out, true));
    EXPECT_EQ(onnx.status, 0) << onnx.output;

    const auto ts = quelt_test::run_command(
        tool + " " + args(record_file("ts.txt", kTorchScriptRecord), path("module.pt").string(), out));
    EXPECT_EQ(ts.status, 1);
    const std::string module = std::filesystem::path(QUELT_TORCHSCRIPT_CHECK).filename().string();
    const std::string lib = alone.string() + "/" + QUELT_TOOL_LIBDIR_FROM_BINDIR;
    EXPECT_EQ(ts.output, "quelt-export-model: the TorchScript check cannot run: " + module + " is neither in " +
                             alone.string() + " nor in " + lib + " (cannot load " + lib + "/" + module + ": " + lib +
                             "/" + module + ": cannot open shared object file: No such file or directory)\n");
}

TEST_F(ExportTool, OnnxInlineWithAMadeKey) {
    const auto out = path("out");
    const auto run =
        run_tool(args(record_file("onnx.txt", kOnnxRecord), path("model.onnx").string(), out.string(), true));
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(listing(out), std::vector<std::string>{"tiny_onnx.model"});

    const auto record = read_record(out / "tiny_onnx.model");
    const std::string& id = record.onnx_payload().id();
    EXPECT_EQ(id.size(), 32u);
    ASSERT_EQ(record.onnx_payload().payload().payload_case(), model_metadata::ModelPayloadMessage::kRawBytes);
    std::vector<char> bytes(record.onnx_payload().payload().raw_bytes().begin(),
                            record.onnx_payload().payload().raw_bytes().end());
    EXPECT_EQ(record.onnx_payload().payload().sha256(), quelt::payload::sha256_hex(bytes.data(), bytes.size()));
    ASSERT_TRUE(quelt::payload::decode_with_key(bytes, id));
    EXPECT_EQ(bytes, read(path("model.onnx")));
    onnx::ModelProto model;
    ASSERT_TRUE(model.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
    EXPECT_EQ(model.graph().node(0).op_type(), "Identity");
    const quelt::ops::InferenceOp op =
        inference_handle(out / "tiny_onnx.model", {basic_types::ONNX_DML_FP16, basic_types::ONNX_CPU_FP32});
    EXPECT_EQ(dynamic_cast<const quelt::InferenceOp&>(*op.node).params.model_ident.value, "tiny_onnx");
    EXPECT_TRUE(op.node->descriptor.has_int_list_entry());
}

TEST_F(ExportTool, HelpExplainsTheCommandLine) {
    const auto run = run_tool("--help");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output.rfind("Usage: quelt-export-model --record DESC --payload MODEL --out DIR [--inline]\n", 0), 0u)
        << run.output;
}

TEST_F(ExportTool, RefusalsLeaveNothingBehind) {
    const std::string ts = record_file("ts.txt", kTorchScriptRecord);
    const std::string onnx = record_file("onnx.txt", kOnnxRecord);
    const std::string module = path("module.pt").string();
    const std::string model = path("model.onnx").string();
    const std::string out = path("out").string();
    write(path("plain"), {'x'});
    const std::string help_hint = "Run \"quelt-export-model --help\" for the command line.\n";
    struct Case {
        const char* name;
        std::string arguments;
        int status;
        std::string message;
    } cases[] = {
        {"no arguments", "", 2, "quelt-export-model: missing --record DESC\n" + help_hint},
        {"unknown argument", args(ts, module, out) + " --fast", 2,
         "quelt-export-model: unknown argument \"--fast\"\n" + help_hint},
        {"option without value", "--record", 2, "quelt-export-model: option --record needs a value\n" + help_hint},
        {"missing record", args(path("none.txt").string(), module, out), 1,
         "quelt-export-model: cannot read record \"" + path("none.txt").string() + "\": no such file\n"},
        {"missing payload", args(ts, path("none.pt").string(), out), 1,
         "quelt-export-model: cannot read payload \"" + path("none.pt").string() + "\": no such file\n"},
        {"record does not parse", args(record_file("bad.txt", "name: \"x\"\nbackends: NOT_A_BACKEND\n"), module, out),
         1,
         "quelt-export-model: record \"" + path("bad.txt").string() +
             "\" is not a text-format model_metadata.ExportedModel: line 3 column 1: Unknown enumeration value of "
             "\"NOT_A_BACKEND\" for field \"backends\".\n"},
        {"ONNX bytes for a TorchScript section", args(ts, model, out), 1,
         "quelt-export-model: payload \"" + model +
             "\" is not a TorchScript module, which the record's torchscript_model section asks for"},
        {"TorchScript bytes for an ONNX section", args(onnx, module, out, true), 1,
         "quelt-export-model: payload \"" + module +
             "\" is not an ONNX model, which the record's onnx_payload section asks for\n"},
        {"no section", args(record_file("nosection.txt", "name: \"x\"\n"), module, out), 1,
         "quelt-export-model: the record has neither a torchscript_model nor an onnx_payload section\n"},
        {"both sections",
         args(record_file("both.txt", "name: \"x\" torchscript_model {} onnx_payload {}\n"), module, out), 1,
         "quelt-export-model: the record has both a torchscript_model and an onnx_payload section; give it the one the "
         "payload fills\n"},
        {"key of the wrong length",
         args(record_file("key.txt", "name: \"x\" onnx_payload { id: \"short\" }\n"), model, out, true), 1,
         "quelt-export-model: the onnx_payload id must be 32 characters (it has 5)\n"},
        {"no payload file name", args(record_file("nofile.txt", "name: \"x\" onnx_payload {}\n"), model, out), 1,
         "quelt-export-model: the onnx_payload payload.filename \"\" cannot name a payload file (set one without '/', "
         "or use --inline)\n"},
        {"name that leaves the folder",
         args(record_file("slash.txt", "name: \"../x\" onnx_payload {}\n"), model, out, true), 1,
         "quelt-export-model: the record's name \"../x\" cannot name a file (it must be non-empty and hold no '/')\n"},
        {"output below a plain file", args(onnx, model, path("plain/out").string(), true), 1,
         "quelt-export-model: cannot make folder \"" + path("plain/out").string() + "\": Not a directory\n"},
    };
    for (const auto& c : cases) {
        const auto run = run_tool(c.arguments);
        EXPECT_EQ(run.status, c.status) << c.name << "\n" << run.output;
        if (c.message.back() == '\n') {
            EXPECT_EQ(run.output, c.message) << c.name;
        } else {
            EXPECT_EQ(run.output.rfind(c.message, 0), 0u) << c.name << "\n" << run.output;
        }
        EXPECT_FALSE(std::filesystem::exists(out)) << c.name;
    }
}

// A record that contradicts its payload could never run: each contradiction is refused with a
// text that names it, and nothing is written.
TEST_F(ExportTool, RecordsThatContradictTheirPayloadAreRefused) {
    const std::string module = path("module.pt").string();
    const std::string model = path("model.onnx").string();
    const std::string out = path("out").string();
    // The ONNX model takes "x" and gives "y" (operator set 13); the module's forward takes x and
    // returns one tensor.
    const std::string onnx_section = "onnx_payload { id: \"" + kId + "\" }\n";
    const std::string ts_section = "torchscript_model { id: \"" + kId + "\" }\n";
    const std::string onnx_output = "outputs { content { int_list_entry {} } }\n";
    const std::string four_rules =
        "input_sizes { min: -1 max: -1 } input_sizes { min: -1 max: -1 } "
        "input_sizes { min: -1 max: -1 } ";
    struct Case {
        const char* name;
        std::string record;
        bool torchscript;
        std::string message;
    } cases[] = {
        {"TorchScript backend for an ONNX payload", "backends: TORCHSCRIPT_CPU_FP32\n" + onnx_section + onnx_output,
         false,
         "the record lists the backend TORCHSCRIPT_CPU_FP32, which runs TorchScript modules, but its payload is an "
         "ONNX "
         "model (onnx_payload)"},
        {"ONNX backend for a TorchScript payload", "backends: ONNX_CPU_FP32\n" + ts_section, true,
         "the record lists the backend ONNX_CPU_FP32, which runs ONNX models, but its payload is a TorchScript module "
         "(torchscript_model)"},
        {"no backends for an ONNX payload", onnx_section + onnx_output, false,
         "the record lists no backends, which stands for the TorchScript backends, but its payload is an ONNX model "
         "(onnx_payload); list the ONNX backends it runs on (ONNX_CPU_FP32, ONNX_DML_FP32, ONNX_DML_FP16)"},
        {"only backends this engine cannot run", "backends: ONNX_CUDA_FP32\n" + onnx_section + onnx_output, false,
         "none of the record's backends (ONNX_CUDA_FP32) runs in this engine, which runs ONNX_CPU_FP32, "
         "TORCHSCRIPT_CPU_FP32, ONNX_DML_FP32, ONNX_DML_FP16"},
        {"a number that is no backend", "backends: 42\n" + onnx_section + onnx_output, false,
         "the record's backends hold 42, which is no backend"},
        {"has_onnx false for an ONNX payload", "backends: ONNX_CPU_FP32 has_onnx: false\n" + onnx_section + onnx_output,
         false, "the record says has_onnx: false, but its payload is an ONNX model (onnx_payload)"},
        {"has_onnx true for a TorchScript payload", "has_onnx: true\n" + ts_section, true,
         "the record says has_onnx: true, but its payload is a TorchScript module (torchscript_model)"},
        {"another operator set",
         "backends: ONNX_CPU_FP32\nonnx_payload { id: \"" + kId + "\" onnx_version: \"11\" }\n" + onnx_output, false,
         "the record's onnx_payload.onnx_version is \"11\", but the model imports operator set 13"},
        {"an input name the ONNX model lacks",
         "backends: ONNX_CPU_FP32\ninputs { name: \"image\" }\n" + onnx_section + onnx_output, false,
         "the record's input 0 is named \"image\", but the model's input 0 is \"x\"; the model's inputs are \"x\""},
        {"an input name the module lacks", "inputs { name: \"image\" }\n" + ts_section, true,
         "the record's input 0 is named \"image\", but the model's input 0 is \"x\"; the model's inputs are \"x\""},
        {"more inputs than the model takes",
         "backends: ONNX_CPU_FP32\ninputs { name: \"x\" } inputs {}\n" + onnx_section + onnx_output, false,
         "the record describes 2 inputs, but the model has 1 (\"x\")"},
        {"an output name the model lacks",
         "backends: ONNX_CPU_FP32\n" + onnx_section + "outputs { name: \"depth\" content { int_list_entry {} } }\n",
         false,
         "the record's output 0 is named \"depth\", but the model's output 0 is \"y\"; the model's outputs are \"y\""},
        {"fewer outputs than the ONNX model gives", "backends: ONNX_CPU_FP32\n" + onnx_section, false,
         "the record describes 0 outputs, but the model gives 1 (\"y\")"},
        {"more outputs than the module returns", "inputs {} outputs {} outputs {}\n" + ts_section, true,
         "the record describes 2 outputs, but the model gives 1"},
        {"size rules for fewer dimensions than the order has",
         "inputs { content { meta_tensor { order: BCHW } } input_sizes { min: -1 max: -1 } } outputs {}\n" + ts_section,
         true,
         "the record's input 0 (\"x\") has 1 input_sizes entries, but its order BCHW has 4 dimensions (one entry per "
         "dimension; min: -1 max: -1 for no bounds)"},
        {"a size rule that accepts nothing",
         "inputs { content { meta_tensor { order: BCHW } } " + four_rules + "input_sizes { min: 1 } } outputs {}\n" +
             ts_section,
         true,
         "the record's input 0 (\"x\") dimension 3: max 0 accepts no size above 0 (write max: -1 for no upper bound)"},
        {"a size rule with min above max",
         "inputs { content { meta_tensor { order: BCHW } } " + four_rules +
             "input_sizes { min: 64 max: 32 } } outputs {}\n" + ts_section,
         true, "the record's input 0 (\"x\") dimension 3: min 64 is above max 32"},
    };
    int index = 0;
    for (const auto& c : cases) {
        const std::string record = record_file("case" + std::to_string(index++) + ".txt", "name: \"x\"\n" + c.record);
        const auto run = run_tool(args(record, c.torchscript ? module : model, out, true));
        EXPECT_EQ(run.status, 1) << c.name << "\n" << run.output;
        EXPECT_EQ(run.output, "quelt-export-model: " + c.message + "\n") << c.name;
        EXPECT_FALSE(std::filesystem::exists(out)) << c.name;
    }
}

// What the record leaves out and the payload tells is written into the exported record: the
// ONNX flags and the names of inputs and outputs.
TEST_F(ExportTool, MissingNamesAndOnnxFlagsAreFilledFromThePayload) {
    const auto out = path("out");
    const std::string text =
        "name: \"filled\" backends: ONNX_CPU_FP32 inputs {} outputs { content { int_list_entry {} } }\n"
        "onnx_payload { id: \"" +
        kId + "\" }\n";
    const auto run = run_tool(args(record_file("filled.txt", text), path("model.onnx").string(), out.string(), true));
    ASSERT_EQ(run.status, 0) << run.output;
    const auto record = read_record(out / "filled.model");
    EXPECT_TRUE(record.has_onnx());
    EXPECT_EQ(record.onnx_payload().onnx_version(), "13");
    EXPECT_EQ(record.inputs(0).name(), "x");
    EXPECT_EQ(record.outputs(0).name(), "y");
}

// The records the model guide (docs/models.md) shows: the ONNX one is the sample program's
// record; the TorchScript one exports with a module of its kind and runs as the guide says.
TEST_F(ExportTool, TheGuidesRecordsExportAndRun) {
    const std::filesystem::path source = std::filesystem::path(QUELT_TEST_DATA_DIR) / ".." / ".." / "..";
    const std::vector<char> guide_bytes = read(source / "docs" / "models.md");
    const std::string guide(guide_bytes.begin(), guide_bytes.end());
    std::vector<std::string> records;
    for (std::size_t at = guide.find("```protobuf\n"); at != std::string::npos; at = guide.find("```protobuf\n", at)) {
        at += 12;
        records.push_back(guide.substr(at, guide.find("```", at) - at));
    }
    ASSERT_EQ(records.size(), 2u);

    model_metadata::ExportedModel shown, sample;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(records[0], &shown));
    const std::vector<char> sample_text = read(source / "samples" / "depth_demo" / "fastdepth.record.txt");
    ASSERT_TRUE(
        google::protobuf::TextFormat::ParseFromString(std::string(sample_text.begin(), sample_text.end()), &sample));
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(shown, sample));

    torch::jit::Module module("Upscaler");
    module.define(R"(
def forward(self, image):
    return image.repeat_interleave(2, 2).repeat_interleave(2, 3)
)");
    std::ostringstream stream;
    module.save(stream);
    const std::string module_bytes = stream.str();
    write(path("upscaler.pt"), std::vector<char>(module_bytes.begin(), module_bytes.end()));
    const auto out = path("models");
    const auto run =
        run_tool(args(record_file("upscaler.txt", records[1]), path("upscaler.pt").string(), out.string()));
    ASSERT_EQ(run.status, 0) << run.output;

    // An 8-bit BGR image of 40 x 24 in BHWC: described as {1, 3, 80, 48}, run in -1..1 RGB.
    quelt::workload_management::QueltWorld world;
    std::vector<unsigned char> pixels(40 * 24 * 3);
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<unsigned char>(i % 3 == 0 ? 255 : 0);
    auto memory = std::make_shared<quelt::RawMemoryObject>(
        pixels.data(), quelt::ml_core::DataTypeEnum::QUELT_BYTE, quelt::ml_core::ColorFormatEnum::BGR,
        std::vector<std::int64_t>{1, 40, 24, 3}, quelt::ml_core::OrderEnum::BHWC,
        quelt::ml_core::ValueRangeEnum::ZERO_TO_255, quelt::ml_core::DeviceEnum::CPU, std::nullopt, true);
    quelt::ml_core::InferenceArgsCollection inference_args;
    inference_args.inference_args.backends = {basic_types::ONNX_DML_FP32, basic_types::TORCHSCRIPT_CPU_FP32};
    const auto node = std::make_shared<quelt::ops::InferenceOp>(
        read(out / "upscaler.model"), quelt::ops::OpHandleList{std::make_shared<quelt::ops::FromRawMemoryOp>(memory)},
        inference_args, 0, out.string());
    EXPECT_EQ(node->get_sizes(), (std::vector<std::int64_t>{1, 3, 80, 48}));
    quelt::computation_graph::GraphEvaluator evaluator(node);
    const auto [code, result] = evaluator.evaluateToRawMemory();
    ASSERT_EQ(code, quelt::ml_core::ReturnCode::OK);
    ASSERT_EQ(result->get_memory_sizes(), (std::vector<std::int64_t>{1, 3, 80, 48}));
    const auto* values = static_cast<const float*>(result->get_data_ptr());
    // Blue everywhere: red and green -1, blue 1.
    EXPECT_EQ(values[0], -1.0f);
    EXPECT_EQ(values[80 * 48], -1.0f);
    EXPECT_EQ(values[2 * 80 * 48], 1.0f);
}

TEST_F(ExportTool, FailedRunKeepsEarlierOutput) {
    const auto out = path("out");
    ASSERT_EQ(
        run_tool(args(record_file("ts.txt", kTorchScriptRecord), path("module.pt").string(), out.string())).status, 0);
    const auto before = read(out / "tiny_ts.model");
    EXPECT_EQ(run_tool(args(path("ts.txt").string(), path("model.onnx").string(), out.string())).status, 1);
    EXPECT_EQ(read(out / "tiny_ts.model"), before);
    EXPECT_EQ(listing(out), (std::vector<std::string>{"tiny_ts.model", "tiny_ts_payload.bin"}));
}

}  // namespace
