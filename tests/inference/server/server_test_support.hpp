// Models made in the tests and exported with quelt-export-model, and inference nodes over
// them whose inputs hold given tensors.
#pragma once

#include <ATen/core/Tensor.h>
#include <ATen/ops/scalar_tensor.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tensor/quelt_ivalue.hpp"
#include "quelt/logging.hpp"
#include "quelt/ops/nodes.hpp"
#include "tests/test_models.hpp"
#include "tests/command_output.hpp"

namespace quelt_test {

using quelt::ml_core::ColorFormatEnum;
using quelt::ml_core::DataTypeEnum;
using quelt::ml_core::OrderEnum;
using quelt::ml_core::QueltIValue;
using quelt::ml_core::QueltTensor;
using quelt::ml_core::ValueRangeEnum;

// x * 2 + 1 as ONNX on a four-dimensional float tensor of any size.
inline std::vector<char> onnx_image_affine() {
    auto model = onnx_model({{"x", onnx::TensorProto::FLOAT, {-1, -1, -1, -1}}},
                            {{"y", onnx::TensorProto::FLOAT, {-1, -1, -1, -1}}});
    add_float_initializer(model, "two", at::scalar_tensor(2.0f));
    add_float_initializer(model, "one", at::scalar_tensor(1.0f));
    add_node(model, "Mul", {"x", "two"}, {"t"});
    add_node(model, "Add", {"t", "one"}, {"y"});
    return serialized(model);
}

// x * 3 as TorchScript: another model to give the name of the affine one.
inline std::vector<char> torchscript_triple() {
    return torchscript_bytes(R"(
def forward(self, x):
    return x * 3.0
)");
}

enum class PayloadKind { TorchScript, Onnx };

// The text of an image model's record: one BCHW float RGB input in 0..1 (with the size rules
// `input_rules`, text of input_sizes entries) and `outputs` BCHW float outputs of the input's
// size, for the TorchScript CPU backend or the ONNX CPU and DirectML backends. The names of the
// input and outputs are left to the export tool, which takes the model's own.
inline std::string image_record(const std::string& name, PayloadKind kind, std::string input_rules = "",
                                int outputs = 1) {
    // One rule per dimension; without bounds by default.
    if (input_rules.empty())
        for (int i = 0; i < 4; ++i) input_rules += "input_sizes { min: -1 max: -1 } ";
    std::string text = "name: \"" + name + "\"\npretty_name: \"" + name + " model\"\n";
    if (kind == PayloadKind::TorchScript)
        text +=
            "backends: TORCHSCRIPT_CPU_FP32\ntorchscript_model { id: \"abcdefghijklmnopqrstuvwxyz012345\" payload { "
            "filename: \"" +
            name + "_payload\" } }\n";
    else
        text +=
            "backends: ONNX_CPU_FP32\nbackends: ONNX_DML_FP32\nonnx_payload { id: \"ABCDEFGHIJKLMNOPQRSTUVWXYZ012345\" "
            "payload { filename: \"" +
            name + "_payload\" } }\n";
    text +=
        R"(inputs { content { meta_tensor { order: BCHW data_type: FLOAT_32 color_format: RGB normalization { norm: ZERO_TO_ONE } } } )" +
        input_rules + " }\n";
    for (int output = 0; output < outputs; ++output) {
        text +=
            R"(outputs { content { meta_tensor { order: BCHW data_type: FLOAT_32 color_format: RGB normalization { norm: UNKNOWN_VALUE_RANGE } } }
)";
        for (int i = 0; i < 4; ++i)
            text += "  output_sizes { output_fixed_size: -1 output_which_input: 0 output_which_index: " +
                    std::to_string(i) + " }\n";
        text += "}\n";
    }
    return text;
}

struct Exported {
    std::vector<char> record;      // the bytes of <name>.model
    std::filesystem::path folder;  // where the payload file lies
};

inline std::vector<char> read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::filesystem::path& p, const std::vector<char>& bytes) {
    std::ofstream out(p, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A fresh folder per test, with the export tool at hand.
class ModelFolder : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        folder_ = std::filesystem::temp_directory_path() / ("quelt_server_" + std::string(info->test_suite_name()) +
                                                            "_" + info->name() + "_" + std::to_string(::getpid()));
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_);
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    // Exports the record text with the payload into the folder `out` (made when missing). The tool
    // writes into a folder of its own, whose files are then copied into `out`; an export this
    // process already made (the same record, payload and form) is copied from that folder again
    // instead of starting the tool once more (each start loads libtorch and onnxruntime). Every
    // case gets copies of its own, so a case that damages its files leaves the next one whole.
    Exported export_model(const std::string& record_text, const std::vector<char>& payload, bool inline_payload = false,
                          const std::string& out = "models") {
        static int count = 0;
        const std::string tag = std::to_string(count++);
        const auto record_path = folder_ / ("record" + tag + ".txt");
        const auto payload_path = folder_ / ("payload" + tag + ".bin");
        write_file(record_path, std::vector<char>(record_text.begin(), record_text.end()));
        write_file(payload_path, payload);
        const auto out_folder = folder_ / out;
        const std::filesystem::path& tool_output = exported_by_the_tool(record_text, payload, inline_payload, [&] {
            return std::string(QUELT_EXPORT_TOOL) + " --record " + record_path.string() + " --payload " +
                   payload_path.string() + (inline_payload ? " --inline" : "") + " --out ";
        });
        std::filesystem::create_directories(out_folder);
        for (const auto& entry : std::filesystem::directory_iterator(tool_output))
            std::filesystem::copy_file(entry.path(), out_folder / entry.path().filename(),
                                       std::filesystem::copy_options::overwrite_existing);
        const auto name_start = record_text.find("name: \"") + 7;
        const std::string name = record_text.substr(name_start, record_text.find('"', name_start) - name_start);
        return {read_file(out_folder / (name + ".model")), out_folder};
    }

    std::filesystem::path folder_;

private:
    // The folder holding the tool's output for this record, payload and form: made by running
    // `command() + folder` the first time this process asks for it. The folders live until the
    // process ends.
    template <typename Command>
    static const std::filesystem::path& exported_by_the_tool(const std::string& record_text,
                                                             const std::vector<char>& payload, bool inline_payload,
                                                             const Command& command) {
        // Removed at exit by the process that made them, not by a forked child (a death test's).
        struct Exports {
            pid_t owner = ::getpid();
            std::filesystem::path root =
                std::filesystem::temp_directory_path() / ("quelt_server_exports_" + std::to_string(owner));
            std::map<std::string, std::filesystem::path> folders;
            int made = 0;
            ~Exports() {
                std::error_code ignored;
                if (::getpid() == owner) std::filesystem::remove_all(root, ignored);
            }
        };
        static Exports exports;
        std::string key = std::to_string(record_text.size()) + (inline_payload ? "i" : "f") + record_text;
        key.append(payload.begin(), payload.end());
        const auto found = exports.folders.find(key);
        if (found != exports.folders.end() && std::filesystem::is_directory(found->second)) return found->second;
        const auto folder = exports.root / std::to_string(exports.made++);
        std::filesystem::remove_all(folder);
        const quelt_test::CommandOutput run = quelt_test::run_command(command() + folder.string());
        EXPECT_EQ(run.status, 0) << run.output;
        if (run.status != 0) {
            // A failed export is not kept: the next ask runs the tool again and reports again.
            static const std::filesystem::path none = exports.root / "failed";
            std::filesystem::create_directories(none);
            return none;
        }
        return exports.folders.insert_or_assign(std::move(key), folder).first->second;
    }
};

// A node that holds `value` as its evaluated result, with a descriptor of the value's sizes,
// order, element type and colour format, and a hash of its data (so nodes of other values
// never ask for the same model run).
inline quelt::NodePtr holding(const QueltTensor& value) {
    auto node = std::make_shared<quelt::ZerosOp>(quelt::ml_core::get_sizes(value.tensor), value.order,
                                                 quelt::ml_core::DeviceEnum::CPU,
                                                 quelt::ml_core::get_data_type(value.tensor), value.color_format);
    node->result = std::make_shared<QueltIValue>(value);
    const at::Tensor dense = value.tensor.contiguous();
    quelt::ml_core::QueltHash hash(1, 2, 3, 4);
    quelt::ml_core::mixDataIntoHash(dense.data_ptr(), static_cast<std::size_t>(dense.numel()) * dense.element_size(),
                                    hash);
    node->set_hash(hash);
    node->hash_cached = true;
    return node;
}

inline QueltTensor rgb_image(std::int64_t height, std::int64_t width, int seed = 3) {
    at::manual_seed(seed);
    return QueltTensor(at::rand({1, 3, height, width}), OrderEnum::BCHW, ColorFormatEnum::RGB,
                       ValueRangeEnum::ZERO_TO_ONE);
}

inline quelt::ml_core::InferenceArgsCollection args_for(basic_types::Backend backend) {
    quelt::ml_core::InferenceArgsCollection args;
    args.inference_args.backends = {backend};
    return args;
}

// How many captured lines have exactly this text.
inline int count_lines(const quelt::Logging::CaptureLog& capture, const std::string& text) {
    int n = 0;
    for (const auto& entry : capture.entries())
        if (entry.text == text) ++n;
    return n;
}

}  // namespace quelt_test
