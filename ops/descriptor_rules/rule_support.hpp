// Steps that the descriptor rules share: reading an input's descriptor, installing a complete
// tensor descriptor, checking sizes and counts from the caller, reading and changing the type,
// sizes and channel dimension of a tensor descriptor.
//
// Every rule runs as the last step of its node's constructor and reads only the node's own
// parameters and the finished descriptors of its children, so a graph that cannot work fails
// while it is built: the reason is logged at error level and QueltError leaves the
// constructor. Rules that derive from an input copy its descriptor and change fields in place;
// rules of value sources install a complete descriptor.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "quelt/core/error.hpp"
#include "quelt/ops/nodes.hpp"

namespace quelt {
namespace rules {

using ml_core::ColorFormatEnum;
using ml_core::DataTypeEnum;
using ml_core::DeviceEnum;
using ml_core::OrderEnum;
using ml_core::raise_logged;
using ml_core::ValueRangeEnum;
using model_metadata::ElementOptionsMessage;
using Sizes = std::vector<std::int64_t>;

bool is_tensor(const ElementOptionsMessage& descriptor);
// The descriptor of an input that a rule names itself (not through the child list): an input
// without a node has none, which fails like a node without children.
const ElementOptionsMessage& input_descriptor(const NodePtr& input);
// Installs a complete tensor descriptor on the node.
void install(BaseNodeOp& node, const Sizes& sizes, OrderEnum order, DeviceEnum device, DataTypeEnum type,
             ColorFormatEnum color, ValueRangeEnum range);

// Sizes, divisors and counts that come from the caller: zero or less would divide by zero or
// make an image without pixels when the graph runs.
void require_positive(std::int64_t value, const std::string& what);
void require_positive_sizes(const Sizes& sizes, const std::string& what);
// The element types a source can make: those the tensor library holds and raw memory can hand
// out (not FLOAT_32_16, FLOAT_16 or COMPLEX_64), less one the source's kernel cannot fill.
void require_made_type(DataTypeEnum type, std::optional<DataTypeEnum> unsupported, const char* source);
// dimension_index for `dims` dimensions.
std::size_t dimension_at(std::int64_t dimension, std::size_t dims, const std::string& what);
// An element count, saturating instead of overflowing (sizes are checked elsewhere).
std::int64_t times(std::int64_t a, std::int64_t b);

bool is_integral(DataTypeEnum type);
// The tensor part of a descriptor; null for other kinds.
model_metadata::MetaTensorDescriptorMessage* meta_of(ElementOptionsMessage& descriptor);
DataTypeEnum type_of(const model_metadata::MetaTensorDescriptorMessage& meta);
void set_type(model_metadata::MetaTensorDescriptorMessage& meta, DataTypeEnum type);
// Runs that compute in floating point give FLOAT_32 for integer inputs and keep other types.
void floats_for_integers(ElementOptionsMessage& descriptor);
// The position of the channel dimension in an order that spells its letters, -1 without one.
int channel_position(OrderEnum order);

// ---- working memory (BaseNodeOp::working_bytes) ----

// The descriptor's sizes as an image's BCHW sizes; none for another kind, an order without
// height and width, or a size decided when the graph runs.
std::optional<Sizes> known_bchw_sizes(const ElementOptionsMessage& descriptor);
// The number of elements of a tensor descriptor, saturating; 0 for another kind or a size
// decided when the graph runs.
std::int64_t known_elements(const ElementOptionsMessage& descriptor);
// Bytes per element of a tensor descriptor's type (8 for a type without a size of its own).
std::int64_t element_bytes_of(const ElementOptionsMessage& descriptor);
// The product and the sum of counts, saturating at the largest int64.
std::int64_t product(std::initializer_list<std::int64_t> counts);
std::int64_t sum(std::initializer_list<std::int64_t> counts);

// Sizes written as the image's BCHW sizes would change: the order's sizes are converted to
// BCHW, changed there, and converted back. Orders without height and width are left alone.
template <typename Change>
void change_bchw_sizes(ElementOptionsMessage& descriptor, Change change) {
    auto* meta = meta_of(descriptor);
    if (meta == nullptr) return;
    const OrderEnum order = static_cast<OrderEnum>(meta->order());
    const auto* entry = ml_core::enum_entry<OrderEnum>(order);
    if (entry == nullptr || !entry->sizes_conversion || entry->height_index < 0 || entry->width_index < 0) return;
    const Sizes sizes = get_descriptor_sizes(descriptor);
    if (static_cast<int>(sizes.size()) != entry->expected_dims) return;
    Sizes bchw = ml_core::convert_sizes_to_order(sizes, order, OrderEnum::BCHW);
    change(bchw);
    set_descriptor_sizes(*meta, ml_core::convert_sizes_to_order(bchw, OrderEnum::BCHW, order));
}

}  // namespace rules
}  // namespace quelt
