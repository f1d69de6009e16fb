// Model inputs and outputs: node values brought to what the model record declares before a run,
// and a runner's raw output mapped back to node values by the record's output descriptors.
#pragma once

#include "records/model_binding.hpp"

#include <ATen/core/ivalue.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "ai-schemas/model_metadata.pb.h"
#include "tensor/quelt_ivalue.hpp"
#include "tensor/quelt_tensor.hpp"

namespace quelt {
namespace ml_core {

using InputDimensions = google::protobuf::RepeatedPtrField<basic_types::ModelInputDimensionDescriptorMessage>;
using OutputDescriptors = google::protobuf::RepeatedPtrField<model_metadata::OutputMessage>;
// Shows a tensor with a title (the debug plot of model inputs).
using TensorPlotter = std::function<void(const QueltTensor&, const std::string&)>;

// The values a runner is given, in order:
//  - a tensor with an input descriptor: prepare_input_tensor, plotted as "input plot" when
//    `plot` is set, then its sizes checked (refused: "sizes check failed: {input} has the sizes
//    {sizes}: {why}");
//  - a tensor beyond the descriptors, a number, a truth value, an int list or pair, none: as is;
//  - text with its tokenizer: the token ids;
//  - a string: the token ids of the tokenizer its input descriptor names (refused, "cannot
//    handle input string", when the descriptor is missing or describes no text);
//  - anything else (a device, a tensor list): refused, "cannot put {} into i value in model".
// Refusals raise MessageToUserException naming the model and the input.
std::vector<QueltIValue> prepare_feed(const model_metadata::ExportedModel& record, std::vector<QueltIValue> inputs,
                                      const TensorPlotter& plot = nullptr);

// The tensor in the element type, value range, order and colour format of the descriptor's
// meta tensor (Lab norms 100, 50, 110); a byte BGR BHWC image in 0-255 becomes a float RGB BCHW
// image in 0-1, for example. A descriptor of another kind leaves the tensor as it is. The
// device is not changed (the runner moves tensors).
QueltTensor prepare_input_tensor(const QueltTensor& tensor, const model_metadata::ElementOptionsMessage& content);

// Whether the tensor's sizes keep the size rules: one rule per dimension, each with a lower and
// an upper bound (negative: none) and a divisor (below 2: none). A broken rule is logged at
// error level, in one line that says which and why.
bool check_input_sizes(const QueltTensor& tensor, const InputDimensions& dims);

// One node value per output descriptor, from a tensor, a tuple or a list the model gave:
//  - a tensor described by a meta tensor: labelled with its order, colour format and value
//    range, in the element type the model gave;
//  - a tensor described as text: the decoded text (integer ids only);
//  - a list of integers: the int list;
//  - anything else: none (logged "cannot cast IValue of type {}").
// No value (a run that failed for lack of memory) raises "cannot deal with this return type";
// an output count other than the record's, and outputs that do not fit their descriptor, raise
// MessageToUserException naming the model and the output.
std::vector<QueltIValue> outputs_to_values(const c10::IValue& value, const model_metadata::ExportedModel& record);
// The number of model outputs (a tuple's or list's length, 1 for a tensor), checked against
// `expected`.
std::size_t check_output_count(const c10::IValue& value, std::size_t expected, const std::string& model = "");
QueltIValue output_to_value(const c10::IValue& element, const model_metadata::ElementOptionsMessage& content);

// What the record's output rules read of the inputs fed to a run (tensor sizes in the order the
// record declares, integer values), taken before the feed is handed to the runner.
std::vector<BindingInput> fed_inputs(const std::vector<QueltIValue>& feed, const model_metadata::ExportedModel& record);
// Refuses (MessageToUserException) a tensor output whose sizes differ from those its record's
// output rules give for the fed inputs: "output 0 ('y') of model m has sizes [1, 3, 5, 7], its
// record declares [1, 1, 64, 64]" (-1 declares a size as unknown). A model whose payload is
// another model's is caught here instead of running on with results of other shapes.
void check_output_sizes(const std::vector<QueltIValue>& outputs, const model_metadata::ExportedModel& record,
                        const std::vector<BindingInput>& fed);

}  // namespace ml_core
}  // namespace quelt
