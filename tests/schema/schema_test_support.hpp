// Helpers shared by the schema tests: hex byte strings, a reflection filler that sets every
// field of any message, and a capture of the protobuf runtime's log lines.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <string>
#include <vector>

namespace quelt::schema_test {

// "0a 04 08 07" -> the four bytes; anything but hex digits is skipped.
std::string Bytes(const std::string& hex);

// The bytes as lower-case hex pairs separated by single spaces.
std::string Hex(const std::string& bytes);

// Every message type of the compiled schema file at `path` (relative to the schema root),
// nested ones included, depth-first in declaration order; empty when the file is unknown.
std::vector<const google::protobuf::Descriptor*> MessagesOfFile(const std::string& path);

// The largest member count of any oneof reachable from `type` (itself or through sub-messages);
// 1 when there is none. FillEveryField with choices 0 .. count-1 sets every member once.
int OneofVariantCount(const google::protobuf::Descriptor* type);

// Sets every field of `message` to a value other than its default, each field's value derived
// from its number so that swapped fields differ: negative signed integers (ten-byte varints),
// top-range unsigned ones, fractional floats, non-ASCII UTF-8 strings, bytes with 0x00 and 0xff,
// the enum's last value plus an unlisted number in repeated enums. Repeated fields get two
// entries. Sub-messages are filled `depth` levels deep and left present but empty below. Of each
// oneof only member `oneof_choice` modulo its member count is set.
void FillEveryField(google::protobuf::Message& message, int oneof_choice = 0, int depth = 4);

// Names of the fields of `message` (this level only) that are absent: unset singular fields and
// empty repeated ones. A oneof counts as one field, absent when no member is set.
std::vector<std::string> AbsentFields(const google::protobuf::Message& message);

// Collects the protobuf runtime's log lines while it lives (not thread-safe, like the runtime's
// log handler itself).
class ProtobufLogCapture {
public:
    ProtobufLogCapture();
    ~ProtobufLogCapture();
    ProtobufLogCapture(const ProtobufLogCapture&) = delete;
    ProtobufLogCapture& operator=(const ProtobufLogCapture&) = delete;

    const std::vector<std::string>& lines() const;
    void clear();
};

}  // namespace quelt::schema_test
