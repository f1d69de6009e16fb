// Binding an inference node to its model record while the graph is built: decode the record,
// pick the output, check that a requested backend can run it, and describe the output with
// sizes from the record's output rules and the node's actual inputs. Plain functions over
// descriptors, so the inference node's descriptor rule only gathers its inputs and calls them;
// failures log their text at error level and raise (the node is then not made).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ai-schemas/basic_types.pb.h"
#include "ai-schemas/model_metadata.pb.h"

namespace quelt {
namespace ml_core {

// What the output size rules read of one node input, or of one input fed to a run: a tensor's
// sizes and order, or an integer's value. Plain values, not a descriptor: an inference node and
// each of its runs make these for every frame.
struct BindingInput {
    enum class Kind { kOther, kTensor, kInteger };
    Kind kind = Kind::kOther;
    std::vector<std::int64_t> sizes;                                // a tensor's sizes, in `order`
    basic_types::OrderMessage order = basic_types::OrderMessage();  // a tensor's order
    std::optional<std::int32_t> int_source_value;                   // an integer source node's (FromIntOp) value
};

// The binding input of a node that has this output descriptor; `int_source_value` is the value
// of an integer source node.
BindingInput binding_input(const model_metadata::ElementOptionsMessage& descriptor,
                           std::optional<std::int32_t> int_source_value = std::nullopt);

struct ModelBinding {
    std::string model_ident;                           // the record's name
    model_metadata::ElementOptionsMessage descriptor;  // the node's output descriptor
};

// The whole rule. Texts: "internal error: wrong model format" then "error"; "You are trying to
// access a model output at an index not defined."; "query backends:", each requested backend,
// "model backends:", each model backend, "no compatible backend is available"; "cannot set
// inference output type"; and those of compute_output_sizes.
ModelBinding bind_model_record(const std::vector<char>& model_bytes, std::int32_t return_index,
                               const std::vector<basic_types::Backend>& backends,
                               const std::vector<BindingInput>& inputs);

// One size per rule of the output's output_sizes: a fixed size, -1 when ignored, or a size
// taken from an input (an integer source's value, or a tensor's size after conversion to the
// order the model's input definition names), scaled by num/denom in single precision.
// Texts: "cannot get requested sizes"; "requested input: {}" with "not enough inputs" or "not
// enough inputs from model def"; "cast failed"; "cannot fetch input size"; "requested input
// size index {} outside the {} dimensions of input {}" with "input size index out of range".
std::vector<std::int64_t> compute_output_sizes(std::vector<std::shared_ptr<model_metadata::InputMessage>> model_inputs,
                                               model_metadata::OutputMessage output,
                                               const std::vector<BindingInput>& inputs);
// The same on the record's own input list and output, copying neither (a run checks its outputs
// by it for every frame).
using ModelInputs = google::protobuf::RepeatedPtrField<model_metadata::InputMessage>;
std::vector<std::int64_t> compute_output_sizes(const ModelInputs& model_inputs,
                                               const model_metadata::OutputMessage& output,
                                               const std::vector<BindingInput>& inputs);

}  // namespace ml_core
}  // namespace quelt
