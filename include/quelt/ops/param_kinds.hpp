// The parameter kinds of the operation nodes and the rules that every identity operation
// applies to a parameter of each kind: how it is mixed into the node hash, compared, which
// child nodes it contributes, which nodes counting walks through it, and how it is set in and
// read from its field of the operation's parameter message. Each rule is written once per kind;
// the operation classes (<quelt/ops/nodes.hpp>) only list their parameters. The binary form of
// the parameter messages, written and read without building them, stays inside the library.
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
    static T read(const kinds::Message& message, const kinds::FieldDescriptor* field, const NodeIdResolver&) {
        if constexpr (std::is_floating_point_v<T>)
            return static_cast<T>(kinds::read_real(message, field));
        else
            return from_integer(kinds::read_integer(message, field));
    }
    // An integer as the value's type keeps it.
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
#define QUELT_DECLARE_PARAM_KIND(Type, CHILD_RULES)                                                         \
    template <>                                                                                             \
    struct QUELT_API ParamKind<Type> {                                                                      \
        static void mix(const Type& value, ml_core::QueltHash& hash);                                       \
        static bool identifies(const Type& value);                                                          \
        static bool equal(const Type& a, const Type& b);                                                    \
        CHILD_RULES(Type)                                                                                   \
        static bool fits(const kinds::FieldDescriptor* field);                                              \
        static void write(const Type& value, kinds::Message& message, const kinds::FieldDescriptor* field); \
        static Type read(const kinds::Message& message, const kinds::FieldDescriptor* field,                \
                         const NodeIdResolver& resolve);                                                    \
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
QUELT_DECLARE_PARAM_KIND(NodePtr, QUELT_CHILD_RULES)
QUELT_DECLARE_PARAM_KIND(NodeList, QUELT_CHILD_RULES)
QUELT_DECLARE_PARAM_KIND(IndexList, QUELT_CHILD_RULES)
QUELT_DECLARE_PARAM_KIND(Int64List, QUELT_NO_CHILDREN)
QUELT_DECLARE_PARAM_KIND(ByteList, QUELT_NO_CHILDREN)
QUELT_DECLARE_PARAM_KIND(std::string, QUELT_NO_CHILDREN)
QUELT_DECLARE_PARAM_KIND(ml_core::QueltHash, QUELT_NO_CHILDREN)
QUELT_DECLARE_PARAM_KIND(ml_core::LAB_NORMS, QUELT_NO_CHILDREN)
QUELT_DECLARE_PARAM_KIND(cv::Mat, QUELT_NO_CHILDREN)
QUELT_DECLARE_PARAM_KIND(MemoryPtr, QUELT_NO_CHILDREN)
QUELT_DECLARE_PARAM_KIND(FetcherPtr, QUELT_NO_CHILDREN)
QUELT_DECLARE_PARAM_KIND(ml_core::InferenceArgsCollection, QUELT_NO_CHILDREN)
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
