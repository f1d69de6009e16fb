// The compiled schema files against their committed descriptor tables, and the checker itself
// against doctored tables (a checker that finds nothing would pass every schema).
#include "tests/schema/descriptor_table.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "ai-schemas/basic_types.pb.h"

namespace quelt::schema_test {
namespace {

const std::string kTables = std::string(QUELT_TEST_DATA_DIR) + "/tables";

// Every table in tables/ is checked, so the table of a new schema file only has to be added there.
std::vector<std::string> TableFiles() {
    // Holds file stems without folder or extension, which serve both as test parameters and as
    // test names. The directory iterator throws if the folder cannot be opened.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(kTables))
        if (entry.path().extension() == ".tsv") names.push_back(entry.path().stem().string());
    // Directory iteration order is unspecified; sorting keeps the order of the tests stable
    // between machines.
    std::sort(names.begin(), names.end());
    return names;
}

class SchemaTable : public testing::TestWithParam<std::string> {};

TEST_P(SchemaTable, CompiledSchemaMatchesTable) { ExpectSchemaMatchesTable(kTables + "/" + GetParam() + ".tsv"); }

// The stem becomes the test name suffix, and GoogleTest accepts only letters, digits and
// underscores there, so a table called my-types.tsv would be rejected.
INSTANTIATE_TEST_SUITE_P(Tables, SchemaTable, testing::ValuesIn(TableFiles()),
                         [](const auto& info) { return info.param; });

// The suite above takes whatever files it finds, so a deleted table would just mean one test
// fewer. Naming these four makes such a loss a failure.
TEST(SchemaTableSet, HoldsTheFoundationFiles) {
    const auto tables = TableFiles();
    for (const char* name : {"basic_types", "binary_file_header", "graph", "model_metadata"})
        EXPECT_NE(std::find(tables.begin(), tables.end(), name), tables.end()) << name;
}

// A file that cannot be opened gives an empty string. The doctoring tests still fail then: a
// replacement finds no match, and an appending case no longer gets the lines it expects.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// One edit of a valid table together with the complete report it should cause.
struct Doctoring {
    // Also the test name suffix, so it must be unique among the cases and made of letters, digits
    // or underscores.
    const char* name;
    std::string from;  // replaced once in the basic_types table; empty: appended
    std::string to;
    // The whole result in order, not a selection: an additional line from the checker fails the
    // case too.
    std::vector<std::string> expected;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// Doctoring. Without it, failure output would show the parameter as raw bytes.
void PrintTo(const Doctoring& doctoring, std::ostream* os) { *os << doctoring.name; }

class DoctoredTable : public testing::TestWithParam<Doctoring> {};

TEST_P(DoctoredTable, ReportsEachDifference) {
    // Make sure the file is registered even when nothing else in this binary touched it yet.
    basic_types::QueltTensor::descriptor();
    // Read afresh for each case, so edits never add up.
    std::string table = ReadFile(kTables + "/basic_types.tsv");
    const auto& doctoring = GetParam();
    // Needs its own branch because find("") returns 0, and the replacement would then land in
    // front of the 'file' row instead of at the end.
    if (doctoring.from.empty()) {
        table += doctoring.to;
    } else {
        // Only the first match is replaced, so a pattern needs enough context to hit the intended
        // row. The tabs around "size" keep it from matching "sizes", for example.
        const auto at = table.find(doctoring.from);
        // Stops a case whose pattern no longer occurs in the table; otherwise the unedited table
        // would be checked and the cause would be hard to see.
        ASSERT_NE(at, std::string::npos) << doctoring.from;
        table.replace(at, doctoring.from.size(), doctoring.to);
    }
    // The short fixed origin keeps the expected fault lines independent of where the data folder
    // lies.
    std::istringstream in(table);
    EXPECT_THAT(FindSchemaMismatches(in, "t.tsv"), testing::ElementsAreArray(doctoring.expected));
}

// Must equal the table's own row character for character, since the Package and Imports cases
// search for it.
const std::string kFileRow = "file\tai-schemas/basic_types.proto\tbasic_types\t-\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, DoctoredTable,
    testing::Values(
        Doctoring{"Unchanged", "", "", {}},
        Doctoring{"Package",
                  kFileRow,
                  "file\tai-schemas/basic_types.proto\tbasic\t-\n",
                  {"file ai-schemas/basic_types.proto: package is basic_types, expected basic"}},
        Doctoring{"Imports",
                  kFileRow,
                  "file\tai-schemas/basic_types.proto\tbasic_types\ta.proto,b.proto\n",
                  {"file ai-schemas/basic_types.proto: imports is -, expected a.proto, b.proto"}},
        Doctoring{"FieldNumber",
                  "\tsize\t1\t",
                  "\tsize\t2\t",
                  {"field basic_types.TensorDimensionDescriptorMessage.size: number is 1, expected 2"}},
        Doctoring{"FieldLabel",
                  "\tsizes\t6\trepeated\t",
                  "\tsizes\t6\toptional\t",
                  {"field basic_types.QueltTensor.sizes: label is repeated, expected optional"}},
        Doctoring{"FieldType",
                  "\ttokenizer\t2\toptional\tint32\t",
                  "\ttokenizer\t2\toptional\tint64\t",
                  {"field basic_types.StringToTokenizeMessage.tokenizer: type is int32, expected int64"}},
        Doctoring{"FieldTypeName",
                  "\torder\t4\toptional\tenum\tbasic_types.OrderMessage\t",
                  "\torder\t4\toptional\tenum\tbasic_types.DataTypeMessage\t",
                  {"field basic_types.QueltTensor.order: type name is basic_types.OrderMessage, "
                   "expected basic_types.DataTypeMessage"}},
        Doctoring{"FieldOneof",
                  "\ttext\t1\toptional\tstring\t-\t-",
                  "\ttext\t1\toptional\tstring\t-\tchoice",
                  {"field basic_types.StringToTokenizeMessage.text: oneof is -, expected choice"}},
        Doctoring{"FieldNotInTable",
                  "field\tbasic_types.ModelOutputDimensionDescriptorMessage\toutput_mode\t4\toptional\tbool\t-\t-\n",
                  "",
                  {"message basic_types.ModelOutputDimensionDescriptorMessage fields: unexpected output_mode"}},
        Doctoring{"FieldMissing",
                  "",
                  "field\tbasic_types.StringToTokenizeMessage\textra\t3\toptional\tint32\t-\t-\n",
                  {"message basic_types.StringToTokenizeMessage fields: missing extra"}},
        Doctoring{"FieldOrder",
                  "field\tbasic_types.StringToTokenizeMessage\ttext\t1\toptional\tstring\t-\t-\n"
                  "field\tbasic_types.StringToTokenizeMessage\ttokenizer\t2\toptional\tint32\t-\t-\n",
                  "field\tbasic_types.StringToTokenizeMessage\ttokenizer\t2\toptional\tint32\t-\t-\n"
                  "field\tbasic_types.StringToTokenizeMessage\ttext\t1\toptional\tstring\t-\t-\n",
                  {"message basic_types.StringToTokenizeMessage fields: order is text, tokenizer; "
                   "expected tokenizer, text"}},
        Doctoring{"MessageOrder",
                  "message\tbasic_types.StringToTokenizeMessage\t3\nmessage\tbasic_types.QueltTensor\t4\n",
                  "message\tbasic_types.QueltTensor\t3\nmessage\tbasic_types.StringToTokenizeMessage\t4\n",
                  {"file ai-schemas/basic_types.proto messages: order is "
                   "basic_types.TensorDimensionDescriptorMessage, basic_types.ModelInputDimensionDescriptorMessage, "
                   "basic_types.ModelOutputDimensionDescriptorMessage, basic_types.StringToTokenizeMessage, "
                   "basic_types.QueltTensor, basic_types.TensorNormalizationMessage; expected "
                   "basic_types.TensorDimensionDescriptorMessage, basic_types.ModelInputDimensionDescriptorMessage, "
                   "basic_types.ModelOutputDimensionDescriptorMessage, basic_types.QueltTensor, "
                   "basic_types.StringToTokenizeMessage, basic_types.TensorNormalizationMessage",
                   "message basic_types.QueltTensor: index is 4, expected 3",
                   "message basic_types.StringToTokenizeMessage: index is 3, expected 4"}},
        Doctoring{"MessageMissing",
                  "",
                  "message\tbasic_types.Extra\t6\n",
                  {"file ai-schemas/basic_types.proto messages: missing basic_types.Extra"}},
        Doctoring{"EnumNotInTable",
                  "enum\tbasic_types.Device\t1\n",
                  "",
                  {"t.tsv:55: value of 'basic_types.Device' before its 'enum' row",
                   "t.tsv:56: value of 'basic_types.Device' before its 'enum' row",
                   "t.tsv:57: value of 'basic_types.Device' before its 'enum' row",
                   "t.tsv:58: value of 'basic_types.Device' before its 'enum' row",
                   "file ai-schemas/basic_types.proto enums: unexpected basic_types.Device"}},
        Doctoring{"EnumIndex",
                  "enum\tbasic_types.Device\t1\n",
                  "enum\tbasic_types.Device\t0\n",
                  {"enum basic_types.Device: index is 1, expected 0"}},
        Doctoring{"ValueNumber", "\tMPS\t2\n", "\tMPS\t3\n", {"value basic_types.Device.MPS: number is 2, expected 3"}},
        Doctoring{
            "ValueMissing", "", "value\tbasic_types.Device\tTPU\t4\n", {"enum basic_types.Device values: missing TPU"}},
        Doctoring{"TableFaults",
                  "",
                  "frobnicate\tx\n"
                  "field\tbasic_types.QueltTensor\tsizes\t6\n"
                  "field\tbasic_types.Nowhere\tx\t1\toptional\tint32\t-\t-\n",
                  {"t.tsv:120: unknown row kind 'frobnicate'", "t.tsv:121: 'field' row needs 8 columns, has 4",
                   "t.tsv:122: field of 'basic_types.Nowhere' before its 'message' row"}},
        Doctoring{
            "FileNotCompiled", "", "file\tnowhere.proto\t-\t-\n", {"file nowhere.proto: not in the generated pool"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DescriptorTable, RowsBeforeAnyFileRowAreFaults) {
    std::istringstream in("# comment\n\nmessage\tbasic_types.QueltTensor\t4\n");
    EXPECT_THAT(FindSchemaMismatches(in, "t.tsv"),
                testing::ElementsAre("t.tsv:3: 'message' row before any 'file' row"));
}

// Relies on there being no none.tsv in the tables folder. The failed open returns at once, so its
// line is the whole result.
TEST(DescriptorTable, MissingTableFileIsAFault) {
    EXPECT_THAT(FindSchemaMismatches(kTables + "/none.tsv"), testing::ElementsAre(kTables + "/none.tsv: cannot open"));
}

}  // namespace
}  // namespace quelt::schema_test
