// Checks that payload bytes are the model form a record's section names, before they are
// wrapped and shipped.
#pragma once

#include <string>
#include <vector>

namespace quelt {
namespace payload {

// True when the bytes are a serialised ONNX model: a well-formed protocol-buffer message with
// a non-zero IR version (field 1) and a graph (field 7).
bool is_onnx_model(const std::vector<char>& bytes);

// True when libtorch loads the bytes as a TorchScript module; `reason` gets libtorch's text
// otherwise.
bool is_torchscript_module(const std::vector<char>& bytes, std::string* reason = nullptr);

}  // namespace payload
}  // namespace quelt
