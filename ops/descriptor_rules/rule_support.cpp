/*
 * Checks parameters, fills or alters tensor descriptors for the rules that describe a node's
 * output, and does the counting behind working memory estimates. A rule validates with the require
 * functions, which raise on bad input, then writes its result through install or edits a
 * descriptor in place through meta_of and set_type. For a kind or size they cannot use,
 * known_bchw_sizes and known_elements answer with no value or 0 instead of raising. No state is
 * kept between calls.
 */
#include "ops/descriptor_rules/rule_support.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/size_cap.hpp"

namespace quelt {
namespace rules {

bool is_tensor(const ElementOptionsMessage& descriptor) {
    return descriptor.element_option_case() == ElementOptionsMessage::kMetaTensor;
}

const ElementOptionsMessage& input_descriptor(const NodePtr& input) {
    if (!input) raise_logged("No children.");
    return input->descriptor;
}

void install(BaseNodeOp& node, const Sizes& sizes, OrderEnum order, DeviceEnum device, DataTypeEnum type,
             ColorFormatEnum color, ValueRangeEnum range) {
    // The casts carry the values over by number, so each message enum must number its entries as
    // the matching C++ enum does.
    set_meta_tensor_descriptor(
        node.descriptor, sizes, static_cast<basic_types::OrderMessage>(order), static_cast<basic_types::Device>(device),
        static_cast<basic_types::DataTypeMessage>(type), static_cast<basic_types::ColorFormatMessage>(color),
        static_cast<basic_types::NormalizationEnumMessage>(range));
}

void require_positive(std::int64_t value, const std::string& what) {
    if (value < 1) raise_logged("{} must be at least 1, got {}", what, value);
}

void require_positive_sizes(const Sizes& sizes, const std::string& what) {
    // An empty list passes, and the first size below 1 is the one reported.
    for (const std::int64_t size : sizes)
        if (size < 1) raise_logged("{} must all be at least 1, got {}", what, size);
}

void require_made_type(DataTypeEnum type, std::optional<DataTypeEnum> unsupported, const char* source) {
    switch (type) {
        case DataTypeEnum::INT_32:
        case DataTypeEnum::FLOAT_32:
        case DataTypeEnum::QUELT_BYTE:
        case DataTypeEnum::QUELT_BOOL:
        case DataTypeEnum::SHORT:
        case DataTypeEnum::INT_64:
        case DataTypeEnum::FLOAT_64:
            // An empty optional compares unequal to every type, so a source passing nullopt
            // accepts the whole list above; arange passes QUELT_BOOL, which leaves the switch here
            // and raises.
            if (type != unsupported) return;
            break;
        default: break;
    }
    raise_logged("{} cannot make a tensor of type {}", source, ml_core::enum_name(type));
}

std::size_t dimension_at(std::int64_t dimension, std::size_t dims, const std::string& what) {
    return static_cast<std::size_t>(ml_core::dimension_index(dimension, static_cast<std::int64_t>(dims), what));
}

bool is_integral(DataTypeEnum type) {
    switch (type) {
        case DataTypeEnum::INT_32:
        case DataTypeEnum::QUELT_BYTE:
        case DataTypeEnum::QUELT_BOOL:
        case DataTypeEnum::SHORT:
        case DataTypeEnum::INT_64: return true;
        default: return false;
    }
}

// The kind is tested first because the mutable accessor of a protobuf oneof switches the message
// to that member, which would turn a text or integer descriptor into an empty tensor one. Edits
// through the pointer change the descriptor itself.
model_metadata::MetaTensorDescriptorMessage* meta_of(ElementOptionsMessage& descriptor) {
    return is_tensor(descriptor) ? descriptor.mutable_meta_tensor() : nullptr;
}

DataTypeEnum type_of(const model_metadata::MetaTensorDescriptorMessage& meta) {
    return static_cast<DataTypeEnum>(meta.data_type());
}

void set_type(model_metadata::MetaTensorDescriptorMessage& meta, DataTypeEnum type) {
    meta.set_data_type(static_cast<basic_types::DataTypeMessage>(type));
}

void floats_for_integers(ElementOptionsMessage& descriptor) {
    if (auto* meta = meta_of(descriptor); meta && is_integral(type_of(*meta))) set_type(*meta, DataTypeEnum::FLOAT_32);
}

// Relies on each letter of the order's name standing for one dimension: BCHW has its C at offset
// 1, so the result is 1.
int channel_position(OrderEnum order) {
    const auto* entry = ml_core::enum_entry<OrderEnum>(order);
    if (entry == nullptr || !entry->sizes_conversion) return -1;
    const char* c = std::strchr(entry->name, 'C');
    return c == nullptr ? -1 : static_cast<int>(c - entry->name);
}

std::int64_t times(std::int64_t a, std::int64_t b) {
    std::int64_t product;
    // The builtin reports whether the exact product fits: 2^32 times 2^32 does not, so the limit
    // is returned instead of the wrapped value.
    return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<std::int64_t>::max() : product;
}

std::optional<Sizes> known_bchw_sizes(const ElementOptionsMessage& descriptor) {
    if (!is_tensor(descriptor)) return std::nullopt;
    const OrderEnum order = static_cast<OrderEnum>(descriptor.meta_tensor().order());
    const auto* entry = ml_core::enum_entry<OrderEnum>(order);
    if (entry == nullptr || !entry->sizes_conversion || entry->height_index < 0 || entry->width_index < 0)
        return std::nullopt;
    const Sizes sizes = get_descriptor_sizes(descriptor);
    if (static_cast<int>(sizes.size()) != entry->expected_dims) return std::nullopt;
    // A negative size marks one not known until the graph runs; zero passes.
    for (const std::int64_t size : sizes)
        if (size < 0) return std::nullopt;
    return ml_core::convert_sizes_to_order(sizes, order, OrderEnum::BCHW);
}

std::int64_t known_elements(const ElementOptionsMessage& descriptor) {
    if (!is_tensor(descriptor)) return 0;
    std::int64_t count = 1;
    for (const auto& dimension : descriptor.meta_tensor().sizes()) {
        // One unknown size makes the whole count unknown, so {1, 3, -1, 4} gives 0, while a tensor
        // without dimensions counts as 1 element.
        if (dimension.size() < 0) return 0;
        count = saturating_product(count, dimension.size());
    }
    return count;
}

std::int64_t element_bytes_of(const ElementOptionsMessage& descriptor) {
    return element_bytes(static_cast<DataTypeEnum>(descriptor.meta_tensor().data_type()));
}

std::int64_t product(std::initializer_list<std::int64_t> counts) {
    std::int64_t result = 1;
    for (const std::int64_t count : counts) result = saturating_product(result, count);
    return result;
}

std::int64_t sum(std::initializer_list<std::int64_t> counts) {
    std::int64_t result = 0;
    // Negative counts add nothing instead of lowering the total: 5, -3 and 2 give 7.
    for (const std::int64_t count : counts) result = saturating_sum(result, std::max<std::int64_t>(count, 0));
    return result;
}

}  // namespace rules
}  // namespace quelt
