// The parameter kinds of the operation nodes and the rules that every identity operation
// applies to a parameter of each kind: how it is mixed into the node hash, compared, which
// child nodes it contributes, which nodes counting walks through it, and how it is written to
// and read from its field of the operation's parameter message. Each rule is written once per
// kind; the operation classes (<quelt/ops/nodes.hpp>) only list their parameters.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "quelt/core/fetcher.hpp"
#include "quelt/core/hash.hpp"
#include "quelt/core/node.hpp"
#include "quelt/core/raw_memory.hpp"
#include "quelt/ops/values.hpp"
#include "quelt/core/export.hpp"

namespace google {
namespace protobuf {
class Message;
class MessageLite;
class FieldDescriptor;
}  // namespace protobuf
}  // namespace google

namespace quelt {

// One parameter of a node: its value and whether the constructor variant received it.
template <typename T>
struct Param {
    using value_type = T;
    T value{};
    bool is_set = false;
};

using IndexList = std::vector<ml_core::QueltIndex>;
using Int64List = std::vector<std::int64_t>;
using ByteList = std::vector<char>;
using MemoryPtr = std::shared_ptr<RawMemoryObject>;
using FetcherPtr = std::shared_ptr<RawMemoryFetcher>;
// Finds the node that a parameter message names by id. `names_node` is false where a single
// node parameter or an index entry was written without a node; node list entries always name
// one. What an unknown id or an absent node gives (an empty pointer, an error) is the caller's.
using NodeIdResolver = std::function<NodePtr(std::int32_t id, bool names_node)>;

namespace kinds {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using ml_core::QueltHash;

// Scalar fields through reflection: an integer-like value (bool, unsigned char, int,
// enumeration) fills int32, int64, enum or bool fields; a real fills float or double fields.
QUELT_API void write_integer(Message& message, const FieldDescriptor* field, std::int64_t value);
QUELT_API void write_real(Message& message, const FieldDescriptor* field, double value);
QUELT_API std::int64_t read_integer(const Message& message, const FieldDescriptor* field);
QUELT_API double read_real(const Message& message, const FieldDescriptor* field);
QUELT_API bool integer_field(const FieldDescriptor* field, bool enum_allowed, bool int64_allowed);
QUELT_API bool real_field(const FieldDescriptor* field, bool is_float);
QUELT_API bool bool_field(const FieldDescriptor* field);

// Appends a parameter message's binary form to a string field by field, byte for byte as the
// schema library writes the message the reflection setters fill: fields in number order,
// proto3 scalars left out at their zero value (reals by their bits), packed repeated integers,
// a sub-message as its tag, length and bytes. Each call answers false, having written nothing,
// for a field it does not write this way; the caller then writes the message through
// reflection instead.
class QUELT_API WireWriter {
public:
    explicit WireWriter(std::string& out) : out_(out) {}

    // A value as write_integer sets it (an int32, int64, enumeration or bool field).
    bool integer(const FieldDescriptor* field, std::int64_t value);
    // A value as write_real sets it (a float or double field).
    bool real(const FieldDescriptor* field, double value);
    // A string or bytes field.
    bool bytes(const FieldDescriptor* field, const char* data, std::size_t size);
    // A packed repeated int64 field.
    bool int64_list(const FieldDescriptor* field, const std::vector<std::int64_t>& values);
    // One model_graph.NodeId in a field of that type (singular or repeated): its id and, for a
    // single reference, its is_set flag.
    bool node_id(const FieldDescriptor* field, std::int32_t id, bool is_set);
    // A sub-message that is present (written even when empty). Refused above 1 GiB, where the
    // reflection path gives the size check of the whole message.
    bool message(const FieldDescriptor* field, const google::protobuf::MessageLite& message);

    // The base-128 form of an unsigned number, and its length.
    void varint(std::uint64_t value);
    static std::size_t varint_size(std::uint64_t value);

private:
    void tag(const FieldDescriptor* field, int wire_type);
    std::string& out_;
};

// A parameter message's binary form read back without building the message: one scan records
// where each parameter field's values lie, and the kinds decode them from there. The scan takes
// only what it can read exactly as the schema library would: parameter fields (odd numbers up
// to twice the parameter count) with well-formed values. Anything else (a has-flag twin or an
// unknown field, a group, a varint or length that overruns or is longer than the library
// reads) makes scan answer false, and the caller parses the message through the library
// instead, which gives the same values or the error.
class QUELT_API WireFields {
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

    // Scans `size` bytes at `data` for the fields of a message with `params` parameters. The
    // bytes must outlive the values.
    bool scan(const char* data, std::size_t size, std::size_t params);

    // The values of `field` (a parameter field of the scanned message), in the order they lie.
    const Value* first(const FieldDescriptor* field) const { return first_of(slot(field)); }
    const Value* next(const Value& value) const {
        return value.next < 0 ? nullptr : &values_[static_cast<std::size_t>(value.next)];
    }
    // The last value of `field`, which a singular field keeps; null when the field is absent.
    const Value* last(const FieldDescriptor* field) const { return last_of(slot(field)); }
    // The same by parameter index (field number 2 * index + 1).
    const Value* first_of(std::size_t index) const {
        const std::int32_t at = slots_[index].first;
        return at < 0 ? nullptr : &values_[static_cast<std::size_t>(at)];
    }
    const Value* last_of(std::size_t index) const {
        const std::int32_t at = slots_[index].last;
        return at < 0 ? nullptr : &values_[static_cast<std::size_t>(at)];
    }
    // Whether every value of `field` has the wire type `type` (true when it is absent).
    bool all_of_type(const FieldDescriptor* field, WireType type) const;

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
    static std::size_t slot(const FieldDescriptor* field);

    std::vector<Value> values_;
    std::vector<Slot> slots_;
};

// The integer (as read_integer gives it) and the real (as read_real gives it) that a scalar
// field holds once parsed, and whether the scanned values can give it directly.
QUELT_API bool integer_ready(const WireFields& wire, const FieldDescriptor* field);
QUELT_API std::int64_t decode_integer(const WireFields& wire, const FieldDescriptor* field);
QUELT_API bool real_ready(const WireFields& wire, const FieldDescriptor* field);
QUELT_API double decode_real(const WireFields& wire, const FieldDescriptor* field);

}  // namespace kinds

template <typename T, typename Enable = void>
struct ParamKind;

// bool, unsigned char, int, float, double and the 32-bit enumerations: the value's own bytes
// (least significant first) are mixed; equal as numbers (a NaN equals nothing); 32-bit values
// fill 64-bit fields sign-extended and unsigned bytes fill int32 fields zero-extended, and a
// reader keeps the low bits that fit the value.
template <typename T>
struct ParamKind<T, std::enable_if_t<std::is_arithmetic_v<T> || std::is_enum_v<T>>> {
    static_assert(sizeof(T) <= 8, "scalar parameters are at most 64 bits");
    // The value's bytes in memory are its bytes least significant first.
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "hashing reads scalars in little-endian order");

    static void mix(const T& value, ml_core::QueltHash& hash) { ml_core::mixDataIntoHash(&value, sizeof value, hash); }
    static bool identifies(const T&) { return true; }
    static bool equal(const T& a, const T& b) { return a == b; }
    static void children(const T&, NodeList&) {}
    static void child_pointers(const T&, std::vector<BaseNodeOp*>&) {}
    static void counted(const T&, std::vector<BaseNodeOp*>&) {}
    static void release(T&, std::vector<std::shared_ptr<BaseNodeOp>>&) {}

    static bool fits(const kinds::FieldDescriptor* field) {
        if constexpr (std::is_floating_point_v<T>)
            return kinds::real_field(field, std::is_same_v<T, float>);
        else if constexpr (std::is_same_v<T, bool>)
            return kinds::bool_field(field);
        else
            return kinds::integer_field(field, std::is_enum_v<T>, sizeof(T) == 4);
    }
    static void write(const T& value, kinds::Message& message, const kinds::FieldDescriptor* field) {
        if constexpr (std::is_floating_point_v<T>)
            kinds::write_real(message, field, value);
        else if constexpr (std::is_enum_v<T>)
            kinds::write_integer(message, field, static_cast<std::underlying_type_t<T>>(value));
        else
            kinds::write_integer(message, field, value);
    }
    static bool encode(const T& value, kinds::WireWriter& out, const kinds::FieldDescriptor* field) {
        if constexpr (std::is_floating_point_v<T>)
            return out.real(field, value);
        else if constexpr (std::is_enum_v<T>)
            return out.integer(field, static_cast<std::underlying_type_t<T>>(value));
        else
            return out.integer(field, value);
    }
    static T read(const kinds::Message& message, const kinds::FieldDescriptor* field, const NodeIdResolver&) {
        if constexpr (std::is_floating_point_v<T>)
            return static_cast<T>(kinds::read_real(message, field));
        else
            return from_integer(kinds::read_integer(message, field));
    }
    static bool wire_ready(const kinds::WireFields& wire, const kinds::FieldDescriptor* field) {
        if constexpr (std::is_floating_point_v<T>)
            return kinds::real_ready(wire, field);
        else
            return kinds::integer_ready(wire, field);
    }
    static T decode(const kinds::WireFields& wire, const kinds::FieldDescriptor* field, const kinds::Message&,
                    const NodeIdResolver&) {
        if constexpr (std::is_floating_point_v<T>)
            return static_cast<T>(kinds::decode_real(wire, field));
        else
            return from_integer(kinds::decode_integer(wire, field));
    }

private:
    static T from_integer(std::int64_t value) {
        if constexpr (std::is_same_v<T, bool>)
            return (value & 0xFF) != 0;
        else if constexpr (std::is_enum_v<T>)
            return static_cast<T>(static_cast<std::underlying_type_t<T>>(value));
        else
            return static_cast<T>(value);
    }
};

// `identifies` tells whether what `mix` fed in stands for the value's content. It does not for
// memory whose hash is all zero and whose bytes cannot be read here (a fetcher's metadata,
// memory of another device), nor for a node whose own hash is all zero; a node with such a
// parameter gets the all-zero hash, which the result cache neither stores nor finds.
// The kinds whose rules live in param_kinds.cpp. Only nodes, node lists and index lists hold
// child nodes; the other kinds contribute none. `release` moves the child nodes a parameter
// owns into `out`, so that a node being destroyed hands them on instead of destroying them
// from inside its own destructor.
#define QUELT_DECLARE_PARAM_KIND(Type, CHILD_RULES, WIRE_RULES)                                             \
    template <>                                                                                             \
    struct QUELT_API ParamKind<Type> {                                                                      \
        static void mix(const Type& value, ml_core::QueltHash& hash);                                       \
        static bool identifies(const Type& value);                                                          \
        static bool equal(const Type& a, const Type& b);                                                    \
        CHILD_RULES(Type)                                                                                   \
        static bool fits(const kinds::FieldDescriptor* field);                                              \
        static void write(const Type& value, kinds::Message& message, const kinds::FieldDescriptor* field); \
        static bool encode(const Type& value, kinds::WireWriter& out, const kinds::FieldDescriptor* field); \
        static Type read(const kinds::Message& message, const kinds::FieldDescriptor* field,                \
                         const NodeIdResolver& resolve);                                                    \
        WIRE_RULES(Type)                                                                                    \
    };
#define QUELT_CHILD_RULES(Type)                                                   \
    static void children(const Type& value, NodeList& out);                       \
    static void child_pointers(const Type& value, std::vector<BaseNodeOp*>& out); \
    static void counted(const Type& value, std::vector<BaseNodeOp*>& out);        \
    static void release(Type& value, std::vector<std::shared_ptr<BaseNodeOp>>& out);
#define QUELT_NO_CHILDREN(Type)                                           \
    static void children(const Type&, NodeList&) {}                       \
    static void child_pointers(const Type&, std::vector<BaseNodeOp*>&) {} \
    static void counted(const Type&, std::vector<BaseNodeOp*>&) {}        \
    static void release(Type&, std::vector<std::shared_ptr<BaseNodeOp>>&) {}
// `wire_ready` tells whether `decode` can take the parameter from the scanned binary form (see
// kinds::WireFields); `decode` then gives what `read` gives on the parsed message, `defaults`
// being the message's default instance. The kinds whose values are sub-messages of their own
// (an index list, a hash, a matrix, ...) are decoded only when absent, from the default
// instance; a message that carries one is parsed through the schema library.
#define QUELT_WIRE_RULES(Type)                                                                  \
    static bool wire_ready(const kinds::WireFields& wire, const kinds::FieldDescriptor* field); \
    static Type decode(const kinds::WireFields& wire, const kinds::FieldDescriptor* field,      \
                       const kinds::Message& defaults, const NodeIdResolver& resolve);
#define QUELT_WIRE_WHEN_ABSENT(Type)                                                                                  \
    static bool wire_ready(const kinds::WireFields& wire, const kinds::FieldDescriptor* field) {                      \
        return wire.first(field) == nullptr;                                                                          \
    }                                                                                                                 \
    static Type decode(const kinds::WireFields&, const kinds::FieldDescriptor* field, const kinds::Message& defaults, \
                       const NodeIdResolver& resolve) {                                                               \
        return read(defaults, field, resolve);                                                                        \
    }
QUELT_DECLARE_PARAM_KIND(NodePtr, QUELT_CHILD_RULES, QUELT_WIRE_RULES)
QUELT_DECLARE_PARAM_KIND(NodeList, QUELT_CHILD_RULES, QUELT_WIRE_RULES)
QUELT_DECLARE_PARAM_KIND(IndexList, QUELT_CHILD_RULES, QUELT_WIRE_WHEN_ABSENT)
QUELT_DECLARE_PARAM_KIND(Int64List, QUELT_NO_CHILDREN, QUELT_WIRE_RULES)
QUELT_DECLARE_PARAM_KIND(ByteList, QUELT_NO_CHILDREN, QUELT_WIRE_RULES)
QUELT_DECLARE_PARAM_KIND(std::string, QUELT_NO_CHILDREN, QUELT_WIRE_RULES)
QUELT_DECLARE_PARAM_KIND(ml_core::QueltHash, QUELT_NO_CHILDREN, QUELT_WIRE_WHEN_ABSENT)
QUELT_DECLARE_PARAM_KIND(ml_core::LAB_NORMS, QUELT_NO_CHILDREN, QUELT_WIRE_WHEN_ABSENT)
QUELT_DECLARE_PARAM_KIND(cv::Mat, QUELT_NO_CHILDREN, QUELT_WIRE_WHEN_ABSENT)
QUELT_DECLARE_PARAM_KIND(MemoryPtr, QUELT_NO_CHILDREN, QUELT_WIRE_WHEN_ABSENT)
QUELT_DECLARE_PARAM_KIND(FetcherPtr, QUELT_NO_CHILDREN, QUELT_WIRE_WHEN_ABSENT)
QUELT_DECLARE_PARAM_KIND(ml_core::InferenceArgsCollection, QUELT_NO_CHILDREN, QUELT_WIRE_WHEN_ABSENT)
#undef QUELT_WIRE_WHEN_ABSENT
#undef QUELT_WIRE_RULES
#undef QUELT_NO_CHILDREN
#undef QUELT_CHILD_RULES
#undef QUELT_DECLARE_PARAM_KIND

// While a guard lives, node pairs already found equal on this thread are not compared again,
// so comparing graphs that share sub-graphs costs one walk per distinct pair, not one per path.
class QUELT_API EqualsWalkGuard {
public:
    EqualsWalkGuard();
    ~EqualsWalkGuard();
    EqualsWalkGuard(const EqualsWalkGuard&) = delete;
    EqualsWalkGuard& operator=(const EqualsWalkGuard&) = delete;

private:
    bool owner_;
};

}  // namespace quelt
