// Writes the seed corpus of the fuzz targets into the folder given (fuzz/corpus): one folder
// per target, each seed prefixed with the mode byte its target reads.
#include <ATen/ATen.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "records/model_files.hpp"
#include "records/payload_container.hpp"
#include "tensor/saved_tensor.hpp"

#include <torch/csrc/jit/api/compilation_unit.h>
#include <torch/serialize/output-archive.h>

namespace fs = std::filesystem;

namespace {

// The bytes are taken by value, so the mode prefix goes into a copy: main still decodes file_bytes
// after seeding them.
void seed(const fs::path& folder, const std::string& name, char mode, std::vector<char> bytes) {
    fs::create_directories(folder);
    bytes.insert(bytes.begin(), mode);
    // The temporary stream is flushed and closed at the end of this statement.
    std::ofstream(folder / name, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Copies by the string's length, so zero bytes inside serialized messages are kept.
std::vector<char> of(const std::string& s) { return std::vector<char>(s.begin(), s.end()); }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: make_fuzz_seeds CORPUS_FOLDER\n";
        return 2;
    }
    const fs::path corpus(argv[1]);
    // Must equal kKeyText in payload_container_fuzz.cpp, or the target would decode these
    // containers with another key. It also serves as the payload id in the model record below.
    const std::string key = "0123456789abcdefABCDEF!#$%&()*+,";

    // Payload container: containers with and without padding, a header, a payload to wrap.
    for (bool deterministic : {true, false}) {
        auto bytes = of("a payload of some forty bytes, printable");
        // Encodes in place, so bytes is the finished container when it is saved.
        quelt::payload::encode_with_key(bytes, key, deterministic);
        seed(corpus / "payload_container", deterministic ? "container_plain" : "container_padded", 0, bytes);
    }
    auto header = quelt::payload::make_header(true);
    // The header announces 1000 payload bytes though none follow it; mode 1 runs the header search
    // alone.
    header.set_payload_size(1000);
    header.set_before_after_add(12);
    seed(corpus / "payload_container", "header", 1, of(header.SerializeAsString()));
    // Left unwrapped because mode 2 encodes the payload itself before reading it back.
    seed(corpus / "payload_container", "round_trip", 2, of("round trip"));

    // Model records: wrapped and bare, with inputs, outputs, backends and both payload forms.
    model_metadata::ExportedModel record;
    record.set_name("seed_model");
    record.set_pretty_name("Seed");
    record.add_backends(basic_types::ONNX_CPU_FP32);
    record.add_backends(basic_types::TORCHSCRIPT_CUDA_FP32);
    auto* input = record.add_inputs();
    input->mutable_content()->mutable_meta_tensor()->set_order(basic_types::BCHW);
    auto* rule = input->add_input_sizes();
    rule->set_min(1);
    rule->set_max(512);
    rule->set_modulo_by(8);
    auto* output = record.add_outputs();
    output->mutable_content()->mutable_meta_tensor()->set_order(basic_types::BCHW);
    auto* out_rule = output->add_output_sizes();
    out_rule->set_output_fixed_size(-1);
    // Input 0 is the single input added above, and position 2 is H in its BCHW order.
    out_rule->set_output_which_input(0);
    out_rule->set_output_which_index(2);
    out_rule->set_output_multiplier_num(1);
    out_rule->set_output_multiplier_denom(2);
    record.mutable_onnx_payload()->set_id(key);
    record.mutable_onnx_payload()->mutable_payload()->set_raw_bytes("\x08\x07\x3a\x00");
    record.mutable_torchscript_model()->set_id(key);
    record.mutable_torchscript_model()->mutable_payload()->set_filename("seed_payload");
    const std::string serialized = record.SerializeAsString();
    auto wrapped = of(serialized);
    // Wraps a copy, so the serialized record stays bare for the two seeds after it. Mode 0 parses
    // its bytes as they are, while mode 1 wraps them with the model key first.
    quelt::ml_core::encode_model_record(wrapped);
    seed(corpus / "model_record", "wrapped", 0, wrapped);
    seed(corpus / "model_record", "bare", 0, of(serialized));
    seed(corpus / "model_record", "to_wrap", 1, of(serialized));

    // Saved tensors: a file, its message, its archive.
    const quelt::ml_core::QueltHash hash(1, 2, 3, 4);
    quelt::ml_core::SavedTensor value;
    // Holds 0 to 5 as one channel of two rows and three columns, matching the CHW label.
    value.tensor = at::arange(6, at::kFloat).reshape({1, 2, 3});
    value.order = quelt::ml_core::OrderEnum::CHW;
    const fs::path file = fs::temp_directory_path() / "quelt_seed_tensor";
    quelt::ml_core::save_tensor_file(value, quelt::ml_core::DataTypeEnum::FLOAT_32, file.string(), hash);
    std::ifstream in(file, std::ios::binary);
    // Stream buffer iterators read raw bytes without skipping whitespace; the empty braces are the
    // end-of-stream iterator.
    std::vector<char> file_bytes((std::istreambuf_iterator<char>(in)), {});
    fs::remove(file);
    seed(corpus / "saved_tensor", "file", 0, file_bytes);
    // Decoding the file just written yields the inner layers: mode 1 wraps the message again
    // before decoding, and mode 2 places the archive in a fresh message.
    const auto message = quelt::ml_core::decode_tensor_file(file_bytes, hash);
    seed(corpus / "saved_tensor", "message", 1, of(message.SerializeAsString()));
    seed(corpus / "saved_tensor", "archive", 2, of(message.torch_tensor()));
    return 0;
}
