#include "payload_check.hpp"

#include <limits>
#include <memory>
#include <stdexcept>
#include <sstream>

#include <google/protobuf/unknown_field_set.h>
#include <onnxruntime_cxx_api.h>

#include "quelt/core/error.hpp"
#include "quelt/platform/module.hpp"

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

namespace {

// The entry point of the TorchScript check module (torchscript_check.cpp), loaded on first use;
// std::runtime_error when it cannot be.
// The module is looked for beside the program (the build tree), then in the library folder of an
// installed package; it stays loaded, as libtorch's threads and exit handlers outlive any caller.
struct TorchScriptCheck {
    // Loads the bytes as a module and, with a signature to fill, reads its forward method.
    using Entry = bool (*)(const std::vector<char>*, PayloadSignature*, std::string*);
    Entry entry = nullptr;
    std::string error;  // why the module or its entry point is missing
};

const TorchScriptCheck& torchscript_check() {
    static const TorchScriptCheck check = [] {
        TorchScriptCheck made;
        const std::string here = platform::module_folder_of(reinterpret_cast<const void*>(&torchscript_check));
        std::unique_ptr<platform::Module> module;
        for (const std::string& folder : {here, here + "/" + QUELT_TOOL_LIBDIR_FROM_BINDIR}) {
            made.error.clear();
            module = platform::Module::load(folder, QUELT_TORCHSCRIPT_CHECK_MODULE, true, made.error);
            if (module) break;
        }
        if (!module) {
            made.error = std::string("the TorchScript check cannot run: ") + QUELT_TORCHSCRIPT_CHECK_MODULE +
                         " is neither in " + here + " nor in " + here + "/" + QUELT_TOOL_LIBDIR_FROM_BINDIR + " (" +
                         made.error + ")";
            return made;
        }
        made.entry = module->function<TorchScriptCheck::Entry>("quelt_torchscript_check", made.error);
        if (!made.entry) made.error = "the TorchScript check cannot run: " + made.error;
        return made;
    }();
    if (check.entry == nullptr) quelt::ml_core::raise_logged<std::runtime_error>("{}", check.error);
    return check;
}

}  // namespace

bool is_torchscript_module(const std::vector<char>& bytes, std::string* reason) {
    std::string text;
    const bool loads = torchscript_check().entry(&bytes, nullptr, &text);
    if (!loads && reason != nullptr) *reason = text;
    return loads;
}

std::optional<PayloadSignature> torchscript_signature(const std::vector<char>& bytes, std::string* reason) {
    PayloadSignature signature;
    std::string text;
    if (torchscript_check().entry(&bytes, &signature, &text)) return signature;
    if (reason != nullptr) *reason = text;
    return std::nullopt;
}

}  // namespace payload
}  // namespace quelt
