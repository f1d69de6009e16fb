/*
 * Answers questions about data types, color formats and dimension orders from the entries that
 * enum_entry finds, and rearranges size lists from one order to another. An order without an entry
 * and an entry whose column holds kRefused are handled alike, so a query has a single refusal
 * value to test before it raises a logged exception. Height and width lookups go through two
 * steps: the order gives an index, then size_at checks that index against the sizes actually
 * passed.
 */
#include "quelt/core/enums.hpp"

#include <stdexcept>

#include "quelt/core/error.hpp"
#include "quelt/logging.hpp"

namespace quelt {
namespace ml_core {

void throw_unknown_enum_name(const char* type_name, std::string_view name) {
    raise_logged<std::invalid_argument>("unknown {} name \"{}\"", type_name, name);
}

void throw_unknown_enum_number(const char* type_name, std::int64_t number) {
    raise_logged<std::invalid_argument>("unknown {} number {}", type_name, number);
}

namespace {

// The order's schema name for log texts; an undefined number prints as the empty text.
std::string order_name(OrderEnum order) { return std::string(enum_name(order)); }

// The order for failure texts: its name, or its number when the enumeration has no such order.
std::string order_text(OrderEnum order) {
    const std::string_view name = enum_name(order);
    return name.empty() ? fmt::format("number {}", static_cast<std::int64_t>(order)) : std::string(name);
}

// Reads one int column chosen by member pointer, so the queries below share the null check.
// Callers must compare the result with kRefused before using it as an index, a count or an enum
// value.
int order_column(OrderEnum order, int OrderInfo::*column) {
    const OrderInfo* entry = enum_entry(order);
    return entry ? entry->*column : kRefused;
}

// The size at `index`, the position of the order's `axis` ("height" or "width").
std::int64_t size_at(const std::vector<std::int64_t>& sizes, int index, OrderEnum order, const char* axis) {
    if (index < 0 || static_cast<std::size_t>(index) >= sizes.size())
        raise_logged<std::out_of_range>(
            "invalid vector subscript: order {} has its {} at index {}, but the sizes are {}", order_text(order), axis,
            index, int_list_text(sizes));
    return sizes[static_cast<std::size_t>(index)];
}

// Letters of an order usable by convert_sizes_to_order, or null.
const char* conversion_letters(OrderEnum order) {
    const OrderInfo* entry = enum_entry(order);
    // The entry's name doubles as its dimension letters, one per dimension, so sizes_conversion
    // fits only names spelled with B, T, C, H and W.
    return entry && entry->sizes_conversion ? entry->name : nullptr;
}

// Slots index by_letter in convert_sizes_to_order. A letter without a case shares W's slot, so a
// new letter needs a case here and a longer array there.
int letter_slot(char letter) {
    switch (letter) {
        case 'B': return 0;
        case 'T': return 1;
        case 'C': return 2;
        case 'H': return 3;
        default: return 4;  // 'W'
    }
}

}  // namespace

int element_size(DataTypeEnum type) {
    const DataTypeInfo* entry = enum_entry(type);
    const int size = entry ? entry->element_size : kRefused;
    // An entry of unknown size fails with its own message, apart from types that are refused or
    // have no entry.
    if (size == kUnknownSize) raise_logged("cannot determine size");
    if (size == kRefused) {
        Logging::logger.log(Logging::kError, "type {}", static_cast<std::int32_t>(type));
        raise_logged("block size error");
    }
    return size;
}

int height_index(OrderEnum order) {
    const int index = order_column(order, &OrderInfo::height_index);
    if (index == kRefused)
        raise_logged<std::invalid_argument>("not implemented in getheight: order {} has no height", order_text(order));
    return index;
}

int width_index(OrderEnum order) {
    const int index = order_column(order, &OrderInfo::width_index);
    if (index == kRefused)
        raise_logged<std::invalid_argument>("not implemented in getwidth from sizes and order: order {} has no width",
                                            order_text(order));
    return index;
}

std::int64_t get_height_from_sizes(std::vector<std::int64_t> sizes, OrderEnum order) {
    // height_index runs first, so an order without a height is refused before the sizes are looked
    // at.
    return size_at(sizes, height_index(order), order, "height");
}

std::int64_t get_width_from_sizes(std::vector<std::int64_t> sizes, OrderEnum order) {
    return size_at(sizes, width_index(order), order, "width");
}

int get_channel_count(ColorFormatEnum format) {
    const ColorFormatInfo* entry = enum_entry(format);
    // The raise must not return: entry may be null and is dereferenced next.
    if (!entry || entry->channels == kRefused) raise_logged("can't get number of channels for this format");
    return entry->channels;
}

int expected_dims(OrderEnum order) {
    const int dims = order_column(order, &OrderInfo::expected_dims);
    if (dims == kRefused) {
        Logging::logger.log(Logging::kError, "order: {}", order_name(order));
        raise_logged("not implemented in expected dims");
    }
    return dims;
}

std::optional<OrderEnum> reduce_order(OrderEnum order) {
    const int reduced = order_column(order, &OrderInfo::reduced);
    if (reduced == kRefused)
        raise_logged<std::invalid_argument>("not implemented in reduce order: order {} cannot drop its first dimension",
                                            order_text(order));
    return static_cast<OrderEnum>(reduced);
}

// Unlike reduce_order, this never raises: dropping nothing keeps the order, dropping only
// dimension 0 gives the reduced order, and everything else gives UNKNOWN_ORDER.
OrderEnum order_without_dimensions(OrderEnum order, const std::vector<std::size_t>& dropped) {
    if (dropped.empty()) return order;
    if (dropped.size() == 1 && dropped.front() == 0) {
        const auto* entry = enum_entry<OrderEnum>(order);
        if (entry != nullptr && entry->reduced != kRefused) return static_cast<OrderEnum>(entry->reduced);
    }
    return OrderEnum::UNKNOWN_ORDER;
}

std::vector<std::int64_t> convert_sizes_to_order(std::vector<std::int64_t> sizes, OrderEnum from, OrderEnum to) {
    const char* from_letters = conversion_letters(from);
    if (!from_letters) {
        Logging::logger.log(Logging::kError, "{}", order_name(from));
        raise_logged("not implemented in sizes to order from");
    }
    const std::string_view from_view(from_letters);
    // Too few sizes would be read past the end below; extra ones are accepted and ignored.
    if (sizes.size() < from_view.size()) {
        Logging::logger.log(Logging::kError, "{} sizes given for order {} of {} dimensions", sizes.size(),
                            order_name(from), from_view.size());
        raise_logged("not enough sizes in sizes to order");
    }
    // Dimensions the source lacks keep size 1: from letters HWC to BCHW, sizes {4, 5, 3} become
    // {1, 3, 4, 5}.
    std::int64_t by_letter[5] = {1, 1, 1, 1, 1};
    for (std::size_t k = 0; k < from_view.size(); ++k) by_letter[letter_slot(from_view[k])] = sizes[k];

    const char* to_letters = conversion_letters(to);
    if (!to_letters) {
        Logging::logger.log(Logging::kError, "{}", order_name(to));
        raise_logged("not implemented in sizes to order");
    }
    std::vector<std::int64_t> result;
    // A letter missing from the target is dropped with its size, whatever that is: BCHW {2, 3, 4,
    // 5} to CHW gives {3, 4, 5}.
    for (const char* letter = to_letters; *letter; ++letter) result.push_back(by_letter[letter_slot(*letter)]);
    return result;
}

// Negative dimensions count from the end: with 4 dims, -1 gives 3 and -4 gives 0, while 4 and -5
// raise. With 0 dims every dimension raises.
std::int64_t dimension_index(std::int64_t dimension, std::int64_t dims, const std::string& what) {
    if (dimension < -dims || dimension >= dims)
        raise_logged("{} dimension {} is outside the {} dimensions of the input", what, dimension, dims);
    return dimension < 0 ? dimension + dims : dimension;
}

std::string int_list_text(const std::vector<std::int64_t>& values) {
    std::string text = "[";
    // The separator goes before each value but the first, so {2, 3} gives "[2, 3]" and an empty
    // list "[]".
    for (std::size_t i = 0; i < values.size(); ++i) text += (i ? ", " : "") + std::to_string(values[i]);
    return text + "]";
}

}  // namespace ml_core
}  // namespace quelt
