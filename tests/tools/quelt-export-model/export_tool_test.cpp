// quelt-export-model end to end: a TorchScript module and an ONNX model made here, exported
// into payload files or inline, read back through the engine's readers; every refusal exits
// non-zero with its message and leaves no file behind.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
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
#include <opencv2/core/mat.hpp>
#include <torch/csrc/jit/api/module.h>
#include <torch/csrc/jit/serialization/import.h>
#include <caffe2/serialize/inline_container.h>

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

// Runs the export tool as a separate process, checks its exit status, its output and the files it
// leaves, then feeds those files to the engine to see that they bind and run. The fixture puts a
// TorchScript module and an ONNX model into the test's folder; a test writes a record text beside
// them, calls the tool through args and run_tool, and reads the result with read_record or builds
// an inference node from it. Later tests take records from the model guide, rewrite exported
// records in place or patch a module's archive.
const std::string kId = "abcdefghijklmnopqrstuvwxyz012345";

// The module has no parameters and its forward is affine, so a run has an answer that is easy to
// work out: ones give threes.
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

// A graph of a single Identity node. Its port names x and y and its operator set 13 come back in
// the refusal messages and in the record the tool fills in, so a change here has to be followed
// there.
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
        // Both ports exist before the loop body runs, since the braced list is built first, so
        // input(0) is valid here and its address tells the input from the output.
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
    // An empty variable counts as unset. The bare QUELT_EXPORT_TOOL is a macro the build sets to a
    // path; the quoted one above is the environment variable's name, which the preprocessor leaves
    // alone.
    return chosen != nullptr && *chosen != '\0' ? chosen : QUELT_EXPORT_TOOL;
}

quelt_test::CommandOutput run_tool(const std::string& arguments) {
    // Tool and arguments form one command string and nothing in it is quoted, so the paths handed
    // to args must hold no spaces.
    return quelt_test::run_command(tool_path() + " " + arguments);
}

class ExportTool : public TempFolder {
protected:
    void SetUp() override {
        // gtest calls only this override, so the base's set-up has to be called here, and before
        // the two files are written into the folder.
        TempFolder::SetUp();
        write(path("module.pt"), torchscript_module_bytes());
        write(path("model.onnx"), onnx_model_bytes());
    }
    // Returns the path of the file it has written as a string, so that a call can stand directly
    // inside args.
    std::string record_file(const std::string& name, const std::string& text) {
        write(path(name), std::vector<char>(text.begin(), text.end()));
        return path(name).string();
    }
    // With inline_payload the payload goes into the record file itself; without it the tool writes
    // a second file, named by the record's payload.filename, which then has to be set.
    std::string args(const std::string& record, const std::string& payload, const std::string& out,
                     bool inline_payload = false) {
        return "--record " + record + " --payload " + payload + " --out " + out + (inline_payload ? " --inline" : "");
    }
    static model_metadata::ExportedModel read_record(const std::filesystem::path& p) {
        model_metadata::ExportedModel record;
        // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and need a
        // void function. After a failed parse the caller goes on with whatever the message holds.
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
    // The parentheses round the first argument keep this line from being read as the declaration
    // of a function.
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The handle gets no inputs and is not run, which is enough to see what it takes from the
    // record. The record's own folder is passed along, since the tool puts a payload file next to
    // the record.
    return quelt::ops::InferenceOp(bytes, {}, args, 0, record.parent_path().string());
}

// The tool adds .bin to this filename: the payload lands in tiny_ts_payload.bin, while the
// exported record keeps the name without the suffix.
const char* kTorchScriptRecord = R"(
name: "tiny_ts"
pretty_name: "Tiny TorchScript"
backends: TORCHSCRIPT_CPU_FP32
torchscript_model { id: "abcdefghijklmnopqrstuvwxyz012345" payload { filename: "tiny_ts_payload" } }
outputs { content { meta_tensor { order: BCHW data_type: FLOAT_32 } } }
)";

// Has no id, so the tool has to make a key, and names a payload file that an --inline export does
// not write.
const char* kOnnxRecord = R"(
name: "tiny_onnx"
backends: ONNX_CPU_FP32
onnx_payload { payload { filename: "ignored_when_inline" } }
outputs { content { int_list_entry {} } }
)";

// Follows one export from end to end: the report, the folder, the record's fields, a handle bound
// to the record, and last the payload decoded, loaded by libtorch and run.
TEST_F(ExportTool, TorchScriptIntoAPayloadFile) {
    const auto out = path("out");
    const auto run =
        run_tool(args(record_file("ts.txt", kTorchScriptRecord), path("module.pt").string(), out.string()));
    ASSERT_EQ(run.status, 0) << run.output;
    // The payload file is reported ahead of the record. The whole output is compared, so an
    // additional line, such as a warning, fails the test.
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
    // op is the handle and op.node the graph node, two types that are both called InferenceOp in
    // different namespaces. The cast is to a reference, so it throws if the node is of another
    // type.
    EXPECT_EQ(dynamic_cast<const quelt::InferenceOp&>(*op.node).params.model_ident.value, "tiny_ts");
    EXPECT_EQ(op.node->get_order(), quelt::ml_core::OrderEnum::BCHW);
    EXPECT_EQ(op.node->get_device(), quelt::ml_core::DeviceEnum::CPU);

    // With the record's id as the key, the file has to give back the bytes of module.pt unchanged,
    // so what libtorch loads below is the module that went in.
    const auto payload =
        quelt::payload::load_from_path(out / "tiny_ts_payload.bin", true, record.torchscript_model().id());
    ASSERT_TRUE(payload);
    EXPECT_EQ(*payload, read(path("module.pt")));
    std::istringstream stream(std::string(payload->begin(), payload->end()));
    auto module = torch::jit::load(stream);
    // 1 * 2 + 1 = 3 for both elements, which float holds exactly, so equal can be used without a
    // tolerance.
    const auto y = module.forward({at::ones({2})}).toTensor();
    EXPECT_TRUE(y.equal(at::full({2}, 3.0)));
}

// libtorch comes with a module the tool loads for TorchScript payloads only: a copy of the tool
// without it still exports ONNX models, and refuses a TorchScript payload saying where it looked.
TEST_F(ExportTool, WithoutItsTorchScriptModuleOnlyTorchScriptIsRefused) {
    // An installed tool finds its libraries relative to its own folder: a copy elsewhere would not start.
    if (std::getenv("QUELT_EXPORT_TOOL") != nullptr) GTEST_SKIP() << "checked with the build tree's tool";
    // This folder holds the executable alone, which takes away the neighbour it would load the
    // TorchScript check from.
    const std::filesystem::path alone = path("alone");
    std::filesystem::create_directories(alone);
    std::filesystem::copy_file(tool_path(), alone / "quelt-export-model");
    const std::string tool = (alone / "quelt-export-model").string();
    const std::string out = path("out").string();

    // The ONNX export runs first and shows that the bare copy starts and works, so the refusal
    // that follows is due to the module it lacks.
    const auto onnx = quelt_test::run_command(
        tool + " " + args(record_file("onnx.txt", kOnnxRecord), path("model.onnx").string(), out, true));
    EXPECT_EQ(onnx.status, 0) << onnx.output;

    const auto ts = quelt_test::run_command(
        tool + " " + args(record_file("ts.txt", kTorchScriptRecord), path("module.pt").string(), out));
    EXPECT_EQ(ts.status, 1);
    // The copy searches by file name, in its own folder and in the library folder relative to it,
    // so only the last part of the build's path matters here. lib is joined as text because the
    // message shows the path in that form, and the loader's error in brackets is the one for that
    // second place.
    const std::string module = std::filesystem::path(QUELT_TORCHSCRIPT_CHECK).filename().string();
    const std::string lib = alone.string() + "/" + QUELT_TOOL_LIBDIR_FROM_BINDIR;
    EXPECT_EQ(ts.output, "quelt-export-model: the TorchScript check cannot run: " + module + " is neither in " +
                             alone.string() + " nor in " + lib + " (cannot load " + lib + "/" + module + ": " + lib +
                             "/" + module + ": cannot open shared object file: No such file or directory)\n");
}

// The key is one the tool made, so its value cannot be known here; the test checks its length and
// that it decodes the payload back to the model's bytes.
TEST_F(ExportTool, OnnxInlineWithAMadeKey) {
    const auto out = path("out");
    const auto run =
        run_tool(args(record_file("onnx.txt", kOnnxRecord), path("model.onnx").string(), out.string(), true));
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(listing(out), std::vector<std::string>{"tiny_onnx.model"});

    const auto record = read_record(out / "tiny_onnx.model");
    const std::string& id = record.onnx_payload().id();
    EXPECT_EQ(id.size(), 32u);
    // An ASSERT, since raw_bytes gives an empty string when the payload is of another kind, and
    // the checks below would then work on nothing.
    ASSERT_EQ(record.onnx_payload().payload().payload_case(), model_metadata::ModelPayloadMessage::kRawBytes);
    std::vector<char> bytes(record.onnx_payload().payload().raw_bytes().begin(),
                            record.onnx_payload().payload().raw_bytes().end());
    EXPECT_EQ(record.onnx_payload().payload().sha256(), quelt::payload::sha256_hex(bytes.data(), bytes.size()));
    // decode_with_key changes bytes in place, so the digest, which covers the encoded form, has to
    // be compared before this line.
    ASSERT_TRUE(quelt::payload::decode_with_key(bytes, id));
    EXPECT_EQ(bytes, read(path("model.onnx")));
    onnx::ModelProto model;
    ASSERT_TRUE(model.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
    EXPECT_EQ(model.graph().node(0).op_type(), "Identity");
    // The first backend asked for, ONNX_DML_FP16, is not in the record; the handle still has to
    // bind, as ONNX_CPU_FP32 is in both lists.
    const quelt::ops::InferenceOp op =
        inference_handle(out / "tiny_onnx.model", {basic_types::ONNX_DML_FP16, basic_types::ONNX_CPU_FP32});
    EXPECT_EQ(dynamic_cast<const quelt::InferenceOp&>(*op.node).params.model_ident.value, "tiny_onnx");
    EXPECT_TRUE(op.node->descriptor.has_int_list_entry());
}

TEST_F(ExportTool, HelpExplainsTheCommandLine) {
    const auto run = run_tool("--help");
    EXPECT_EQ(run.status, 0);
    // rfind from position 0 can match only at the very start, so this pins the first line and
    // leaves the rest of the help text free to change.
    EXPECT_EQ(run.output.rfind("Usage: quelt-export-model --record DESC --payload MODEL --out DIR [--inline]\n", 0), 0u)
        << run.output;
}

// Runs a table of bad calls. Status 2 goes with mistakes on the command line, which also get the
// hint to --help; status 1 goes with a record, payload or folder the tool cannot use.
TEST_F(ExportTool, RefusalsLeaveNothingBehind) {
    const std::string ts = record_file("ts.txt", kTorchScriptRecord);
    const std::string onnx = record_file("onnx.txt", kOnnxRecord);
    const std::string module = path("module.pt").string();
    const std::string model = path("model.onnx").string();
    const std::string out = path("out").string();
    // A regular file that the last row uses as if it were a folder: making plain/out below it
    // fails with "Not a directory".
    write(path("plain"), {'x'});
    const std::string help_hint = "Run \"quelt-export-model --help\" for the command line.\n";
    struct Case {
        const char* name;
        std::string arguments;
        int status;
        // With a newline at its end this is the complete output. Without one it is only the
        // beginning, used for the row where libtorch's own text follows.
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
             "\" does not load as a TorchScript module, which the record's torchscript_model section asks for"},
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
        // back() needs a non-empty string, so each row has to give a message.
        if (c.message.back() == '\n') {
            EXPECT_EQ(run.output, c.message) << c.name;
        } else {
            EXPECT_EQ(run.output.rfind(c.message, 0), 0u) << c.name << "\n" << run.output;
        }
        // Looked at after each run and not once at the end, so a folder left behind is reported
        // with the case that made it. A leftover would also make the later cases fail.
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
    // Both sections give the full 32-character kId: an id of another length is refused for that
    // reason, which would hide the contradiction a row is about.
    const std::string ts_section = "torchscript_model { id: \"" + kId + "\" }\n";
    // The identity model gives one output, so ONNX rows about something else carry one output
    // entry to keep the count right.
    const std::string onnx_output = "outputs { content { int_list_entry {} } }\n";
    // Puts no bounds on dimensions 0 to 2 of a BCHW input. The rows that use it add the entry for
    // dimension 3 themselves, which makes the four the order needs. In { min: 1 } the max is left
    // out and reads as 0, so that entry accepts no size above 0.
    const std::string four_rules =
        "input_sizes { min: -1 max: -1 } input_sizes { min: -1 max: -1 } "
        "input_sizes { min: -1 max: -1 } ";
    struct Case {
        const char* name;
        std::string record;
        // Picks the file handed to --payload: module.pt when true, model.onnx when false.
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
        // The running index gives each row a file of its own, case0.txt, case1.txt and so on. The
        // name is added here because the tool refuses a record without one.
        const std::string record = record_file("case" + std::to_string(index++) + ".txt", "name: \"x\"\n" + c.record);
        // Always inline, as these records name no payload file and would be refused for that
        // otherwise.
        const auto run = run_tool(args(record, c.torchscript ? module : model, out, true));
        EXPECT_EQ(run.status, 1) << c.name << "\n" << run.output;
        // The whole output has to be this one line, so a second complaint about the same record
        // would fail the row.
        EXPECT_EQ(run.output, "quelt-export-model: " + c.message + "\n") << c.name;
        EXPECT_FALSE(std::filesystem::exists(out)) << c.name;
    }
}

// What the record leaves out and the payload tells is written into the exported record: the
// ONNX flags and the names of inputs and outputs.
TEST_F(ExportTool, MissingNamesAndOnnxFlagsAreFilledFromThePayload) {
    const auto out = path("out");
    // Leaves out has_onnx, onnx_version and both port names, but keeps one entry each under inputs
    // and outputs for the tool to put the names into. The expected 13, x and y are what
    // onnx_model_bytes wrote into the model.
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

// The top of the source tree, three levels above the test data folder. The guide and the sample's
// record are read from there and not from the test's own folder.
const std::filesystem::path kSource = std::filesystem::path(QUELT_TEST_DATA_DIR) / ".." / ".." / "..";

// The records the model guide (docs/models.md) shows, in its order: the sample program's, the
// upscaler, the line reader.
std::vector<std::string> guide_records() {
    // A guide that cannot be opened gives an empty string and so an empty list, which is why the
    // callers assert on the number of records before they index it.
    std::ifstream in(kSource / "docs" / "models.md", std::ios::binary);
    const std::string guide{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::vector<std::string> records;
    for (std::size_t at = guide.find("```protobuf\n"); at != std::string::npos; at = guide.find("```protobuf\n", at)) {
        // Steps over the opening fence: 3 backticks, the 8 letters of protobuf and the newline
        // make 12 characters.
        at += 12;
        // The closing fence is searched from the start of the body, and at stays there. The loop's
        // next search therefore begins inside the block just copied and runs on to the next
        // opening fence.
        records.push_back(guide.substr(at, guide.find("```", at) - at));
    }
    return records;
}

// A TorchScript module of `forward`'s source, saved into `file`.
void save_module(const std::string& name, const std::string& forward, const std::filesystem::path& file) {
    torch::jit::Module module(name);
    module.define(forward);
    std::ostringstream stream;
    module.save(stream);
    // The unnamed stream is closed at the end of this statement, so the file is complete when the
    // tool opens it.
    std::ofstream(file, std::ios::binary) << stream.str();
}

// An 8-bit BGR image in BHWC of one colour, as a graph source; each byte value differs with its
// position when `ramp` is set.
std::shared_ptr<quelt::ops::FromRawMemoryOp> bgr_source(std::int64_t height, std::int64_t width,
                                                        std::array<unsigned char, 3> bgr, bool ramp = false) {
    std::vector<unsigned char> pixels(static_cast<std::size_t>(height * width * 3));
    // With ramp, byte i is i * 37 mod 256: 0, 37, 74 and so on, until 7 * 37 = 259 wraps to 3. As
    // 37 is odd, all 256 values occur before the pattern repeats. Without ramp, i % 3 picks the
    // blue, green or red value of bgr.
    for (std::size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = ramp ? static_cast<unsigned char>(i * 37 % 256) : bgr[i % 3];
    // The returned handle outlives pixels, so the memory object must not depend on this pointer
    // once the function has returned.
    auto memory = std::make_shared<quelt::RawMemoryObject>(
        pixels.data(), quelt::ml_core::DataTypeEnum::QUELT_BYTE, quelt::ml_core::ColorFormatEnum::BGR,
        std::vector<std::int64_t>{1, height, width, 3}, quelt::ml_core::OrderEnum::BHWC,
        quelt::ml_core::ValueRangeEnum::ZERO_TO_255, quelt::ml_core::DeviceEnum::CPU, std::nullopt, true);
    return std::make_shared<quelt::ops::FromRawMemoryOp>(memory);
}

// Rewrites an exported record file after `change` has edited its message.
template <typename Change>
void rewrite_record(const std::filesystem::path& file, Change change) {
    model_metadata::ExportedModel record;
    std::ifstream in(file, std::ios::binary);
    // A failed ASSERT leaves only this function, and the calling test goes on. The file then still
    // holds its earlier record, because it is opened for writing last.
    ASSERT_TRUE(quelt::ml_core::parse_exported_model(
        std::vector<char>{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()}, record));
    change(record);
    const std::string serialized = record.SerializeAsString();
    std::vector<char> bytes(serialized.begin(), serialized.end());
    // Turns the serialized message, in place, into the form of a record file, the one
    // parse_exported_model reads.
    ASSERT_TRUE(quelt::ml_core::encode_model_record(bytes));
    std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The records the model guide (docs/models.md) shows: the ONNX one is the sample program's
// record; the TorchScript one exports with a module of its kind and runs as the guide says.
TEST_F(ExportTool, TheGuidesRecordsExportAndRun) {
    const std::filesystem::path& source = kSource;
    const std::vector<std::string> records = guide_records();
    ASSERT_EQ(records.size(), 3u);

    model_metadata::ExportedModel shown, sample;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(records[0], &shown));
    const std::vector<char> sample_text = read(source / "samples" / "depth_demo" / "fastdepth.record.txt");
    ASSERT_TRUE(
        google::protobuf::TextFormat::ParseFromString(std::string(sample_text.begin(), sample_text.end()), &sample));
    // The parsed messages are compared and not their texts, so the guide and the sample may differ
    // in comments, spacing and the order of fields.
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(shown, sample));

    torch::jit::Module module("Upscaler");
    // The arguments are the count and the dimension: each row and then each column is repeated
    // twice, so 40 x 24 becomes 80 x 48.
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
    // Every third byte, beginning with the first, is the blue one of a BGR pixel, so the image is
    // pure blue.
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<unsigned char>(i % 3 == 0 ? 255 : 0);
    auto memory = std::make_shared<quelt::RawMemoryObject>(
        pixels.data(), quelt::ml_core::DataTypeEnum::QUELT_BYTE, quelt::ml_core::ColorFormatEnum::BGR,
        std::vector<std::int64_t>{1, 40, 24, 3}, quelt::ml_core::OrderEnum::BHWC,
        quelt::ml_core::ValueRangeEnum::ZERO_TO_255, quelt::ml_core::DeviceEnum::CPU, std::nullopt, true);
    quelt::ml_core::InferenceArgsCollection inference_args;
    // The payload is a TorchScript module, so of the two backends asked for only the second can
    // run it.
    inference_args.inference_args.backends = {basic_types::ONNX_DML_FP32, basic_types::TORCHSCRIPT_CPU_FP32};
    const auto node = std::make_shared<quelt::ops::InferenceOp>(
        read(out / "upscaler.model"), quelt::ops::OpHandleList{std::make_shared<quelt::ops::FromRawMemoryOp>(memory)},
        inference_args, 0, out.string());
    // These sizes come from the record's rules before anything has run; the result below is held
    // to the same ones.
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

// The guide's line reader: a module of its kind, T = (W + 3) / 8 steps of 3 scores, labelled
// BHW. Exported as shown it runs at width 101 (13 steps, described as -1 before the run); with a
// rule of 1/8 of the width instead of output_ignore it is described as 12 and the run is refused.
// A second graph over the same pixels is answered from the result cache; other pixels are not.
TEST_F(ExportTool, TheGuidesLineReaderExportsAndRuns) {
    const std::vector<std::string> records = guide_records();
    ASSERT_EQ(records.size(), 3u);
    // mean(2) averages over the height, unfold takes windows of 5 columns every 8 columns, and
    // mean(3) averages each window. At width 101 that makes (101 - 5) / 8 + 1 = 13 windows;
    // permute then puts the steps ahead of the 3 channels.
    save_module("Reader", R"(
def forward(self, line):
    return line.mean(2).unfold(2, 5, 8).mean(3).permute(0, 2, 1)
)",
                path("reader.pt"));
    // Declared ahead of the nodes and evaluators, so it is destroyed after them.
    quelt::workload_management::QueltWorld world;
    quelt::ml_core::InferenceArgsCollection inference_args;
    inference_args.inference_args.backends = {basic_types::TORCHSCRIPT_CPU_FP32};
    const std::array<unsigned char, 3> blue{255, 0, 0};
    // Reads the record from disk on each call, so a node made after rewrite_record sees the
    // changed record.
    const auto reader = [&](const std::filesystem::path& out, std::shared_ptr<quelt::ops::FromRawMemoryOp> line) {
        return std::make_shared<quelt::ops::InferenceOp>(read(out / "reader.model"), quelt::ops::OpHandleList{line},
                                                         inference_args, 0, out.string());
    };
    const auto out = path("models");
    const auto run = run_tool(args(record_file("reader.txt", records[2]), path("reader.pt").string(), out.string()));
    ASSERT_EQ(run.status, 0) << run.output;
    {
        const auto node = reader(out, bgr_source(32, 101, blue));
        EXPECT_EQ(node->get_sizes(), (std::vector<std::int64_t>{1, -1, 3}));
        const auto [code, scores] = quelt::computation_graph::GraphEvaluator(node).evaluateToRawMemory();
        ASSERT_EQ(code, quelt::ml_core::ReturnCode::OK);
        EXPECT_EQ(scores->get_memory_sizes(), (std::vector<std::int64_t>{1, 13, 3}));
        EXPECT_EQ(scores->get_order(), quelt::ml_core::OrderEnum::BHW);
        EXPECT_EQ(scores->get_color_format(), quelt::ml_core::ColorFormatEnum::ARBITRARY_CHANNELS);
        // 13 rows of 3 floats without gaps: step 12 takes values 36 to 38.
        const auto* values = static_cast<const float*>(scores->get_data_ptr());
        // Red, green, blue of a blue line, step after step.
        for (int step = 0; step < 13; ++step)
            EXPECT_EQ(std::vector<float>(values + 3 * step, values + 3 * step + 3), (std::vector<float>{0, 0, 1}));

        // The same pixels in a new graph: from the cache. Others: a run.
        const auto again = reader(out, bgr_source(32, 101, blue));
        // Asked before this node has been evaluated, so the stored value can only stem from the
        // first graph's run. In the next check a blue of 254 in place of 255 is enough to miss it.
        EXPECT_TRUE(quelt::util::has_cached_value(again));
        EXPECT_FALSE(quelt::util::has_cached_value(reader(out, bgr_source(32, 101, {254, 0, 0}))));
        // The BHW result becomes a matrix of one channel with the steps as rows and the scores as
        // columns, so element (12, 2) below is the blue of the last step.
        const auto [matrix_code, matrix] = quelt::computation_graph::GraphEvaluator(again).evaluateToCVMat();
        ASSERT_EQ(matrix_code, quelt::ml_core::ReturnCode::OK);
        EXPECT_EQ(matrix.rows, 13);
        EXPECT_EQ(matrix.cols, 3);
        EXPECT_EQ(matrix.type(), CV_32FC1);
        EXPECT_EQ(matrix.at<float>(12, 2), 1.0f);
    }
    {
        // Replaces the ignored step count by a rule: dimension 1 of the output is size 3 of input
        // 0, the width, times 1 / 8. For width 101 that gives 12 after rounding down, while the
        // module returns 13.
        rewrite_record(out / "reader.model", [](model_metadata::ExportedModel& record) {
            auto* steps = record.mutable_outputs(0)->mutable_output_sizes(1);
            steps->set_output_ignore(false);
            steps->set_output_which_input(0);
            steps->set_output_which_index(3);
            steps->set_output_multiplier_num(1);
            steps->set_output_multiplier_denom(8);
        });
        const auto node = reader(out, bgr_source(32, 101, blue));
        EXPECT_EQ(node->get_sizes(), (std::vector<std::int64_t>{1, 12, 3}));
        quelt::computation_graph::GraphEvaluator evaluator(node);
        // Stays empty if nothing is thrown, and the comparison below then fails. The pixels are
        // the ones whose result was cached above, so an answer taken from that run would show up
        // here as well.
        std::string failure;
        try {
            evaluator.evaluateToRawMemory();
        } catch (const std::exception& error) {
            failure = error.what();
        }
        EXPECT_EQ(failure, "output 0 of model reader has sizes [1, 13, 3], its record declares [1, 12, 3]");
    }
}

// The guide's way to see what a model receives: PrepareForHostCopyOP with the record's input
// labels gives, value for value, what a module that returns its input gets, for the upscaler's
// labels and others.
TEST_F(ExportTool, TheGuidesHostCopyShowsWhatTheModelReceives) {
    const std::vector<std::string> records = guide_records();
    ASSERT_EQ(records.size(), 3u);
    // The probe hands its input back, so the result of a run is the very tensor the model received
    // and can be read like any other output.
    save_module("Probe", "def forward(self, image):\n    return image\n", path("probe.pt"));
    const struct {
        const char* name;
        quelt::ml_core::ValueRangeEnum range;
        quelt::ml_core::ColorFormatEnum format;
    } cases[] = {
        {"the upscaler's labels", quelt::ml_core::ValueRangeEnum::MINUS_ONE_TO_ONE,
         quelt::ml_core::ColorFormatEnum::RGB},
        {"IMAGENET, RGB", quelt::ml_core::ValueRangeEnum::IMAGENET, quelt::ml_core::ColorFormatEnum::RGB},
        {"IMAGENET, BGR", quelt::ml_core::ValueRangeEnum::IMAGENET, quelt::ml_core::ColorFormatEnum::BGR},
        {"ZERO_TO_ONE, RGB", quelt::ml_core::ValueRangeEnum::ZERO_TO_ONE, quelt::ml_core::ColorFormatEnum::RGB},
    };
    const auto out = path("models");
    // The output file is named by the record and not by its text file or payload, hence
    // upscaler.model below although the module is the probe.
    const auto run = run_tool(args(record_file("probe.txt", records[1]), path("probe.pt").string(), out.string()));
    ASSERT_EQ(run.status, 0) << run.output;
    quelt::workload_management::QueltWorld world;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The upscaler's record with these input labels, giving its input back at the input's size.
        rewrite_record(out / "upscaler.model", [&](model_metadata::ExportedModel& record) {
            // Each case edits the file the one before it left. The same fields are set again each
            // time, so nothing of the earlier labels remains.
            auto* input = record.mutable_inputs(0)->mutable_content()->mutable_meta_tensor();
            // The casts carry the number over as it is, so the engine's enums and the record's
            // have to agree in their values, here and for the colour format.
            input->mutable_normalization()->set_norm(static_cast<basic_types::NormalizationEnumMessage>(c.range));
            input->set_color_format(static_cast<basic_types::ColorFormatMessage>(c.format));
            // Takes the doubling out of height and width, since the probe returns 40 x 24 and the
            // run is refused when the result differs from the declared sizes.
            for (int d : {2, 3}) record.mutable_outputs(0)->mutable_output_sizes(d)->set_output_multiplier_num(1);
        });
        // The ramp gives the three channels of a pixel different values, so red and blue changed
        // round would show, which a grey image would hide. The empty braces fill the colour
        // argument, which is not used with a ramp.
        const auto image = bgr_source(40, 24, {}, true);
        quelt::ml_core::InferenceArgsCollection inference_args;
        inference_args.inference_args.backends = {basic_types::TORCHSCRIPT_CPU_FP32};
        const auto model = std::make_shared<quelt::ops::InferenceOp>(
            read(out / "upscaler.model"), quelt::ops::OpHandleList{image}, inference_args, 0, out.string());
        // Repeats the labels just written into the record, on the same source node, so that both
        // graphs prepare the same pixels in the same way.
        const auto fed = std::make_shared<quelt::ops::PrepareForHostCopyOP>(
            image, quelt::ml_core::DataTypeEnum::FLOAT_32, c.format, quelt::ml_core::OrderEnum::BCHW, c.range,
            quelt::ml_core::DeviceEnum::CPU);
        const auto [model_code, received] = quelt::computation_graph::GraphEvaluator(model).evaluateToRawMemory();
        const auto [fed_code, shown] = quelt::computation_graph::GraphEvaluator(fed).evaluateToRawMemory();
        ASSERT_EQ(model_code, quelt::ml_core::ReturnCode::OK);
        ASSERT_EQ(fed_code, quelt::ml_core::ReturnCode::OK);
        // Both shapes are asserted before the pointers are read, because the comparison takes 3 *
        // 40 * 24 = 2880 floats from each. It has no tolerance: the two ways must agree in every
        // value.
        ASSERT_EQ(shown->get_memory_sizes(), (std::vector<std::int64_t>{1, 3, 40, 24}));
        ASSERT_EQ(received->get_memory_sizes(), shown->get_memory_sizes());
        const auto* a = static_cast<const float*>(received->get_data_ptr());
        const auto* b = static_cast<const float*>(shown->get_data_ptr());
        EXPECT_EQ(std::vector<float>(a, a + 3 * 40 * 24), std::vector<float>(b, b + 3 * 40 * 24));
    }
}

// A TorchScript archive as a newer PyTorch could write it: the records of `bytes` with the
// archive's format version set to `version` and `from` replaced by `to` in the module's code.
std::vector<char> archive_as_written_by(const std::string& bytes, std::uint64_t version, const std::string& from,
                                        const std::string& to) {
    std::istringstream in(bytes);
    caffe2::serialize::PyTorchStreamReader reader(&in);
    std::string written;
    // The writer hands its output over piece by piece; the callback appends each piece and returns
    // its size to report all of it as written.
    caffe2::serialize::PyTorchStreamWriter writer([&written](const void* data, std::size_t size) {
        written.append(static_cast<const char*>(data), size);
        return size;
    });
    // A lower bound: it can raise the version the writer would use by itself, but not lower it.
    writer.setMinVersion(version);
    for (const std::string& name : reader.getAllRecords()) {
        if (name == "version" || name == ".data/version") continue;  // the writer writes its own
        const auto [data, size] = reader.getRecord(name);
        std::string record(static_cast<const char*>(data.get()), size);
        // Only the source file of the module's own code is patched, at the first match. With from
        // empty the code passes through as it was saved.
        if (name == "code/__torch__.py" && !from.empty()) {
            const std::size_t at = record.find(from);
            // EXPECT again because the function returns a value. The check after it keeps replace
            // from throwing when nothing was found.
            EXPECT_NE(at, std::string::npos) << record;
            if (at != std::string::npos) record.replace(at, from.size(), to);
        }
        writer.writeRecord(name, record.data(), record.size());
    }
    // Adds the version record and the closing directory of the archive, so written is a complete
    // file only after this call.
    writer.writeEndOfFile();
    return std::vector<char>(written.begin(), written.end());
}

// This engine's libtorch is 1.13: it reads archives of format versions 1 to 10 and knows the
// operators of its release. A module saved by a newer PyTorch loads when it stays within both;
// otherwise the export tool refuses it with libtorch's reason, and the engine, given such a
// payload in a record written otherwise, fails the run (libtorch's text goes to the log).
TEST_F(ExportTool, TorchScriptFromANewerPyTorchLoadsOnlyWithinWhatLibtorch113Reads) {
    torch::jit::Module module("Attention");
    module.define(R"(
def forward(self, x):
    return torch.softmax(x, -1)
)");
    std::ostringstream stream;
    module.save(stream);
    const std::string saved = stream.str();
    // libtorch's message word for word, with its source position, so a change of libtorch can mean
    // a change of this text.
    const std::string version_text =
        "[enforce fail at inline_container.cc:165] . Attempted to read a PyTorch file with version 11, but the "
        "maximum supported version for reading is 10. The version of your PyTorch installation may be too old, "
        "please upgrade PyTorch to latest version to mitigate this issue.";
    // The order matters: the first case exports and leaves newer.model and newer.bin in the output
    // folder, and the other two, which the tool refuses, alter those files.
    const struct {
        const char* name;
        std::uint64_t version;
        std::string to;  // replaces torch.softmax(x, -1)
        // Empty for the case that has to export and run; otherwise libtorch's reason, which the
        // tool repeats in brackets.
        std::string reason;
    } cases[] = {
        {"format version 10, known operators", 10, "", ""},
        {"format version 11", 11, "", version_text},
        {"an operator that PyTorch 2.0 added", 10, "torch.scaled_dot_product_attention(x, x, x)",
         "Unknown builtin op: aten::scaled_dot_product_attention."},
    };
    const std::string record =
        record_file("newer.txt",
                    "name: \"newer\" backends: TORCHSCRIPT_CPU_FP32 outputs { content { meta_tensor { "
                    "order: C data_type: FLOAT_32 normalization { norm: UNKNOWN_VALUE_RANGE } } } }\n"
                    "torchscript_model { id: \"" +
                        kId + "\" payload { filename: \"newer\" } }\n");
    const auto out = path("out");
    // The softmax of two zeros is 1 / (1 + 1) = 0.5 for each, the value looked for after the run
    // that succeeds.
    std::vector<float> zeros(2, 0.0f);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto archive = path("newer.pt");
        write(archive, archive_as_written_by(saved, c.version, c.to.empty() ? "" : "torch.softmax(x, -1)", c.to));
        const auto run = run_tool(args(record, archive.string(), out.string()));
        if (c.reason.empty()) {
            ASSERT_EQ(run.status, 0) << run.output;
        } else {
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(run.output, "quelt-export-model: payload \"" + archive.string() +
                                      "\" does not load as a TorchScript module, which the record's "
                                      "torchscript_model section asks for (" +
                                      c.reason + ")\n");
            // The payload put in place of the first case's, under a digest of its own.
            std::vector<char> wrapped = read(archive);
            // The tool refused this archive, so the test packs it by itself: encoded with the id
            // the record holds, stored under the payload's file name with .bin, and sealed by a
            // new digest over the encoded bytes. With the earlier digest a failed run could be due
            // to the mismatch and not to the module.
            ASSERT_TRUE(quelt::payload::encode_with_key(wrapped, kId, true));
            write(out / "newer.bin", wrapped);
            rewrite_record(out / "newer.model", [&](model_metadata::ExportedModel& exported) {
                exported.mutable_torchscript_model()->mutable_payload()->set_sha256(
                    quelt::payload::sha256_hex(wrapped.data(), wrapped.size()));
            });
        }
        // A new world for each case, opened once the files are in place and gone before the next
        // case changes them.
        quelt::workload_management::QueltWorld world;
        quelt::ml_core::InferenceArgsCollection inference_args;
        inference_args.inference_args.backends = {basic_types::TORCHSCRIPT_CPU_FP32};
        auto memory = std::make_shared<quelt::RawMemoryObject>(
            zeros.data(), quelt::ml_core::DataTypeEnum::FLOAT_32, quelt::ml_core::ColorFormatEnum::ARBITRARY_CHANNELS,
            std::vector<std::int64_t>{2}, quelt::ml_core::OrderEnum::C,
            quelt::ml_core::ValueRangeEnum::UNKNOWN_VALUE_RANGE, quelt::ml_core::DeviceEnum::CPU, std::nullopt, true);
        // Stands outside the try block: building the node has to succeed even with a module
        // libtorch cannot load, since the failure is expected from the run.
        const auto node = std::make_shared<quelt::ops::InferenceOp>(
            read(out / "newer.model"), quelt::ops::OpHandleList{std::make_shared<quelt::ops::FromRawMemoryOp>(memory)},
            inference_args, 0, out.string());
        quelt::computation_graph::GraphEvaluator evaluator(node);
        std::string failure;
        try {
            const auto [code, result] = evaluator.evaluateToRawMemory();
            EXPECT_EQ(code, quelt::ml_core::ReturnCode::OK);
            // The null check keeps a failed EXPECT above from ending in a crash.
            if (result) EXPECT_EQ(static_cast<const float*>(result->get_data_ptr())[0], 0.5f);
        } catch (const std::exception& error) {
            failure = error.what();
        }
        // For the two refused archives a run that throws nothing leaves failure empty and is
        // caught here.
        EXPECT_EQ(failure, c.reason.empty() ? "" : "model runner could not be loaded");
    }
}

// Exports once, then runs the same record with the ONNX model, which does not fit its
// torchscript_model section. The record file has to stay the same byte for byte, and the listing
// shows that no partial or temporary file has joined the first two.
TEST_F(ExportTool, FailedRunKeepsEarlierOutput) {
    const auto out = path("out");
    ASSERT_EQ(
        run_tool(args(record_file("ts.txt", kTorchScriptRecord), path("module.pt").string(), out.string())).status, 0);
    const auto before = read(out / "tiny_ts.model");
    // ts.txt is still there from the first call, so its path is enough.
    EXPECT_EQ(run_tool(args(path("ts.txt").string(), path("model.onnx").string(), out.string())).status, 1);
    EXPECT_EQ(read(out / "tiny_ts.model"), before);
    EXPECT_EQ(listing(out), (std::vector<std::string>{"tiny_ts.model", "tiny_ts_payload.bin"}));
}

}  // namespace
