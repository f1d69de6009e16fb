// Checks the compiled schema files against a committed descriptor table.
//
// A table is a tab-separated text file, one row per line; blank lines and lines starting with
// '#' are skipped. Every row after a `file` row belongs to that file:
//
//   file     <path relative to the schema root>  <package or ->  <imports, comma-separated, or ->
//   message  <full.MessageName>  <index among its siblings (top-level or nested)>
//   field    <full.MessageName>  <field_name>  <number>  <optional|repeated>
//            <int32|int64|uint32|uint64|sint32|fixed32|float|double|bool|string|bytes|message|enum>
//            <type full name or ->  <oneof name or ->
//   enum     <full.EnumName>  <index among its siblings>
//   value    <full.EnumName>  <VALUE_NAME>  <number>
//
// Messages are listed depth-first in declaration order (each message, then its nested ones);
// enums top-level first, then those nested in messages, in message order; fields and values in
// declaration order. For each file the checker compares, against the runtime's
// generated descriptor pool: syntax (proto3), package, imports, the complete ordered lists of
// messages and enums, every message's complete ordered field list and every enum's complete
// ordered value list, and that no file, message, field, enum or value carries options (nor an
// explicit JSON name), services or extensions.
#pragma once

#include <istream>
#include <string>
#include <vector>

namespace quelt::schema_test {

// One line per difference (table faults included, prefixed with "<origin>:<line>: ");
// empty when the compiled schemas match the table.
std::vector<std::string> FindSchemaMismatches(std::istream& table, const std::string& origin);

// Same, reading the table from a file; a file that cannot be opened is one difference.
std::vector<std::string> FindSchemaMismatches(const std::string& table_path);

// GoogleTest check: records one non-fatal failure per difference.
void ExpectSchemaMatchesTable(const std::string& table_path);

}  // namespace quelt::schema_test
