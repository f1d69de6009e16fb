#include "inference/files/payload_check.hpp"

#include <limits>
#include <sstream>

#include <google/protobuf/unknown_field_set.h>
#include <onnxruntime_cxx_api.h>
#include <torch/csrc/jit/api/module.h>
#include <torch/csrc/jit/serialization/import.h>

namespace quelt {
namespace payload {

namespace {

// Reads the bytes as a protocol-buffer message's fields; false when they are none.
bool message_fields(const std::vector<char>& bytes, google::protobuf::UnknownFieldSet& fields) {
    if (bytes.empty() || bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return false;
    return fields.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
}

// The version of the default operator set ("" or "ai.onnx") among the model's opset_import
// entries (field 8: domain 1, version 2).
std::optional<long long> default_opset(const google::protobuf::UnknownFieldSet& model) {
    for (int i = 0; i < model.field_count(); ++i) {
        const auto& field = model.field(i);
        if (field.number() != 8 || field.type() != google::protobuf::UnknownField::TYPE_LENGTH_DELIMITED) continue;
        google::protobuf::UnknownFieldSet entry;
        if (!entry.ParseFromString(field.length_delimited())) continue;
        std::string domain;
        std::optional<long long> version;
        for (int j = 0; j < entry.field_count(); ++j) {
            const auto& part = entry.field(j);
            if (part.number() == 1 && part.type() == google::protobuf::UnknownField::TYPE_LENGTH_DELIMITED)
                domain = part.length_delimited();
            if (part.number() == 2 && part.type() == google::protobuf::UnknownField::TYPE_VARINT)
                version = static_cast<long long>(part.varint());
        }
        if ((domain.empty() || domain == "ai.onnx") && version) return version;
    }
    return std::nullopt;
}

}  // namespace

bool is_onnx_model(const std::vector<char>& bytes) {
    google::protobuf::UnknownFieldSet fields;
    if (!message_fields(bytes, fields)) return false;
    bool ir_version = false;
    bool graph = false;
    for (int i = 0; i < fields.field_count(); ++i) {
        const auto& field = fields.field(i);
        if (field.number() == 1 && field.type() == google::protobuf::UnknownField::TYPE_VARINT && field.varint() != 0)
            ir_version = true;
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
        if (reason != nullptr) *reason = error.what();
        return false;
    }
}

std::optional<PayloadSignature> onnx_signature(const std::vector<char>& bytes, std::string* reason) {
    PayloadSignature signature;
    if (google::protobuf::UnknownFieldSet fields; message_fields(bytes, fields))
        signature.onnx_opset = default_opset(fields);
    try {
        // Its own quiet environment: onnxruntime keeps one per process and hands it out again.
        static Ort::Env environment(ORT_LOGGING_LEVEL_FATAL, "quelt-payload-check");
        // Only the graph's own names are read, which no optimisation changes: the graph is loaded
        // and checked, but not optimised (seconds for a model of thousands of nodes), and one
        // thread builds it.
        Ort::SessionOptions options;
        options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_DISABLE_ALL);
        options.SetIntraOpNumThreads(1);
        const Ort::Session session(environment, bytes.data(), bytes.size(), options);
        Ort::AllocatorWithDefaultOptions allocator;
        for (std::size_t i = 0; i < session.GetInputCount(); ++i)
            signature.inputs.emplace_back(session.GetInputNameAllocated(i, allocator).get());
        for (std::size_t i = 0; i < session.GetOutputCount(); ++i)
            signature.output_names.emplace_back(session.GetOutputNameAllocated(i, allocator).get());
    } catch (const std::exception& error) {
        if (reason != nullptr) *reason = error.what();
        return std::nullopt;
    }
    signature.output_count = signature.output_names.size();
    return signature;
}

std::optional<PayloadSignature> torchscript_signature(const std::vector<char>& bytes, std::string* reason) {
    try {
        std::istringstream stream(std::string(bytes.begin(), bytes.end()));
        torch::jit::Module module = torch::jit::load(stream, at::kCPU);
        const auto method = module.find_method("forward");
        if (!method) {
            if (reason != nullptr) *reason = "the module has no forward method";
            return std::nullopt;
        }
        const c10::FunctionSchema& schema = method->function().getSchema();
        PayloadSignature signature;
        const auto& arguments = schema.arguments();
        // The first argument is the module itself.
        for (std::size_t i = 1; i < arguments.size(); ++i) signature.inputs.push_back(arguments[i].name());
        if (schema.returns().size() == 1) {
            const c10::TypePtr& type = schema.returns()[0].type();
            if (const auto tuple = type->cast<c10::TupleType>())
                signature.output_count = tuple->elements().size();
            else if (type->kind() != c10::TypeKind::ListType)
                signature.output_count = 1;
        }
        return signature;
    } catch (const std::exception& error) {
        if (reason != nullptr) *reason = error.what();
        return std::nullopt;
    }
}

}  // namespace payload
}  // namespace quelt
