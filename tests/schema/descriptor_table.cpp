/*
 * Parses a tab-separated table into plain row structs, then compares them with the protobuf
 * descriptors linked into the binary and returns the differences as text. Reading finishes before
 * comparing starts, and both append to one list, so faults of the table come ahead of schema
 * differences. A faulty row is dropped and reading goes on, which means one bad row can surface
 * again later as a schema difference. The comparison descends from file to messages and enums,
 * then to fields and values, and at each level pairs entries by name before looking at their
 * details.
 */
#include "descriptor_table.hpp"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>

namespace quelt::schema_test {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::EnumDescriptor;
using google::protobuf::EnumValueDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

// Cells stay text and are compared as text, so a table number has to be spelled as std::to_string
// prints it: "04" would differ from 4.
struct FieldRow {
    std::string name, number, label, type, type_name, oneof;
};
struct MessageRow {
    std::string name, index;
    std::vector<FieldRow> fields;
};
struct ValueRow {
    std::string name, number;
};
struct EnumRow {
    std::string name, index;
    std::vector<ValueRow> values;
};
// Messages and enums are flat lists here, with nested ones told apart by their full names; nesting
// itself is not stored.
struct FileRow {
    std::string path, package, imports;
    std::vector<MessageRow> messages;
    std::vector<EnumRow> enums;
};

// Keeps empty cells, so "a\t\tb" gives three cells and a trailing tab gives an empty last one.
// Even an empty line yields one cell, which is why cells[0] can be read without a size check.
std::vector<std::string> SplitTabs(const std::string& line) {
    std::vector<std::string> cells;
    std::string::size_type start = 0;
    while (true) {
        auto tab = line.find('\t', start);
        // On the last cell tab is npos, so the length is huge and substr cuts it at the end of the
        // line.
        cells.push_back(line.substr(start, tab - start));
        if (tab == std::string::npos) return cells;
        start = tab + 1;
    }
}

std::string Join(const std::vector<std::string>& names) {
    std::string joined;
    for (const auto& name : names) joined += (joined.empty() ? "" : ", ") + name;
    return joined;
}

std::string OrDash(const std::string& text) { return text.empty() ? "-" : text; }

// Reads the table; faults of the table itself go to `faults`.
std::vector<FileRow> ReadTable(std::istream& in, const std::string& origin, std::vector<std::string>& faults) {
    // The counts include the row kind itself: a field row is the word "field" plus seven values,
    // hence 8. A new row kind needs an entry here as well as a branch below, because the final
    // else takes whatever is left to be a value row.
    static const std::map<std::string, size_t> kColumns = {
        {"file", 4}, {"message", 3}, {"field", 8}, {"enum", 3}, {"value", 4}};
    std::vector<FileRow> files;
    std::string line;
    // The counter advances in the loop header, so skipped lines count too and reported numbers
    // match what an editor shows.
    for (int line_no = 1; std::getline(in, line); ++line_no) {
        // getline removes only the newline. With CRLF endings the carriage return would otherwise
        // stick to the last cell and make "-" unequal to "-".
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        const auto cells = SplitTabs(line);
        const std::string where = origin + ":" + std::to_string(line_no) + ": ";
        const auto columns = kColumns.find(cells[0]);
        if (columns == kColumns.end()) {
            faults.push_back(where + "unknown row kind '" + cells[0] + "'");
            continue;
        }
        // Has to precede the branches below, which index cells up to cells[7] without further
        // checks.
        if (cells.size() != columns->second) {
            faults.push_back(where + "'" + cells[0] + "' row needs " + std::to_string(columns->second) +
                             " columns, has " + std::to_string(cells.size()));
            continue;
        }
        if (cells[0] == "file") {
            files.push_back({cells[1], cells[2], cells[3], {}, {}});
            continue;
        }
        // Comes after the 'file' branch, since that row is what makes the list non-empty;
        // files.back() on an empty vector would be undefined.
        if (files.empty()) {
            faults.push_back(where + "'" + cells[0] + "' row before any 'file' row");
            continue;
        }
        FileRow& file = files.back();
        if (cells[0] == "message") {
            file.messages.push_back({cells[1], cells[2], {}});
        } else if (cells[0] == "enum") {
            file.enums.push_back({cells[1], cells[2], {}});
        } else if (cells[0] == "field") {
            // The owner is looked up by name among the messages of the current file only. Its row
            // must come earlier, but not directly before, so field rows may be appended at the end
            // of a file's section.
            auto owner = std::find_if(file.messages.begin(), file.messages.end(),
                                      [&](const MessageRow& m) { return m.name == cells[1]; });
            if (owner == file.messages.end()) {
                faults.push_back(where + "field of '" + cells[1] + "' before its 'message' row");
                continue;
            }
            owner->fields.push_back({cells[2], cells[3], cells[4], cells[5], cells[6], cells[7]});
        } else {
            auto owner = std::find_if(file.enums.begin(), file.enums.end(),
                                      [&](const EnumRow& e) { return e.name == cells[1]; });
            if (owner == file.enums.end()) {
                faults.push_back(where + "value of '" + cells[1] + "' before its 'enum' row");
                continue;
            }
            owner->values.push_back({cells[2], cells[3]});
        }
    }
    return files;
}

// Appends differences to a list owned by the caller, which must outlive this object. A difference
// does not stop the comparison, except that a file absent from the pool has nothing to compare.
class Comparison {
public:
    explicit Comparison(std::vector<std::string>& out) : out_(out) {}

    void File(const FileRow& row) {
        // The generated pool knows only files whose generated code is linked into this binary,
        // under the path given to protoc, so row.path must match that path exactly.
        const FileDescriptor* file = DescriptorPool::generated_pool()->FindFileByName(row.path);
        const std::string what = "file " + row.path;
        if (file == nullptr) {
            out_.push_back(what + ": not in the generated pool");
            return;
        }
        if (file->syntax() != FileDescriptor::SYNTAX_PROTO3) out_.push_back(what + ": not proto3");
        Expect(what + ": package", OrDash(file->package()), row.package);
        std::vector<std::string> imports;
        for (int i = 0; i < file->dependency_count(); ++i) imports.push_back(file->dependency(i)->name());
        // Import order counts, because both sides are compared as one joined string. The cell
        // "a.proto,b.proto" becomes "a.proto, b.proto" to match Join, while "-" has no comma and
        // passes through unchanged.
        Expect(what + ": imports", imports.empty() ? "-" : Join(imports), JoinCommas(row.imports));
        NoOptions(what, file->options().ByteSizeLong());
        if (file->service_count() != 0) out_.push_back(what + ": declares services");
        if (file->extension_count() != 0) out_.push_back(what + ": declares extensions");

        std::vector<const Descriptor*> messages;
        std::vector<const EnumDescriptor*> enums;
        // Top-level enums must be collected before the message walk appends nested ones; the other
        // way round, a correct table would be reported as out of order.
        for (int i = 0; i < file->enum_type_count(); ++i) enums.push_back(file->enum_type(i));
        for (int i = 0; i < file->message_type_count(); ++i) CollectMessages(file->message_type(i), messages, enums);

        OrderedList(what + " messages", messages, row.messages,
                    [&](const Descriptor* actual, const MessageRow& expected) { Message(actual, expected); });
        OrderedList(what + " enums", enums, row.enums,
                    [&](const EnumDescriptor* actual, const EnumRow& expected) { Enum(actual, expected); });
    }

private:
    static std::string JoinCommas(const std::string& cell) {
        std::string joined;
        for (char c : cell) joined += c == ',' ? std::string(", ") : std::string(1, c);
        return joined;
    }

    // Depth-first in declaration order; nested enums follow the top-level ones in message order.
    static void CollectMessages(const Descriptor* message, std::vector<const Descriptor*>& messages,
                                std::vector<const EnumDescriptor*>& enums) {
        // For a message A holding enum E and a nested B holding enum F, this gives messages A, A.B
        // and enums A.E, A.B.F. The entry type that protobuf creates for a map field is a nested
        // type too, so it would appear in the list.
        messages.push_back(message);
        for (int i = 0; i < message->enum_type_count(); ++i) enums.push_back(message->enum_type(i));
        for (int i = 0; i < message->nested_type_count(); ++i)
            CollectMessages(message->nested_type(i), messages, enums);
    }

    // Compares names and order of an actual and an expected list, then each pair of equal name.
    template <typename Actual, typename Expected, typename Each>
    void OrderedList(const std::string& what, const std::vector<Actual>& actual, const std::vector<Expected>& expected,
                     Each each) {
        std::vector<std::string> actual_names, expected_names;
        for (const auto& a : actual) actual_names.push_back(Name(a));
        for (const auto& e : expected) expected_names.push_back(e.name);
        // Order is judged only when neither side lacks a name, since one missing entry would make
        // the sequences differ anyway and add noise. A name listed twice in the table passes both
        // lookups but makes the lengths differ, so it shows up as an order difference.
        bool same_set = true;
        for (const auto& name : expected_names) {
            if (std::find(actual_names.begin(), actual_names.end(), name) == actual_names.end()) {
                out_.push_back(what + ": missing " + name);
                same_set = false;
            }
        }
        for (const auto& name : actual_names) {
            if (std::find(expected_names.begin(), expected_names.end(), name) == expected_names.end()) {
                out_.push_back(what + ": unexpected " + name);
                same_set = false;
            }
        }
        if (same_set && actual_names != expected_names)
            out_.push_back(what + ": order is " + Join(actual_names) + "; expected " + Join(expected_names));
        // Runs in table order, so detail lines follow the table rather than the schema. Names
        // found on one side only have been reported above and are skipped.
        for (const auto& e : expected) {
            auto a = std::find(actual_names.begin(), actual_names.end(), e.name);
            // actual_names was filled in step with actual, so a position in one is valid in the
            // other.
            if (a != actual_names.end()) each(actual[a - actual_names.begin()], e);
        }
    }

    // Messages and enums use full names because nested types in different parents may share a
    // short name. Fields and values are unique within their owner, and the table gives them by
    // short name.
    static std::string Name(const Descriptor* d) { return d->full_name(); }
    static std::string Name(const EnumDescriptor* d) { return d->full_name(); }
    static std::string Name(const FieldDescriptor* d) { return d->name(); }
    static std::string Name(const EnumValueDescriptor* d) { return d->name(); }

    void Expect(const std::string& what, const std::string& actual, const std::string& expected) {
        if (actual != expected) out_.push_back(what + " is " + actual + ", expected " + expected);
    }

    void NoOptions(const std::string& what, size_t options_size) {
        // Unset options serialize to zero bytes. Measuring the size covers whatever option is set,
        // without naming each one.
        if (options_size != 0) out_.push_back(what + ": has options");
    }

    void Message(const Descriptor* message, const MessageRow& row) {
        const std::string what = "message " + message->full_name();
        // The index counts siblings within the direct parent, so the first message nested in
        // another has index 0 wherever it stands in the flat list.
        Expect(what + ": index", std::to_string(message->index()), row.index);
        NoOptions(what, message->options().ByteSizeLong());
        if (message->extension_count() != 0 || message->extension_range_count() != 0)
            out_.push_back(what + ": declares extensions");
        std::vector<const FieldDescriptor*> fields;
        for (int i = 0; i < message->field_count(); ++i) fields.push_back(message->field(i));
        OrderedList(what + " fields", fields, row.fields,
                    [&](const FieldDescriptor* actual, const FieldRow& expected) { Field(actual, expected); });
    }

    void Field(const FieldDescriptor* field, const FieldRow& row) {
        const std::string what = "field " + field->full_name();
        Expect(what + ": number", std::to_string(field->number()), row.number);
        Expect(what + ": label",
               field->is_repeated()   ? "repeated"
               : field->is_required() ? "required"
                                      : "optional",
               row.label);
        Expect(what + ": type", field->type_name(), row.type);
        // At most one of the two descriptors below is non-null, and scalar fields have neither, so
        // they keep the dash.
        std::string type_name = "-";
        if (field->message_type() != nullptr) type_name = field->message_type()->full_name();
        if (field->enum_type() != nullptr) type_name = field->enum_type()->full_name();
        Expect(what + ": type name", type_name, row.type_name);
        // A proto3 field declared with the optional keyword sits in a synthetic oneof, so for a
        // field x this yields "_x" and not a dash.
        Expect(what + ": oneof", field->containing_oneof() ? field->containing_oneof()->name() : "-", row.oneof);
        NoOptions(what, field->options().ByteSizeLong());
        // json_name() returns a derived name when none was declared, so only has_json_name() can
        // tell the two apart.
        if (field->has_json_name()) out_.push_back(what + ": has an explicit JSON name");
    }

    void Enum(const EnumDescriptor* enumeration, const EnumRow& row) {
        const std::string what = "enum " + enumeration->full_name();
        Expect(what + ": index", std::to_string(enumeration->index()), row.index);
        NoOptions(what, enumeration->options().ByteSizeLong());
        std::vector<const EnumValueDescriptor*> values;
        for (int i = 0; i < enumeration->value_count(); ++i) values.push_back(enumeration->value(i));
        OrderedList(what + " values", values, row.values,
                    [&](const EnumValueDescriptor* actual, const ValueRow& expected) {
                        // Built by hand because protobuf scopes enum values beside their enum:
                        // full_name() would give basic_types.MPS, without the Device part.
                        const std::string value = "value " + enumeration->full_name() + "." + actual->name();
                        Expect(value + ": number", std::to_string(actual->number()), expected.number);
                        NoOptions(value, actual->options().ByteSizeLong());
                    });
    }

    std::vector<std::string>& out_;
};

}  // namespace

std::vector<std::string> FindSchemaMismatches(std::istream& table, const std::string& origin) {
    std::vector<std::string> mismatches;
    const auto files = ReadTable(table, origin, mismatches);
    // Without this, a table that is empty or holds only comments would compare nothing and pass.
    // When faults exist the result is non-empty already, so no line is added.
    if (files.empty() && mismatches.empty()) mismatches.push_back(origin + ": no 'file' row");
    Comparison comparison(mismatches);
    for (const auto& file : files) comparison.File(file);
    return mismatches;
}

std::vector<std::string> FindSchemaMismatches(const std::string& table_path) {
    std::ifstream in(table_path);
    if (!in) return {table_path + ": cannot open"};
    // The path doubles as the origin, so table faults read as path, line number and message.
    return FindSchemaMismatches(in, table_path);
}

void ExpectSchemaMatchesTable(const std::string& table_path) {
    // GoogleTest attributes each failure to this one source line, so the text alone has to say
    // which element differs.
    for (const auto& mismatch : FindSchemaMismatches(table_path)) ADD_FAILURE() << mismatch;
}

}  // namespace quelt::schema_test
