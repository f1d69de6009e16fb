/*
 * Works out the output descriptor of an inference node from the bytes of its model record, the
 * requested output index, the acceptable backends and the node's inputs. bind_model_record first
 * looks in a process-wide store of recent bindings. On a miss it reads the record, checks the
 * index, finds a backend, and for a tensor output computes the sizes and sets the device before
 * storing the result. The size rules run in output_sizes, which asks size_from_input for each size
 * that depends on an input. Every refusal raises, so a caller never receives a half-filled
 * binding.
 */
#include "records/model_binding.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "core/recent_entries.hpp"
#include "records/model_backends.hpp"
#include "records/model_files.hpp"
#include "quelt/core/enums.hpp"
#include "quelt/core/error.hpp"
#include "quelt/core/node.hpp"
#include "quelt/logging.hpp"
#include "quelt/core/node.hpp"

namespace quelt {
namespace ml_core {

namespace {

// "model <name>" for texts; a record without a name says so.
std::string record_label(const model_metadata::ExportedModel& record) {
    return record.name().empty() ? std::string("the model (its record has no name)") : "model " + record.name();
}

// Input k of the record's inputs, as the record holds them or as copies.
const model_metadata::InputMessage& input_at(const ModelInputs& inputs, std::size_t k) {
    return inputs.Get(static_cast<int>(k));
}
const model_metadata::InputMessage& input_at(const std::vector<std::shared_ptr<model_metadata::InputMessage>>& inputs,
                                             std::size_t k) {
    return *inputs[k];
}

// The size that rule `rule` takes from node input k, before scaling.
template <typename Inputs>
std::int64_t size_from_input(const basic_types::ModelOutputDimensionDescriptorMessage& rule, const Inputs& model_inputs,
                             const std::vector<BindingInput>& inputs) {
    const std::int32_t k = rule.output_which_input();
    // The index comes from the record, so it is checked against two lists: the inputs the node was
    // given and the inputs the model defines. The second check applies to integers too, although
    // just the tensor case reads the model's definition.
    if (k < 0 || static_cast<std::size_t>(k) >= inputs.size()) {
        Logging::logger.log(Logging::kError, "requested input: {}", k);
        raise_logged("not enough inputs");
    }
    if (static_cast<std::size_t>(k) >= static_cast<std::size_t>(model_inputs.size())) {
        Logging::logger.log(Logging::kError, "requested input: {}", k);
        raise_logged("not enough inputs from model def");
    }
    const BindingInput& input = inputs[static_cast<std::size_t>(k)];
    switch (input.kind) {
        case BindingInput::Kind::kInteger:
            // An integer input carries a value only when it comes from an integer source node;
            // without one there is no number to use as a size.
            if (!input.int_source_value) raise_logged("cast failed");
            return *input.int_source_value;
        case BindingInput::Kind::kTensor: {
            const auto node_order = static_cast<OrderEnum>(input.order);
            const auto model_order = static_cast<OrderEnum>(
                input_at(model_inputs, static_cast<std::size_t>(k)).content().meta_tensor().order());
            // The sizes in the model's order; read in place when the orders agree.
            std::vector<std::int64_t> converted;
            if (node_order != model_order) converted = convert_sizes_to_order(input.sizes, node_order, model_order);
            const std::vector<std::int64_t>& sizes = node_order != model_order ? converted : input.sizes;
            // The rule's index counts dimensions in the order of the model's input definition, not
            // in the node's, which is why the conversion has to come first.
            const std::int32_t index = rule.output_which_index();
            if (index < 0 || static_cast<std::size_t>(index) >= sizes.size()) {
                Logging::logger.log(Logging::kError,
                                    "requested input size index {} outside the {} dimensions of input {}", index,
                                    sizes.size(), k);
                raise_logged("input size index out of range");
            }
            // The narrowing to 32 bits keeps the value in the range that the scaling in
            // output_sizes relies on when it turns the product back into an integer.
            return static_cast<std::int32_t>(sizes[static_cast<std::size_t>(index)]);
        }
        // Reached by an input that is neither tensor nor integer. Such an input is accepted as
        // long as no size rule refers to it.
        default:
            Logging::logger.log(Logging::kError, "cannot fetch input size");
            raise_logged("cannot fetch input size");
    }
}

template <typename Inputs>
std::vector<std::int64_t> output_sizes(const Inputs& model_inputs, const model_metadata::OutputMessage& output,
                                       const std::vector<BindingInput>& inputs) {
    // Size rules make sense for a tensor output alone, so any other content is refused before a
    // rule is read.
    if (!output.content().has_meta_tensor()) raise_logged("cannot get requested sizes");
    std::vector<std::int64_t> sizes;
    for (const auto& rule : output.output_sizes()) {
        // The tests run in order of precedence: a fixed size wins over the ignore flag, and both
        // win over an input. Since -1 marks "not fixed", a fixed size of 0 is taken as a real
        // size.
        if (rule.output_fixed_size() != -1) {
            sizes.push_back(rule.output_fixed_size());
            continue;
        }
        if (rule.output_ignore()) {
            sizes.push_back(-1);
            continue;
        }
        std::int64_t value = size_from_input(rule, model_inputs, inputs);
        // A zero numerator or denominator means no scaling, which also rules out a division by
        // zero.
        if (rule.output_multiplier_num() != 0 && rule.output_multiplier_denom() != 0) {
            const float ratio =
                static_cast<float>(rule.output_multiplier_num()) / static_cast<float>(rule.output_multiplier_denom());
            // |value| and |ratio| are below 2^31, so the product fits 64 bits.
            value = static_cast<std::int64_t>(static_cast<float>(value) * ratio);
        }
        sizes.push_back(value);
    }
    return sizes;
}

// Compares each field of BindingInput. A field added there that affects sizes must be added here,
// or a stored binding would be returned for different inputs.
bool same_input(const BindingInput& a, const BindingInput& b) {
    return a.kind == b.kind && a.order == b.order && a.int_source_value == b.int_source_value && a.sizes == b.sizes;
}

// The tensor outputs bound last. An inference node is built for every frame, with the same record,
// output, backends and input sizes as the frame before; its binding is a plain function of these,
// so it is taken from here instead of being worked out again (a copy of the record's output, its
// sizes from the rules, the backend search). Failures are never kept: they are raised anew.
class KnownBindings {
public:
    // Writes to `out` on a match alone, so after a miss the caller can go on filling the same
    // binding.
    bool find(const std::vector<char>& bytes, std::int32_t index, const std::vector<basic_types::Backend>& backends,
              const std::vector<BindingInput>& inputs, ModelBinding& out) const {
        // keep refuses records above this limit, so searching for one could not succeed and the
        // comparison is skipped.
        if (bytes.size() > kLargestKeptBytes) return false;
        return entries_.find(
            [&](const Entry& entry) {
                // The cheap comparisons come first; the record's bytes are compared only when
                // index and backends already agree.
                return entry.index == index && entry.backends == backends && entry.bytes == bytes &&
                       std::equal(entry.inputs.begin(), entry.inputs.end(), inputs.begin(), inputs.end(), same_input);
            },
            [&](const Entry& entry) {
                out.model_ident = entry.binding.model_ident;
                copy_descriptor(out.descriptor, entry.binding.descriptor);
            });
    }
    void keep(const std::vector<char>& bytes, std::int32_t index, const std::vector<basic_types::Backend>& backends,
              const std::vector<BindingInput>& inputs, const ModelBinding& binding) {
        if (bytes.size() > kLargestKeptBytes) return;
        Entry entry{bytes, index, backends, inputs, ModelBinding{binding.model_ident, {}}};
        copy_descriptor(entry.binding.descriptor, binding.descriptor);
        entries_.keep(std::move(entry));
    }

private:
    struct Entry {
        // The first four fields are the key and hold everything the binding depends on; the last
        // is the result. They are copies, so an entry does not rely on the caller's vectors
        // staying alive.
        std::vector<char> bytes;
        std::int32_t index;
        std::vector<basic_types::Backend> backends;
        std::vector<BindingInput> inputs;
        ModelBinding binding;
    };
    RecentEntries<Entry> entries_;
};

KnownBindings& known_bindings() {
    static auto* bindings = new KnownBindings();  // never destroyed: nodes may be built while the process ends
    return *bindings;
}

}  // namespace

BindingInput binding_input(const model_metadata::ElementOptionsMessage& descriptor,
                           std::optional<std::int32_t> int_source_value) {
    BindingInput input;
    // Stored whatever the descriptor's kind. size_from_input reads it for integers only, but
    // same_input compares it in every case.
    input.int_source_value = int_source_value;
    switch (descriptor.element_option_case()) {
        case model_metadata::ElementOptionsMessage::kIntegerEntry: input.kind = BindingInput::Kind::kInteger; break;
        case model_metadata::ElementOptionsMessage::kMetaTensor: {
            const auto& meta = descriptor.meta_tensor();
            input.kind = BindingInput::Kind::kTensor;
            input.order = meta.order();
            input.sizes.reserve(static_cast<std::size_t>(meta.sizes_size()));
            for (const auto& dimension : meta.sizes()) input.sizes.push_back(dimension.size());
            break;
        }
        // The kind stays kOther here, and the input is refused later only if a size rule asks for
        // it.
        default: break;
    }
    return input;
}

std::vector<std::int64_t> compute_output_sizes(std::vector<std::shared_ptr<model_metadata::InputMessage>> model_inputs,
                                               model_metadata::OutputMessage output,
                                               const std::vector<BindingInput>& inputs) {
    // This overload owns copies of its arguments and the next one reads the record in place; both
    // run the same template, so their results agree.
    return output_sizes(model_inputs, output, inputs);
}

std::vector<std::int64_t> compute_output_sizes(const ModelInputs& model_inputs,
                                               const model_metadata::OutputMessage& output,
                                               const std::vector<BindingInput>& inputs) {
    return output_sizes(model_inputs, output, inputs);
}

ModelBinding bind_model_record(const std::vector<char>& model_bytes, std::int32_t return_index,
                               const std::vector<basic_types::Backend>& backends,
                               const std::vector<BindingInput>& inputs) {
    ModelBinding binding;
    // A hit skips reading, index check and backend search, yet logs the same "create" line as a
    // miss, so the log looks alike for both.
    if (known_bindings().find(model_bytes, return_index, backends, inputs, binding)) {
        Logging::logger.log(Logging::kInfo, "create {}", binding.model_ident);
        return binding;
    }
    // No bytes at all would read as a record without a name, inputs or outputs.
    const std::shared_ptr<const model_metadata::ExportedModel> read =
        model_bytes.empty() ? nullptr : read_exported_model(model_bytes);
    if (!read) {
        Logging::logger.log(Logging::kError, "internal error: wrong model format");
        raise_logged("error: wrong model format: {}", unreadable_record_reason(model_bytes));
    }
    const model_metadata::ExportedModel& record = *read;
    binding.model_ident = record.name();
    Logging::logger.log(Logging::kInfo, "create {}", binding.model_ident);

    const auto& model_outputs = record.outputs();
    // With 3 outputs the valid indices are 0 to 2, and asking for 3 raises with "3 outputs
    // (indices 0 to 2)". The check must precede Get, which expects an index in range.
    if (return_index < 0 || return_index >= model_outputs.size()) {
        raise_logged(
            "You are trying to access a model output at an index not defined. Output {} was asked for; {} has {}.",
            return_index, record_label(record),
            model_outputs.empty() ? std::string("no outputs")
            : model_outputs.size() == 1
                ? std::string("1 output (index 0)")
                : fmt::format("{} outputs (indices 0 to {})", model_outputs.size(), model_outputs.size() - 1));
    }
    const model_metadata::OutputMessage& output = model_outputs.Get(return_index);
    // The descriptor starts as a copy of the record's output content; the tensor case below then
    // replaces its sizes and device.
    copy_descriptor(binding.descriptor, output.content());

    // This is the plain preference search, not select_backend, so QUELT_AI_FORCE_BACKEND has no
    // influence on the binding.
    const auto backend = find_compatible_backend(record, backends);
    if (!backend) {
        Logging::logger.log(Logging::kError, "query backends:");
        for (const auto b : backends) Logging::logger.log(Logging::kError, "{}", basic_types::Backend_Name(b));
        Logging::logger.log(Logging::kError, "model backends:");
        for (const auto b : get_model_backends(record))
            Logging::logger.log(Logging::kError, "{}", basic_types::Backend_Name(b));
        raise_logged("no compatible backend is available for {}: {}", record_label(record),
                     backend_mismatch_text(backends, record));
    }
    // The backends that pass the search all have DeviceEnum::CPU in the backend table, so that is
    // the device written into a tensor descriptor, the ONNX_DML ones included.
    const DeviceEnum device = backend_to_device(*backend);

    switch (binding.descriptor.element_option_case()) {
        case model_metadata::ElementOptionsMessage::kMetaTensor: {
            // Sizes are computed for tensor outputs alone, so a model returning a string or an
            // integer list never has its input references checked here.
            const auto sizes = compute_output_sizes(record.inputs(), output, inputs);
            auto* meta = binding.descriptor.mutable_meta_tensor();
            set_descriptor_sizes(*meta, sizes);
            meta->set_device(static_cast<basic_types::Device>(device));
            // Stored only once sizes and device are set, because a later hit returns the
            // descriptor as it stands. String and integer list outputs are not stored and are
            // worked out on each call.
            known_bindings().keep(model_bytes, return_index, backends, inputs, binding);
            break;
        }
        case model_metadata::ElementOptionsMessage::kTokenizeToStringMessage:
            Logging::logger.log(Logging::kInfo, "will return a string");
            break;
        case model_metadata::ElementOptionsMessage::kIntListEntry:
            Logging::logger.log(Logging::kInfo, "will return a integer list");
            break;
        default:
            Logging::logger.log(Logging::kInfo, "{}", binding.descriptor.DebugString());
            raise_logged("cannot set inference output type");
    }
    return binding;
}

}  // namespace ml_core
}  // namespace quelt
