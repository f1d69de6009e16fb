/*
 * Brings node values into the form a model record declares before a run, and turns the runner's
 * raw result back into node values afterwards. prepare_feed converts and checks the inputs one by
 * one, keeping their positions, because the record's descriptors are found by index. fed_inputs
 * then notes the sizes and integers of that feed, and has to be called while the feed still
 * exists. After the run, outputs_to_values checks the output count before it maps each element,
 * and check_output_sizes compares the results with what the record's rules give for the noted
 * inputs. The functions share no state of their own; what they need passes through arguments.
 */
#include "inference/runners/model_io.hpp"

#include <ATen/core/Tensor.h>

#include <optional>

#include <fmt/format.h>

#include "inference/runners/model_runner.hpp"
#include "records/model_backends.hpp"
#include "inference/tokenizer/text_coding.hpp"
#include "quelt/core/enums.hpp"
#include "quelt/core/node.hpp"
#include "quelt/core/error.hpp"
#include "quelt/logging.hpp"

namespace quelt {
namespace ml_core {

namespace {

// Why the sizes break the rules, or none. The rules are traced at debug level as they are checked;
// the refusal's text is the caller's to log, once.
std::optional<std::string> sizes_problem(const QueltTensor& tensor, const InputDimensions& dims) {
    const c10::IntArrayRef sizes = tensor.tensor.sizes();
    // The counts must agree before the loop, which uses the tensor's dimension index to pick a
    // rule from dims.
    if (sizes.size() != static_cast<size_t>(dims.size())) {
        Logging::logger.log(Logging::kDebug, "sizes {} {} don't match", sizes.size(), dims.size());
        return fmt::format("it has {} dimensions, the model takes {}", sizes.size(), dims.size());
    }
    for (size_t i = 0; i < sizes.size(); ++i) {
        const auto& rule = dims[static_cast<int>(i)];
        const std::int64_t s = sizes[i];
        const std::int64_t min = rule.min();
        const std::int64_t max = rule.max();
        const std::int64_t modulo = rule.modulo_by();
        Logging::logger.log(Logging::kDebug, "check if {} <= {} <= {} for dim {}", min, s, max, i);
        // Only a negative bound switches a check off; 0 is a real bound. With min 64, max -1 and
        // divisor 8, size 100 passes both bounds but is refused because 100 % 8 is 4, while 104 is
        // accepted.
        if (min >= 0 && s < min) {
            Logging::logger.log(Logging::kDebug, "! {} <= {} for dimension {}", min, s, i);
            return fmt::format("size {} of dimension {} is below {}", s, i, min);
        }
        if (max >= 0 && s > max) {
            Logging::logger.log(Logging::kDebug, "! {} <= {} for {}", s, max, i);
            return fmt::format("size {} of dimension {} is above {}", s, i, max);
        }
        // Besides skipping dimensions without a divisor, the test for modulo > 1 keeps a 0 away
        // from the % operator, where it would be undefined behaviour.
        if (modulo > 1 && s % modulo != 0) {
            Logging::logger.log(Logging::kDebug, "size {} not divisible by {}", s, modulo);
            return fmt::format("size {} of dimension {} is not divisible by {}", s, i, modulo);
        }
    }
    return std::nullopt;
}

// Element type, value range, order and colour format of a tensor, for texts.
std::string tensor_labels(const QueltTensor& tensor) {
    // libtorch's name is set first so that it remains if the lookup in the try block throws. An
    // undefined tensor is never asked for its element type.
    std::string type = tensor.tensor.defined() ? std::string(c10::toString(tensor.tensor.scalar_type())) : "no data";
    try {
        if (tensor.tensor.defined()) type = std::string(enum_name(get_data_type(tensor.tensor)));
    } catch (const std::exception&) {
        // An element type the engine has no name for: libtorch's name.
    }
    return fmt::format("{}, {}, {}, {}", type, enum_name(tensor.value_range), enum_name(tensor.order),
                       enum_name(tensor.color_format));
}

// The same of what a record declares for an input (all 0 when it is no tensor descriptor).
std::string declared_labels(const model_metadata::ElementOptionsMessage& content) {
    const auto& meta = content.meta_tensor();
    return fmt::format("{}, {}, {}, {}", enum_name(static_cast<DataTypeEnum>(meta.data_type())),
                       enum_name(static_cast<ValueRangeEnum>(meta.normalization().norm())),
                       enum_name(static_cast<OrderEnum>(meta.order())),
                       enum_name(static_cast<ColorFormatEnum>(meta.color_format())));
}

std::string input_label(size_t i, const model_metadata::ExportedModel& record) {
    std::string label = fmt::format("input {}", i);
    // The index is compared with the record's count before the access because prepare_feed also
    // labels inputs that lie past the described ones. Such an input, or one without a name, is
    // told by its number alone: "input 2 of model m" instead of "input 2 ('mask') of model m".
    if (i < static_cast<size_t>(record.inputs_size()) && !record.inputs(static_cast<int>(i)).name().empty())
        label += " ('" + record.inputs(static_cast<int>(i)).name() + "')";
    return label + " of " + model_label(record.name());
}

std::string output_label(size_t i, const model_metadata::ExportedModel& record) {
    std::string label = fmt::format("output {}", i);
    if (i < static_cast<size_t>(record.outputs_size()) && !record.outputs(static_cast<int>(i)).name().empty())
        label += " ('" + record.outputs(static_cast<int>(i)).name() + "')";
    return label + " of " + model_label(record.name());
}

}  // namespace

// Takes the inputs by value so that entries can be moved into the feed. Each pass of the loop
// either adds exactly one entry or raises, so feed[i] always belongs to inputs[i] and to
// descriptor i; fed_inputs relies on this.
std::vector<QueltIValue> prepare_feed(const model_metadata::ExportedModel& record, std::vector<QueltIValue> inputs,
                                      const TensorPlotter& plot) {
    Logging::logger.log(Logging::kTrace, "prepare feed...");
    Logging::logger.log(Logging::kTrace, "feed size {} / {}", inputs.size(), record.inputs_size());
    const size_t described = static_cast<size_t>(record.inputs_size());
    std::vector<QueltIValue> feed;
    feed.reserve(inputs.size());
    for (size_t i = 0; i < inputs.size(); ++i) {
        Logging::logger.log(Logging::kTrace, "feed elem: {}", i);
        QueltIValue& input = inputs[i];
        // The case numbers are the positions of the kinds in the value's variant, the same
        // numbering as the name table in value_kind_name. A change to the variant's order has to
        // be followed in both places.
        switch (input.index()) {
            case 0: {
                // With no descriptor there is nothing to convert to or check against, so the
                // tensor skips the plot and the size check too.
                if (i >= described) {
                    feed.push_back(std::move(input));
                    break;
                }
                const auto& descriptor = record.inputs(static_cast<int>(i));
                QueltTensor t;
                try {
                    t = prepare_input_tensor(std::get<0>(input.variant()), descriptor.content());
                } catch (const MessageToUserException&) {
                    // User messages and cancels leave unchanged; the general handler below would
                    // otherwise reword them as a conversion failure.
                    throw;
                } catch (const InterruptCancelException&) {
                    throw;
                } catch (const std::exception& e) {
                    // Running out of memory is left to the model server, which frees memory and
                    // tries again; any other failure would fail the same way again.
                    if (is_out_of_memory(e)) throw;
                    // The conversion only read the input, so its labels can still be told here as
                    // they were before the attempt.
                    raise_for_user("{} cannot be converted from {} to {}, which the record declares: {}",
                                   input_label(i, record), tensor_labels(std::get<0>(input.variant())),
                                   declared_labels(descriptor.content()), failure_text(e));
                }
                // Plotting comes before the size check, so a tensor that is about to be refused
                // can still be looked at.
                if (plot) plot(t, "input plot");
                // The rules apply to the converted tensor, since a change of order moves
                // dimensions. A BHWC image of [1, 480, 640, 3] declared as BCHW is checked as [1,
                // 3, 480, 640], so rule 1 sees the 3 channels and not the height.
                if (const auto problem = sizes_problem(t, descriptor.input_sizes())) {
                    Logging::logger.log(Logging::kDebug, "check of sizes for input {} failed", i);
                    raise_for_user("sizes check failed: {} has the sizes {}: {}", input_label(i, record),
                                   int_list_text(get_sizes(t.tensor)), *problem);
                }
                feed.emplace_back(std::move(t));
                break;
            }
            // This kind carries its own tokenizer, so the record is not consulted.
            case 3: feed.emplace_back(encode_text_to_tokenize(input.get_text_to_tokenize())); break;
            case 7: {
                // The bound test must stay on the left: it stops the evaluation before the record
                // is indexed past its last input.
                if (i >= described || !record.inputs(static_cast<int>(i)).content().has_string_to_tokenize_message()) {
                    Logging::logger.log(Logging::kError, "cannot handle input string");
                    raise_for_user("{} is a string, but the model record {}", input_label(i, record),
                                   (i >= described ? std::string("does not describe this input")
                                                   : std::string("does not describe it as text to tokenize")));
                }
                // The record's number is cast without translation, so both enums have to keep the
                // same numbering.
                const auto kind = static_cast<tokenizer::AVAILABLE_TOKENIZER>(
                    record.inputs(static_cast<int>(i)).content().string_to_tokenize_message().tokenizer());
                feed.emplace_back(encode_string(input.get_string(), kind));
                break;
            }
            // These kinds are not compared with the descriptor, even when it declares a tensor.
            // The ONNX runner, for one, refuses a non-tensor itself when it binds its inputs.
            case 4:
            case 5:
            case 6:
            case 8:
            case 9:
            case 10: feed.push_back(std::move(input)); break;
            default:
                Logging::logger.log(Logging::kError, "cannot put {} into i value in model", input.type_name());
                Logging::logger.log(Logging::kError, "abort");
                raise_for_user("{} cannot be a {}", input_label(i, record), value_kind_name(input));
        }
    }
    return feed;
}

QueltTensor prepare_input_tensor(const QueltTensor& tensor, const model_metadata::ElementOptionsMessage& content) {
    // The level is tested first so that the label texts are built only when they will be logged.
    if (Logging::logger.logging_at(Logging::kDebug))
        Logging::logger.log(Logging::kDebug, "in tensor: {}, type {}, order {}, norm {}, color {}",
                            int_list_text(get_sizes(tensor.tensor)), enum_name(get_data_type(tensor.tensor)),
                            enum_name(tensor.order), enum_name(tensor.value_range), enum_name(tensor.color_format));
    // Without this exit, the unset message's default values of 0 would be taken as the labels to
    // convert to.
    if (!content.has_meta_tensor()) return tensor;
    const auto& meta = content.meta_tensor();
    return tensor.convert(static_cast<DataTypeEnum>(meta.data_type()),
                          static_cast<ValueRangeEnum>(meta.normalization().norm()),
                          static_cast<OrderEnum>(meta.order()), static_cast<ColorFormatEnum>(meta.color_format()),
                          LAB_NORMS{100.0, 50.0, 110.0});
}

// Applies the same rules as prepare_feed, but reports a broken one through the log and the return
// value instead of raising.
bool check_input_sizes(const QueltTensor& tensor, const InputDimensions& dims) {
    const std::optional<std::string> problem = sizes_problem(tensor, dims);
    if (problem)
        Logging::logger.log(Logging::kError, "sizes {} break the size rules: {}",
                            int_list_text(get_sizes(tensor.tensor)), *problem);
    return !problem;
}

std::size_t check_output_count(const c10::IValue& value, std::size_t expected, const std::string& model) {
    std::size_t count = 0;
    // A tuple or list counts by its top-level elements, whatever their type: a tuple of a tensor
    // and an int list is 2 outputs.
    if (value.isTuple())
        count = value.toTupleRef().elements().size();
    else if (value.isList())
        count = value.toListRef().size();
    else if (value.isTensor())
        count = 1;
    else {
        Logging::logger.log(Logging::kError, "cannot deal with this return type");
        // No value is what a run that ran out of memory gives: a plain failure, so that the model
        // server frees memory and tries again. Any other kind is the model's own answer.
        if (value.isNone()) raise_logged("cannot deal with this return type");
        raise_for_user("{} gave a {}, not a tensor, tuple or list", model_label(model), value.tagKind());
    }
    // Both too few and too many are refused. An exact match is what lets outputs_to_values use an
    // element's index for the record's descriptors.
    if (count != expected) {
        Logging::logger.log(Logging::kError, "cannot match {} model outputs to {} expected output types", count,
                            expected);
        raise_for_user("{} gave {} outputs, its record describes {}", model_label(model), count, expected);
    }
    return count;
}

std::vector<QueltIValue> outputs_to_values(const c10::IValue& value, const model_metadata::ExportedModel& record) {
    // This has to come first: it leaves only a tuple, a list or a tensor for the branches below,
    // and guarantees a descriptor for each element.
    check_output_count(value, static_cast<std::size_t>(record.outputs_size()), record.name());
    std::vector<c10::IValue> elements;
    if (value.isTuple()) {
        Logging::logger.log(Logging::kTrace, "flatten tuple");
        // Copying the elements copies handles; tensors go on sharing their data.
        elements = value.toTupleRef().elements().vec();
    } else if (value.isList()) {
        Logging::logger.log(Logging::kTrace, "flatten list");
        elements = value.toListRef().vec();
    } else {
        elements.push_back(value);
    }
    std::vector<QueltIValue> outputs;
    outputs.reserve(elements.size());
    for (size_t i = 0; i < elements.size(); ++i) {
        try {
            // Flattening stops after one level. An int list inside a tuple arrives here whole,
            // whereas a nested tuple becomes none.
            outputs.push_back(output_to_value(elements[i], record.outputs(static_cast<int>(i)).content()));
        } catch (const QueltError& e) {
            // output_to_value knows neither the index nor the model, so the label is added here.
            // Exceptions of other types pass through unchanged.
            raise_for_user("{}: {}", output_label(i, record), e.what());
        }
    }
    return outputs;
}

std::vector<BindingInput> fed_inputs(const std::vector<QueltIValue>& feed,
                                     const model_metadata::ExportedModel& record) {
    // The vector gets its full size at once, so entries for kinds other than tensor and int stay
    // at their defaults and later inputs keep their index.
    std::vector<BindingInput> fed(feed.size());
    for (std::size_t i = 0; i < feed.size(); ++i) {
        if (feed[i].is_tensor()) {
            const QueltTensor& tensor = feed[i].get_tensor();
            // A fed tensor is in the order its input declares (prepare_feed converted it).
            const bool declared = i < static_cast<std::size_t>(record.inputs_size()) &&
                                  record.inputs(static_cast<int>(i)).content().has_meta_tensor();
            fed[i].kind = BindingInput::Kind::kTensor;
            // A tensor without a declared order was not converted, so its own label is the one
            // that holds.
            fed[i].order = declared ? record.inputs(static_cast<int>(i)).content().meta_tensor().order()
                                    : static_cast<basic_types::OrderMessage>(tensor.order);
            // The sizes are copied, not viewed, so they stay valid once the runner has taken the
            // feed.
            fed[i].sizes.assign(tensor.tensor.sizes().begin(), tensor.tensor.sizes().end());
        } else if (feed[i].is_int()) {
            fed[i].kind = BindingInput::Kind::kInteger;
            fed[i].int_source_value = feed[i].get_int();
        }
    }
    return fed;
}

void check_output_sizes(const std::vector<QueltIValue>& outputs, const model_metadata::ExportedModel& record,
                        const std::vector<BindingInput>& fed) {
    for (std::size_t i = 0; i < outputs.size() && i < static_cast<std::size_t>(record.outputs_size()); ++i) {
        const model_metadata::OutputMessage& output = record.outputs(static_cast<int>(i));
        // Text, other non-tensor results and outputs without size rules have nothing to compare.
        if (!outputs[i].is_tensor() || !output.content().has_meta_tensor() || output.output_sizes_size() == 0) continue;
        const std::vector<std::int64_t> declared = compute_output_sizes(record.inputs(), output, fed);
        const c10::IntArrayRef actual = outputs[i].get_tensor().tensor.sizes();
        // Equal dimension counts are required first, which also keeps the loop inside both lists.
        // A declared [1, -1, 64, 64] accepts [1, 7, 64, 64], but [1, 7, 64, 32] fails at d = 3,
        // where the loop ends.
        bool fits = declared.size() == actual.size();
        for (std::size_t d = 0; fits && d < declared.size(); ++d) fits = declared[d] == -1 || declared[d] == actual[d];
        if (!fits)
            raise_for_user("{} has sizes [{}], its record declares [{}]", output_label(i, record),
                           fmt::join(actual, ", "), fmt::join(declared, ", "));
    }
}

QueltIValue output_to_value(const c10::IValue& element, const model_metadata::ElementOptionsMessage& content) {
    if (element.isTensor()) {
        const at::Tensor& t = element.toTensor();
        if (content.has_meta_tensor()) {
            const auto& meta = content.meta_tensor();
            // The labels come from the record alone; the values are neither converted nor compared
            // with them.
            return QueltIValue(QueltTensor(t, static_cast<OrderEnum>(meta.order()),
                                           static_cast<ColorFormatEnum>(meta.color_format()),
                                           static_cast<ValueRangeEnum>(meta.normalization().norm())));
        }
        if (content.has_tokenize_to_string_message()) {
            // The QueltError raised here reaches the user through outputs_to_values, which puts
            // the output's label in front.
            if (t.is_floating_point() || t.is_complex())
                raise_logged("token ids must be integers, the model gave {}", c10::toString(t.scalar_type()));
            const auto kind =
                static_cast<tokenizer::AVAILABLE_TOKENIZER>(content.tokenize_to_string_message().tokenizer());
            return QueltIValue(
                decode_tokens(QueltTensor(t, OrderEnum::UNKNOWN_ORDER, ColorFormatEnum::ARBITRARY_CHANNELS,
                                          ValueRangeEnum::UNKNOWN_VALUE_RANGE),
                              kind));
        }
        raise_logged("cannot map tensor");
    }
    // When called from outputs_to_values, only a list nested in a tuple or list gets here, since a
    // top-level list has been split into its elements.
    if (element.isIntList()) return QueltIValue(element.toIntVector());
    Logging::logger.log(Logging::kError, "cannot cast IValue of type {}", element.tagKind());
    // An unreadable element still yields a value, so the outputs after it keep their positions.
    return QueltIValue(nullptr);
}

}  // namespace ml_core
}  // namespace quelt
