// Every message type of the foundation schema files, filled through reflection, survives
// serialise -> parse unchanged with every field present; with all fields at their defaults it
// serialises to nothing.
#include <google/protobuf/message.h>
#include <google/protobuf/util/message_differencer.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "ai-schemas/basic_types.pb.h"
#include "ai-schemas/model_metadata.pb.h"
#include "binary_file_header.pb.h"
#include "source/computation_graph/schema/graph.pb.h"
#include "source/computation_graph/schema/slim/generated/all_proto.pb.h"
#include "tests/schema/schema_test_support.hpp"

namespace quelt::schema_test {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::Message;
using google::protobuf::MessageFactory;
using google::protobuf::util::MessageDifferencer;

// Message counts per file: a type added to or dropped from a file must show up here too.
struct SchemaFile {
    // Has to equal the name the file is registered under in the generated pool; with any other
    // spelling MessagesOfFile finds no types and the count check fails.
    const char* path;
    // Nested message types count too, because MessagesOfFile collects them.
    size_t message_count;
};

const SchemaFile kFiles[] = {
    {"ai-schemas/basic_types.proto", 6},
    {"source/computation_graph/schema/graph.proto", 19},
    {"ai-schemas/model_metadata.proto", 12},
    {"binary_file_header.proto", 2},
    {"source/computation_graph/schema/slim/generated/all_proto.proto", 91},
};

// A path that is not found adds no types and raises no error here, so the round-trip tests would
// just shrink; the count test is what notices.
std::vector<const Descriptor*> AllTypes() {
    // Touch one class per file so that the schema library is loaded and its files registered.
    basic_types::QueltTensor::descriptor();
    model_graph::Graph::descriptor();
    model_metadata::ExportedModel::descriptor();
    PayloadHeaderMessage::descriptor();
    model_graph_nodes::AddOp::descriptor();
    std::vector<const Descriptor*> types;
    for (const auto& file : kFiles) {
        const auto of_file = MessagesOfFile(file.path);
        types.insert(types.end(), of_file.begin(), of_file.end());
    }
    return types;
}

// The factory keeps ownership of the prototype, while the message from New() belongs to the
// caller. `type` has to come from the generated pool, as the descriptors from AllTypes do.
std::unique_ptr<Message> NewOf(const Descriptor* type) {
    const Message* prototype = MessageFactory::generated_factory()->GetPrototype(type);
    return std::unique_ptr<Message>(prototype->New());
}

// gtest accepts only letters, digits and underscores in parameter names, so "model_graph.Node"
// becomes "model_graph_Node".
std::string TestName(const testing::TestParamInfo<const Descriptor*>& info) {
    std::string name = info.param->full_name();
    for (char& c : name)
        if (c == '.') c = '_';
    return name;
}

TEST(SchemaFiles, DeclareTheExpectedNumberOfMessages) {
    // Called for its side effect: the files must be registered before MessagesOfFile looks them
    // up.
    AllTypes();
    for (const auto& file : kFiles) EXPECT_EQ(MessagesOfFile(file.path).size(), file.message_count) << file.path;
}

class EveryMessage : public testing::TestWithParam<const Descriptor*> {};

TEST_P(EveryMessage, RoundTripsWithEveryFieldSet) {
    const Descriptor* type = GetParam();
    // If the largest reachable oneof has three members, choices 0, 1 and 2 run; smaller oneofs
    // wrap round. A type without oneofs gets one pass.
    for (int choice = 0; choice < OneofVariantCount(type); ++choice) {
        SCOPED_TRACE("oneof choice " + std::to_string(choice));
        auto original = NewOf(type);
        FillEveryField(*original, choice);
        // A field the filler missed would be absent from both messages and still compare equal, so
        // the filling itself is checked first.
        EXPECT_THAT(AbsentFields(*original), testing::IsEmpty());

        const std::string bytes = original->SerializeAsString();
        EXPECT_EQ(bytes.size(), original->ByteSizeLong());
        auto parsed = NewOf(type);
        ASSERT_TRUE(parsed->ParseFromString(bytes));
        std::string difference;
        MessageDifferencer differencer;
        // Has to be set before Compare, which writes the differences into the string as it finds
        // them.
        differencer.ReportDifferencesToString(&difference);
        EXPECT_TRUE(differencer.Compare(*original, *parsed)) << difference;
        EXPECT_THAT(AbsentFields(*parsed), testing::IsEmpty());
        EXPECT_EQ(parsed->SerializeAsString(), bytes);
    }
}

TEST_P(EveryMessage, AllDefaultsSerialiseToNothing) {
    auto message = NewOf(GetParam());
    EXPECT_EQ(message->ByteSizeLong(), 0u);
    EXPECT_EQ(message->SerializeAsString(), "");
    auto parsed = NewOf(GetParam());
    // Filled first so that the empty parse has something to clear; on a fresh message the checks
    // below would prove nothing.
    FillEveryField(*parsed);
    ASSERT_TRUE(parsed->ParseFromString(""));  // parsing replaces what was there
    EXPECT_TRUE(MessageDifferencer::Equals(*parsed, *message));
    EXPECT_EQ(parsed->ByteSizeLong(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Schemas, EveryMessage, testing::ValuesIn(AllTypes()), TestName);

}  // namespace
}  // namespace quelt::schema_test
