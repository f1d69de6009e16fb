/*
 * Fills, inspects and lists protobuf messages through descriptors and reflection, without naming a
 * concrete type, and converts between bytes and hex text. For a full round trip, OneofVariantCount
 * tells how many passes a type needs, FillEveryField runs once per pass, and AbsentFields confirms
 * that nothing was left unset. Log capture keeps its lines and the previous handler in file-level
 * variables, because the runtime calls back through a plain function pointer. Captures must
 * therefore not overlap: a second one clears the lines of the first and replaces the saved
 * handler.
 */
#include "schema_test_support.hpp"

#include <google/protobuf/stubs/logging.h>

#include <algorithm>
#include <cstdint>
#include <limits>

namespace quelt::schema_test {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void Collect(const Descriptor* type, std::vector<const Descriptor*>& out) {
    out.push_back(type);
    for (int i = 0; i < type->nested_type_count(); ++i) Collect(type->nested_type(i), out);
}

// `seen` is shared by the whole walk, so message types that contain themselves end the recursion.
// A type met again returns 1, which cannot change the maximum because the count starts at 1.
int OneofVariants(const Descriptor* type, std::vector<const Descriptor*>& seen) {
    if (std::find(seen.begin(), seen.end(), type) != seen.end()) return 1;
    seen.push_back(type);
    int count = 1;
    for (int i = 0; i < type->oneof_decl_count(); ++i) count = std::max(count, type->oneof_decl(i)->field_count());
    for (int i = 0; i < type->field_count(); ++i)
        if (type->field(i)->message_type() != nullptr)
            count = std::max(count, OneofVariants(type->field(i)->message_type(), seen));
    return count;
}

// Entry `k` (0 or 1) of a scalar field; derived from the field number so that fields differ.
void SetScalar(Message& message, const FieldDescriptor* field, int k) {
    const Reflection* r = message.GetReflection();
    const bool rep = field->is_repeated();
    // Field 3 gives n = 3 for its first entry and 4 for the second, so the entries of a repeated
    // number field differ as well.
    const int n = field->number() + k;
    switch (field->cpp_type()) {
        case FieldDescriptor::CPPTYPE_INT32: {
            const int32_t v = -1000 - n;
            rep ? r->AddInt32(&message, field, v) : r->SetInt32(&message, field, v);
            break;
        }
        case FieldDescriptor::CPPTYPE_INT64: {
            // Adding a small positive n to the minimum moves away from the limit and cannot
            // overflow.
            const int64_t v = std::numeric_limits<int64_t>::min() + n;
            rep ? r->AddInt64(&message, field, v) : r->SetInt64(&message, field, v);
            break;
        }
        case FieldDescriptor::CPPTYPE_UINT32: {
            // Field 3 gives 0xffffff03. The sum stays in the top range for n up to 255.
            const uint32_t v = 0xffffff00u + static_cast<uint32_t>(n);
            rep ? r->AddUInt32(&message, field, v) : r->SetUInt32(&message, field, v);
            break;
        }
        case FieldDescriptor::CPPTYPE_UINT64: {
            const uint64_t v = std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(n);
            rep ? r->AddUInt64(&message, field, v) : r->SetUInt64(&message, field, v);
            break;
        }
        case FieldDescriptor::CPPTYPE_FLOAT: {
            // One half is exact in binary, so field 3 holds 3.5 without rounding and can be
            // compared exactly.
            const float v = 0.5f + static_cast<float>(n);
            rep ? r->AddFloat(&message, field, v) : r->SetFloat(&message, field, v);
            break;
        }
        case FieldDescriptor::CPPTYPE_DOUBLE: {
            const double v = 0.25 + n;
            rep ? r->AddDouble(&message, field, v) : r->SetDouble(&message, field, v);
            break;
        }
        case FieldDescriptor::CPPTYPE_BOOL:
            // True is the only value that differs from the default, so both entries of a repeated
            // field hold it.
            rep ? r->AddBool(&message, field, true) : r->SetBool(&message, field, true);
            break;
        case FieldDescriptor::CPPTYPE_STRING: {
            // Strings and bytes share one C++ type, so the declared type tells them apart: 0xff in
            // a string field would fail the UTF-8 check. The explicit length 2 keeps the leading
            // zero byte, which would otherwise end the literal.
            const std::string v = field->type() == FieldDescriptor::TYPE_BYTES
                                      ? std::string("\x00\xff", 2) + field->name() + std::to_string(k)
                                      : field->name() + " \xc3\xa9" + std::to_string(k);
            rep ? r->AddString(&message, field, v) : r->SetString(&message, field, v);
            break;
        }
        case FieldDescriptor::CPPTYPE_ENUM: {
            // The last listed value; a second entry holds a number the enumeration does not list.
            const auto* values = field->enum_type();
            int v = values->value(values->value_count() - 1)->number();
            // Zero is the default and would count as absent, so an enum whose last value is zero
            // gets an unlisted number as well. The second entry of field 4 has n = 5 and becomes
            // 1005.
            if (v == 0 || k == 1) v = 1000 + n;
            rep ? r->AddEnumValue(&message, field, v) : r->SetEnumValue(&message, field, v);
            break;
        }
        // FillEveryField creates and fills sub-messages itself and does not call this function for
        // them.
        case FieldDescriptor::CPPTYPE_MESSAGE: break;
    }
}

}  // namespace

// `high` holds the first digit of a pair, or -1 when none is waiting: for "0a" it is 0, then 0 *
// 16 + 10 gives the byte. Skipped characters do not break up a pair, so "0 a" reads the same. An
// odd digit at the end is dropped.
std::string Bytes(const std::string& hex) {
    std::string out;
    int high = -1;
    for (char c : hex) {
        const int v = HexDigit(c);
        if (v < 0) continue;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<char>(high * 16 + v));
            high = -1;
        }
    }
    return out;
}

std::string Hex(const std::string& bytes) {
    static const char* kDigits = "0123456789abcdef";
    std::string out;
    // Unsigned, so that 0xff shifts to 15; a negative char would index outside the digit table.
    for (unsigned char b : bytes) {
        if (!out.empty()) out.push_back(' ');
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 15]);
    }
    return out;
}

std::vector<const Descriptor*> MessagesOfFile(const std::string& path) {
    std::vector<const Descriptor*> types;
    const auto* file = google::protobuf::DescriptorPool::generated_pool()->FindFileByName(path);
    if (file == nullptr) return types;
    for (int i = 0; i < file->message_type_count(); ++i) Collect(file->message_type(i), types);
    return types;
}

int OneofVariantCount(const Descriptor* type) {
    std::vector<const Descriptor*> seen;
    return OneofVariants(type, seen);
}

void FillEveryField(Message& message, int oneof_choice, int depth) {
    const Descriptor* type = message.GetDescriptor();
    const Reflection* r = message.GetReflection();
    for (int i = 0; i < type->field_count(); ++i) {
        const FieldDescriptor* field = type->field(i);
        const auto* oneof = field->containing_oneof();
        // With three members, choice 4 sets the one at index 1. The others are skipped because
        // setting a member of a oneof clears the one set before it.
        if (oneof != nullptr && field->index_in_oneof() != oneof_choice % oneof->field_count()) continue;
        const int entries = field->is_repeated() ? 2 : 1;
        for (int k = 0; k < entries; ++k) {
            if (field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) {
                SetScalar(message, field, k);
                continue;
            }
            // Getting the sub-message already makes it present, even when depth 0 leaves it empty.
            Message* sub = field->is_repeated() ? r->AddMessage(&message, field) : r->MutableMessage(&message, field);
            // The second entry of a repeated field uses the next oneof choice, so the two entries
            // can hold different members. The falling depth ends the recursion for types that
            // contain themselves.
            if (depth > 0) FillEveryField(*sub, oneof_choice + k, depth - 1);
        }
    }
}

std::vector<std::string> AbsentFields(const Message& message) {
    std::vector<std::string> absent;
    const Descriptor* type = message.GetDescriptor();
    const Reflection* r = message.GetReflection();
    for (int i = 0; i < type->oneof_decl_count(); ++i)
        if (!r->HasOneof(message, type->oneof_decl(i))) absent.push_back(type->oneof_decl(i)->name());
    for (int i = 0; i < type->field_count(); ++i) {
        const FieldDescriptor* field = type->field(i);
        if (field->containing_oneof() != nullptr) continue;
        // Reflection does not allow HasField on repeated fields, hence the size. For a plain
        // proto3 scalar HasField means "not the default", which is why the filler avoids zero
        // values.
        const bool present = field->is_repeated() ? r->FieldSize(message, field) > 0 : r->HasField(message, field);
        if (!present) absent.push_back(field->name());
    }
    return absent;
}

namespace {
std::vector<std::string> g_log_lines;
google::protobuf::LogHandler* g_previous_handler = nullptr;

void CaptureLine(google::protobuf::LogLevel, const char*, int, const std::string& message) {
    g_log_lines.push_back(message);
}
}  // namespace

ProtobufLogCapture::ProtobufLogCapture() {
    g_log_lines.clear();
    // SetLogHandler returns the handler it replaces, and the destructor puts that one back.
    g_previous_handler = google::protobuf::SetLogHandler(&CaptureLine);
}

ProtobufLogCapture::~ProtobufLogCapture() { google::protobuf::SetLogHandler(g_previous_handler); }

// Refers to the shared list itself, so its contents change with each new log line and with
// clear().
const std::vector<std::string>& ProtobufLogCapture::lines() const { return g_log_lines; }

void ProtobufLogCapture::clear() { g_log_lines.clear(); }

}  // namespace quelt::schema_test
