// Checks that payload bytes are the model form a record's section names, and reads what a
// record must agree with (inputs, outputs, opset), before they are wrapped and shipped.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace quelt {
namespace payload {

// True when the bytes are a serialised ONNX model: a well-formed protocol-buffer message with
// a non-zero IR version (field 1) and a graph (field 7).
bool is_onnx_model(const std::vector<char>& bytes);

// True when libtorch loads the bytes as a TorchScript module; `reason` gets libtorch's text
// otherwise. Both TorchScript checks raise std::runtime_error, saying where the module was looked
// for, when the TorchScript check module cannot be loaded.
bool is_torchscript_module(const std::vector<char>& bytes, std::string* reason = nullptr);

// What a model payload takes and gives, as its runner sees it.
struct PayloadSignature {
    // The inputs in the order the runner feeds them: onnxruntime's session inputs (initialisers
    // excluded), or the arguments of the module's forward method after `self`.
    std::vector<std::string> inputs;
    // The outputs' names (ONNX); TorchScript outputs have none and stay empty.
    std::vector<std::string> output_names;
    // How many outputs a run gives; none when the payload does not say (a TorchScript forward
    // that returns a list).
    std::optional<std::size_t> output_count;
    // The version of the default ONNX operator set the model imports.
    std::optional<long long> onnx_opset;
};

// The signature of an ONNX model, from an onnxruntime session made of the bytes; none, with
// onnxruntime's text in `reason`, when onnxruntime cannot load it.
std::optional<PayloadSignature> onnx_signature(const std::vector<char>& bytes, std::string* reason = nullptr);

// The signature of a TorchScript module's forward method; none, with libtorch's text in
// `reason`, when the module does not load or has no forward method. libtorch is loaded only
// here, with the module quelt_torchscript_check (torchscript_check.cpp): a program start that
// loads it costs 1.2-1.8 s of processor time, more than the rest of an export of an ONNX model.
std::optional<PayloadSignature> torchscript_signature(const std::vector<char>& bytes, std::string* reason = nullptr);

}  // namespace payload
}  // namespace quelt
