// Every class and constructor variant built from a parameter message, written back and
// rebuilt: the rebuilt node has the same hash, flags and message, and equals the first.
#include <gtest/gtest.h>

#include "tests/temp_folder.hpp"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <set>

#include <opencv2/imgcodecs.hpp>

#include "node_samples.hpp"
#include "node_test_support.hpp"
#include "tests/wire_bytes.hpp"
#include "ops/wire_codec.hpp"
#include "quelt/core/message_forms.hpp"
#include "quelt/logging.hpp"
#include "source/computation_graph/schema/graph.pb.h"
#include "source/computation_graph/schema/slim/generated/all_proto.pb.h"

namespace quelt {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using quelt_test::field_bytes;
using quelt_test::varint_bytes;
using test::fill_sample;
using test::fit_to_rules;
using test::Leaves;
using test::set_fields;

// The two classes whose rebuilt nodes hash alike but are not equal to the first. The round-trip
// test negates this result to get what equals must return in both directions.
bool compares_by_identity(const std::string& name) {
    return name == "FromRawMemoryOp" || name == "FromRawMemoryFetcherOp";
}

// One sample per class serves all its variants, so it also holds parameters that the variant at
// hand does not take. The flags of the rebuilt node then say which fields of the sample and of the
// written message are compared.
TEST(NodeFactory, EveryClassAndVariantRoundTrips) {
    const Leaves leaves;
    int variants = 0;
    for (const OpClassEntry& entry : op_classes()) {
        const std::unique_ptr<Message> sample = detail::new_params_message(entry.info());
        fill_sample(*sample, leaves);
        fit_to_rules(entry.name, *sample, leaves);
        for (const int id : entry.variant_ids()) {
            SCOPED_TRACE(std::string(entry.name) + " variant " + std::to_string(id));
            ++variants;
            const NodePtr first = rebuild_node(entry.name, id, *sample, leaves.resolver());
            EXPECT_EQ(first->constructor_id, id);
            EXPECT_EQ(first->get_op_name(), entry.name);
            EXPECT_EQ(first->graph_id, 0);
            const std::vector<bool> flags = entry.has_flags(*first);
            // NoneOp has no parameters to flag and writes an empty message. Any other class must
            // have at least one flag set, or the comparison of the flagged fields below would
            // compare nothing.
            if (std::string(entry.name) != "NoneOp") {
                EXPECT_NE(std::count(flags.begin(), flags.end(), true), 0);
            }

            // The variant took exactly its parameters from the message. An image file node's
            // pixels count as given (they identify it); the sample carries none, so they come
            // from the file its path names.
            const std::string written = first->serialize_params();
            // Two writers are held against each other here: serialize_params of the node and
            // params_message of the class entry. A parameter added to one and not to the other
            // shows up as a difference in bytes.
            EXPECT_EQ(written, entry.params_message(*first)) << "written field by field";
            std::unique_ptr<Message> reread(sample->New());
            ASSERT_TRUE(reread->ParseFromString(written));
            std::vector<bool> taken = flags;
            // The first flag belongs to the pixels. The written message has them and the sample
            // does not, so without this line the comparison would fail for a correct node.
            if (std::string(entry.name) == "FromImageFileOp") taken[0] = false;
            EXPECT_EQ(set_fields(*reread, taken), set_fields(*sample, taken));

            // The first node came from a message object, this one comes from the written bytes, so
            // both forms of rebuild_node are covered. The different node_id below shows that a new
            // node was made and not the first one handed back.
            const NodePtr second = rebuild_node(entry.name, id, written, leaves.resolver());
            EXPECT_NE(second->node_id, first->node_id);
            EXPECT_EQ(entry.has_flags(*second), flags);
            EXPECT_EQ(second->serialize_params(), written);
            EXPECT_EQ(second->hash(), first->hash());
            EXPECT_EQ(first->equals(second.get()), !compares_by_identity(entry.name));
            EXPECT_EQ(second->equals(first.get()), !compares_by_identity(entry.name));

            // Child lists agree with each other and name the leaves of the message.
            const auto children = first->get_children();
            const auto eval_children = first->get_eval_children();
            // The sizes are asserted, not just expected, because the loop below indexes both lists
            // with the same k.
            ASSERT_EQ(children.size(), eval_children.size());
            for (std::size_t k = 0; k < children.size(); ++k) EXPECT_EQ(children[k].get(), eval_children[k].get());
            for (const auto& child : children) EXPECT_TRUE(leaves.by_id.count(child->node_id));
        }
    }
    // The totals show that the loops above really ran over the whole table. A class or variant
    // added to the table changes them, and the variant count appears again in the decoding test
    // below.
    EXPECT_EQ(op_classes().size(), 91u);
    EXPECT_EQ(variants, 114);
}

// What rebuilding a variant gives: the node's has-flags, parameter bytes and hash, or the
// error text.
struct Rebuilt {
    // All four members stay at their defaults when the build returns a null node. After an
    // exception, the members filled before it keep their values next to the error text.
    std::vector<bool> flags;
    std::string params;
    ml_core::QueltHash hash;
    std::string error;
};

// Turns a failure into data, so that two ways of building can be compared even when both are meant
// to fail. Reading the flags, writing the parameters and hashing happen inside the try as well, so
// an error from any of them is recorded like one from the build.
Rebuilt outcome(const OpClassEntry& entry, const std::function<NodePtr()>& build) {
    Rebuilt result;
    try {
        const NodePtr node = build();
        if (!node) return result;
        result.flags = entry.has_flags(*node);
        result.params = node->serialize_params();
        result.hash = node->hash();
    } catch (const std::exception& error) {
        result.error = error.what();
    }
    return result;
}

// Rebuilds variant `id` from `bytes` decoded straight from their scan and read through the
// parsed message, and expects the same node or the same error. Returns whether the bytes were
// decoded (the reader parses the message otherwise).
bool expect_decoded_as_read(const OpClassEntry& entry, int id, const std::string& bytes, const Leaves& leaves) {
    // A reference written without a node gives none, so that is_set counts.
    const NodeIdResolver resolve = [&leaves](std::int32_t id, bool names_node) {
        // The id here is that of the node reference and hides the variant id of the enclosing
        // function.
        return names_node ? leaves.resolver()(id, true) : NodePtr();
    };
    kinds::WireFields wire;
    // A refused scan returns before anything is compared. For such bytes the caller learns that
    // the direct reader declined them, and nothing about the node they would give.
    if (!kinds::scan_params(entry, bytes, wire)) return false;
    const Rebuilt decoded = outcome(entry, [&] { return kinds::rebuild_scanned(entry, id, wire, resolve); });
    const std::unique_ptr<Message> message = detail::new_params_message(entry.info());
    // Bytes that the scan accepts must also parse in the library. This keeps the direct reader
    // from being more lenient than the reader it stands in for.
    EXPECT_TRUE(message->ParseFromString(bytes)) << "decoded bytes that the library does not parse";
    const Rebuilt read =
        outcome(entry, [&] { return entry.rebuild(id, detail::ParamReader(entry.info(), *message, resolve)); });
    // The texts are compared, so both ways must fail with the same words. When neither fails, both
    // texts are empty and the next three lines carry the check.
    EXPECT_EQ(decoded.error, read.error);
    EXPECT_EQ(decoded.flags, read.flags);
    EXPECT_EQ(decoded.params, read.params);
    EXPECT_EQ(decoded.hash, read.hash);
    return true;
}

// Tells whether the message has a set field that is itself a message other than a node reference.
// HasField may be called on singular fields only, so the NodeId test comes first and keeps node
// references, which can be lists, away from it.
bool has_value_message(const Message& message) {
    const auto* descriptor = message.GetDescriptor();
    for (int i = 0; i < descriptor->field_count(); ++i) {
        const FieldDescriptor* field = descriptor->field(i);
        if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE &&
            field->message_type() != model_graph::NodeId::descriptor() &&
            message.GetReflection()->HasField(message, field))
            return true;
    }
    return false;
}

// Every class and variant, from the sample and from the sample without its value messages
// (hash, matrix, memory, ...), which are decoded only when absent.
TEST(NodeFactory, EveryVariantDecodedFromTheBytesIsTheOneReadFromTheMessage) {
    const Leaves leaves;
    int without_values = 0;
    for (const OpClassEntry& entry : op_classes()) {
        const std::unique_ptr<Message> sample = detail::new_params_message(entry.info());
        fill_sample(*sample, leaves);
        fit_to_rules(entry.name, *sample, leaves);
        const std::unique_ptr<Message> plain(sample->New());
        // The fields are cleared in a copy because the full sample is still needed for the first
        // check of each variant. Node references stay in the copy, as the direct reader handles
        // them itself.
        plain->CopyFrom(*sample);
        const auto* descriptor = plain->GetDescriptor();
        for (int i = 0; i < descriptor->field_count(); ++i)
            if (descriptor->field(i)->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE &&
                descriptor->field(i)->message_type() != model_graph::NodeId::descriptor())
                plain->GetReflection()->ClearField(plain.get(), descriptor->field(i));
        for (const int id : entry.variant_ids()) {
            SCOPED_TRACE(std::string(entry.name) + " variant " + std::to_string(id));
            // The same call checks two things: that both readers agree, and which of them handled
            // the bytes. With the full sample, the direct reader must decline exactly when a value
            // message is set; with the plain copy, it must accept each time.
            EXPECT_EQ(expect_decoded_as_read(entry, id, sample->SerializeAsString(), leaves),
                      !has_value_message(*sample));
            EXPECT_TRUE(expect_decoded_as_read(entry, id, plain->SerializeAsString(), leaves));
            ++without_values;
        }
    }
    EXPECT_EQ(without_values, 114);
}

// Encodes a node reference as a nested message: the id in field 1 and, when asked for, is_set in
// field 2. The cast through int64 sign-extends a negative id, as protobuf does for int32, so -7 is
// written as a varint of ten bytes. With is_set false, field 2 is left out, not written as 0.
std::string node_ref(int number, std::int32_t id, bool is_set = true) {
    return field_bytes(number, field_bytes(1, 0, static_cast<std::uint64_t>(static_cast<std::int64_t>(id))) +
                                   (is_set ? field_bytes(2, 0, 1) : std::string()));
}
// Copies the bit pattern, not the number: 2.5 becomes 0x4004000000000000. The result goes into a
// field of wire type 1, which holds eight bytes. memcpy is the defined way to do this; reading
// through a cast pointer would break the aliasing rules.
std::uint64_t bits_of(double value) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}
// The float version copies four bytes and widens them with zeros, for a field of wire type 5. The
// argument's type picks the overload, so a float NaN lands here while the literal -0.0 goes to the
// double version.
std::uint64_t bits_of(float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// The encodings the writer never gives but the library reads, and those the direct reader leaves
// to the library: decoded or not, the node is the one the parsed message gives.
TEST(NodeFactory, UnusualEncodingsDecodeAsTheLibraryReadsThem) {
    const Leaves leaves;
    // Field 1 of AddOp and SumOp, put in front of the bytes under test so that those cases differ
    // in the remaining fields only.
    const std::string input = node_ref(1, leaves.id(0));
    struct Case {
        const char* what;
        const char* name;
        int variant;
        std::string bytes;
        // Whether the direct reader must accept the bytes. False means that it leaves them to the
        // library.
        bool decoded;
    };
    // The varint (1 << 40) + 7 is cut to its low 32 bits and reads as 7. In the group case, the
    // tags 9 << 3 | 3 and 9 << 3 | 4 open and close a group in field 9. In the eleven-byte case,
    // 0x48 is the tag of field 9 as a varint, and ten bytes with the continuation bit pass the
    // limit of ten. In the last case, 0x0a 0x05 announces five bytes of text in field 1 and three
    // follow.
    const std::vector<Case> cases = {
        {"a scalar given twice keeps the last", "AddOp", 3, input + field_bytes(9, 0, 5) + field_bytes(9, 0, 9), true},
        {"a negative int32 in ten bytes", "AddOp", 3, input + field_bytes(9, 0, static_cast<std::uint64_t>(-3)), true},
        {"an int32 keeps the low 32 bits of a wider varint", "AddOp", 3,
         input + field_bytes(9, 0, (std::uint64_t{1} << 40) + 7), true},
        {"fields in another order", "AddOp", 3, field_bytes(9, 0, 4) + input, true},
        {"a node reference in two parts is merged", "AddOp", 0,
         input + field_bytes(3, field_bytes(1, 0, static_cast<std::uint64_t>(leaves.id(1)))) +
             field_bytes(3, field_bytes(2, 0, 1)),
         true},
        {"a node reference given twice keeps the last id", "AddOp", 0,
         input + node_ref(3, leaves.id(0)) + node_ref(3, leaves.id(2)), true},
        {"an is_set of 2", "AddOp", 0,
         input + field_bytes(3, field_bytes(1, 0, static_cast<std::uint64_t>(leaves.id(1))) + field_bytes(2, 0, 2)),
         true},
        {"a value range outside the enumeration", "AddOp", 4,
         input + field_bytes(7, 1, bits_of(2.5)) + field_bytes(11, 0, 77), true},
        {"a NaN float and a negative zero double", "AddOp", 1,
         input + field_bytes(5, 5, bits_of(std::numeric_limits<float>::quiet_NaN())) + field_bytes(7, 1, bits_of(-0.0)),
         true},
        {"a bool of 2", "SumOp", 0, input + field_bytes(3, varint_bytes(1)) + field_bytes(5, 0, 2), true},
        {"packed and single list values", "SumOp", 0,
         input + field_bytes(3, varint_bytes(1)) + field_bytes(3, 0, static_cast<std::uint64_t>(-1)), true},
        {"a node list entry in two values", "CatOp", 1,
         node_ref(1, leaves.id(0), false) + field_bytes(3, 0, 1) + node_ref(1, leaves.id(1), false), true},
        {"text given twice", "FromTextOp", 0, field_bytes(1, "first") + field_bytes(1, "second"), true},
        {"text above 0x7F", "FromTextOp", 0, field_bytes(1, "caf\xc3\xa9"), false},
        {"text that is not UTF-8", "FromTextOp", 0, field_bytes(1, "caf\xe9"), false},
        {"a has-flag twin", "AddOp", 3, input + field_bytes(2, node_ref(1, 1)) + field_bytes(9, 0, 5), false},
        {"an unknown field", "AddOp", 3, input + field_bytes(9, 0, 5) + field_bytes(40, 0, 1), false},
        {"a float field written as a varint", "AddOp", 1, input + field_bytes(5, 0, 1), false},
        {"a node reference with a third field", "AddOp", 0, input + field_bytes(3, field_bytes(3, 0, 1)), false},
        {"a group", "AddOp", 3, input + varint_bytes(9 << 3 | 3) + varint_bytes(9 << 3 | 4), false},
        {"a varint of eleven bytes", "AddOp", 3, input + "\x48" + std::string(10, '\x80') + '\x01', false},
        {"a length past the end", "FromTextOp", 0, std::string("\x0a\x05") + "abc", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const OpClassEntry* entry = find_op_class(c.name);
        // Asserted because the entry is dereferenced on the next line; a misspelt class name in
        // the table ends the test here.
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(expect_decoded_as_read(*entry, c.variant, c.bytes, leaves), c.decoded);
    }
}

TEST(NodeFactory, ClassesAreTheMessagesOfTheSchema) {
    // AddOp serves only as a way to reach the schema file that declares it. The loop then collects
    // the names of the messages at the top level of that file.
    const auto* file = model_graph_nodes::AddOp::descriptor()->file();
    std::set<std::string> messages;
    for (int i = 0; i < file->message_type_count(); ++i) messages.insert(file->message_type(i)->name());
    std::set<std::string> classes;
    for (const OpClassEntry& entry : op_classes()) classes.insert(entry.name);
    // Comparing sets finds a difference in both directions: a message without a class and a class
    // without a message.
    EXPECT_EQ(classes, messages);
    // The left name is wrapped in std::string so that < compares text. The order is therefore by
    // character code, with capitals before small letters.
    EXPECT_TRUE(
        std::is_sorted(op_classes().begin(), op_classes().end(),
                       [](const OpClassEntry& a, const OpClassEntry& b) { return std::string(a.name) < b.name; }));
    // The lookup is exact: neither a change of case nor a trailing space is forgiven, and a miss
    // gives a null pointer, not an exception.
    EXPECT_EQ(find_op_class("addop"), nullptr);
    EXPECT_EQ(find_op_class("AddOp "), nullptr);
    EXPECT_NE(find_op_class("VectorBlurForward"), nullptr);
}

TEST(NodeFactory, RebuiltVariantHasOnlyItsFlags) {
    const Leaves leaves;
    model_graph_nodes::AddOp message;
    message.mutable_input()->set_id(leaves.id(0));
    message.set_add_i(5);
    // A parameter of another variant. Variant 3 takes the input and the int, so this value must
    // leave no flag on the node although the message holds it.
    message.set_add_d(9.0);
    const NodePtr node = rebuild_node("AddOp", 3, message, leaves.resolver());
    auto& add = dynamic_cast<AddOp&>(*node);
    // The flags follow the order of the parameters: the first is the input, the second add_p and
    // the fifth add_i. The fourth belongs to add_d, which was set in the message and still reads
    // false.
    EXPECT_EQ(add.has_flags(), (std::vector<bool>{true, false, false, false, true, false}));
    EXPECT_EQ(add.params.add_i.value, 5);
    // Compares handles, so the node must hold the very leaf that the resolver gave and not an
    // equal copy.
    EXPECT_EQ(add.params.input.value, leaves.nodes[0]);
}

TEST(NodeFactory, WritesEveryParameterAndNoTwin) {
    const NodePtr x = test::leaf(1);
    model_graph_nodes::AddOp message;
    ASSERT_TRUE(message.ParseFromString(std::make_shared<AddOp>(x, 2.5)->serialize_params()));
    EXPECT_EQ(message.input().id(), x->node_id);
    EXPECT_TRUE(message.input().is_set());
    // A node parameter that was not given is still written, as a reference whose is_set is false.
    // A reader therefore has to look at is_set; the presence of the field does not mean that there
    // is a node.
    EXPECT_TRUE(message.has_add_p());
    EXPECT_FALSE(message.add_p().is_set());
    EXPECT_EQ(message.add_d(), 2.5);
    EXPECT_FALSE(message.has_is_input_set());
    EXPECT_EQ(std::make_shared<NoneOp>()->serialize_params(), "");

    model_graph_nodes::CVMatFromRGBOp rgb;
    ASSERT_TRUE(
        rgb.ParseFromString(std::make_shared<CVMatFromRGBOp>(1, 1, std::uint8_t{200}, std::uint8_t{0}, std::uint8_t{0})
                                ->serialize_params()));
    // 200 does not fit a signed char and would come back as -56 if the byte were widened with its
    // sign.
    EXPECT_EQ(rgb.r(), 200);
    model_graph_nodes::ExtendMirrorOp mirror;
    ASSERT_TRUE(mirror.ParseFromString(std::make_shared<ExtendMirrorOp>(x, -2, 4)->serialize_params()));
    EXPECT_EQ(mirror.direction(), -2);
}

// The parameters written field by field give the bytes of the message built through reflection,
// for the values whose encoding is easy to get wrong.
TEST(NodeFactory, ParametersWrittenFieldByFieldAreTheMessageBytes) {
    const NodePtr x = test::tensor_leaf(2);
    const NodePtr zero = test::tensor_leaf(3);
    // The id is overwritten after the node is built and before it is used as a child, so the cases
    // below write the changed value.
    zero->node_id = 0;  // an id the message leaves out
    const NodePtr negative = test::tensor_leaf(4);
    negative->node_id = -7;  // sign-extended to ten bytes
    cv::Mat matrix(2, 3, CV_32FC1, cv::Scalar(-1.5f));
    struct Case {
        const char* what;
        NodePtr node;
    };
    // Negative zero equals 0.0 in a comparison but has other bits, and NaN does not equal itself,
    // so the test for a default value matters in the first rows. In the int64 list, 200 needs two
    // varint bytes while its neighbours need one. The string with a zero byte is built with its
    // length, 3, since a plain literal would end at the zero.
    const std::vector<Case> cases = {
        {"negative zero double", std::make_shared<AddOp>(x, -0.0)},
        {"zero float", std::make_shared<AddOp>(x, 0.0f)},
        {"NaN float", std::make_shared<AddOp>(x, std::numeric_limits<float>::quiet_NaN())},
        {"negative int32", std::make_shared<AddOp>(x, std::int32_t{-3})},
        {"node id 0 and a negative id", std::make_shared<MulOp>(zero, negative)},
        {"node list with ids 0 and -7", std::make_shared<CatOp>(NodeList{zero, negative, x}, 1)},
        {"large negative double", std::make_shared<FromNumberOp>(-1e300, ml_core::DeviceEnum::CPU)},
        {"int64 list", std::make_shared<PadOp>(x, Int64List{0, 1, 200, 2}, ml_core::PADDING_MODE::ZEROS)},
        {"negative int64 in a list, bool", std::make_shared<SumOp>(x, Int64List{-1}, true)},
        {"empty string", std::make_shared<DebugValueOp>(x, std::string())},
        {"string with a zero byte", std::make_shared<FromTextOp>(std::string("a\0b", 3))},
        {"Lab constants",
         std::make_shared<ToColorOp>(x, ml_core::ColorFormatEnum::LAB, ml_core::LAB_NORMS{100, 0.5, 128})},
        {"matrix", std::make_shared<FromCVMatOp>(matrix)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const OpClassEntry* entry = find_op_class(c.node->get_op_name());
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(c.node->serialize_params(), entry->params_message(*c.node));
    }
}

// Settings that the message carries come back as they were written.
TEST(NodeFactory, InferenceArgumentsSurviveTheRoundTrip) {
    ml_core::InferenceArgsCollection args = test::cpu_inference_args();
    args.inference_args.use_half = 0;
    args.multi_args = ml_core::MultisampleInferenceArgs();
    args.multi_args->padding_mode = 2;
    // The node list is empty, so the rebuild has no child to resolve, and the leaves below serve
    // only to supply a resolver.
    const auto node = std::make_shared<InferenceOp>(test::model_record(), NodeList{}, args, 0, std::string("dir"));
    const Leaves leaves;
    const NodePtr back = rebuild_node("InferenceOp", 0, node->serialize_params(), leaves.resolver());
    const auto& rebuilt = dynamic_cast<InferenceOp&>(*back).params.inference_args.value;
    EXPECT_EQ(rebuilt.inference_args.use_half, 0);
    EXPECT_EQ(rebuilt.multi_args->padding_mode, 2);
    // The hash takes in the inference arguments as a whole, so it also covers settings that the
    // two lines above do not name.
    EXPECT_EQ(back->hash(), node->hash());
}

TEST(NodeFactory, ClearErrors) {
    const Leaves leaves;
    struct Case {
        std::string name;
        int id;
        std::string text;
    };
    // AddOp has the variants 0 to 4, so 5 is the first number past its end. The -1 case checks the
    // other end of the range.
    for (const Case& c : {Case{"addop", 0, "unknown operation \"addop\""}, Case{"", 0, "unknown operation \"\""},
                          Case{"AddOp", 5, "operation AddOp has no constructor variant 5"},
                          Case{"FromIntOp", 1, "operation FromIntOp has no constructor variant 1"},
                          Case{"NoneOp", -1, "operation NoneOp has no constructor variant -1"}}) {
        // A new capture for each case, so that a message logged for an earlier case cannot satisfy
        // the check below.
        Logging::CaptureLog capture;
        try {
            rebuild_node(c.name, c.id, std::string(), leaves.resolver());
            // Reached only when the call did not throw. Without it, a rebuild that wrongly
            // succeeds would pass unnoticed.
            ADD_FAILURE() << c.name;
        } catch (const std::exception& error) {
            EXPECT_EQ(std::string(error.what()), c.text);
        }
        EXPECT_TRUE(capture.contains(c.text, spdlog::level::err));
    }
    model_graph_nodes::SubOp other;
    try {
        rebuild_node("AddOp", 0, other, leaves.resolver());
        ADD_FAILURE();
    } catch (const std::exception& error) {
        EXPECT_EQ(std::string(error.what()), "operation AddOp cannot be built from a model_graph_nodes.SubOp message");
    }

    model_graph_nodes::FromCVMatOp short_matrix;
    short_matrix.mutable_cv_mat()->set_rows(2);
    short_matrix.mutable_cv_mat()->set_cols(2);
    // Two rows by two columns with the type left at 0, which is one byte per element in OpenCV,
    // need 4 bytes, and the data has 3.
    short_matrix.mutable_cv_mat()->set_data("abc");
    try {
        rebuild_node("FromCVMatOp", 0, short_matrix, leaves.resolver());
        ADD_FAILURE();
    } catch (const std::exception& error) {
        EXPECT_EQ(std::string(error.what()), "matrix message holds 3 bytes, its rows, columns and type describe 4");
    }

    // An empty message is valid; bytes that do not parse keep the fields read before the fault.
    EXPECT_EQ(rebuild_node("FromIntOp", 0, std::string(), leaves.resolver())->get_op_name(), "FromIntOp");
    model_graph_nodes::FromIntOp value;
    value.set_val(9);
    // 0xFF has the continuation bit set and nothing follows, so the parse fails at a tag that
    // never ends. The value 9 was read before that point and must still reach the node.
    const NodePtr cut = rebuild_node("FromIntOp", 0, value.SerializeAsString() + "\xff", leaves.resolver());
    EXPECT_EQ(dynamic_cast<FromIntOp&>(*cut).params.val.value, 9);
}

TEST(NodeFactory, IndexNodesResolveToHandles) {
    const Leaves leaves;
    model_graph_nodes::IndexOp message;
    message.mutable_input()->set_id(leaves.id(0));
    auto* index = message.mutable_indices()->add_idxs();
    index->set_type(model_graph::NODEOP);
    index->mutable_node_op_to_eval()->set_id(leaves.id(1));
    const NodePtr node = rebuild_node("IndexOp", 0, message, leaves.resolver());
    const auto children = node->get_children();
    ASSERT_EQ(children.size(), 2u);
    // The input comes first among the children and the node from the index entry second. Both must
    // be the resolver's own handles.
    EXPECT_EQ(children[1], leaves.nodes[1]);

    model_graph_nodes::IndexOp bad;
    // The cast stores a number that the enumeration does not name. The message has no input
    // either, yet the error must be the one about the index entry, with its position and the
    // number.
    bad.mutable_indices()->add_idxs()->set_type(static_cast<model_graph::QueltIndexType>(9));
    try {
        rebuild_node("IndexOp", 0, bad, leaves.resolver());
        ADD_FAILURE();
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "Cannot serialize node member. Index entry 0 has the unknown type 9.");
    }
}

}  // namespace
}  // namespace quelt
