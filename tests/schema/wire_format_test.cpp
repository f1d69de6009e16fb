// Exact wire bytes of the foundation messages, worked out by hand from the field numbers and
// the wire format, and the runtime behaviours that other code relies on: packed repeated
// fields read either way, unknown fields kept, strings checked for UTF-8 naming the field,
// enumerations open to unlisted numbers.
#include <google/protobuf/util/message_differencer.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>

#include "ai-schemas/basic_types.pb.h"
#include "ai-schemas/model_metadata.pb.h"
#include "binary_file_header.pb.h"
#include "source/computation_graph/schema/graph.pb.h"
#include "tests/schema/golden_bytes.hpp"
#include "tests/schema/schema_test_support.hpp"

namespace quelt::schema_test {
namespace {

using google::protobuf::Message;
using google::protobuf::util::MessageDifferencer;

class GoldenBytes : public testing::TestWithParam<Golden> {};

// Each case runs the full check in both directions, so the hex must be the canonical output:
// fields in number order and repeated numbers packed.
TEST_P(GoldenBytes, SerialiseExactlyAndParseBack) { ExpectGoldenBytes(GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    Wire, GoldenBytes,
    testing::Values(
        // -1 in an int32 is sign-extended to a ten-byte varint.
        Golden{"NegativeInt32", Make<basic_types::TensorDimensionDescriptorMessage>([](auto& m) { m.set_size(-1); }),
               "08 ff ff ff ff ff ff ff ff ff 01"},
        // Lanes with the top bit set take ten bytes; a zero lane (c) is not written.
        Golden{"NegativeInt64Lanes", Make<model_graph::QueltHash>([](auto& m) {
                   // Field 1, tag 08. Seen as 64 unsigned bits, -2 has all bits set but the
                   // lowest, so the varint starts with fe and ends with 01 for the topmost bit.
                   m.set_a(-2);
                   m.set_b(1);
                   // Only bit 63 is set. Nine groups of seven zero bits cover bits 0 to 62, giving
                   // nine 80 bytes, and the last byte 01 carries bit 63.
                   m.set_d(std::numeric_limits<int64_t>::min());
               }),
               "08 fe ff ff ff ff ff ff ff ff 01 10 01 20 80 80 80 80 80 80 80 80 80 01"},
        // children_ids packed in one length-delimited record: 1, 300 (ac 02), -1 (ten bytes).
        Golden{"NodePackedChildren", Make<model_graph::Node>([](auto& m) {
                   m.set_id(5);
                   m.set_name("AddOp");
                   // The length is given because the content is binary. On the wire it is simply
                   // 1a 02 followed by the two bytes.
                   m.set_serialized_params(std::string("\x08\x01", 2));
                   m.add_children_ids(1);
                   // 300 is 2 * 128 + 44. The low group 44 (2c) with the continuation bit is ac,
                   // then comes 02.
                   m.add_children_ids(300);
                   // The packed record is 1 + 2 + 10 = 13 bytes long, hence the length 0d after
                   // tag 22.
                   m.add_children_ids(-1);
                   m.set_used_constructor_id(2);
               }),
               "08 05 12 05 41 64 64 4f 70 1a 02 08 01 22 0d 01 ac 02 ff ff ff ff ff ff ff ff ff 01 28 02"},
        Golden{"PackedBackends", Make<model_metadata::ExportedModel>([](auto& m) {
                   // Tag 62 is field 12, length-delimited (12 * 8 + 2 = 98). The entries keep the
                   // order in which they were added, 07 before 05, and are not sorted by number.
                   m.add_backends(basic_types::TORCHSCRIPT_CPU_FP32);
                   m.add_backends(basic_types::ONNX_CPU_FP32);
                   m.set_has_onnx(true);
               }),
               "62 02 07 05 70 01"},
        // Packed int64 sizes, and the hash sub-message present though empty.
        Golden{"RawMemoryMetadata", Make<model_graph::RawMemoryMetadata>([](auto& m) {
                   m.set_order(basic_types::BCHW);
                   for (int64_t s : {1, 3, 4, 5}) m.add_memory_sizes(s);
                   // Calling the mutable accessor is enough to make the sub-message present, which
                   // writes tag 32 with length 0.
                   m.mutable_hash();
               }),
               "08 01 2a 04 01 03 04 05 32 00"},
        Golden{"SavedTensor", Make<basic_types::QueltTensor>([](auto& m) {
                   // Without the length the literal would end at its zero byte and the field would
                   // be empty, and so not written.
                   m.set_torch_tensor(std::string("\x00\xff", 2));
                   m.set_color_format(basic_types::BGR);
                   m.set_value_range(basic_types::ZERO_TO_255);
                   m.set_order(basic_types::BCHW);
                   m.set_data_type(basic_types::FLOAT_32);
                   // The setters above do not run in wire order; the serialiser writes by field
                   // number, so order (field 4) comes before these sizes (field 6).
                   for (int s : {1, 3, 4, 5}) m.add_sizes(s);
               }),
               "0a 02 00 ff 10 06 18 04 20 01 28 01 32 04 01 03 04 05"},
        Golden{"GraphNestedNode", Make<model_graph::Graph>([](auto& m) {
                   // The node takes 2 bytes for its id and 8 for its name (tag, length and six
                   // letters), so its length is 0a. The last_node_id follows outside it as 10 01.
                   auto* node = m.add_nodes();
                   node->set_id(1);
                   node->set_name("NoneOp");
                   m.set_last_node_id(1);
               }),
               "0a 0a 08 01 12 06 4e 6f 6e 65 4f 70 10 01"},
        // multi_args was created through its mutable accessor and left empty: tag and length 0.
        Golden{"InferenceArgsEmptyPresentPart", Make<model_graph::InferenceArgsCollection>([](auto& m) {
                   // The inner message is 4a 01 07: field 9 as a packed record with a single
                   // entry. That makes three bytes, hence 0a 03.
                   m.mutable_inference_args()->add_backends(basic_types::TORCHSCRIPT_CPU_FP32);
                   m.set_mode(1);
                   m.mutable_multi_args();
               }),
               "0a 03 4a 01 07 10 01 1a 00"},
        Golden{"HeaderWithEmptyMagicNumbers", Make<PayloadHeaderMessage>([](auto& m) { m.mutable_magic_numbers(); }),
               "0a 00"},
        Golden{"HeaderFull", Make<PayloadHeaderMessage>([](auto& m) {
                   // An unsigned 32-bit value is not sign-extended, so even the largest takes five
                   // bytes, ff ff ff ff 0f. With its tag and the two bytes of magic_number_3 the
                   // sub-message is 8 bytes long.
                   m.mutable_magic_numbers()->set_magic_number_0(0xffffffffu);
                   m.mutable_magic_numbers()->set_magic_number_3(1);
                   // 1000 is 7 * 128 + 104. The low group 104 (68) with the continuation bit is
                   // e8, then comes 07.
                   m.set_payload_size(1000);
                   m.set_before_after_add(12);
                   // This field is signed, so -1 takes ten bytes, unlike the unsigned magic number
                   // above.
                   m.set_user_flag(-1);
               }),
               "0a 08 08 ff ff ff ff 0f 20 01 28 e8 07 30 0c 38 ff ff ff ff ff ff ff ff ff 01"},
        Golden{"OneofFloat", Make<model_metadata::ElementOptionsMessage>([](auto& m) { m.set_float_entry(1.5f); }),
               "1d 00 00 c0 3f"},
        // A oneof member has presence: set to its default it is still written.
        Golden{"OneofIntegerZero", Make<model_metadata::ElementOptionsMessage>([](auto& m) { m.set_integer_entry(0); }),
               "10 00"},
        Golden{"OneofDeviceCpu",
               Make<model_metadata::ElementOptionsMessage>([](auto& m) { m.set_device(basic_types::CPU); }), "48 00"},
        Golden{"OneofLastSetWins", Make<model_metadata::ElementOptionsMessage>([](auto& m) {
                   // Setting integer_entry afterwards clears the text, so no trace of "x" reaches
                   // the wire.
                   m.set_text("x");
                   m.set_integer_entry(7);
               }),
               "10 07"},
        Golden{"OneofEmptyRawBytes", Make<model_metadata::ModelPayloadMessage>([](auto& m) { m.set_raw_bytes(""); }),
               "12 00"},
        Golden{"OutputWithTensorContent", Make<model_metadata::OutputMessage>([](auto& m) {
                   // Lengths add up from the inside: the size entry is 08 03 (2 bytes), the tensor
                   // is 18 01 plus 32 02 08 03 (6 bytes), and the content adds tag and length to
                   // make 8.
                   auto* tensor = m.mutable_content()->mutable_meta_tensor();
                   tensor->set_order(basic_types::BCHW);
                   tensor->add_sizes()->set_size(3);
               }),
               "12 08 32 06 18 01 32 02 08 03"},
        Golden{"LabNormsDoubles", Make<model_graph::LabNorms>([](auto& m) {
                   // Doubles are written as eight bytes, lowest first: 100.0 is
                   // 0x4059000000000000, so the 59 40 comes last. Tags 09, 11 and 19 are fields 1
                   // to 3 with the 64-bit wire type.
                   m.set_l_norm(100.0);
                   m.set_l_cent(50.0);
                   m.set_ab_norm(110.0);
               }),
               "09 00 00 00 00 00 00 59 40 11 00 00 00 00 00 00 49 40 19 00 00 00 00 00 80 5b 40"},
        Golden{"OnnxFloat", Make<model_metadata::OnnxModelMessage>([](auto& m) { m.set_deprecated_2(-0.5f); }),
               "45 00 00 00 bf"},
        // Open enumeration: a negative number is kept and written as a ten-byte varint.
        Golden{"NegativeIndexType",
               Make<model_graph::QueltIndex>([](auto& m) { m.set_type(static_cast<model_graph::QueltIndexType>(-1)); }),
               "08 ff ff ff ff ff ff ff ff ff 01"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WireFormat, RepeatedScalarsParseUnpackedAndMixed) {
    model_graph::Node node;
    // Unpacked entries 1 and 2, then a packed record holding 3.
    ASSERT_TRUE(node.ParseFromString(Bytes("20 01 20 02 22 01 03")));
    // Both encodings of the field append to one list, in the order in which they appear on the
    // wire.
    EXPECT_THAT(node.children_ids(), testing::ElementsAre(1, 2, 3));
    // Tag 20 is field 4 as a single varint, 22 the same field length-delimited. Whichever form was
    // read, one packed record is written.
    EXPECT_EQ(Hex(node.SerializeAsString()), "22 03 01 02 03");

    model_metadata::ExportedModel record;
    // The same for an enum list: tag 60 is field 12 as a single varint, and 62 is its packed form.
    ASSERT_TRUE(record.ParseFromString(Bytes("60 07 60 05")));
    EXPECT_THAT(record.backends(), testing::ElementsAre(basic_types::TORCHSCRIPT_CPU_FP32, basic_types::ONNX_CPU_FP32));
    EXPECT_EQ(Hex(record.SerializeAsString()), "62 02 07 05");
}

TEST(WireFormat, SubMessagePresenceSurvivesParse) {
    model_graph::InferenceArgsCollection args;
    // Field 3 with length 0: no content, yet the record alone marks multi_args as present.
    ASSERT_TRUE(args.ParseFromString(Bytes("1a 00")));
    EXPECT_TRUE(args.has_multi_args());
    EXPECT_FALSE(args.has_sliced_args());
    EXPECT_FALSE(args.has_inference_args());
    // An absent sub-message reads as the default instance.
    EXPECT_EQ(&args.inference_args(), &model_graph::ModelInferenceArgs::default_instance());
    model_metadata::MetaTensorDescriptorMessage tensor;
    // Reading through an unset sub-message gives its default, so this enum reads as number 0,
    // which must be ZERO_TO_ONE.
    EXPECT_EQ(tensor.normalization().norm(), basic_types::ZERO_TO_ONE);
}

// Tags above 15 need more than one byte: field 99 as a varint is 99 * 8 = 792, written 98 06, and
// field 100 length-delimited is 802, written a2 06.
TEST(WireFormat, UnknownFieldsAreKeptCopiedAndWrittenBack) {
    // NodeId id 3, then undeclared field 99 (varint 5) and field 100 (length-delimited "hi").
    const std::string bytes = Bytes("08 03 98 06 05 a2 06 02 68 69");
    model_graph::NodeId node_id;
    ASSERT_TRUE(node_id.ParseFromString(bytes));
    EXPECT_EQ(node_id.id(), 3);
    EXPECT_EQ(node_id.SerializeAsString(), bytes);

    model_graph::NodeId copy;
    copy.CopyFrom(node_id);
    EXPECT_EQ(copy.SerializeAsString(), bytes);
    model_graph::NodeId merged;
    merged.set_is_set(true);
    merged.MergeFrom(node_id);
    // is_set stays true because node_id holds only the default for it, and a merge copies no
    // default scalars. The unknown fields come along and are written after the known ones.
    EXPECT_EQ(Hex(merged.SerializeAsString()), "08 03 10 01 98 06 05 a2 06 02 68 69");
}

TEST(WireFormat, EnumerationsKeepUnlistedNumbers) {
    basic_types::QueltTensor tensor;
    // 99 is 0x63, and tag 20 is field 4 as a varint.
    tensor.set_order(static_cast<basic_types::OrderMessage>(99));
    EXPECT_EQ(Hex(tensor.SerializeAsString()), "20 63");
    basic_types::QueltTensor parsed;
    ASSERT_TRUE(parsed.ParseFromString(Bytes("20 63")));
    EXPECT_EQ(static_cast<int>(parsed.order()), 99);
    // The generated name function returns an empty string for a number that is not listed.
    EXPECT_EQ(basic_types::OrderMessage_Name(parsed.order()), "");
    EXPECT_EQ(basic_types::OrderMessage_Name(basic_types::BCHW), "BCHW");

    // An unlisted number inside a packed enumeration list stays in the list, in place.
    model_metadata::ExportedModel record;
    ASSERT_TRUE(record.ParseFromString(Bytes("62 03 07 2a 05")));
    // Stops the test here if an entry was lost, since the lines below index into the list.
    ASSERT_EQ(record.backends_size(), 3);
    EXPECT_EQ(record.backends(1), 42);
    EXPECT_EQ(basic_types::Backend_Name(record.backends(1)), "");
    EXPECT_EQ(basic_types::Backend_Name(record.backends(0)), "TORCHSCRIPT_CPU_FP32");
    EXPECT_EQ(Hex(record.SerializeAsString()), "62 03 07 2a 05");

    model_metadata::ElementOptionsMessage element;
    // b9 60 is 57 + 96 * 128 = 12345, and tag 48 is field 9.
    ASSERT_TRUE(element.ParseFromString(Bytes("48 b9 60")));  // device 12345
    // The oneof counts as set to device even though the number is not listed.
    EXPECT_EQ(element.element_option_case(), model_metadata::ElementOptionsMessage::kDevice);
    EXPECT_EQ(static_cast<int>(element.device()), 12345);
    EXPECT_EQ(basic_types::Device_descriptor()->FindValueByNumber(12345), nullptr);
    EXPECT_EQ(basic_types::Device_descriptor()->FindValueByNumber(3)->name(), "DML");
}

// Has to match the runtime's log line to the letter, including the space at the end, because the
// lines are compared whole. A protobuf release that words it differently needs a change here.
std::string Utf8Error(const std::string& full_name, const char* operation) {
    return "String field '" + full_name + "' contains invalid UTF-8 data when " + operation +
           " a protocol buffer. Use the 'bytes' type if you intend to send raw bytes. ";
}

// Every string field of the four files, one at a time: writing logs the fault and still writes
// the bytes; parsing them fails and names the field by its full name.
TEST(WireFormat, InvalidUtf8InAnyStringFieldFailsToParse) {
    // Neither 0xff nor 0xfe occurs anywhere in valid UTF-8.
    const std::string bad("\xff\xfe", 2);
    std::vector<std::string> checked;
    for (const char* path : {"ai-schemas/basic_types.proto", "source/computation_graph/schema/graph.proto",
                             "ai-schemas/model_metadata.proto", "binary_file_header.proto"}) {
        for (const auto* type : MessagesOfFile(path)) {
            for (int i = 0; i < type->field_count(); ++i) {
                const auto* field = type->field(i);
                if (field->type() != google::protobuf::FieldDescriptor::TYPE_STRING) continue;
                SCOPED_TRACE(field->full_name());
                checked.push_back(field->full_name());
                std::unique_ptr<Message> message(
                    google::protobuf::MessageFactory::generated_factory()->GetPrototype(type)->New());
                // Setting the value is not checked; the runtime looks at the text when it
                // serialises. SetString is for singular fields, so a repeated string field would
                // need AddString.
                message->GetReflection()->SetString(message.get(), field, bad);

                // Created anew for each field: the constructor empties the shared lines, and the
                // destructor restores the handler at the end of the pass.
                ProtobufLogCapture log;
                const std::string bytes = message->SerializeAsString();
                EXPECT_NE(bytes.find(bad), std::string::npos);
                EXPECT_THAT(log.lines(), testing::ElementsAre(Utf8Error(field->full_name(), "serializing")));

                // Drops the line logged by serialising, so that the next check sees only what
                // parsing logs.
                log.clear();
                std::unique_ptr<Message> parsed(message->New());
                EXPECT_FALSE(parsed->ParseFromString(bytes));
                EXPECT_THAT(log.lines(), testing::ElementsAre(Utf8Error(field->full_name(), "parsing")));
            }
        }
    }
    // Also shows that the loops visited something, since an unknown path would give no types. The
    // order is that of the paths above, then types and fields as declared, so a new string field
    // must be added at its own place. binary_file_header.proto contributes none.
    EXPECT_THAT(
        checked,
        testing::ElementsAre(
            "basic_types.StringToTokenizeMessage.text", "model_graph.Node.name", "model_metadata.LicenseMessage.url",
            "model_metadata.ElementOptionsMessage.text", "model_metadata.InputMessage.name",
            "model_metadata.OutputMessage.name", "model_metadata.ModelPayloadMessage.filename",
            "model_metadata.ModelPayloadMessage.sha256", "model_metadata.TorchscriptModelMessage.id",
            "model_metadata.TorchscriptModelMessage.deprecated_1", "model_metadata.TorchscriptModelMessage.jit_version",
            "model_metadata.TorchscriptModelMessage.deprecated_0", "model_metadata.OnnxModelMessage.id",
            "model_metadata.OnnxModelMessage.deprecated_1", "model_metadata.OnnxModelMessage.onnx_version",
            "model_metadata.ExportedModel.name", "model_metadata.ExportedModel.pretty_name",
            "model_metadata.ExportedModel.url", "model_metadata.ExportedModel.configuration"));
}

TEST(WireFormat, InvalidUtf8DeepInsideFailsTheWholeMessage) {
    model_metadata::ExportedModel record;
    record.set_name("model");
    // 0xc3 opens a two-byte sequence whose second byte is missing. It sits in a sub-message of a
    // sub-message, so the parse failure has to pass up through each level.
    record.add_inputs()->mutable_content()->mutable_string_to_tokenize_message()->set_text("\xc3");
    ProtobufLogCapture log;
    const std::string bytes = record.SerializeAsString();
    model_metadata::ExportedModel parsed;
    EXPECT_FALSE(parsed.ParseFromString(bytes));
    // The capture also holds what serialising logged, so this looks for the parsing line among the
    // others instead of expecting it alone.
    EXPECT_THAT(log.lines(), testing::Contains(Utf8Error("basic_types.StringToTokenizeMessage.text", "parsing")));

    // Bytes fields are never checked.
    model_metadata::ModelPayloadMessage payload;
    ASSERT_TRUE(payload.ParseFromString(Bytes("12 02 ff fe")));
    EXPECT_EQ(payload.raw_bytes(), std::string("\xff\xfe", 2));
}

}  // namespace
}  // namespace quelt::schema_test
