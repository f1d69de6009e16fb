// The descriptor rule of model inference: the bound output of the model record.
#include "ops/descriptor_rules/rule_support.hpp"
#include "records/model_binding.hpp"
#include "quelt/logging.hpp"

namespace quelt {

using namespace rules;

// Binds the node to its model record: the record's name becomes model_ident (its has-flag stays
// clear: the caller does not give it) and the chosen output's descriptor, with sizes from the
// record's rules and the actual inputs, becomes the node's. An input without a node is refused.
void InferenceOp::infer_output_descriptor() {
    std::vector<ml_core::BindingInput> inputs;
    inputs.reserve(params.inputs.value.size());
    for (const NodePtr& input : params.inputs.value) {
        if (!input) raise_logged("an inference input holds no node");
        const auto* int_source = dynamic_cast<const FromIntOp*>(input.get());
        inputs.push_back(ml_core::binding_input(
            input->descriptor, int_source ? std::optional<std::int32_t>(int_source->params.val.value) : std::nullopt));
    }
    ml_core::ModelBinding binding =
        ml_core::bind_model_record(params.model_bytes.value, params.return_index.value,
                                   params.inference_args.value.inference_args.backends, inputs);
    params.model_ident.value = std::move(binding.model_ident);
    descriptor = std::move(binding.descriptor);
}

}  // namespace quelt
