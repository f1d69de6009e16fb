// Writes all_proto.proto, the parameter messages of the graph operations, from the operation
// table <quelt/ops/op_table.def>: one message per class, in the order of the classes' message
// indices, parameter i as field 2i-1 and its has-flag twin is_<name>_set as field 2i. A
// parameter's field type comes from its kind (the C++ type written in the table) unless the
// table gives a wire type of its own.
//
//   generate_all_proto <output file>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "quelt/core/macro_map.hpp"

namespace {

// Both members are the table's own text, made by the # operator. The type's spelling therefore
// matters: it is looked up as is in kind_wire_types(), where "std::int32_t" is found and "int32_t"
// is not.
struct Parameter {
    std::string type;
    std::string name;
};

struct Operation {
    std::string name;
    std::vector<Parameter> parameters;
    // Stays -1 until QUELT_OP_MESSAGE sets it; write_proto refuses an operation left at -1.
    int index = -1;
    // Parameter name to field type; an entry here takes the place of the type the parameter's kind
    // would give.
    std::map<std::string, std::string> wire_types;
};

// A table entry is a parenthesised group, so writing it after the second macro's name makes it
// that macro's argument list: (bool, flag, x) becomes Parameter{"bool", "flag"}, and whatever
// follows the name is dropped.
#define QUELT_GEN_PARAMETER(entry) QUELT_GEN_PARAMETER_ entry
#define QUELT_GEN_PARAMETER_(T, name, ...) \
    Parameter { #T, #name }

std::vector<Operation> table() {
    std::vector<Operation> operations;
// Each begin macro appends an operation, and the two macros after them change operations.back(). A
// message or wire-type line must therefore follow its own class's begin line before the next one
// starts; its Class argument is not compared.
#define QUELT_OP_BEGIN(Class, Rule, ...) \
    operations.push_back(Operation{#Class, {QUELT_MAP(QUELT_GEN_PARAMETER, QUELT_SEP_COMMA, __VA_ARGS__)}, -1, {}});
#define QUELT_OP_BEGIN_EMPTY(Class, Rule) operations.push_back(Operation{#Class, {}, -1, {}});
#define QUELT_OP_MESSAGE(Class, Index) operations.back().index = Index;
#define QUELT_OP_WIRE_TYPE(Class, name, type) operations.back().wire_types[#name] = #type;
#include "quelt/ops/op_table_expand.hpp"
    return operations;
}

// The field type of each parameter kind; NodeList and Int64List are repeated fields.
const std::map<std::string, std::string>& kind_wire_types() {
    static const std::map<std::string, std::string> types{
        {"NodePtr", "model_graph.NodeId"},
        {"NodeList", "repeated model_graph.NodeId"},
        {"IndexList", "model_graph.QueltIndexVec"},
        {"Int64List", "repeated int64"},
        {"ByteList", "bytes"},
        {"std::string", "string"},
        {"bool", "bool"},
        {"float", "float"},
        {"double", "double"},
        {"std::int32_t", "int32"},
        {"std::uint8_t", "int32"},
        {"cv::Mat", "model_graph.CvMat"},
        {"MemoryPtr", "model_graph.RawMemoryObject"},
        {"FetcherPtr", "model_graph.RawMemoryFetcher"},
        {"ml_core::QueltHash", "model_graph.QueltHash"},
        {"ml_core::LAB_NORMS", "model_graph.LabNorms"},
        {"ml_core::InferenceArgsCollection", "model_graph.InferenceArgsCollection"},
        {"ml_core::DeviceEnum", "basic_types.Device"},
        {"ml_core::DataTypeEnum", "basic_types.DataTypeMessage"},
        {"ml_core::OrderEnum", "basic_types.OrderMessage"},
        {"ml_core::ColorFormatEnum", "basic_types.ColorFormatMessage"},
        {"ml_core::ValueRangeEnum", "basic_types.NormalizationEnumMessage"},
        // The resizing and padding modes are not enumerations of the schema.
        {"ml_core::Interpolation", "int64"},
        {"ml_core::PADDING_MODE", "int64"},
    };
    return types;
}

const char* const kHeader =
    "// Parameter messages of the graph operations: one message per operation, named like the\n"
    "// operation's node class. Parameter i is field 2i-1; field 2i is its has-flag twin\n"
    "// is_<name>_set, of the same type and label, which no writer sets and no reader reads\n"
    "// (the constructor variant in model_graph.Node.used_constructor_id says which\n"
    "// parameters a reader takes). Node inputs are model_graph.NodeId references.\n"
    "//\n"
    "// The declaration order fixes each message's index in the file descriptor: append new\n"
    "// messages at the end and never renumber a field.\n"
    "syntax = \"proto3\";\n"
    "\n"
    "package model_graph_nodes;\n"
    "\n"
    "import \"ai-schemas/basic_types.proto\";\n"
    "import \"source/computation_graph/schema/graph.proto\";\n";

bool fail(const std::string& text) {
    std::cerr << "generate_all_proto: " << text << "\n";
    return false;
}

// Returns false after reporting the first problem, at which point `out` may already hold part of
// the text.
bool write_proto(const std::vector<Operation>& operations, std::ostream& out) {
    // With n operations, indices limited to 0..n-1 and no index used twice, every slot ends up
    // filled, so the writing loop can dereference without a null check. For three operations, 0,
    // 1, 3 fails the range test and 0, 2, 2 the sharing test.
    std::vector<const Operation*> by_index(operations.size(), nullptr);
    for (const Operation& operation : operations) {
        if (operation.index < 0 || operation.index >= static_cast<int>(operations.size()))
            return fail(operation.name + " has no message index between 0 and " +
                        std::to_string(operations.size() - 1));
        if (by_index[operation.index] != nullptr)
            return fail(operation.name + " and " + by_index[operation.index]->name + " share message index " +
                        std::to_string(operation.index));
        by_index[operation.index] = &operation;
    }
    out << kHeader;
    for (const Operation* operation : by_index) {
        out << "\nmessage " << operation->name << " {\n";
        // A copy from which each override is struck once a parameter uses it; what remains names
        // no parameter of the operation.
        std::map<std::string, std::string> unused = operation->wire_types;
        // Numbers follow from position alone, two per parameter: the third gets 5 and its twin 6.
        // Inserting or removing a parameter before others renumbers all that follow.
        int number = 1;
        for (const Parameter& parameter : operation->parameters) {
            std::string type;
            const auto own = operation->wire_types.find(parameter.name);
            // The override is tried first, so a parameter that has one may be of a kind missing
            // from kind_wire_types().
            if (own != operation->wire_types.end()) {
                type = own->second;
                unused.erase(parameter.name);
            } else {
                const auto kind = kind_wire_types().find(parameter.type);
                if (kind == kind_wire_types().end())
                    return fail(operation->name + "." + parameter.name + ": no field type for the parameter type " +
                                parameter.type);
                type = kind->second;
            }
            out << "  " << type << " " << parameter.name << " = " << number++ << ";\n";
            out << "  " << type << " is_" << parameter.name << "_set = " << number++ << ";\n";
        }
        if (!unused.empty()) return fail(operation->name + " has no parameter " + unused.begin()->first);
        out << "}\n";
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fail("usage: generate_all_proto <output file>");
        return 2;
    }
    // Built fully in memory, so a failing table leaves the output file as it was.
    std::ostringstream text;
    if (!write_proto(table(), text)) return 1;
    // Written only when it changes, so that protoc and everything after it run only then.
    std::ifstream existing(argv[1], std::ios::binary);
    std::ostringstream old;
    old << existing.rdbuf();
    // A file that could not be opened leaves `existing` failed and goes on to the write.
    if (existing && old.str() == text.str()) return 0;
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out << text.str();
    // Closing flushes the buffered text, so the test below also catches a write that fails only
    // then.
    out.close();
    return out ? 0 : (fail(std::string("cannot write ") + argv[1]), 1);
}
