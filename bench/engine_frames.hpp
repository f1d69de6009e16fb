// What the benchmarks that run a model through the engine share: the arguments of an ONNX run on
// the CPU, a new hash for each frame, so that no frame is served from the result cache (a video's
// frames differ), and records of ONNX networks exported as the export tool exports them.
#pragma once

#include <google/protobuf/text_format.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "quelt/core/hash.hpp"
#include "quelt/ops/values.hpp"
#include "records/model_files.hpp"
#include "records/payload_container.hpp"

namespace quelt_bench {

inline quelt::ml_core::InferenceArgsCollection cpu_args() {
    quelt::ml_core::InferenceArgsCollection args;
    args.inference_args.backends = {basic_types::ONNX_CPU_FP32};
    return args;
}

inline quelt::ml_core::QueltHash next_frame_hash() {
    static std::atomic<std::int64_t> frame{1};
    return quelt::ml_core::QueltHash(frame++, 0x5eed, 0x31a, 7);
}

inline std::vector<char> read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

// A record exported for a network: its bytes, and the folder of its payload file.
struct ExportedRecord {
    std::vector<char> record;
    std::string folder;
};

enum class Payload { ONNX, TORCHSCRIPT };

// The record named `name` with the ports of `ports` (its inputs and outputs in text form) for
// `network` on the CPU, whose payload is written to "<name>.bin" in a folder of its own under
// the temporary folder; wrapped as the export tool wraps records.
inline ExportedRecord export_record(const std::string& name, const std::vector<char>& network, const std::string& ports,
                                    Payload kind = Payload::ONNX) {
    const std::string key = "quelt-bench-model-key-0123456789";
    const std::filesystem::path folder = std::filesystem::temp_directory_path() / ("quelt_bench_" + name);
    std::filesystem::create_directories(folder);
    std::vector<char> payload = network;
    quelt::payload::encode_with_key(payload, key, false);
    std::ofstream(folder / (name + ".bin"), std::ios::binary)
        .write(payload.data(), static_cast<std::streamsize>(payload.size()));
    const std::string file = "payload { filename: \"" + name + "\" }";
    const std::string section =
        kind == Payload::ONNX ? "backends: ONNX_CPU_FP32 onnx_payload { id: \"" + key + "\" onnx_version: \"13\" " +
                                    file + " } has_onnx: true"
                              : "backends: TORCHSCRIPT_CPU_FP32 torchscript_model { id: \"" + key + "\" " + file + " }";
    const std::string text = "format_version: 1 name: \"" + name + "\" " + ports + " " + section;
    model_metadata::ExportedModel record;
    if (!google::protobuf::TextFormat::ParseFromString(text, &record)) std::abort();
    const std::string bytes = record.SerializeAsString();
    ExportedRecord out;
    out.record.assign(bytes.begin(), bytes.end());
    quelt::ml_core::encode_model_record(out.record);
    out.folder = folder.string();
    return out;
}

}  // namespace quelt_bench
