// The engine's enumerations and the facts derived from them.
//
// Each enumeration has one table below; its names, numbers, text conversion in both
// directions, validity checks and the derived facts (bytes per element, channel counts,
// height/width positions, dimension counts, reduced orders) all come from that table.
// The numbers equal those of the basic_types schema enumerations (OrderMessage,
// DataTypeMessage, ColorFormatMessage, NormalizationEnumMessage, Device), and the names
// are the schema's value names, so values cross by plain integer copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include "quelt/core/export.hpp"

namespace quelt {
namespace ml_core {

enum class OrderEnum : std::int32_t {
    BTCHW = 0,
    BCHW = 1,
    CHW = 2,
    HWC = 3,
    BHWC = 4,
    HW = 5,
    W = 6,
    WC = 7,
    C = 8,
    BC = 9,
    BWCH = 10,
    BHW = 11,
    BCH = 12,
    CH = 13,
    TBCHW = 14,
    BCWH = 15,
    BWHC = 16,
    NO_DIMS = 17,
    UNKNOWN_ORDER = 18,
    BOUNDING_BOX_WITH_DIMS = 19,
    THWC = 20,
    TCHW = 21,
    H = 22,
    BAUDIO_MONO_44100HZ = 23,
};

enum class DataTypeEnum : std::int32_t {
    INT_32 = 0,
    FLOAT_32 = 1,
    QUELT_BYTE = 2,
    QUELT_BOOL = 3,
    FLOAT_32_16 = 4,
    FLOAT_16 = 5,
    SHORT = 6,
    INT_64 = 7,
    FLOAT_64 = 8,
    COMPLEX_64 = 9,
};

enum class ColorFormatEnum : std::int32_t {
    RGB = 0,
    R = 1,
    A = 2,
    ARGB = 3,
    ARBITRARY_CHANNELS = 4,
    BGRA = 5,
    BGR = 6,
    LAB = 7,
    AB = 8,
    L = 9,
    XYZ = 10,
    YCBCR = 11,
    Y = 12,
    BRG = 13,
    UV = 14,
};

enum class ValueRangeEnum : std::int32_t {
    ZERO_TO_ONE = 0,
    MINUS_ONE_TO_ONE = 1,
    IMAGENET = 2,
    UNKNOWN_VALUE_RANGE = 3,
    ZERO_TO_255 = 4,
    MINUS_0_5_TO_0_5 = 5,
    ZERO_TO_32768 = 6,
};

enum class DeviceEnum : std::int32_t { CPU = 0, CUDA = 1, MPS = 2, DML = 3 };

// Status of an evaluation or of a memory fetch.
enum class ReturnCode : std::int32_t { OK = 0, ERROR = 1, CANCELLED = 2 };

// ---- the tables ----

// A column value of -1 means the derived function refuses the value.
inline constexpr int kRefused = -1;

struct OrderInfo {
    OrderEnum value;
    const char* name;
    int expected_dims;
    int height_index;
    int width_index;
    int reduced;            // number of the order left after dropping the leading dimension
    bool sizes_conversion;  // usable by convert_sizes_to_order; the name spells its letters
};

inline constexpr OrderInfo kOrderTable[] = {
    // value                              name                     dims  H   W   reduced sizes
    {OrderEnum::BTCHW, "BTCHW", 5, 3, 4, static_cast<int>(OrderEnum::TCHW), true},
    {OrderEnum::BCHW, "BCHW", 4, 2, 3, static_cast<int>(OrderEnum::CHW), true},
    {OrderEnum::CHW, "CHW", 3, 1, 2, static_cast<int>(OrderEnum::HW), true},
    {OrderEnum::HWC, "HWC", 3, 0, 1, static_cast<int>(OrderEnum::WC), true},
    {OrderEnum::BHWC, "BHWC", 4, 1, 2, static_cast<int>(OrderEnum::HWC), true},
    {OrderEnum::HW, "HW", 2, 0, 1, static_cast<int>(OrderEnum::W), true},
    {OrderEnum::W, "W", 1, -1, -1, static_cast<int>(OrderEnum::NO_DIMS), false},
    {OrderEnum::WC, "WC", -1, -1, -1, static_cast<int>(OrderEnum::C), false},
    {OrderEnum::C, "C", 1, -1, -1, static_cast<int>(OrderEnum::NO_DIMS), true},
    {OrderEnum::BC, "BC", 2, -1, -1, static_cast<int>(OrderEnum::C), true},
    {OrderEnum::BWCH, "BWCH", -1, -1, -1, kRefused, false},
    {OrderEnum::BHW, "BHW", 3, 1, 2, kRefused, true},
    {OrderEnum::BCH, "BCH", 3, 2, -1, static_cast<int>(OrderEnum::CH), true},
    {OrderEnum::CH, "CH", 2, 1, -1, static_cast<int>(OrderEnum::H), true},
    {OrderEnum::TBCHW, "TBCHW", 5, 3, 4, kRefused, true},
    {OrderEnum::BCWH, "BCWH", 4, -1, -1, kRefused, true},
    {OrderEnum::BWHC, "BWHC", 4, 2, 1, kRefused, true},
    {OrderEnum::NO_DIMS, "NO_DIMS", -1, -1, -1, kRefused, false},
    {OrderEnum::UNKNOWN_ORDER, "UNKNOWN_ORDER", -1, -1, -1, static_cast<int>(OrderEnum::UNKNOWN_ORDER), false},
    {OrderEnum::BOUNDING_BOX_WITH_DIMS, "BOUNDING_BOX_WITH_DIMS", 2, -1, -1, kRefused, false},
    {OrderEnum::THWC, "THWC", -1, -1, -1, kRefused, false},
    {OrderEnum::TCHW, "TCHW", -1, 2, 3, static_cast<int>(OrderEnum::CHW), false},
    {OrderEnum::H, "H", -1, -1, -1, static_cast<int>(OrderEnum::NO_DIMS), false},
    {OrderEnum::BAUDIO_MONO_44100HZ, "BAUDIO_MONO_44100HZ", -1, -1, -1, kRefused, false},
};

// element_size: bytes per element; kUnknownSize and kRefused are the two refusals.
inline constexpr int kUnknownSize = -2;

struct DataTypeInfo {
    DataTypeEnum value;
    const char* name;
    int element_size;
};

inline constexpr DataTypeInfo kDataTypeTable[] = {
    {DataTypeEnum::INT_32, "INT_32", 4},
    {DataTypeEnum::FLOAT_32, "FLOAT_32", 4},
    {DataTypeEnum::QUELT_BYTE, "QUELT_BYTE", 1},
    {DataTypeEnum::QUELT_BOOL, "QUELT_BOOL", 1},
    {DataTypeEnum::FLOAT_32_16, "FLOAT_32_16", kUnknownSize},  // "cannot determine size"
    {DataTypeEnum::FLOAT_16, "FLOAT_16", 2},
    {DataTypeEnum::SHORT, "SHORT", 2},
    {DataTypeEnum::INT_64, "INT_64", 8},
    {DataTypeEnum::FLOAT_64, "FLOAT_64", 8},
    {DataTypeEnum::COMPLEX_64, "COMPLEX_64", kRefused},  // "block size error"
};

struct ColorFormatInfo {
    ColorFormatEnum value;
    const char* name;
    int channels;
};

inline constexpr ColorFormatInfo kColorFormatTable[] = {
    {ColorFormatEnum::RGB, "RGB", 3},
    {ColorFormatEnum::R, "R", 1},
    {ColorFormatEnum::A, "A", 1},
    {ColorFormatEnum::ARGB, "ARGB", 4},
    {ColorFormatEnum::ARBITRARY_CHANNELS, "ARBITRARY_CHANNELS", 1},
    {ColorFormatEnum::BGRA, "BGRA", 4},
    {ColorFormatEnum::BGR, "BGR", 3},
    {ColorFormatEnum::LAB, "LAB", 3},
    {ColorFormatEnum::AB, "AB", 2},
    {ColorFormatEnum::L, "L", 1},
    {ColorFormatEnum::XYZ, "XYZ", 3},
    {ColorFormatEnum::YCBCR, "YCBCR", 3},
    {ColorFormatEnum::Y, "Y", 1},
    {ColorFormatEnum::BRG, "BRG", 3},
    {ColorFormatEnum::UV, "UV", kRefused},
};

struct ValueRangeInfo {
    ValueRangeEnum value;
    const char* name;
};

inline constexpr ValueRangeInfo kValueRangeTable[] = {
    {ValueRangeEnum::ZERO_TO_ONE, "ZERO_TO_ONE"},     {ValueRangeEnum::MINUS_ONE_TO_ONE, "MINUS_ONE_TO_ONE"},
    {ValueRangeEnum::IMAGENET, "IMAGENET"},           {ValueRangeEnum::UNKNOWN_VALUE_RANGE, "UNKNOWN_VALUE_RANGE"},
    {ValueRangeEnum::ZERO_TO_255, "ZERO_TO_255"},     {ValueRangeEnum::MINUS_0_5_TO_0_5, "MINUS_0_5_TO_0_5"},
    {ValueRangeEnum::ZERO_TO_32768, "ZERO_TO_32768"},
};

struct DeviceInfo {
    DeviceEnum value;
    const char* name;
};

inline constexpr DeviceInfo kDeviceTable[] = {
    {DeviceEnum::CPU, "CPU"},
    {DeviceEnum::CUDA, "CUDA"},
    {DeviceEnum::MPS, "MPS"},
    {DeviceEnum::DML, "DML"},
};

struct ReturnCodeInfo {
    ReturnCode value;
    const char* name;
};

inline constexpr ReturnCodeInfo kReturnCodeTable[] = {
    {ReturnCode::OK, "OK"},
    {ReturnCode::ERROR, "ERROR"},
    {ReturnCode::CANCELLED, "CANCELLED"},
};

// ---- generic access to the tables ----

template <typename E>
struct EnumTraits;

#define QUELT_ENUM_TRAITS(Enum, Entry, Table)                            \
    template <>                                                          \
    struct EnumTraits<Enum> {                                            \
        using entry_type = Entry;                                        \
        static constexpr const char* type_name = #Enum;                  \
        static constexpr const Entry* begin() { return Table; }          \
        static constexpr std::size_t size() { return std::size(Table); } \
    };
QUELT_ENUM_TRAITS(OrderEnum, OrderInfo, kOrderTable)
QUELT_ENUM_TRAITS(DataTypeEnum, DataTypeInfo, kDataTypeTable)
QUELT_ENUM_TRAITS(ColorFormatEnum, ColorFormatInfo, kColorFormatTable)
QUELT_ENUM_TRAITS(ValueRangeEnum, ValueRangeInfo, kValueRangeTable)
QUELT_ENUM_TRAITS(DeviceEnum, DeviceInfo, kDeviceTable)
QUELT_ENUM_TRAITS(ReturnCode, ReturnCodeInfo, kReturnCodeTable)
#undef QUELT_ENUM_TRAITS

namespace detail {
// Every table is dense: row i holds the value numbered i, so lookups index directly.
template <typename E>
constexpr bool table_is_dense() {
    for (std::size_t i = 0; i < EnumTraits<E>::size(); ++i)
        if (static_cast<std::size_t>(EnumTraits<E>::begin()[i].value) != i) return false;
    return true;
}
static_assert(table_is_dense<OrderEnum>() && table_is_dense<DataTypeEnum>() && table_is_dense<ColorFormatEnum>() &&
              table_is_dense<ValueRangeEnum>() && table_is_dense<DeviceEnum>() && table_is_dense<ReturnCode>());
}  // namespace detail

// The table row of a number, or null when the enumeration does not define it.
template <typename E>
constexpr const typename EnumTraits<E>::entry_type* enum_entry(std::int64_t number) {
    if (number < 0 || static_cast<std::uint64_t>(number) >= EnumTraits<E>::size()) return nullptr;
    return EnumTraits<E>::begin() + number;
}
template <typename E>
constexpr const typename EnumTraits<E>::entry_type* enum_entry(E value) {
    return enum_entry<E>(static_cast<std::int64_t>(value));
}

// True when the number names a value of the enumeration.
template <typename E>
constexpr bool is_valid_enum(std::int64_t number) {
    return enum_entry<E>(number) != nullptr;
}
template <typename E>
constexpr bool is_valid_enum(E value) {
    return enum_entry<E>(value) != nullptr;
}

// The value's name ("BCHW"); the empty text for a number the enumeration does not define.
template <typename E>
constexpr std::string_view enum_name(E value) {
    const auto* entry = enum_entry<E>(value);
    return entry ? std::string_view(entry->name) : std::string_view();
}

// The value of a name (exact, case included), or nothing.
template <typename E>
constexpr std::optional<E> enum_from_name(std::string_view name) {
    for (std::size_t i = 0; i < EnumTraits<E>::size(); ++i)
        if (name == EnumTraits<E>::begin()[i].name) return EnumTraits<E>::begin()[i].value;
    return std::nullopt;
}

// Refusing conversions: logged, then std::invalid_argument "unknown <Enum> name \"<text>\"" and
// "unknown <Enum> number <n>".
[[noreturn]] QUELT_API void throw_unknown_enum_name(const char* type_name, std::string_view name);
[[noreturn]] QUELT_API void throw_unknown_enum_number(const char* type_name, std::int64_t number);

template <typename E>
E parse_enum(std::string_view name) {
    if (auto value = enum_from_name<E>(name)) return *value;
    throw_unknown_enum_name(EnumTraits<E>::type_name, name);
}

template <typename E>
E enum_from_number(std::int64_t number) {
    if (is_valid_enum<E>(number)) return static_cast<E>(number);
    throw_unknown_enum_number(EnumTraits<E>::type_name, number);
}

// Every value of the enumeration, in number order.
template <typename E>
std::vector<E> enum_values() {
    std::vector<E> values;
    for (std::size_t i = 0; i < EnumTraits<E>::size(); ++i) values.push_back(EnumTraits<E>::begin()[i].value);
    return values;
}

// ---- derived facts ----
// Refusals log at error level and raise QueltError (a std::exception) unless said otherwise.

// Bytes per element. FLOAT_32_16: "cannot determine size"; COMPLEX_64 or an undefined number:
// logs "type <n>", then "block size error".
QUELT_API int element_size(DataTypeEnum type);

// Position of H / W in the order. Refused with std::invalid_argument "not implemented in
// getheight: order <name> has no height" / "not implemented in getwidth from sizes and order:
// order <name> has no width".
QUELT_API int height_index(OrderEnum order);
QUELT_API int width_index(OrderEnum order);

// The size at the height / width position of the order, exact in 64 bits. Refusals as
// height_index / width_index, and std::out_of_range "invalid vector subscript: ..." (the order,
// the position and the sizes) when there are too few sizes.
QUELT_API std::int64_t get_height_from_sizes(std::vector<std::int64_t> sizes, OrderEnum order);
QUELT_API std::int64_t get_width_from_sizes(std::vector<std::int64_t> sizes, OrderEnum order);

// Channels of a colour format; UV or an undefined number: "can't get number of channels for this format".
QUELT_API int get_channel_count(ColorFormatEnum format);

// Dimensions of a tensor in that order; refused: logs "order: <name>", then
// "not implemented in expected dims".
QUELT_API int expected_dims(OrderEnum order);

// The order left after dropping the leading dimension; refused with std::invalid_argument
// "not implemented in reduce order: order <name> cannot drop its first dimension". A returned
// optional always holds a value.
QUELT_API std::optional<OrderEnum> reduce_order(OrderEnum order);

// The order of a tensor after the dimensions at `dropped` (ascending positions) are removed:
// dropping only the leading one gives the reduced order (when it has one); dropping any other
// leaves an order that no longer names the dimensions (UNKNOWN_ORDER). No dimension dropped:
// the order itself.
QUELT_API OrderEnum order_without_dimensions(OrderEnum order, const std::vector<std::size_t>& dropped);

// Rearranges sizes given in the layout of `from` into the layout of `to` (letters B, T, C, H,
// W; a letter missing from `from` has size 1). Sizes are carried exactly in 64 bits. Refused:
// an unsupported from ("not implemented in sizes to order from"), fewer sizes than `from` has
// letters ("not enough sizes in sizes to order"), an unsupported to ("not implemented in sizes
// to order"); each logs the order's name (or the counts) first.
QUELT_API std::vector<std::int64_t> convert_sizes_to_order(std::vector<std::int64_t> sizes, OrderEnum from,
                                                           OrderEnum to);

// A dimension index in the tensor library's form, -n..n-1 for n dimensions (negative values
// count from the end), as the index from the front. Outside that range it raises, naming `what`,
// the index and n.
QUELT_API std::int64_t dimension_index(std::int64_t dimension, std::int64_t dims, const std::string& what);

// "[1, 3, 4]": integer lists in log texts.
QUELT_API std::string int_list_text(const std::vector<std::int64_t>& values);

}  // namespace ml_core
}  // namespace quelt
