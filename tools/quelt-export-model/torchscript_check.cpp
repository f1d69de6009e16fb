// The TorchScript half of the export tool's payload checks, a module of its own: only it links
// libtorch, so the tool loads libtorch when a payload is a TorchScript module and not when it
// exports an ONNX model or refuses a record.
#include <sstream>
#include <string>
#include <vector>

#include <torch/csrc/jit/api/module.h>
#include <torch/csrc/jit/serialization/import.h>

#include "payload_check.hpp"

// Loads the bytes as a TorchScript module and, when `signature` is given, reads its forward
// method's signature into it; false, with libtorch's text in `reason`, when the bytes do not load
// as a module or (with `signature`) it has no forward method.
extern "C" __attribute__((visibility("default"))) bool quelt_torchscript_check(
    const std::vector<char>* bytes, quelt::payload::PayloadSignature* signature, std::string* reason) {
    try {
        std::istringstream stream(std::string(bytes->begin(), bytes->end()));
        torch::jit::Module module = torch::jit::load(stream, at::kCPU);
        if (signature == nullptr) return true;
        const auto method = module.find_method("forward");
        if (!method) {
            *reason = "the module has no forward method";
            return false;
        }
        const c10::FunctionSchema& schema = method->function().getSchema();
        const auto& arguments = schema.arguments();
        // The first argument is the module itself.
        for (std::size_t i = 1; i < arguments.size(); ++i) signature->inputs.push_back(arguments[i].name());
        if (schema.returns().size() == 1) {
            const c10::TypePtr& type = schema.returns()[0].type();
            if (const auto tuple = type->cast<c10::TupleType>())
                signature->output_count = tuple->elements().size();
            else if (type->kind() != c10::TypeKind::ListType)
                signature->output_count = 1;
        }
        return true;
    } catch (const std::exception& error) {
        *reason = error.what();
        return false;
    }
}
