// The evaluation members of NodeOp, the result-cache lookup, the inference request hash and
// util::has_cached_value.
#include "evaluation/node_evaluation.hpp"

#include <stdexcept>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/cancellation.hpp"
#include "inference/result_cache.hpp"
#include "inference/server/request_hash.hpp"
#include "quelt/core/error.hpp"
#include "quelt/logging.hpp"
#include "quelt/ops/base_op.hpp"
#include "quelt/ops/nodes.hpp"
#include "quelt/workload_management/world.hpp"

namespace quelt {

namespace {

// Computes the value of a graph node, keeps it in the node's `result` and shares it through the
// result cache. Evaluation returns a held `result` at once, otherwise it calls run() and stores
// the outcome, also in the cache when `use_result_cache` is set. Evaluation does not look in the
// cache itself: load_from_cache() has to come first for a cached value to spare the run. Inference
// nodes look under the hash of their request instead of their own hash. Input data fetched from
// outside is compared with the node's declaration separately.
template <typename E>
std::string name_of(E value) {
    return std::string(ml_core::enum_name(value));
}

// An undefined tensor takes the second branch, because sizes, type and device are read only from a
// defined one.
void log_value(const ml_core::QueltIValue& value) {
    if (!Logging::logger.logging_at(Logging::kTrace)) return;
    if (value.is_tensor() && value.get_tensor().tensor.defined()) {
        const ml_core::QueltTensor tensor = value.get_tensor();
        Logging::logger.log(Logging::kTrace, "after eval sizes: {} datatype: {} device: {}, norm: {}, color: {}",
                            ml_core::int_list_text(ml_core::get_sizes(tensor.tensor)),
                            name_of(ml_core::get_data_type(tensor.tensor)), name_of(ml_core::get_device(tensor.tensor)),
                            name_of(tensor.value_range), name_of(tensor.color_format));
    } else {
        Logging::logger.log(Logging::kTrace, "returned ivalue with index: {}", value.index());
    }
}

// The raised text does not say which node failed, so its name and id are logged first.
[[noreturn]] void not_evaluated(const NodeOp& node) {
    Logging::logger.log(Logging::kError, "{}", node.get_name_with_id());
    ml_core::raise_logged("trying to get a result from a non-evaluated node.");
}

}  // namespace

NodeOp::RunResult NodeOp::run() { ml_core::raise_logged("run should never be called, called on base object"); }

// A miss leaves `result` as it was; after a hit, evaluate_held() returns without calling run().
void NodeOp::load_from_cache() {
    std::shared_ptr<ml_core::QueltIValue> cached = lookup_cache();
    if (cached) result = std::move(cached);
}

// Null means either a miss or a node not tagged for caching. Index 0 takes the first value if the
// entry is a list.
std::shared_ptr<ml_core::QueltIValue> NodeOp::lookup_cache() {
    if (!use_result_cache) return nullptr;
    return computation_graph::find_in_result_cache(hash(), 0);
}

// The caller gets a copy while the node keeps its own value; any code other than OK comes with a
// value built from nullptr.
NodeOp::RunResult NodeOp::evaluate() {
    const ml_core::ReturnCode code = evaluate_held();
    if (code != ml_core::ReturnCode::OK) return {code, ml_core::QueltIValue(nullptr)};
    return {ml_core::ReturnCode::OK, *result};
}

// Returns only the code, so the value stays in `result` without being copied out.
ml_core::ReturnCode NodeOp::evaluate_held() {
    if (Logging::logger.logging_at(Logging::kInfo))
        Logging::logger.log(Logging::kInfo, "        -> {}", get_name_with_id());
    if (result) {
        if (Logging::logger.logging_at(Logging::kDebug))
            Logging::logger.log(Logging::kDebug, "{} has evaluated result ", get_type_name());
        return ml_core::ReturnCode::OK;
    }
    if (Logging::logger.logging_at(Logging::kDebug))
        Logging::logger.log(Logging::kDebug, "op {} is not cached", get_type_name());
    RunResult outcome;
    // Only a cancellation becomes a return code. Any other exception passes to the caller with
    // `result` still empty, so a later call runs the node again.
    try {
        outcome = run();
    } catch (const ml_core::InterruptCancelException&) {
        // A long kernel stopped between two of its pieces because the evaluation was cancelled.
        return ml_core::ReturnCode::CANCELLED;
    }
    return keep_held(std::move(outcome));
}

// Takes an outcome that is already computed, so run() is not called, and replaces a result held
// before.
NodeOp::RunResult NodeOp::keep_outcome(RunResult outcome) {
    const ml_core::ReturnCode code = keep_held(std::move(outcome));
    if (code != ml_core::ReturnCode::OK) return {code, ml_core::QueltIValue(nullptr)};
    return {ml_core::ReturnCode::OK, *result};
}

ml_core::ReturnCode NodeOp::keep_held(RunResult outcome) {
    // A failed outcome changes neither `result` nor the cache.
    if (outcome.first != ml_core::ReturnCode::OK) return outcome.first;
    // Logged before the next statement moves the value away.
    log_value(outcome.second);
    result = std::make_shared<ml_core::QueltIValue>(std::move(outcome.second));
    if (use_result_cache) {
        // Built from `*result`, since `outcome.second` has been moved from. The key is the one
        // NodeOp::lookup_cache() asks for.
        workload_management::get_result_cache().add(workload_management::CacheEntry(*result), hash());
        Logging::logger.log(Logging::kInfo, "added run result to cache server");
    } else {
        Logging::logger.log(Logging::kInfo, "not added, no cache server");
    }
    return ml_core::ReturnCode::OK;
}

ml_core::QueltIValue NodeOp::get_result() const {
    if (!result) not_evaluated(*this);
    return *result;
}

// Drops only the node's hold on the value, not the cache entry. Afterwards get_result() raises
// until the node is evaluated or loaded again.
void NodeOp::release_result() {
    if (Logging::logger.logging_at(Logging::kTrace))
        Logging::logger.log(Logging::kTrace, "deleted eval result {}", get_name_with_id());
    result.reset();
}

// Does a whole lookup and discards the value found; `result` is not filled.
bool NodeOp::has_cached_value() { return lookup_cache() != nullptr; }

// Values come in the order of `nodes`. One missing or unevaluated node raises, so a shorter list
// is never returned.
std::vector<ml_core::QueltIValue> NodeOp::collect_results(const std::vector<std::shared_ptr<NodeOp>>& nodes) {
    std::vector<ml_core::QueltIValue> values;
    values.reserve(nodes.size());
    for (const std::shared_ptr<NodeOp>& node : nodes) {
        if (!node) ml_core::raise_logged("trying to get a result from a node that does not exist.");
        values.push_back(node->get_result());
    }
    return values;
}

namespace computation_graph {

std::shared_ptr<ml_core::QueltIValue> find_in_result_cache(const ml_core::QueltHash& hash, int output_index) {
    const std::shared_ptr<workload_management::CacheEntry> entry = workload_management::get_result_cache().find(hash);
    if (!entry) return nullptr;
    // A single entry ignores `output_index`.
    if (auto* single = std::get_if<ml_core::QueltIValue>(entry.get()))
        return std::make_shared<ml_core::QueltIValue>(std::move(*single));
    if (auto* list = std::get_if<std::vector<ml_core::QueltIValue>>(entry.get())) {
        Logging::logger.log(Logging::kInfo, "return vector of len {} at index {}", list->size(), output_index);
        // With 3 cached outputs, 0 to 2 pass while -1 and 3 raise; an empty list refuses every
        // index.
        if (output_index < 0 || static_cast<std::size_t>(output_index) >= list->size())
            ml_core::raise_logged<std::out_of_range>("output index {} is outside the {} cached outputs", output_index,
                                                     list->size());
        return std::make_shared<ml_core::QueltIValue>(std::move((*list)[static_cast<std::size_t>(output_index)]));
    }
    // An entry of neither kind raises, so it is not mistaken for a miss.
    ml_core::raise_logged("cache entry holds wrong type");
}

}  // namespace computation_graph

namespace {

// "FLOAT_32 BCHW RGB ZERO_TO_ONE [1, 3, 4, 5]"
std::string layout_text(ml_core::DataTypeEnum type, ml_core::OrderEnum order, ml_core::ColorFormatEnum color,
                        ml_core::ValueRangeEnum range, const std::vector<std::int64_t>& sizes) {
    return fmt::format("{} {} {} {} [{}]", name_of(type), name_of(order), name_of(color), name_of(range),
                       fmt::join(sizes, ", "));
}

}  // namespace

void check_fetched_data(const NodeOp& node, std::int64_t id, const RawMemoryObject& data) {
    const model_metadata::ElementOptionsMessage& declared = node.descriptor;
    const ml_core::ValueRangeEnum declared_range =
        static_cast<ml_core::ValueRangeEnum>(declared.meta_tensor().normalization().norm());
    const std::vector<std::int64_t> declared_sizes = get_descriptor_sizes(declared);
    // Sizes must agree in number as well as value: [3, 4, 5] does not match a declared [1, 3, 4,
    // 5].
    if (data.get_type() == node.get_type() && data.get_order() == node.get_order() &&
        data.get_color_format() == node.get_color_format() && data.get_value_range() == declared_range &&
        data.get_memory_sizes() == declared_sizes)
        return;
    ml_core::raise_logged(
        "the data fetched for {} {} is {}, the node declared {}", node.get_type_name(), id,
        layout_text(data.get_type(), data.get_order(), data.get_color_format(), data.get_value_range(),
                    data.get_memory_sizes()),
        layout_text(node.get_type(), node.get_order(), node.get_color_format(), declared_range, declared_sizes));
}

// An inference node finds the outputs of an equal model run (same model record, inputs and
// arguments) whether or not it is tagged for caching; the model server stores every run there.
std::shared_ptr<ml_core::QueltIValue> InferenceOp::lookup_cache() {
    // An index beyond the stored outputs raises instead of counting as a miss.
    return computation_graph::find_in_result_cache(inference_request_hash(*this), params.return_index.value);
}

void InferenceOp::load_from_cache() {
    std::shared_ptr<ml_core::QueltIValue> cached = lookup_cache();
    if (!cached) return;
    // Logged before the move below, which leaves `cached` empty.
    Logging::logger.log(Logging::kInfo, "put model cache result to eval with type {}", cached->type_name());
    result = std::move(cached);
}

namespace util {

bool has_cached_value(std::shared_ptr<ops::BaseOp> handle) {
    if (!handle) return false;
    // A handle whose node is empty or not a NodeOp gives null here, and so false.
    const std::shared_ptr<NodeOp> node = std::dynamic_pointer_cast<NodeOp>(handle->node);
    return node && node->has_cached_value();
}

}  // namespace util
}  // namespace quelt
