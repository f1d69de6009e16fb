/*
 * Converts node parameters between their C++ values, protobuf fields and raw wire bytes, and feeds
 * them to node hashes and comparisons. ParamKind works through message reflection. WireKind writes
 * bytes straight through WireWriter and reads them back from the index that WireFields::scan
 * builds; wire_ready has to accept a field before decode runs, since decode does not check again.
 * A false result from the wire functions means that the direct form does not take this field or
 * input. The named conversions near the end fill and read the sub-messages for both forms.
 */
#include "quelt/ops/param_kinds.hpp"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <limits>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <opencv2/core.hpp>

#include "core/recent_entries.hpp"
#include "quelt/core/error.hpp"
#include "quelt/core/message_forms.hpp"
#include "quelt/ops/member_conversions.hpp"
#include "quelt/ops/op_node.hpp"
#include "ops/wire_codec.hpp"
#include "source/computation_graph/schema/graph.pb.h"

namespace quelt {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using ml_core::QueltHash;
using ml_core::raise_logged;

namespace kinds {

// The field's type decides the width, and no range is checked: an int32 field given 2^32 + 5
// stores 5, and a bool field stores 1 for anything but 0. A field of another type raises.
void write_integer(Message& message, const FieldDescriptor* field, std::int64_t value) {
    const auto* reflection = message.GetReflection();
    switch (field->cpp_type()) {
        case FieldDescriptor::CPPTYPE_INT32:
            reflection->SetInt32(&message, field, static_cast<std::int32_t>(value));
            return;
        case FieldDescriptor::CPPTYPE_INT64: reflection->SetInt64(&message, field, value); return;
        case FieldDescriptor::CPPTYPE_ENUM: reflection->SetEnumValue(&message, field, static_cast<int>(value)); return;
        case FieldDescriptor::CPPTYPE_BOOL: reflection->SetBool(&message, field, value != 0); return;
        default: raise_logged("field {} cannot hold an integer", field->full_name());
    }
}

// A float field rounds the value to single precision, so 0.1 reads back as about 0.1000000015.
void write_real(Message& message, const FieldDescriptor* field, double value) {
    const auto* reflection = message.GetReflection();
    if (field->cpp_type() == FieldDescriptor::CPPTYPE_FLOAT)
        reflection->SetFloat(&message, field, static_cast<float>(value));
    else if (field->cpp_type() == FieldDescriptor::CPPTYPE_DOUBLE)
        reflection->SetDouble(&message, field, value);
    else
        raise_logged("field {} cannot hold a real number", field->full_name());
}

// Inverse of write_integer: enumerations come back as their number and booleans as 0 or 1. A field
// that was never set gives its default.
std::int64_t read_integer(const Message& message, const FieldDescriptor* field) {
    const auto* reflection = message.GetReflection();
    switch (field->cpp_type()) {
        case FieldDescriptor::CPPTYPE_INT32: return reflection->GetInt32(message, field);
        case FieldDescriptor::CPPTYPE_INT64: return reflection->GetInt64(message, field);
        case FieldDescriptor::CPPTYPE_ENUM: return reflection->GetEnumValue(message, field);
        case FieldDescriptor::CPPTYPE_BOOL: return reflection->GetBool(message, field) ? 1 : 0;
        default: raise_logged("field {} holds no integer", field->full_name());
    }
}

double read_real(const Message& message, const FieldDescriptor* field) {
    const auto* reflection = message.GetReflection();
    if (field->cpp_type() == FieldDescriptor::CPPTYPE_FLOAT) return reflection->GetFloat(message, field);
    if (field->cpp_type() == FieldDescriptor::CPPTYPE_DOUBLE) return reflection->GetDouble(message, field);
    raise_logged("field {} holds no real number", field->full_name());
}

// enum_allowed switches rather than widens: with it, an int32 field is refused and only an
// enumeration, or an int64 where int64_allowed is set, passes. Boolean fields are refused although
// write_integer could fill one; bool_field accepts those. Repeated fields are refused first,
// because the singular reflection setters do not work on them.
bool integer_field(const FieldDescriptor* field, bool enum_allowed, bool int64_allowed) {
    if (field->is_repeated()) return false;
    switch (field->cpp_type()) {
        case FieldDescriptor::CPPTYPE_INT32: return !enum_allowed;
        case FieldDescriptor::CPPTYPE_INT64: return int64_allowed;
        case FieldDescriptor::CPPTYPE_ENUM: return enum_allowed;
        default: return false;
    }
}

// Float and double are not interchangeable here, so a double parameter is never matched with a
// float field that would round it.
bool real_field(const FieldDescriptor* field, bool is_float) {
    return !field->is_repeated() &&
           field->cpp_type() == (is_float ? FieldDescriptor::CPPTYPE_FLOAT : FieldDescriptor::CPPTYPE_DOUBLE);
}

bool bool_field(const FieldDescriptor* field) {
    return !field->is_repeated() && field->cpp_type() == FieldDescriptor::CPPTYPE_BOOL;
}

// ---- the binary form written directly ----

namespace {

// The descriptor of the message type M. The generated accessor runs std::call_once on every
// call, which costs a thread-local lookup each time; a parameter writer asks once per node.
template <typename M>
const google::protobuf::Descriptor* descriptor_of() {
    static const google::protobuf::Descriptor* const descriptor = M::descriptor();
    return descriptor;
}

template <typename Bits>
void append_little_endian(std::string& out, Bits bits) {
    // Shifting gives the wire's byte order whatever the host's is: 1.0f, bits 0x3F800000, goes out
    // as 00 00 80 3F. Bits has to be an unsigned type.
    for (std::size_t i = 0; i < sizeof bits; ++i) out.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
}

// A parameter's varints are one or two bytes, pushed into the string's reserve one by one; the
// string's general append is far slower for so few.
inline void push_varint(std::string& out, std::uint64_t value) {
    // Seven bits per byte, lowest group first, with 0x80 set while more follow: 300 goes out as AC
    // 02, and 0 as a single 00.
    while (value >= 0x80) {
        out.push_back(static_cast<char>((value & 0x7F) | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<char>(value));
}

inline void push_tag(std::string& out, const WireField& field, int wire_type) {
    // The low three bits hold the wire type and the rest the field number: field 5,
    // length-delimited (2), gives 42, or 2A. Numbers from 16 on need a second byte.
    push_varint(out, (static_cast<std::uint64_t>(field.number) << 3) | static_cast<std::uint64_t>(wire_type));
}

}  // namespace

std::size_t WireWriter::varint_size(std::uint64_t value) {
    std::size_t size = 1;
    // Has to agree with push_varint, because lengths computed from it are written ahead of the
    // bytes they describe. 127 takes 1 byte, 128 takes 2, and a negative value cast to 64 bits
    // takes 10.
    while (value >= 0x80) {
        value >>= 7;
        ++size;
    }
    return size;
}

// int32 and enumeration values are written sign-extended to 64 bits, as the schema library does.
bool WireWriter::integer(const WireField& field, std::int64_t value) {
    if (field.repeated) return false;
    std::uint64_t bits = 0;
    switch (field.type) {
        case FieldDescriptor::TYPE_INT32:
        case FieldDescriptor::TYPE_ENUM:
            // The inner cast keeps the low 32 bits and the next one extends the sign, so -1
            // becomes 64 one bits and takes ten bytes.
            bits = static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(value)));
            break;
        case FieldDescriptor::TYPE_INT64: bits = static_cast<std::uint64_t>(value); break;
        case FieldDescriptor::TYPE_BOOL: bits = value != 0 ? 1 : 0; break;
        default: return false;
    }
    // A zero is left out and still counts as written: decode_integer gives 0 for an absent field.
    // The checks come before the first push, so a false result leaves the output as it was.
    if (bits == 0) return true;
    push_tag(out_, field, WireFields::kVarint);
    push_varint(out_, bits);
    return true;
}

bool WireWriter::real(const WireField& field, double value) {
    if (field.repeated) return false;
    if (field.type == FieldDescriptor::TYPE_FLOAT) {
        const float narrow = static_cast<float>(value);
        std::uint32_t bits;
        std::memcpy(&bits, &narrow, sizeof bits);
        // The bits are tested, not the value: +0.0 is left out, while -0.0 has bits 0x80000000 and
        // is written, so its sign survives. A double too small for a float, such as 1e-60, has
        // become 0 by now and is left out as well.
        if (bits == 0) return true;
        push_tag(out_, field, WireFields::kFixed32);
        append_little_endian(out_, bits);
        return true;
    }
    if (field.type == FieldDescriptor::TYPE_DOUBLE) {
        std::uint64_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        if (bits == 0) return true;
        push_tag(out_, field, WireFields::kFixed64);
        append_little_endian(out_, bits);
        return true;
    }
    return false;
}

bool WireWriter::bytes(const WireField& field, const char* data, std::size_t size) {
    if (field.repeated || (field.type != FieldDescriptor::TYPE_STRING && field.type != FieldDescriptor::TYPE_BYTES))
        return false;
    // Empty text or bytes are left out; decoding an absent field gives an empty value again.
    if (size == 0) return true;
    push_tag(out_, field, WireFields::kLengthDelimited);
    push_varint(out_, size);
    out_.append(data, size);
    return true;
}

bool WireWriter::int64_list(const WireField& field, const std::vector<std::int64_t>& values) {
    if (!field.repeated || !field.packed || field.type != FieldDescriptor::TYPE_INT64) return false;
    if (values.empty()) return true;
    // The packed form is one tag, the length in bytes, then the varints, so the length has to be
    // summed in a first pass. The list 1, 300 in field 3 goes out as 1A 03 01 AC 02: three bytes
    // of data for two elements.
    std::size_t size = 0;
    for (const std::int64_t value : values) size += varint_size(static_cast<std::uint64_t>(value));
    push_tag(out_, field, WireFields::kLengthDelimited);
    push_varint(out_, size);
    for (const std::int64_t value : values) push_varint(out_, static_cast<std::uint64_t>(value));
    return true;
}

// Writes the NodeId sub-message by hand. Even an empty one, for id 0 without the flag, gets its
// tag and a length of 0; without them a list would lose the entry for node 0. Whether the field is
// repeated is not checked, because the node list calls this once per element.
bool WireWriter::node_id(const WireField& field, std::int32_t id, bool is_set) {
    if (field.message_type != descriptor_of<model_graph::NodeId>()) return false;
    const std::uint64_t id_bits = static_cast<std::uint64_t>(static_cast<std::int64_t>(id));
    // The id costs a tag byte plus its varint and the flag two bytes, so id 300 with the flag set
    // gives 1 + 2 + 2 = 5.
    const std::size_t size = (id != 0 ? 1 + varint_size(id_bits) : 0) + (is_set ? 2 : 0);
    push_tag(out_, field, WireFields::kLengthDelimited);
    push_varint(out_, size);
    if (id != 0) {
        out_.push_back(static_cast<char>(model_graph::NodeId::kIdFieldNumber << 3 | WireFields::kVarint));
        push_varint(out_, id_bits);
    }
    if (is_set) {
        out_.push_back(static_cast<char>(model_graph::NodeId::kIsSetFieldNumber << 3 | WireFields::kVarint));
        out_.push_back('\x01');
    }
    return true;
}

bool WireWriter::message(const WireField& field, const google::protobuf::MessageLite& message) {
    const std::size_t size = message.ByteSizeLong();
    // Refused before anything is pushed, so the output stays unchanged; exactly 2^30 bytes still
    // pass.
    if (size > (std::size_t{1} << 30)) return false;
    push_tag(out_, field, WireFields::kLengthDelimited);
    push_varint(out_, size);
    const std::size_t at = out_.size();
    out_.resize(at + size);
    // Relies on the sizes that ByteSizeLong cached above, so the message must not change between
    // the two calls. An empty message is fine: at then equals the string's size, where out_[at] is
    // the terminator, and nothing is written.
    message.SerializeWithCachedSizesToArray(reinterpret_cast<std::uint8_t*>(&out_[at]));
    return true;
}

// ---- the binary form read back ----

namespace {

// The two varint fields of a model_graph.NodeId, with one-byte tags.
constexpr char kNodeIdTag = model_graph::NodeId::kIdFieldNumber << 3 | WireFields::kVarint;
constexpr char kNodeIsSetTag = model_graph::NodeId::kIsSetFieldNumber << 3 | WireFields::kVarint;
// From field number 16 on a tag needs two bytes, which neither the single push_back in
// WireWriter::node_id nor the one-character comparison in fold_node_id could handle.
static_assert(model_graph::NodeId::kIsSetFieldNumber < 16, "node reference tags are one byte");

// Updates id and is_set only for the fields it meets and never resets them, so the caller sets the
// starting values, and calling it for several occurrences in turn merges them. Empty input
// succeeds and changes nothing. An unknown tag or a cut-off varint gives false, possibly after one
// of the outputs has changed.
inline bool fold_node_id(const char* data, std::size_t size, std::int32_t& id, bool& is_set) {
    const char* at = data;
    const char* const end = data + size;
    while (at < end) {
        const char tag = *at++;
        std::uint64_t value = 0;
        if ((tag != kNodeIdTag && tag != kNodeIsSetTag) || !WireFields::read_varint(at, end, value)) return false;
        if (tag == kNodeIdTag)
            id = static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
        else
            is_set = value != 0;
    }
    return true;
}

}  // namespace

bool WireFields::read_long_varint(const char*& at, const char* end, std::uint64_t& value) {
    // Collects seven bits per byte, lowest first: AC 02 gives 0x2C + (2 << 7) = 300. value is
    // assigned only on success, but at has moved even when the result is false. Input that ends
    // inside a varint falls out of the loop and fails.
    std::uint64_t result = 0;
    for (int shift = 0; shift < 70 && at < end; shift += 7) {
        const auto byte = static_cast<std::uint8_t>(*at++);
        // The tenth byte holds bit 63 only; more would be dropped by the library.
        if (shift == 63 && byte > 1) return false;
        result |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
        if (byte < 0x80) {
            value = result;
            return true;
        }
    }
    return false;
}

// Splits the message into values_, in wire order, and links the occurrences of each parameter
// through its slot. Repeated occurrences are kept, since lists need all of them and sub-messages
// are merged. Length-delimited values point into data, so the buffer has to outlive their use.
// After a false result values_ and slots_ hold only what was read before the fault, and should not
// be decoded.
bool WireFields::scan(const char* data, std::size_t size, const ClassCodec& codec) {
    values_.clear();
    slots_.assign(codec.fields.size(), Slot{-1, -1});
    const char* at = data;
    const char* const end = data + size;
    while (at < end) {
        const char* const tag_start = at;
        std::uint64_t tag = 0;
        // A tag is at most five bytes; numbers that name no parameter are refused below.
        if (!read_varint(at, end, tag) || at - tag_start > 5) return false;
        const std::uint64_t number = tag >> 3;
        // The size is compared first, so the lookup stays in range; a negative entry means that no
        // parameter has this number. One such field refuses the whole input instead of being
        // skipped.
        if (number >= codec.param_of.size() || codec.param_of[number] < 0) return false;
        Value value{0, nullptr, 0, static_cast<std::uint8_t>(tag & 7), -1};
        switch (value.wire_type) {
            case kVarint:
                if (!read_varint(at, end, value.bits)) return false;
                break;
            case kFixed64:
            case kFixed32: {
                const std::size_t width = value.wire_type == kFixed64 ? 8 : 4;
                if (static_cast<std::size_t>(end - at) < width) return false;
                // Put together byte by byte, so the host's byte order and the alignment of at do
                // not matter. A 4-byte value ends up in the low half of bits.
                for (std::size_t i = 0; i < width; ++i)
                    value.bits |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(at[i])) << (8 * i);
                at += width;
                break;
            }
            case kLengthDelimited: {
                const char* const length_start = at;
                std::uint64_t length = 0;
                // The length is checked against the bytes left before at moves, so the range stays
                // inside the buffer. The 32-bit bound also keeps the cast to value.size from
                // losing bits.
                if (!read_varint(at, end, length) || at - length_start > 5 ||
                    length > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()) ||
                    length > static_cast<std::uint64_t>(end - at))
                    return false;
                value.data = at;
                value.size = static_cast<std::uint32_t>(length);
                at += length;
                break;
            }
            default: return false;
        }
        Slot& slot = slots_[static_cast<std::size_t>(codec.param_of[number])];
        const auto index = static_cast<std::int32_t>(values_.size());
        // Linked by index and not by pointer, because values_ may move as it grows. For fields A,
        // B, A the values are 0, 1 and 2: the slot of A has first 0 and last 2, and value 0 has
        // next 2.
        if (slot.last >= 0)
            values_[static_cast<std::size_t>(slot.last)].next = index;
        else
            slot.first = index;
        slot.last = index;
        values_.push_back(value);
    }
    return true;
}

// True for an absent field. Earlier occurrences count as well as the last, because the protobuf
// library sets aside an occurrence with the wrong wire type as an unknown field, which taking the
// last value would not reproduce.
bool WireFields::all_of_type(const WireField& field, WireType type) const {
    for (const Value* value = first(field); value != nullptr; value = next(*value))
        if (value->wire_type != type) return false;
    return true;
}

bool WireFields::node_id(const char* data, std::size_t size, std::int32_t& id, bool& is_set) {
    return fold_node_id(data, size, id, is_set);
}

bool WireFields::ascii(const char* data, std::size_t size) {
    // ASCII is valid UTF-8 as it stands, so text that passes needs no further decoding check.
    for (std::size_t i = 0; i < size; ++i)
        if (static_cast<std::uint8_t>(data[i]) >= 0x80) return false;
    return true;
}

// Has to hold before decode_integer is called. An absent field passes and decodes as 0; a repeated
// one or one of another type is refused.
bool integer_ready(const WireFields& wire, const WireField& field) {
    switch (field.type) {
        case FieldDescriptor::TYPE_INT32:
        case FieldDescriptor::TYPE_INT64:
        case FieldDescriptor::TYPE_ENUM:
        case FieldDescriptor::TYPE_BOOL: return !field.repeated && wire.all_of_type(field, WireFields::kVarint);
        default: return false;
    }
}

// An int32 or enumeration field keeps the low 32 bits of the varint, a bool whether it is 0.
std::int64_t decode_integer(const WireFields& wire, const WireField& field) {
    // The last occurrence wins, as protobuf has it for singular scalars: 5 followed by 7 reads as
    // 7.
    const WireFields::Value* value = wire.last(field);
    const std::uint64_t bits = value == nullptr ? 0 : value->bits;
    switch (field.type) {
        case FieldDescriptor::TYPE_INT32:
        // Undoes the writer's sign extension: the ten-byte form of -1 has 32 one bits at the
        // bottom and gives -1 again.
        case FieldDescriptor::TYPE_ENUM: return static_cast<std::int32_t>(static_cast<std::uint32_t>(bits));
        case FieldDescriptor::TYPE_BOOL: return bits != 0 ? 1 : 0;
        default: return static_cast<std::int64_t>(bits);
    }
}

bool real_ready(const WireFields& wire, const WireField& field) {
    if (field.repeated) return false;
    if (field.type == FieldDescriptor::TYPE_FLOAT) return wire.all_of_type(field, WireFields::kFixed32);
    if (field.type == FieldDescriptor::TYPE_DOUBLE) return wire.all_of_type(field, WireFields::kFixed64);
    return false;
}

// Expects real_ready to have passed. For a float field the pattern lies in the low 32 bits, so it
// is narrowed before it is copied into a float; copying from the full 64 bits would take the wrong
// half on a big-endian host.
double decode_real(const WireFields& wire, const WireField& field) {
    const WireFields::Value* value = wire.last(field);
    if (value == nullptr) return 0.0;
    if (field.type == FieldDescriptor::TYPE_FLOAT) {
        const auto bits = static_cast<std::uint32_t>(value->bits);
        float narrow;
        std::memcpy(&narrow, &bits, sizeof narrow);
        return narrow;
    }
    double wide;
    std::memcpy(&wide, &value->bits, sizeof wide);
    return wide;
}

}  // namespace kinds

namespace {

bool message_field(const FieldDescriptor* field, const char* type_name, bool repeated) {
    // The kind of field is tested before the type name, because message_type() gives null for a
    // field that holds no message.
    return field->is_repeated() == repeated && field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE &&
           field->message_type()->full_name() == type_name;
}

// A sub-message filled by `fill`, written directly when the field holds messages of type M.
template <typename M, typename Fill>
bool encode_sub(kinds::WireWriter& out, const kinds::WireField& field, Fill&& fill) {
    // Checked before fill runs, so a field of another type costs no conversion. If fill throws,
    // nothing of this field has reached the output yet.
    if (field.repeated || field.message_type != kinds::descriptor_of<M>()) return false;
    M message;
    fill(&message);
    return out.message(field, message);
}

// The sub-message of a field, created when absent.
template <typename M>
M& mutable_sub(Message& message, const FieldDescriptor* field) {
    // The cast to a reference throws std::bad_cast when the field's message is not the generated
    // class M, instead of giving a wrong reference.
    return dynamic_cast<M&>(*message.GetReflection()->MutableMessage(&message, field));
}

// The sub-message of a field; an absent one reads as the default instance.
template <typename M>
const M& sub(const Message& message, const FieldDescriptor* field) {
    return dynamic_cast<const M&>(message.GetReflection()->GetMessage(message, field));
}

template <typename M>
M& add_sub(Message& message, const FieldDescriptor* field) {
    return dynamic_cast<M&>(*message.GetReflection()->AddMessage(&message, field));
}

template <typename M, typename F>
void for_each_sub(const Message& message, const FieldDescriptor* field, F&& f) {
    const auto* reflection = message.GetReflection();
    const int count = reflection->FieldSize(message, field);
    for (int i = 0; i < count; ++i) f(dynamic_cast<const M&>(reflection->GetRepeatedMessage(message, field, i)));
}

// Fixes the width at four bytes, so an enumeration or size of another width feeds the same number
// of bytes.
void mix_int32(std::int32_t value, QueltHash& hash) { ml_core::mixDataIntoHash(&value, sizeof value, hash); }

// A node's hash stands for its content unless it is all zero (hash() is cached by then).
bool identified(BaseNodeOp& node) { return node.hash() != QueltHash(); }

// The pairs found equal so far in the comparison running on this thread, by address; null while no
// EqualsWalkGuard is alive. It owns no nodes, so the compared graphs have to stay alive for as
// long as the guard does.
thread_local std::set<std::pair<const void*, const void*>>* equal_pairs = nullptr;

// Compares two nodes, asking first whether this walk has already found the pair equal. Without
// that, shared nodes would be compared once per path: in a chain of 30 nodes that each use the one
// before twice, that is about 2^30 comparisons instead of 30. Two null nodes are equal, a null and
// a real one are not.
bool nodes_equal(const NodePtr& a, const NodePtr& b) {
    if (!a || !b) return !a && !b;
    const std::pair<const void*, const void*> key(a.get(), b.get());
    if (equal_pairs != nullptr && equal_pairs->count(key) != 0) return true;
#if QUELT_WITH_EVALUATION
    const bool same = a->equals_logged(b.get());
#else
    const bool same = a->equals(b.get());
#endif
    // Unequal pairs are not recorded and would be compared again. The key is ordered, so (a, b)
    // says nothing about (b, a).
    if (same && equal_pairs != nullptr) equal_pairs->insert(key);
    return same;
}

// An index entry that has no wire form, or a wire entry of no known type; `entry` is its position.
[[noreturn]] void unwritable_index(int entry, const std::string& fault) {
    raise_logged<std::runtime_error>("Cannot serialize node member. Index entry {} {}.", entry, fault);
}

std::int32_t list_entry_id(const NodePtr& node) {
    // List entries are written without the is_set flag and read as naming a node, so a null entry
    // could not be told from node 0.
    if (!node) raise_logged("a node list entry holds no node and cannot be written");
    return node->node_id;
}

// Resolves ids through a map of the nodes built so far, for the conversions that take one: the
// node under `id`, or none for an id that is absent or written without a node.
NodeIdResolver from_built(const BuiltNodes& built) {
    // Keeps a reference to the map, so the resolver must not outlive it; nodes added to the map
    // later are found too.
    return [&built](std::int32_t id, bool names_node) -> NodePtr {
        if (!names_node) return nullptr;
        const auto found = built.find(id);
        return found == built.end() ? nullptr : found->second;
    };
}

}  // namespace

// The outermost guard on a thread creates the set and the nested ones share it, so results carry
// over within one comparison. It must not live longer than that: a freed node's address may be
// used again by another node, and an old pair would then call different nodes equal.
EqualsWalkGuard::EqualsWalkGuard() : owner_(equal_pairs == nullptr) {
    if (owner_) equal_pairs = new std::set<std::pair<const void*, const void*>>();
}

EqualsWalkGuard::~EqualsWalkGuard() {
    if (owner_) {
        delete equal_pairs;
        equal_pairs = nullptr;
    }
}

// ---- node ----

void ParamKind<NodePtr>::mix(const NodePtr& value, QueltHash& hash) {
    // A null node adds no bytes to the hash, and identifies still accepts it.
    if (value) value->hash().mix_into_hash(hash);
}
// False when the node's hash is all zero, since such a hash does not stand for the node's content;
// calling it may compute the hash.
bool ParamKind<NodePtr>::identifies(const NodePtr& value) { return !value || identified(*value); }
bool ParamKind<NodePtr>::equal(const NodePtr& a, const NodePtr& b) { return nodes_equal(a, b); }
void ParamKind<NodePtr>::children(const NodePtr& value, NodeList& out) {
    if (value) out.push_back(value);
}
void ParamKind<NodePtr>::child_pointers(const NodePtr& value, std::vector<BaseNodeOp*>& out) {
    if (value) out.push_back(value.get());
}
void ParamKind<NodePtr>::counted(const NodePtr& value, std::vector<BaseNodeOp*>& out) {
    if (value) out.push_back(value.get());
}
void ParamKind<NodePtr>::release(NodePtr& value, std::vector<std::shared_ptr<BaseNodeOp>>& out) {
    // The reference is moved and the parameter left null, so the node is not destroyed here but
    // wherever out is dropped. The vector has the type that ReleaseNesting::defer takes.
    if (value) out.push_back(std::move(value));
}
bool ParamKind<NodePtr>::fits(const FieldDescriptor* field) {
    return message_field(field, "model_graph.NodeId", false);
}
void ParamKind<NodePtr>::write(const NodePtr& value, Message& message, const FieldDescriptor* field) {
    node_to_node_id(&mutable_sub<model_graph::NodeId>(message, field), value);
}
bool WireKind<NodePtr>::encode(const NodePtr& value, kinds::WireWriter& out, const kinds::WireField& field) {
    // A null node becomes an empty sub-message and is not left out, which matches write:
    // mutable_sub creates the message there too.
    return out.node_id(field, value ? value->node_id : 0, value != nullptr);
}
NodePtr ParamKind<NodePtr>::read(const Message& message, const FieldDescriptor* field, const NodeIdResolver& resolve) {
    return node_from_node_id(sub<model_graph::NodeId>(message, field), resolve);
}
// A singular sub-message that appears more than once is the merge of its values.
bool WireKind<NodePtr>::wire_ready(const kinds::WireFields& wire, const kinds::WireField& field) {
    // The parsed values are thrown away; this pass only proves that decode, which ignores the
    // parser's result, can read them.
    std::int32_t id = 0;
    bool is_set = false;
    for (const kinds::WireFields::Value* value = wire.first(field); value != nullptr; value = wire.next(*value))
        if (value->wire_type != kinds::WireFields::kLengthDelimited ||
            !kinds::WireFields::node_id(value->data, value->size, id, is_set))
            return false;
    return true;
}
NodePtr WireKind<NodePtr>::decode(const kinds::WireFields& wire, const kinds::WireField& field, const Message&,
                                  const NodeIdResolver& resolve) {
    // Declared outside the loop so that occurrences add up: one with id 5 followed by one with
    // only the flag gives node 5. An absent field resolves id 0 with the flag off.
    std::int32_t id = 0;
    bool is_set = false;
    for (const kinds::WireFields::Value* value = wire.first(field); value != nullptr; value = wire.next(*value))
        kinds::WireFields::node_id(value->data, value->size, id, is_set);
    return resolve(id, is_set);
}

// ---- node list ----

void ParamKind<NodeList>::mix(const NodeList& value, QueltHash& hash) {
    for (const NodePtr& node : value) {
        // A single node parameter may be null, a list entry may not: skipping it would give the
        // list the hash of a shorter one.
        if (!node) raise_logged("cannot calculate hash on null node");
        node->hash().mix_into_hash(hash);
    }
}
bool ParamKind<NodeList>::identifies(const NodeList& value) {
    for (const NodePtr& node : value)
        if (node && !identified(*node)) return false;
    return true;
}
bool ParamKind<NodeList>::equal(const NodeList& a, const NodeList& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!nodes_equal(a[i], b[i])) return false;
    return true;
}
// Null entries are passed on here and in child_pointers, so positions match the list, and users of
// either have to expect null. counted and release leave them out.
void ParamKind<NodeList>::children(const NodeList& value, NodeList& out) {
    out.insert(out.end(), value.begin(), value.end());
}
void ParamKind<NodeList>::child_pointers(const NodeList& value, std::vector<BaseNodeOp*>& out) {
    for (const NodePtr& node : value) out.push_back(node.get());
}
void ParamKind<NodeList>::counted(const NodeList& value, std::vector<BaseNodeOp*>& out) {
    for (const NodePtr& node : value)
        if (node) out.push_back(node.get());
}
void ParamKind<NodeList>::release(NodeList& value, std::vector<std::shared_ptr<BaseNodeOp>>& out) {
    // Entries that were moved out stay in the list as null; its size does not change.
    for (NodePtr& node : value)
        if (node) out.push_back(std::move(node));
}
bool ParamKind<NodeList>::fits(const FieldDescriptor* field) {
    return message_field(field, "model_graph.NodeId", true);
}
void ParamKind<NodeList>::write(const NodeList& value, Message& message, const FieldDescriptor* field) {
    // Appends, so the field has to be empty beforehand. Only the id is set, and is_set stays
    // false, as in encode.
    for (const NodePtr& node : value) add_sub<model_graph::NodeId>(message, field).set_id(list_entry_id(node));
}
bool WireKind<NodeList>::encode(const NodeList& value, kinds::WireWriter& out, const kinds::WireField& field) {
    if (!field.repeated || field.message_type != kinds::descriptor_of<model_graph::NodeId>()) return false;
    for (const NodePtr& node : value) out.node_id(field, list_entry_id(node), false);
    return true;
}
NodeList ParamKind<NodeList>::read(const Message& message, const FieldDescriptor* field,
                                   const NodeIdResolver& resolve) {
    NodeList nodes;
    for_each_sub<model_graph::NodeId>(message, field,
                                      [&](const model_graph::NodeId& id) { nodes.push_back(resolve(id.id(), true)); });
    return nodes;
}
bool WireKind<NodeList>::wire_ready(const kinds::WireFields& wire, const kinds::WireField& field) {
    // The check for single nodes looks at each occurrence, and here each occurrence is one list
    // entry, so it serves unchanged.
    return WireKind<NodePtr>::wire_ready(wire, field);
}
NodeList WireKind<NodeList>::decode(const kinds::WireFields& wire, const kinds::WireField& field, const Message&,
                                    const NodeIdResolver& resolve) {
    NodeList nodes;
    for (const kinds::WireFields::Value* value = wire.first(field); value != nullptr; value = wire.next(*value)) {
        // Started afresh for each occurrence, unlike the single node, because these are separate
        // entries and not parts to merge: an empty entry after one with id 7 has to read as 0, not
        // 7. The flag is ignored and true is passed instead, since list entries are written
        // without it.
        std::int32_t id = 0;
        bool is_set = false;
        kinds::WireFields::node_id(value->data, value->size, id, is_set);
        nodes.push_back(resolve(id, true));
    }
    return nodes;
}

// ---- index list ----

namespace {

// The evaluable node that an index of the node kind refers to; empty when there is none.
NodePtr index_node(const ml_core::QueltIndex& index) {
    if (!index.node || !index.node->node) return nullptr;
    // Null as well when the handle holds a node that is not an OpNodeBase, so callers cannot tell
    // that case from an empty handle.
    return std::dynamic_pointer_cast<OpNodeBase>(index.node->node);
}

}  // namespace

// Each entry starts with its kind, so that entries of different kinds never feed the same bytes
// (a slice 0:5:1 and the three integers 0, 1, 5 would).
void ParamKind<IndexList>::mix(const IndexList& value, QueltHash& hash) {
    for (const ml_core::QueltIndex& index : value) {
        switch (index.type) {
            case ml_core::QueltIndexKind::SLICE:
                // The order start, step, stop is part of the hash; changing it would change the
                // hash of graphs with slices. The slice 0:5:1 feeds its kind, then 0, 1, 5.
                mix_int32(static_cast<std::int32_t>(index.type), hash);
                mix_int32(static_cast<std::int32_t>(index.slice.start), hash);
                mix_int32(static_cast<std::int32_t>(index.slice.step), hash);
                mix_int32(static_cast<std::int32_t>(index.slice.stop), hash);
                break;
            case ml_core::QueltIndexKind::INT:
                mix_int32(static_cast<std::int32_t>(index.type), hash);
                mix_int32(static_cast<std::int32_t>(index.integer), hash);
                break;
            case ml_core::QueltIndexKind::NODEOP:
                if (!index.node || !index.node->node)
                    raise_logged("cannot calculate hash of an index that holds no node");
                mix_int32(static_cast<std::int32_t>(index.type), hash);
                index.node->node->hash().mix_into_hash(hash);
                break;
            // An index of kind NONE ends up here: it can be written and read back, but not hashed.
            default: raise_logged("only slice is implemented");
        }
    }
}
bool ParamKind<IndexList>::identifies(const IndexList& value) {
    for (const ml_core::QueltIndex& index : value)
        if (index.type == ml_core::QueltIndexKind::NODEOP && index.node && index.node->node &&
            !identified(*index.node->node))
            return false;
    return true;
}
bool ParamKind<IndexList>::equal(const IndexList& a, const IndexList& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!(a[i] == b[i])) return false;
    return true;
}
void ParamKind<IndexList>::children(const IndexList& value, NodeList& out) {
    for (const ml_core::QueltIndex& index : value)
        if (index.type == ml_core::QueltIndexKind::NODEOP) out.push_back(index_node(index));
}
void ParamKind<IndexList>::child_pointers(const IndexList& value, std::vector<BaseNodeOp*>& out) {
    // index_node returns a temporary owner that is gone after this statement; the raw pointer
    // stays valid because the index's handle still holds the node. As in children, an index
    // without an evaluable node gives null.
    for (const ml_core::QueltIndex& index : value)
        if (index.type == ml_core::QueltIndexKind::NODEOP) out.push_back(index_node(index).get());
}
// Counting does not walk into index nodes.
void ParamKind<IndexList>::counted(const IndexList&, std::vector<BaseNodeOp*>&) {}
// A handle that others share keeps its node.
void ParamKind<IndexList>::release(IndexList& value, std::vector<std::shared_ptr<BaseNodeOp>>& out) {
    // The node belongs to the handle, not to the index: with a use_count of 2, moving it out would
    // also empty the handle that the other holder sees.
    for (ml_core::QueltIndex& index : value)
        if (index.node && index.node.use_count() == 1 && index.node->node) out.push_back(std::move(index.node->node));
}
bool ParamKind<IndexList>::fits(const FieldDescriptor* field) {
    return message_field(field, "model_graph.QueltIndexVec", false);
}
void ParamKind<IndexList>::write(const IndexList& value, Message& message, const FieldDescriptor* field) {
    index_vec_to_message(&mutable_sub<model_graph::QueltIndexVec>(message, field), value);
}
bool WireKind<IndexList>::encode(const IndexList& value, kinds::WireWriter& out, const kinds::WireField& field) {
    return encode_sub<model_graph::QueltIndexVec>(out, field,
                                                  [&](auto* message) { index_vec_to_message(message, value); });
}
IndexList ParamKind<IndexList>::read(const Message& message, const FieldDescriptor* field,
                                     const NodeIdResolver& resolve) {
    return index_vec_from_message(sub<model_graph::QueltIndexVec>(message, field), resolve);
}

// ---- int64 list ----

void ParamKind<Int64List>::mix(const Int64List& value, QueltHash& hash) {
    // Eight bytes per element, in order, so 1, 2 feeds 16 bytes. An empty list adds nothing, and
    // its data(), which may be null, is not passed on.
    if (!value.empty()) ml_core::mixDataIntoHash(value.data(), value.size() * sizeof(std::int64_t), hash);
}
bool ParamKind<Int64List>::identifies(const Int64List&) { return true; }
bool ParamKind<Int64List>::equal(const Int64List& a, const Int64List& b) { return a == b; }
bool ParamKind<Int64List>::fits(const FieldDescriptor* field) {
    return field->is_repeated() && field->cpp_type() == FieldDescriptor::CPPTYPE_INT64;
}
void ParamKind<Int64List>::write(const Int64List& value, Message& message, const FieldDescriptor* field) {
    for (const std::int64_t element : value) message.GetReflection()->AddInt64(&message, field, element);
}
bool WireKind<Int64List>::encode(const Int64List& value, kinds::WireWriter& out, const kinds::WireField& field) {
    // Gives false for an unpacked field, which fits accepts and write can fill through reflection.
    return out.int64_list(field, value);
}
Int64List ParamKind<Int64List>::read(const Message& message, const FieldDescriptor* field, const NodeIdResolver&) {
    const auto* reflection = message.GetReflection();
    Int64List values(static_cast<std::size_t>(reflection->FieldSize(message, field)));
    for (std::size_t i = 0; i < values.size(); ++i)
        values[i] = reflection->GetRepeatedInt64(message, field, static_cast<int>(i));
    return values;
}
// Packed and unpacked values both count, in the order they lie.
bool WireKind<Int64List>::wire_ready(const kinds::WireFields& wire, const kinds::WireField& field) {
    if (field.type != FieldDescriptor::TYPE_INT64) return false;
    for (const kinds::WireFields::Value* value = wire.first(field); value != nullptr; value = wire.next(*value)) {
        if (value->wire_type == kinds::WireFields::kVarint) continue;
        if (value->wire_type != kinds::WireFields::kLengthDelimited) return false;
        const char* at = value->data;
        const char* const end = at + value->size;
        std::uint64_t element = 0;
        while (at < end)
            if (!kinds::WireFields::read_varint(at, end, element)) return false;
    }
    return true;
}
Int64List WireKind<Int64List>::decode(const kinds::WireFields& wire, const kinds::WireField& field, const Message&,
                                      const NodeIdResolver&) {
    Int64List values;
    // Each occurrence is either one element, as a plain varint, or a packed run of them. In field
    // 3 the bytes 1A 02 01 02 18 03 hold a run with 1 and 2 and then a single 3, and give 1, 2, 3.
    for (const kinds::WireFields::Value* value = wire.first(field); value != nullptr; value = wire.next(*value)) {
        if (value->wire_type == kinds::WireFields::kVarint) {
            values.push_back(static_cast<std::int64_t>(value->bits));
            continue;
        }
        const char* at = value->data;
        const char* const end = at + value->size;
        std::uint64_t element = 0;
        // wire_ready has already read these runs to their end; the check in the condition keeps an
        // unreadable varint from being appended.
        while (at < end && kinds::WireFields::read_varint(at, end, element))
            values.push_back(static_cast<std::int64_t>(element));
    }
    return values;
}

// ---- byte list: each byte enters as its sign-extended 32-bit value ----

namespace {

// The outcomes of the last large byte lists mixed, by the hash they were mixed into and their
// bytes: a model record is mixed into its inference node's hash for every frame, and comparing
// its bytes with those of a known mix costs a fraction of mixing them again. Smaller lists are
// mixed as fast as compared; larger ones are not kept (kLargestKeptBytes).
constexpr std::size_t kSmallestKeptMix = 256;

// One finished mix: the same starting hash and the same bytes give the same result, so after can
// stand in for the work. The full bytes are kept and compared, so two lists are never taken for
// one another.
struct KnownMix {
    ByteList bytes;
    QueltHash before;
    QueltHash after;
};

RecentEntries<KnownMix>& known_mixes() {
    static auto* mixes = new RecentEntries<KnownMix>();  // never destroyed: nodes may be hashed while the process ends
    return *mixes;
}

void mix_bytes(const ByteList& value, QueltHash& hash) {
    // Mixing is a stream: the bytes' 32-bit values written one after the other and mixed in one
    // call per piece give what mixing each in turn gives, at the speed of the vector kernels.
    constexpr std::size_t kPiece = 4096;
    std::int32_t widened[kPiece];
    // For 10000 bytes the pieces are 4096, 4096 and 1808. The widened buffer takes 16 KiB of
    // stack, whatever the size of the list.
    for (std::size_t begin = 0; begin < value.size(); begin += kPiece) {
        const std::size_t count = std::min(kPiece, value.size() - begin);
        // The cast through signed char fixes the sign, since plain char is unsigned on some
        // platforms: the byte FF enters as -1 everywhere, and hashes agree between them.
        for (std::size_t i = 0; i < count; ++i) widened[i] = static_cast<signed char>(value[begin + i]);
        ml_core::mixDataIntoHash(widened, count * sizeof(std::int32_t), hash);
    }
}

}  // namespace

void ParamKind<ByteList>::mix(const ByteList& value, QueltHash& hash) {
    if (value.size() < kSmallestKeptMix || value.size() > kLargestKeptBytes) return mix_bytes(value, hash);
    // Copied because hash is overwritten by the mix, and the entry needs the value it started
    // from. A list of 255 bytes goes straight to mix_bytes, one of 256 is looked up.
    const QueltHash before = hash;
    // The starting hash is compared first; it is small, and a difference there spares the
    // comparison of the bytes.
    if (known_mixes().find([&](const KnownMix& known) { return known.before == before && known.bytes == value; },
                           [&](const KnownMix& known) { hash = known.after; }))
        return;
    mix_bytes(value, hash);
    known_mixes().keep(KnownMix{value, before, hash});
}

bool ParamKind<ByteList>::identifies(const ByteList&) { return true; }
bool ParamKind<ByteList>::equal(const ByteList& a, const ByteList& b) { return a == b; }
// Asks for type() and not cpp_type(), because protobuf gives text and bytes the same C++ type and
// only type() tells them apart.
bool ParamKind<ByteList>::fits(const FieldDescriptor* field) {
    return !field->is_repeated() && field->type() == FieldDescriptor::TYPE_BYTES;
}
void ParamKind<ByteList>::write(const ByteList& value, Message& message, const FieldDescriptor* field) {
    std::string bytes;
    vector_to_bytes(&bytes, value);
    message.GetReflection()->SetString(&message, field, std::move(bytes));
}
bool WireKind<ByteList>::encode(const ByteList& value, kinds::WireWriter& out, const kinds::WireField& field) {
    return out.bytes(field, value.data(), value.size());
}
ByteList ParamKind<ByteList>::read(const Message& message, const FieldDescriptor* field, const NodeIdResolver&) {
    // GetStringReference may return a reference to this string instead of one into the message, so
    // it has to live until bytes_to_vector has copied the data.
    std::string scratch;
    return bytes_to_vector(message.GetReflection()->GetStringReference(message, field, &scratch));
}
bool WireKind<ByteList>::wire_ready(const kinds::WireFields& wire, const kinds::WireField& field) {
    return wire.all_of_type(field, kinds::WireFields::kLengthDelimited);
}
ByteList WireKind<ByteList>::decode(const kinds::WireFields& wire, const kinds::WireField& field, const Message&,
                                    const NodeIdResolver&) {
    const kinds::WireFields::Value* value = wire.last(field);
    return value == nullptr ? ByteList() : ByteList(value->data, value->data + value->size);
}

// ---- string ----

void ParamKind<std::string>::mix(const std::string& value, QueltHash& hash) {
    QueltHash::mix_string_into_hash(hash, value);
}
bool ParamKind<std::string>::identifies(const std::string&) { return true; }
bool ParamKind<std::string>::equal(const std::string& a, const std::string& b) { return a == b; }
bool ParamKind<std::string>::fits(const FieldDescriptor* field) {
    return !field->is_repeated() && field->type() == FieldDescriptor::TYPE_STRING;
}
void ParamKind<std::string>::write(const std::string& value, Message& message, const FieldDescriptor* field) {
    message.GetReflection()->SetString(&message, field, value);
}
bool WireKind<std::string>::encode(const std::string& value, kinds::WireWriter& out, const kinds::WireField& field) {
    return out.bytes(field, value.data(), value.size());
}
std::string ParamKind<std::string>::read(const Message& message, const FieldDescriptor* field, const NodeIdResolver&) {
    return message.GetReflection()->GetString(message, field);
}
// The library refuses text that is not UTF-8, each value of the field on its own; text with
// bytes above 0x7F goes through it.
bool WireKind<std::string>::wire_ready(const kinds::WireFields& wire, const kinds::WireField& field) {
    for (const kinds::WireFields::Value* value = wire.first(field); value != nullptr; value = wire.next(*value))
        if (value->wire_type != kinds::WireFields::kLengthDelimited ||
            !kinds::WireFields::ascii(value->data, value->size))
            return false;
    return true;
}
std::string WireKind<std::string>::decode(const kinds::WireFields& wire, const kinds::WireField& field, const Message&,
                                          const NodeIdResolver&) {
    const kinds::WireFields::Value* value = wire.last(field);
    return value == nullptr ? std::string() : std::string(value->data, value->size);
}

// ---- hash ----

void ParamKind<QueltHash>::mix(const QueltHash& value, QueltHash& hash) { value.mix_into_hash(hash); }
bool ParamKind<QueltHash>::identifies(const QueltHash&) { return true; }
bool ParamKind<QueltHash>::equal(const QueltHash& a, const QueltHash& b) { return a == b; }
bool ParamKind<QueltHash>::fits(const FieldDescriptor* field) {
    return message_field(field, "model_graph.QueltHash", false);
}
void ParamKind<QueltHash>::write(const QueltHash& value, Message& message, const FieldDescriptor* field) {
    hash_to_message(&mutable_sub<model_graph::QueltHash>(message, field), value);
}
bool WireKind<QueltHash>::encode(const QueltHash& value, kinds::WireWriter& out, const kinds::WireField& field) {
    return encode_sub<model_graph::QueltHash>(out, field, [&](auto* message) { hash_to_message(message, value); });
}
QueltHash ParamKind<QueltHash>::read(const Message& message, const FieldDescriptor* field, const NodeIdResolver&) {
    return hash_from_message(sub<model_graph::QueltHash>(message, field));
}

// ---- Lab constants: the three doubles' bytes in order ----

void ParamKind<ml_core::LAB_NORMS>::mix(const ml_core::LAB_NORMS& value, QueltHash& hash) {
    // Mixed one by one and not as a struct, so the hash depends on this order and not on the
    // memory layout of LAB_NORMS.
    for (const double part : {value.l_norm, value.l_cent, value.ab_norm})
        ml_core::mixDataIntoHash(&part, sizeof part, hash);
}
bool ParamKind<ml_core::LAB_NORMS>::identifies(const ml_core::LAB_NORMS&) { return true; }
bool ParamKind<ml_core::LAB_NORMS>::equal(const ml_core::LAB_NORMS& a, const ml_core::LAB_NORMS& b) { return a == b; }
bool ParamKind<ml_core::LAB_NORMS>::fits(const FieldDescriptor* field) {
    return message_field(field, "model_graph.LabNorms", false);
}
void ParamKind<ml_core::LAB_NORMS>::write(const ml_core::LAB_NORMS& value, Message& message,
                                          const FieldDescriptor* field) {
    lab_norms_to_message(&mutable_sub<model_graph::LabNorms>(message, field), value);
}
bool WireKind<ml_core::LAB_NORMS>::encode(const ml_core::LAB_NORMS& value, kinds::WireWriter& out,
                                          const kinds::WireField& field) {
    return encode_sub<model_graph::LabNorms>(out, field, [&](auto* message) { lab_norms_to_message(message, value); });
}
ml_core::LAB_NORMS ParamKind<ml_core::LAB_NORMS>::read(const Message& message, const FieldDescriptor* field,
                                                       const NodeIdResolver&) {
    return lab_norms_from_message(sub<model_graph::LabNorms>(message, field));
}

// ---- matrix ----

// The rows, columns and element type, then the elements in row order without gaps (a matrix
// with gaps is copied first): the same bytes in another shape or type are another image.
void ParamKind<cv::Mat>::mix(const cv::Mat& value, QueltHash& hash) {
    // An empty matrix adds nothing, whatever its element type.
    if (value.dims == 0 || value.total() == 0) return;
    if (value.dims > 2) raise_logged("cannot calculate hash of a matrix of {} dimensions", value.dims);
    for (const std::int32_t shape : {value.rows, value.cols, value.type()}) mix_int32(shape, hash);
    // A region cut out of a wider image has gaps between its rows, and reading total() *
    // elemSize() bytes from its start would take in pixels from outside it. A continuous matrix is
    // only referenced here, not copied.
    const cv::Mat continuous = value.isContinuous() ? value : value.clone();
    ml_core::mixDataIntoHash(continuous.data, continuous.total() * continuous.elemSize(), hash);
}
bool ParamKind<cv::Mat>::identifies(const cv::Mat&) { return true; }
// Equal when the L1 norm of the difference is 0; matrices of different shape or element type
// are unequal rather than an error.
bool ParamKind<cv::Mat>::equal(const cv::Mat& a, const cv::Mat& b) {
    // Handled before the type comparison, so two empty matrices are equal even when their element
    // types differ.
    if (a.empty() || b.empty()) return a.empty() && b.empty();
    if (a.size != b.size || a.type() != b.type()) return false;
    return cv::norm(a, b, cv::NORM_L1) == 0.0;
}
bool ParamKind<cv::Mat>::fits(const FieldDescriptor* field) { return message_field(field, "model_graph.CvMat", false); }
void ParamKind<cv::Mat>::write(const cv::Mat& value, Message& message, const FieldDescriptor* field) {
    cv_mat_to_message(&mutable_sub<model_graph::CvMat>(message, field), value);
}
bool WireKind<cv::Mat>::encode(const cv::Mat& value, kinds::WireWriter& out, const kinds::WireField& field) {
    return encode_sub<model_graph::CvMat>(out, field, [&](auto* message) { cv_mat_to_message(message, value); });
}
cv::Mat ParamKind<cv::Mat>::read(const Message& message, const FieldDescriptor* field, const NodeIdResolver&) {
    return cv_mat_from_message(sub<model_graph::CvMat>(message, field));
}

// ---- raw memory and fetchers: by their hash and layout; equal only when the same object ----

namespace {

// The order, element type, colour format, value range and sizes: the same content hash under
// another layout is another tensor.
void mix_layout(const RawMemoryMetadata& metadata, QueltHash& hash) {
    for (const std::int32_t label :
         {static_cast<std::int32_t>(metadata.get_order()), static_cast<std::int32_t>(metadata.get_type()),
          static_cast<std::int32_t>(metadata.get_color_format()),
          static_cast<std::int32_t>(metadata.get_value_range())})
        mix_int32(label, hash);
    const std::vector<std::int64_t> sizes = metadata.get_memory_sizes();
    // The number of sizes goes in before the sizes, so it marks where they end: 2, 3 feeds a 2 and
    // then 16 bytes.
    mix_int32(static_cast<std::int32_t>(sizes.size()), hash);
    if (!sizes.empty()) ml_core::mixDataIntoHash(sizes.data(), sizes.size() * sizeof(std::int64_t), hash);
}

// Whether the bytes of a block can be read here to compute its content hash.
bool readable(const RawMemoryObject& memory) {
    // Only CPU memory is read here. An empty block may have a null pointer, since no byte of it is
    // read.
    return memory.get_device() == ml_core::DeviceEnum::CPU &&
           (memory.get_data_ptr() != nullptr || memory.get_memory_size() == 0);
}

}  // namespace

// A block whose hash is all zero has no hash given: the content hash of its bytes is computed
// here, where they are at hand.
void ParamKind<MemoryPtr>::mix(const MemoryPtr& value, QueltHash& hash) {
    if (!value) raise_logged("cannot calculate hash of a raw memory parameter that holds no memory");
    const RawMemoryMetadata metadata = value->get_meta_data();
    // A given hash is taken as it is, without looking at the bytes. When there is none and the
    // bytes cannot be read here, as for a block on another device, content stays all zero and only
    // the layout tells blocks apart; identifies returns false for just that case.
    QueltHash content = metadata.get_hash();
    if (content == QueltHash() && readable(*value))
        ml_core::mixDataIntoHash(value->get_data_ptr(), static_cast<std::size_t>(value->get_memory_size()), content);
    content.mix_into_hash(hash);
    mix_layout(metadata, hash);
}
bool ParamKind<MemoryPtr>::identifies(const MemoryPtr& value) {
    // Has to follow the same rule as mix: a block counts as identified when it has a hash or when
    // mix can compute one from its bytes.
    return value && (value->get_hash() != QueltHash() || readable(*value));
}
// Compares addresses: two blocks with the same bytes and layout mix the same hash and are still
// unequal here.
bool ParamKind<MemoryPtr>::equal(const MemoryPtr& a, const MemoryPtr& b) { return a.get() == b.get(); }
bool ParamKind<MemoryPtr>::fits(const FieldDescriptor* field) {
    return message_field(field, "model_graph.RawMemoryObject", false);
}
void ParamKind<MemoryPtr>::write(const MemoryPtr& value, Message& message, const FieldDescriptor* field) {
    raw_memory_to_message(&mutable_sub<model_graph::RawMemoryObject>(message, field), value);
}
bool WireKind<MemoryPtr>::encode(const MemoryPtr& value, kinds::WireWriter& out, const kinds::WireField& field) {
    return encode_sub<model_graph::RawMemoryObject>(out, field,
                                                    [&](auto* message) { raw_memory_to_message(message, value); });
}
MemoryPtr ParamKind<MemoryPtr>::read(const Message& message, const FieldDescriptor* field, const NodeIdResolver&) {
    return raw_memory_from_message(sub<model_graph::RawMemoryObject>(message, field));
}

void ParamKind<FetcherPtr>::mix(const FetcherPtr& value, QueltHash& hash) {
    const std::shared_ptr<RawMemoryMetadata> metadata = value ? value->get_meta_data() : nullptr;
    // A missing fetcher and a fetcher without metadata end up in the same error; identifies
    // answers false for both instead of raising.
    if (!metadata) raise_logged("cannot calculate hash of a memory fetcher parameter without metadata");
    metadata->get_hash().mix_into_hash(hash);
    mix_layout(*metadata, hash);
}
// A fetcher's bytes do not exist before it fetches: without a hash in its metadata nothing stands
// for its content.
bool ParamKind<FetcherPtr>::identifies(const FetcherPtr& value) {
    const std::shared_ptr<RawMemoryMetadata> metadata = value ? value->get_meta_data() : nullptr;
    return metadata && metadata->get_hash() != QueltHash();
}
bool ParamKind<FetcherPtr>::equal(const FetcherPtr& a, const FetcherPtr& b) { return a.get() == b.get(); }
bool ParamKind<FetcherPtr>::fits(const FieldDescriptor* field) {
    return message_field(field, "model_graph.RawMemoryFetcher", false);
}
void ParamKind<FetcherPtr>::write(const FetcherPtr& value, Message& message, const FieldDescriptor* field) {
    fetcher_to_message(&mutable_sub<model_graph::RawMemoryFetcher>(message, field), value);
}
bool WireKind<FetcherPtr>::encode(const FetcherPtr& value, kinds::WireWriter& out, const kinds::WireField& field) {
    return encode_sub<model_graph::RawMemoryFetcher>(out, field,
                                                     [&](auto* message) { fetcher_to_message(message, value); });
}
FetcherPtr ParamKind<FetcherPtr>::read(const Message& message, const FieldDescriptor* field, const NodeIdResolver&) {
    return fetcher_from_message(sub<model_graph::RawMemoryFetcher>(message, field));
}

// ---- inference arguments ----

void ParamKind<ml_core::InferenceArgsCollection>::mix(const ml_core::InferenceArgsCollection& value, QueltHash& hash) {
    value.get_hash().mix_into_hash(hash);
}
bool ParamKind<ml_core::InferenceArgsCollection>::identifies(const ml_core::InferenceArgsCollection&) { return true; }
bool ParamKind<ml_core::InferenceArgsCollection>::equal(const ml_core::InferenceArgsCollection& a,
                                                        const ml_core::InferenceArgsCollection& b) {
    return a == b;
}
bool ParamKind<ml_core::InferenceArgsCollection>::fits(const FieldDescriptor* field) {
    return message_field(field, "model_graph.InferenceArgsCollection", false);
}
void ParamKind<ml_core::InferenceArgsCollection>::write(const ml_core::InferenceArgsCollection& value, Message& message,
                                                        const FieldDescriptor* field) {
    inference_args_to_message(&mutable_sub<model_graph::InferenceArgsCollection>(message, field), value);
}
bool WireKind<ml_core::InferenceArgsCollection>::encode(const ml_core::InferenceArgsCollection& value,
                                                        kinds::WireWriter& out, const kinds::WireField& field) {
    return encode_sub<model_graph::InferenceArgsCollection>(
        out, field, [&](auto* message) { inference_args_to_message(message, value); });
}
ml_core::InferenceArgsCollection ParamKind<ml_core::InferenceArgsCollection>::read(const Message& message,
                                                                                   const FieldDescriptor* field,
                                                                                   const NodeIdResolver&) {
    return inference_args_from_message(sub<model_graph::InferenceArgsCollection>(message, field));
}

// ---- the kinds held in sub-messages of their own: decoded only when absent ----

#define QUELT_DECODED_WHEN_ABSENT(Type)                                                                           \
    bool WireKind<Type>::wire_ready(const kinds::WireFields& wire, const kinds::WireField& field) {               \
        return wire.first(field) == nullptr;                                                                      \
    }                                                                                                             \
    Type WireKind<Type>::decode(const kinds::WireFields&, const kinds::WireField& field, const Message& defaults, \
                                const NodeIdResolver& resolve) {                                                  \
        return ParamKind<Type>::read(defaults, field.descriptor, resolve);                                        \
    }
// For these kinds wire_ready refuses as soon as the field occurs, so decode runs only when it is
// absent and reads the value from the defaults message through ParamKind. There a missing
// sub-message appears as its default instance, so the result is the one that read gives for an
// unset field. A field that does occur has to go through ParamKind::read on a parsed message.
QUELT_DECODED_WHEN_ABSENT(IndexList)
QUELT_DECODED_WHEN_ABSENT(QueltHash)
QUELT_DECODED_WHEN_ABSENT(ml_core::LAB_NORMS)
QUELT_DECODED_WHEN_ABSENT(cv::Mat)
QUELT_DECODED_WHEN_ABSENT(MemoryPtr)
QUELT_DECODED_WHEN_ABSENT(FetcherPtr)
QUELT_DECODED_WHEN_ABSENT(ml_core::InferenceArgsCollection)
#undef QUELT_DECODED_WHEN_ABSENT

// ---- member conversions by name ----

void node_to_node_id(model_graph::NodeId* message, const NodePtr& node) {
    // The flag is what tells a null node from the node with id 0, as both leave the id at 0.
    message->set_is_set(node != nullptr);
    if (node) message->set_id(node->node_id);
}
NodePtr node_from_node_id(const model_graph::NodeId& message, const NodeIdResolver& resolve) {
    return resolve(message.id(), message.is_set());
}
NodePtr node_from_node_id(const model_graph::NodeId& message, const BuiltNodes& built) {
    return node_from_node_id(message, from_built(built));
}

void nodes_to_node_ids(NodeIdMessages* message, const NodeList& nodes) {
    for (const NodePtr& node : nodes) message->Add()->set_id(list_entry_id(node));
}
NodeList node_ids_to_nodes(const NodeIdMessages& message, const NodeIdResolver& resolve) {
    NodeList nodes;
    nodes.reserve(static_cast<std::size_t>(message.size()));
    // List entries carry no usable flag, so the resolver is told that each one names a node; an id
    // it does not know leaves a null entry and keeps the positions.
    for (const model_graph::NodeId& id : message) nodes.push_back(resolve(id.id(), true));
    return nodes;
}
NodeList node_ids_to_nodes(const NodeIdMessages& message, const BuiltNodes& built) {
    return node_ids_to_nodes(message, from_built(built));
}

void index_vec_to_message(model_graph::QueltIndexVec* message, const IndexList& indices) {
    for (std::size_t i = 0; i < indices.size(); ++i) {
        const ml_core::QueltIndex& index = indices[i];
        model_graph::QueltIndex* entry = message->add_idxs();
        switch (index.type) {
            case ml_core::QueltIndexKind::INT:
                entry->set_type(model_graph::INT);
                entry->set_integer(index.integer);
                break;
            case ml_core::QueltIndexKind::SLICE:
                entry->set_type(model_graph::SLICE);
                slice_to_message(index.slice, entry->mutable_slice());
                break;
            case ml_core::QueltIndexKind::NODEOP:
                // Only a missing handle raises. A handle without an evaluable node is written as a
                // reference with is_set false, and reading it back gives a handle around whatever
                // the resolver returns for that, null in the case of from_built.
                if (!index.node) unwritable_index(static_cast<int>(i), "has the node kind but no node");
                entry->set_type(model_graph::NODEOP);
                node_to_node_id(entry->mutable_node_op_to_eval(), index_node(index));
                break;
            case ml_core::QueltIndexKind::NONE: entry->set_type(model_graph::NONE); break;
            default:
                unwritable_index(static_cast<int>(i),
                                 fmt::format("has the unknown kind {}", static_cast<int>(index.type)));
        }
    }
}
IndexList index_vec_from_message(const model_graph::QueltIndexVec& message, const NodeIdResolver& resolve) {
    IndexList indices;
    for (const model_graph::QueltIndex& entry : message.idxs()) {
        switch (entry.type()) {
            case model_graph::INT: indices.push_back(ml_core::QueltIndex::from_int(entry.integer())); break;
            case model_graph::SLICE:
                indices.push_back(ml_core::QueltIndex::from_slice(slice_from_message(entry.slice())));
                break;
            case model_graph::NODEOP:
                // Each entry gets a handle of its own, so two entries with the same id share the
                // node but not the handle.
                indices.push_back(ml_core::QueltIndex::from_node(
                    std::make_shared<ops::BaseOp>(node_from_node_id(entry.node_op_to_eval(), resolve))));
                break;
            case model_graph::NONE: indices.push_back(ml_core::QueltIndex::none()); break;
            default:
                // Each earlier entry has added exactly one index, so the size of the list is the
                // position of the entry at fault.
                unwritable_index(static_cast<int>(indices.size()),
                                 fmt::format("has the unknown type {}", static_cast<int>(entry.type())));
        }
    }
    return indices;
}
IndexList index_vec_from_message(const model_graph::QueltIndexVec& message, const BuiltNodes& built) {
    return index_vec_from_message(message, from_built(built));
}

void cv_mat_to_message(model_graph::CvMat* message, const cv::Mat& matrix) {
    if (matrix.dims > 2) raise_logged("a matrix of more than two dimensions cannot be written");
    // Leaves the message at its defaults; its 0 rows read back as an empty matrix.
    if (matrix.dims == 0) return;
    // Copied when the rows have gaps, since the data is written below as one run of bytes.
    const cv::Mat continuous = matrix.isContinuous() ? matrix : matrix.clone();
    const std::uint64_t bytes = static_cast<std::uint64_t>(continuous.total()) * continuous.elemSize();
    // Checked before the data is copied into the message. An image of 1080 rows and 1920 columns
    // with three bytes per pixel has 6220800 bytes and passes.
    detail::check_message_size(bytes, "matrix");
    message->set_elemsize(static_cast<std::int64_t>(continuous.elemSize()));
    message->set_cols(continuous.cols);
    message->set_rows(continuous.rows);
    message->set_elemtype(continuous.type());
    message->set_data(reinterpret_cast<const char*>(continuous.data), static_cast<std::size_t>(bytes));
}
cv::Mat cv_mat_from_message(const model_graph::CvMat& message) {
    const std::int64_t rows = message.rows(), cols = message.cols(), type = message.elemtype();
    constexpr std::int64_t kMaxExtent = std::numeric_limits<int>::max();
    // Checked while still 64 bits wide: narrowed to int first, 2^32 + 1 rows would turn into 1 and
    // pass.
    if (rows < 0 || cols < 0 || rows > kMaxExtent || cols > kMaxExtent)
        raise_logged("matrix message has {} rows and {} columns", rows, cols);
    if (type < 0 || type > CV_MAKETYPE(CV_16F, CV_CN_MAX))
        raise_logged("matrix message has the unknown element type {}", type);
    if (rows == 0 || cols == 0) return cv::Mat();
    const std::string& data = message.data();
    // Extents below 2^31 and elements of at most 2^12 bytes: the product needs up to 74 bits, so
    // it is formed in 128 bits and cannot wrap to the size of the data.
    const unsigned __int128 expected = static_cast<unsigned __int128>(rows) * static_cast<unsigned __int128>(cols) *
                                       static_cast<unsigned __int128>(CV_ELEM_SIZE(static_cast<int>(type)));
    // The sizes have to match exactly, since the matrix made below reads as many bytes as its
    // shape says: 2 rows, 3 columns and 3-byte elements need 18, and both 17 and 19 raise.
    if (expected != data.size())
        raise_logged("matrix message holds {} bytes, its rows, columns and type describe {}", data.size(), expected);
    // The first matrix only points into the message's data, and the const_cast is there because
    // this constructor takes a non-const pointer; nothing is written through it. clone() gives the
    // result its own memory, so it may outlive the message.
    return cv::Mat(static_cast<int>(rows), static_cast<int>(cols), static_cast<int>(type),
                   const_cast<char*>(data.data()))
        .clone();
}

void raw_memory_to_message(model_graph::RawMemoryObject* message, const MemoryPtr& memory) {
    if (!memory) raise_logged("a raw memory parameter that holds no memory cannot be written");
    raw_memory_to_message(*memory, message);
}
void metadata_to_message(model_graph::RawMemoryMetadata* message, const RawMemoryMetadata& metadata) {
    // The order of the arguments picks the overload: this one takes the message first, the one it
    // calls takes it last. With the order kept, the function would call itself. The memory,
    // fetcher and hash forms work the same way.
    metadata_to_message(metadata, message);
}
void fetcher_to_message(model_graph::RawMemoryFetcher* message, const FetcherPtr& fetcher) {
    if (!fetcher) raise_logged("a memory fetcher parameter that holds no fetcher cannot be written");
    fetcher_to_message(*fetcher, message);
}
void hash_to_message(model_graph::QueltHash* message, const QueltHash& hash) { hash_to_message(hash, message); }

// Each setting of a group into its int64 field (sign-extended), and back from the field's low
// 32 bits.
#define QUELT_SETTING_WRITE(name, value, slot, compared) out.set_##name(in.name);
#define QUELT_SETTING_READ(name, value, slot, compared) out.name = static_cast<std::int32_t>(in.name());

// Every setting is written; a group that is absent stays absent.
void inference_args_to_message(model_graph::InferenceArgsCollection* message,
                               const ml_core::InferenceArgsCollection& args) {
    {
        // The settings macros refer to in and out by name, so each group binds the two in a scope
        // of its own. A setting added to a group's list is then both written here and read back
        // below. The backends are a list and no part of the settings, hence the separate loop.
        const ml_core::ModelInferenceArgs& in = args.inference_args;
        model_graph::ModelInferenceArgs& out = *message->mutable_inference_args();
        for (const basic_types::Backend backend : in.backends) out.add_backends(backend);
        QUELT_MODEL_INFERENCE_SETTINGS(QUELT_SETTING_WRITE)
    }
    {
        const ml_core::InferenceArgsCollection& in = args;
        model_graph::InferenceArgsCollection& out = *message;
        QUELT_COLLECTION_INFERENCE_SETTINGS(QUELT_SETTING_WRITE)
    }
    // mutable_multi_args() creates the sub-message, so it may only be called for a group that is
    // there. Its presence is what the reader goes by, even when the settings in it are all 0.
    if (args.multi_args) {
        const ml_core::MultisampleInferenceArgs& in = *args.multi_args;
        model_graph::MultisampleInferenceArgs& out = *message->mutable_multi_args();
        QUELT_MULTISAMPLE_INFERENCE_SETTINGS(QUELT_SETTING_WRITE)
    }
    if (args.sliced_args) {
        const ml_core::SlicedInferenceArgs& in = *args.sliced_args;
        model_graph::SlicedInferenceArgs& out = *message->mutable_sliced_args();
        QUELT_SLICED_INFERENCE_SETTINGS(QUELT_SETTING_WRITE)
    }
}

// Every setting is read back as written, use_half and the multisample padding mode included,
// so that a rebuilt node runs with the caller's settings. An absent model-argument message
// reads as the defaults.
ml_core::InferenceArgsCollection inference_args_from_message(const model_graph::InferenceArgsCollection& message) {
    ml_core::InferenceArgsCollection value;
    if (message.has_inference_args()) {
        const model_graph::ModelInferenceArgs& in = message.inference_args();
        ml_core::ModelInferenceArgs& out = value.inference_args;
        for (const int backend : in.backends()) out.backends.push_back(static_cast<basic_types::Backend>(backend));
        QUELT_MODEL_INFERENCE_SETTINGS(QUELT_SETTING_READ)
    }
    {
        const model_graph::InferenceArgsCollection& in = message;
        ml_core::InferenceArgsCollection& out = value;
        QUELT_COLLECTION_INFERENCE_SETTINGS(QUELT_SETTING_READ)
    }
    if (message.has_multi_args()) {
        const model_graph::MultisampleInferenceArgs& in = message.multi_args();
        // emplace() makes the group present before its settings are filled in; without the message
        // multi_args stays empty.
        ml_core::MultisampleInferenceArgs& out = value.multi_args.emplace();
        QUELT_MULTISAMPLE_INFERENCE_SETTINGS(QUELT_SETTING_READ)
    }
    if (message.has_sliced_args()) {
        const model_graph::SlicedInferenceArgs& in = message.sliced_args();
        ml_core::SlicedInferenceArgs& out = value.sliced_args.emplace();
        QUELT_SLICED_INFERENCE_SETTINGS(QUELT_SETTING_READ)
    }
    return value;
}

#undef QUELT_SETTING_WRITE
#undef QUELT_SETTING_READ

void lab_norms_to_message(model_graph::LabNorms* message, const ml_core::LAB_NORMS& norms) {
    message->set_l_norm(norms.l_norm);
    message->set_l_cent(norms.l_cent);
    message->set_ab_norm(norms.ab_norm);
}
ml_core::LAB_NORMS lab_norms_from_message(const model_graph::LabNorms& message) {
    // Filled by position, in the order l_norm, l_cent, ab_norm; swapped values would go unnoticed
    // by the compiler.
    return ml_core::LAB_NORMS{message.l_norm(), message.l_cent(), message.ab_norm()};
}

// Replaces what the string held. Both directions copy by range and not as C strings, so zero bytes
// are kept.
void vector_to_bytes(std::string* message, const ByteList& bytes) { message->assign(bytes.begin(), bytes.end()); }
ByteList bytes_to_vector(const std::string& message) { return ByteList(message.begin(), message.end()); }

void int_list_to_message(google::protobuf::RepeatedField<std::int64_t>* message, const Int64List& values) {
    // Appends to what the field already holds, unlike vector_to_bytes, which replaces it.
    message->Add(values.begin(), values.end());
}
Int64List int_list_from_message(const google::protobuf::RepeatedField<std::int64_t>& message) {
    return Int64List(message.begin(), message.end());
}

}  // namespace quelt
