// The binary form of the operations' parameter messages, written and read without building the
// messages: the graph writer and reader's fast path. Each class's parameter fields are looked up
// once (ClassCodec), and each parameter kind has its rules here (WireKind), beside the identity
// rules of <quelt/ops/param_kinds.hpp>. None of this crosses the library boundary: the node
// templates of the public headers reach it through detail::append_params and the decoders of a
// detail::ParamReader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <google/protobuf/descriptor.h>

#include "quelt/ops/op_node.hpp"
#include "quelt/ops/param_kinds.hpp"

namespace google {
namespace protobuf {
class MessageLite;
}  // namespace protobuf
}  // namespace google

namespace quelt {

struct OpClassEntry;

namespace kinds {

// One parameter field of a class as the writer and the reader ask of it. The schema library
// resolves a field's type under std::call_once on every question (a thread-local lookup each
// time); the answers are taken once per class instead.
struct WireField {
    const FieldDescriptor* descriptor;
    std::size_t index;  // the parameter's position in its class
    int number;
    FieldDescriptor::Type type;
    const google::protobuf::Descriptor* message_type;
    bool repeated;
    bool packed;
};

// Appends a parameter message's binary form to a string field by field, byte for byte as the
// schema library writes the message the reflection setters fill: fields in number order,
// proto3 scalars left out at their zero value (reals by their bits), packed repeated integers,
// a sub-message as its tag, length and bytes. Each call answers false, having written nothing,
// for a field it does not write this way; the caller then writes the message through
// reflection instead.
class WireWriter {
public:
    explicit WireWriter(std::string& out) : out_(out) {}

    // A value as write_integer sets it (an int32, int64, enumeration or bool field).
    bool integer(const WireField& field, std::int64_t value);
    // A value as write_real sets it (a float or double field).
    bool real(const WireField& field, double value);
    // A string or bytes field.
    bool bytes(const WireField& field, const char* data, std::size_t size);
    // A packed repeated int64 field.
    bool int64_list(const WireField& field, const std::vector<std::int64_t>& values);
    // One model_graph.NodeId in a field of that type (singular or repeated): its id and, for a
    // single reference, its is_set flag.
    bool node_id(const WireField& field, std::int32_t id, bool is_set);
    // A sub-message that is present (written even when empty). Refused above 1 GiB, where the
    // reflection path gives the size check of the whole message.
    bool message(const WireField& field, const google::protobuf::MessageLite& message);

    // The length of an unsigned number's base-128 form.
    static std::size_t varint_size(std::uint64_t value);

private:
    std::string& out_;
};

struct ClassCodec;

// A parameter message's binary form read back without building the message: one scan records
// where each parameter field's values lie, and the kinds decode them from there. The scan takes
// only what it can read exactly as the schema library would: the class's parameter fields with
// well-formed values. Anything else (a has-flag twin or an unknown field, a group, a varint or
// length that overruns or is longer than the library reads) makes scan answer false, and the
// caller parses the message through the library instead, which gives the same values or the
// error.
class WireFields {
public:
    enum WireType : std::uint8_t { kVarint = 0, kFixed64 = 1, kLengthDelimited = 2, kFixed32 = 5 };
    // One value as it lies in the bytes: a varint's value or a fixed field's bits in `bits`,
    // a length-delimited field's bytes in `data` and `size`.
    struct Value {
        std::uint64_t bits;
        const char* data;
        std::uint32_t size;
        std::uint8_t wire_type;
        std::int32_t next;  // the same field's next value, or -1
    };

    // Scans `size` bytes at `data` for the fields of a parameter message of `codec`'s class. The
    // bytes must outlive the values.
    bool scan(const char* data, std::size_t size, const ClassCodec& codec);

    // The values of `field` (a parameter field of the scanned message), in the order they lie.
    const Value* first(const WireField& field) const { return at(slots_[field.index].first); }
    const Value* next(const Value& value) const { return at(value.next); }
    // The last value of `field`, which a singular field keeps; null when the field is absent.
    const Value* last(const WireField& field) const { return at(slots_[field.index].last); }
    // Whether every value of `field` has the wire type `type` (true when it is absent).
    bool all_of_type(const WireField& field, WireType type) const;

    // Reads a varint of at most ten bytes whose value fits 64 bits; false on anything else.
    static bool read_varint(const char*& at, const char* end, std::uint64_t& value) {
        if (at < end && static_cast<std::uint8_t>(*at) < 0x80) {
            value = static_cast<std::uint8_t>(*at++);
            return true;
        }
        return read_long_varint(at, end, value);
    }
    static bool read_long_varint(const char*& at, const char* end, std::uint64_t& value);
    // Folds a model_graph.NodeId's bytes into `id` and `is_set` as parsing it after the values
    // already folded would (the last value of each field counts); false where the bytes hold
    // anything but its two varint fields.
    static bool node_id(const char* data, std::size_t size, std::int32_t& id, bool& is_set);
    // Whether every byte is below 0x80: text the library takes as valid UTF-8 without doubt.
    static bool ascii(const char* data, std::size_t size);

private:
    struct Slot {
        std::int32_t first;
        std::int32_t last;
    };
    const Value* at(std::int32_t index) const {
        return index < 0 ? nullptr : &values_[static_cast<std::size_t>(index)];
    }

    std::vector<Value> values_;
    std::vector<Slot> slots_;
};

// The integer (as read_integer gives it) and the real (as read_real gives it) that a scalar
// field holds once parsed, and whether the scanned values can give it directly.
bool integer_ready(const WireFields& wire, const WireField& field);
std::int64_t decode_integer(const WireFields& wire, const WireField& field);
bool real_ready(const WireFields& wire, const WireField& field);
double decode_real(const WireFields& wire, const WireField& field);

}  // namespace kinds

// The binary-form rules of a parameter kind: `encode` writes the value into its field (false
// where the message has to be written through reflection), `wire_ready` tells whether `decode`
// can take the parameter from the scanned binary form, and `decode` then gives what
// ParamKind::read gives on the parsed message, `defaults` being the message's default instance.
template <typename T, typename Enable = void>
struct WireKind;

// The scalars: 32-bit values fill 64-bit fields sign-extended and unsigned bytes fill int32
// fields zero-extended; a reader keeps the low bits that fit the value.
template <typename T>
struct WireKind<T, std::enable_if_t<std::is_arithmetic_v<T> || std::is_enum_v<T>>> {
    static bool encode(const T& value, kinds::WireWriter& out, const kinds::WireField& field) {
        if constexpr (std::is_floating_point_v<T>)
            return out.real(field, value);
        else if constexpr (std::is_enum_v<T>)
            return out.integer(field, static_cast<std::underlying_type_t<T>>(value));
        else
            return out.integer(field, value);
    }
    static bool wire_ready(const kinds::WireFields& wire, const kinds::WireField& field) {
        if constexpr (std::is_floating_point_v<T>)
            return kinds::real_ready(wire, field);
        else
            return kinds::integer_ready(wire, field);
    }
    static T decode(const kinds::WireFields& wire, const kinds::WireField& field, const kinds::Message&,
                    const NodeIdResolver&) {
        if constexpr (std::is_floating_point_v<T>)
            return static_cast<T>(kinds::decode_real(wire, field));
        else
            return ParamKind<T>::from_integer(kinds::decode_integer(wire, field));
    }
};

// The kinds whose rules live in param_kinds.cpp. Those whose values are sub-messages of their own
// (an index list, a hash, a matrix, ...) are decoded only when absent, from the default instance;
// a message that carries one is parsed through the schema library.
#define QUELT_DECLARE_WIRE_KIND(Type)                                                                 \
    template <>                                                                                       \
    struct WireKind<Type> {                                                                           \
        static bool encode(const Type& value, kinds::WireWriter& out, const kinds::WireField& field); \
        static bool wire_ready(const kinds::WireFields& wire, const kinds::WireField& field);         \
        static Type decode(const kinds::WireFields& wire, const kinds::WireField& field,              \
                           const kinds::Message& defaults, const NodeIdResolver& resolve);            \
    };
QUELT_DECLARE_WIRE_KIND(NodePtr)
QUELT_DECLARE_WIRE_KIND(NodeList)
QUELT_DECLARE_WIRE_KIND(IndexList)
QUELT_DECLARE_WIRE_KIND(Int64List)
QUELT_DECLARE_WIRE_KIND(ByteList)
QUELT_DECLARE_WIRE_KIND(std::string)
QUELT_DECLARE_WIRE_KIND(ml_core::QueltHash)
QUELT_DECLARE_WIRE_KIND(ml_core::LAB_NORMS)
QUELT_DECLARE_WIRE_KIND(cv::Mat)
QUELT_DECLARE_WIRE_KIND(MemoryPtr)
QUELT_DECLARE_WIRE_KIND(FetcherPtr)
QUELT_DECLARE_WIRE_KIND(ml_core::InferenceArgsCollection)
#undef QUELT_DECLARE_WIRE_KIND

namespace kinds {

// One class's parameters as the binary form reaches them, made from the class's parameter table
// (ops/wire_codec.cpp): its fields, which parameter a field number belongs to, and the per-kind
// rules applied to each parameter in turn.
struct ClassCodec {
    const detail::OpClassInfo* info;
    std::vector<WireField> fields;       // by parameter
    std::vector<std::int32_t> param_of;  // field number -> parameter index, -1 for other numbers
    // Appends the parameters of `node`, a node of this class; false where a parameter cannot be
    // written directly (nothing is undone: the caller drops what was appended).
    bool (*encode)(BaseNodeOp& node, const ClassCodec& codec, WireWriter& out);
    // Whether every parameter can be decoded from `wire`.
    bool (*ready)(const WireFields& wire, const ClassCodec& codec);
    // Per parameter, the decoder a ParamReader calls with a DecodeSource.
    const detail::ParamDecoder* decoders;
};

// What the decoders of a ClassCodec read from.
struct DecodeSource {
    const WireFields& wire;
    const ClassCodec& codec;
};

// The codec of a class, made on first use.
const ClassCodec& codec_of(const detail::OpClassInfo& info);

// Scans `bytes`, the binary form of a parameter message of `op`, into `wire`: true where every
// parameter can be decoded from there, false where the bytes hold what only the schema library
// reads exactly (the caller then parses them).
bool scan_params(const OpClassEntry& op, std::string_view bytes, WireFields& wire);
// Rebuilds variant `constructor_id` of `op` from the parameters that scan_params found.
NodePtr rebuild_scanned(const OpClassEntry& op, int constructor_id, const WireFields& wire,
                        const NodeIdResolver& resolve);

}  // namespace kinds

namespace detail {
// The place of the named class in op_classes(); raises for a name the table does not have.
std::size_t op_class_position(std::string_view name);
}  // namespace detail

}  // namespace quelt
