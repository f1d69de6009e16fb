/*
 * Gives inference settings their hash and equality, builds the tagged index values, and fills
 * tensor descriptors for nodes. The settings come from macro tables that are expanded several
 * times with different row macros: once for slot numbers, once to place values in a slot array,
 * once to compare two groups. get_hash fills such arrays and mixes them group by group, while
 * operator== compares the fields directly. The index factories set a kind tag together with its
 * matching member, and the index comparison relies on that tag to choose what to compare.
 */
#include "quelt/ops/values.hpp"

#include <array>
#include <iterator>

#include "quelt/core/error.hpp"
#include "records/model_backends.hpp"

namespace quelt {
namespace ml_core {

namespace {

#define QUELT_SETTING_SLOT(name, value, slot, compared) slot,
// The model and collection tables share one numbering, because get_hash places both in a single
// array; a slot number used in one must not appear in the other.
constexpr int kModelSlots[] = {QUELT_MODEL_INFERENCE_SETTINGS(QUELT_SETTING_SLOT)
                                   QUELT_COLLECTION_INFERENCE_SETTINGS(QUELT_SETTING_SLOT)};
constexpr int kMultisampleSlots[] = {QUELT_MULTISAMPLE_INFERENCE_SETTINGS(QUELT_SETTING_SLOT)};
constexpr int kSlicedSlots[] = {QUELT_SLICED_INFERENCE_SETTINGS(QUELT_SETTING_SLOT)};
#undef QUELT_SETTING_SLOT

// Each slot 0..N-1 taken by exactly one setting, so no setting misses its group's hash.
template <std::size_t N>
constexpr bool slots_are_complete(const int (&slots)[N]) {
    // With slots {0, 2, 2}, slot 0 is taken once but slot 1 not at all, so the result is false.
    // Numbers outside 0..N-1 fail too, since they leave some slot in the range untaken.
    for (int slot = 0; slot < static_cast<int>(N); ++slot) {
        int taken = 0;
        for (const int s : slots) taken += s == slot ? 1 : 0;
        if (taken != 1) return false;
    }
    return true;
}
static_assert(slots_are_complete(kModelSlots) && slots_are_complete(kMultisampleSlots) &&
                  slots_are_complete(kSlicedSlots),
              "the hash slots of an inference-argument group must number its settings 0..N-1 once each");

template <std::size_t N>
using Slots = std::array<std::int32_t, N>;

// Puts each setting of `group` into its hash slot.
#define QUELT_SETTING_PLACE(name, value, slot, compared) slots[slot] = group.name;
// && for each compared setting of groups a and b.
#define QUELT_SETTING_EQUAL(name, value, slot, compared) &&(!(compared) || a.name == b.name)

// A fresh accumulator over the backends' codes and the four bytes of each slot, mixed into
// `result` as a hash.
template <std::size_t N>
void mix_settings(const Slots<N>& slots, QueltHash& result, const std::vector<basic_types::Backend>& backends = {}) {
    // Values are mixed in slot order, not table order, so moving a row while keeping its slot
    // number leaves the hash unchanged.
    QueltHash group(0, 0, 0, 0);
    for (const basic_types::Backend backend : backends) {
        // The copy fixes the hashed width at four bytes, whatever the enumeration's own size.
        const std::int32_t code = backend;
        mixDataIntoHash(&code, sizeof code, group);
    }
    for (const std::int32_t value : slots) mixDataIntoHash(&value, sizeof value, group);
    group.mix_into_hash(result);
}

Slots<std::size(kMultisampleSlots)> slots_of(const MultisampleInferenceArgs& group) {
    Slots<std::size(kMultisampleSlots)> slots{};
    // Expands to one assignment per setting, which refers to `slots` and `group` by name, so both
    // names must stay as they are.
    QUELT_MULTISAMPLE_INFERENCE_SETTINGS(QUELT_SETTING_PLACE)
    return slots;
}
Slots<std::size(kSlicedSlots)> slots_of(const SlicedInferenceArgs& group) {
    Slots<std::size(kSlicedSlots)> slots{};
    QUELT_SLICED_INFERENCE_SETTINGS(QUELT_SETTING_PLACE)
    return slots;
}

bool same_settings(const ModelInferenceArgs& a, const ModelInferenceArgs& b) {
    return a.backends == b.backends QUELT_MODEL_INFERENCE_SETTINGS(QUELT_SETTING_EQUAL);
}
bool same_settings(const MultisampleInferenceArgs& a, const MultisampleInferenceArgs& b) {
    // Each expanded row starts with &&, so the chain needs an operand in front of it; `true`
    // serves where there is no backend list to compare.
    return true QUELT_MULTISAMPLE_INFERENCE_SETTINGS(QUELT_SETTING_EQUAL);
}
bool same_settings(const SlicedInferenceArgs& a, const SlicedInferenceArgs& b) {
    return true QUELT_SLICED_INFERENCE_SETTINGS(QUELT_SETTING_EQUAL);
}

}  // namespace

QueltHash InferenceArgsCollection::get_hash() const {
    QueltHash result(0, 0, 0, 0);
    Slots<std::size(kModelSlots)> slots{};
    {
        // The two scopes let the same row macro read from different objects, each bound to the
        // name `group`, while filling one shared array.
        const ModelInferenceArgs& group = inference_args;
        QUELT_MODEL_INFERENCE_SETTINGS(QUELT_SETTING_PLACE)
    }
    {
        const InferenceArgsCollection& group = *this;
        QUELT_COLLECTION_INFERENCE_SETTINGS(QUELT_SETTING_PLACE)
    }
    mix_settings(slots, result, inference_args.backends);
    // An optional group contributes only when present, so an absent group and a present one with
    // default settings take different paths here.
    if (multi_args) mix_settings(slots_of(*multi_args), result);
    if (sliced_args) mix_settings(slots_of(*sliced_args), result);
    return result;
}

// An absent optional group is compared as if it held default settings, so it equals a present
// group whose compared settings are at their defaults.
bool InferenceArgsCollection::operator==(const InferenceArgsCollection& other) const {
    const InferenceArgsCollection& a = *this;
    const InferenceArgsCollection& b = other;
    return same_settings(a.inference_args, b.inference_args) QUELT_COLLECTION_INFERENCE_SETTINGS(QUELT_SETTING_EQUAL) &&
           same_settings(a.multi_args.value_or(MultisampleInferenceArgs()),
                         b.multi_args.value_or(MultisampleInferenceArgs())) &&
           same_settings(a.sliced_args.value_or(SlicedInferenceArgs()), b.sliced_args.value_or(SlicedInferenceArgs()));
}

#undef QUELT_SETTING_PLACE
#undef QUELT_SETTING_EQUAL

QueltIndex QueltIndex::from_int(std::int64_t value) {
    QueltIndex index;
    index.integer = value;
    index.type = QueltIndexKind::INT;
    return index;
}

QueltIndex QueltIndex::from_slice(Slice value) {
    QueltIndex index;
    index.slice = value;
    index.type = QueltIndexKind::SLICE;
    return index;
}

QueltIndex QueltIndex::from_node(std::shared_ptr<ops::BaseOp> handle) {
    QueltIndex index;
    index.node = std::move(handle);
    index.type = QueltIndexKind::NODEOP;
    return index;
}

// Two node indices are unequal even when they share the same node, so an index of that kind does
// not equal itself.
bool QueltIndex::operator==(const QueltIndex& other) const {
    if (type != other.type) return false;
    switch (type) {
        case QueltIndexKind::INT: return integer == other.integer;
        case QueltIndexKind::NONE: return true;
        case QueltIndexKind::SLICE: return slice == other.slice;
        case QueltIndexKind::NODEOP: return false;
    }
    // Reached only when `type` holds a value outside the four cases above.
    raise_logged("not implemented");
}

}  // namespace ml_core

// The enumerations are cast by number, so their values must agree with those of the message
// enumerations. Sizes keep their order, and an empty list adds no size entries.
std::shared_ptr<model_metadata::MetaTensorDescriptorMessage> make_meta_tensor_descriptor(
    const std::vector<std::int64_t>& sizes, ml_core::OrderEnum order, ml_core::DeviceEnum device,
    ml_core::DataTypeEnum data_type, ml_core::ColorFormatEnum color_format, ml_core::ValueRangeEnum value_range) {
    auto meta = std::make_shared<model_metadata::MetaTensorDescriptorMessage>();
    for (const std::int64_t size : sizes) meta->add_sizes()->set_size(descriptor_size(size));
    meta->set_data_type(static_cast<basic_types::DataTypeMessage>(data_type));
    basic_types::TensorNormalizationMessage normalization;
    normalization.set_norm(static_cast<basic_types::NormalizationEnumMessage>(value_range));
    normalization.set_allow_overflow(false);
    meta->mutable_normalization()->CopyFrom(normalization);
    meta->set_order(static_cast<basic_types::OrderMessage>(order));
    meta->set_color_format(static_cast<basic_types::ColorFormatMessage>(color_format));
    meta->set_device(static_cast<basic_types::Device>(device));
    return meta;
}

// CopyFrom replaces whatever descriptor the node held there, and the node keeps its own copy, so
// later changes to `meta` do not reach it.
void install_meta_tensor(BaseNodeOp& node, const model_metadata::MetaTensorDescriptorMessage& meta) {
    node.descriptor.mutable_meta_tensor()->CopyFrom(meta);
}

}  // namespace quelt
