/*
 * Judges model bytes in two ways: ONNX by a shallow scan of top-level protobuf fields, TorchScript
 * by a full trial load whose module is discarded.
 */
#include "inference/files/payload_check.hpp"

#include <limits>
#include <sstream>

#include <google/protobuf/unknown_field_set.h>
#include <torch/script.h>

namespace quelt {
namespace payload {

bool is_onnx_model(const std::vector<char>& bytes) {
    // The parser takes an int length, so larger payloads are refused before the cast.
    if (bytes.empty() || bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return false;
    google::protobuf::UnknownFieldSet fields;
    if (!fields.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) return false;
    bool ir_version = false;
    bool graph = false;
    for (int i = 0; i < fields.field_count(); ++i) {
        const auto& field = fields.field(i);
        if (field.number() == 1 && field.type() == google::protobuf::UnknownField::TYPE_VARINT && field.varint() != 0)
            ir_version = true;
        // The graph's content is not examined: bytes 08 07 3A 00 pass, with version 7 and an empty
        // graph.
        if (field.number() == 7 && field.type() == google::protobuf::UnknownField::TYPE_LENGTH_DELIMITED) graph = true;
    }
    return ir_version && graph;
}

bool is_torchscript_module(const std::vector<char>& bytes, std::string* reason) {
    try {
        std::istringstream stream(std::string(bytes.begin(), bytes.end()));
        torch::jit::load(stream, at::kCPU);
        return true;
    } catch (const std::exception& error) {
        // Written only on failure; after success the caller's string is unchanged.
        if (reason != nullptr) *reason = error.what();
        return false;
    }
}

}  // namespace payload
}  // namespace quelt
