// The member conversions by name and the per-operation builders: node references (never a
// missing node read as node 0), index lists, matrices (sizes that would overflow), raw memory
// (CPU only), inference arguments (every setting kept, exact bytes), and variant choice.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "node_test_support.hpp"
#include "quelt/core/error.hpp"
#include "quelt/core/message_forms.hpp"
#include "quelt/ops/member_conversions.hpp"
#include "quelt/ops/node_builders.hpp"
#include "source/computation_graph/schema/graph.pb.h"
#include "source/computation_graph/schema/slim/generated/all_proto.pb.h"
#include "tests/core/refusal.hpp"
#include "tests/hex_text.hpp"

namespace quelt {
namespace {

using ml_core::QueltError;
using quelt_test::expect_refusal;

using quelt_test::hex;

// Writes references first, then reads them back through a map of built nodes. A single reference
// tells presence by is_set, while a list entry carries the id alone, so the two forms treat a null
// node differently.
TEST(MemberConversions, NodeReferences) {
    const NodePtr node = test::leaf(1);
    node->node_id = 41;
    model_graph::NodeId one;
    node_to_node_id(&one, node);
    EXPECT_EQ(one.id(), 41);
    EXPECT_TRUE(one.is_set());
    // Writing null leaves the message at its defaults, which serialize to no bytes. The id then
    // reads 0, the same as a real node 0, so is_set alone tells the two apart.
    model_graph::NodeId none;
    node_to_node_id(&none, nullptr);
    EXPECT_EQ(none.id(), 0);
    EXPECT_FALSE(none.is_set());
    EXPECT_EQ(none.SerializeAsString(), "");

    google::protobuf::RepeatedPtrField<model_graph::NodeId> list;
    nodes_to_node_ids(&list, {node, node});
    ASSERT_EQ(list.size(), 2);
    EXPECT_EQ(list[1].id(), 41);
    // List entries are written without is_set. A hole would therefore look just like node 0, which
    // is why the null entry below is refused instead of written.
    EXPECT_FALSE(list[1].is_set());
    google::protobuf::RepeatedPtrField<model_graph::NodeId> with_hole;
    expect_refusal<QueltError>(
        [&] {
            nodes_to_node_ids(&with_hole, {node, nullptr});
        },
        "a node list entry holds no node and cannot be written");

    // Reading: an unknown id and a reference without a node are no node, even where the map
    // holds node 0; the map is not changed.
    const NodePtr zero = test::leaf(2);
    // Node 0 is in the map on purpose: a lookup of `none` that went by its id 0 and skipped is_set
    // would return `zero` instead of null.
    const BuiltNodes built{{0, zero}, {41, node}};
    EXPECT_EQ(node_from_node_id(one, built), node);
    EXPECT_EQ(node_from_node_id(none, built), nullptr);
    model_graph::NodeId seven;
    seven.set_id(7);
    seven.set_is_set(true);
    EXPECT_EQ(node_from_node_id(seven, built), nullptr);
    *list.Add() = seven;
    // The list now holds ids 41, 41 and 7. The first two resolve although their is_set is false,
    // so list reading goes by id. The unknown 7 becomes null in its own place, which keeps the
    // length and the positions of the inputs.
    const NodeList read = node_ids_to_nodes(list, built);
    EXPECT_EQ(read, (NodeList{node, node, nullptr}));
    EXPECT_EQ(built.size(), 2u);
}

TEST(MemberConversions, IndexLists) {
    // The list below has one entry of each kind: integer, slice, none and node. The node entry
    // travels as the id 12 only, so reading it back needs a map that holds 12.
    const NodePtr index_node = test::leaf(3);
    index_node->node_id = 12;
    const IndexList indices = {ml_core::QueltIndex::from_int(3),
                               ml_core::QueltIndex::from_slice(ml_core::Slice(1, 5, 2)), ml_core::QueltIndex::none(),
                               ml_core::QueltIndex::from_node(std::make_shared<ops::BaseOp>(index_node))};
    model_graph::QueltIndexVec message;
    index_vec_to_message(&message, indices);
    ASSERT_EQ(message.idxs_size(), 4);
    EXPECT_EQ(message.idxs(0).type(), model_graph::INT);
    EXPECT_EQ(message.idxs(0).integer(), 3);
    EXPECT_EQ(message.idxs(1).type(), model_graph::SLICE);
    EXPECT_EQ(message.idxs(1).slice().stop(), 5);
    EXPECT_EQ(message.idxs(2).type(), model_graph::NONE);
    EXPECT_EQ(message.idxs(3).node_op_to_eval().id(), 12);

    const IndexList read = index_vec_from_message(message, BuiltNodes{{12, index_node}});
    ASSERT_EQ(read.size(), 4u);
    // A default slice supplies the expected stop, so the test does not fix its number. Entries 0
    // and 2 are no slices, yet their slice member must still read as this default and not as zeros
    // from an unset message field.
    const ml_core::Slice whole;
    for (const std::size_t i : {std::size_t{0}, std::size_t{2}}) {
        EXPECT_EQ(read[i].slice.start, 0);
        EXPECT_EQ(read[i].slice.stop, whole.stop);
        EXPECT_EQ(read[i].slice.step, 1);
    }
    EXPECT_EQ(read[0].type, ml_core::QueltIndexKind::INT);
    EXPECT_EQ(read[1].slice.step, 2);
    EXPECT_EQ(read[2].type, ml_core::QueltIndexKind::NONE);
    // The handle is made anew on reading, but it must point to the very node the map holds under
    // 12, not to a copy.
    EXPECT_EQ(read[3].node->node, index_node);

    // This becomes the fifth entry, index 4. The refusal below reads with an empty map, so node 12
    // of entry 3 is not found either; the expected text still names entry 4, so the unresolved
    // node must not be what stops the read.
    message.add_idxs()->set_type(static_cast<model_graph::QueltIndexType>(9));
    // The kind says node while the handle is null, which is a different failure from a kind
    // outside the enum, as in `unknown_kind`.
    const ml_core::QueltIndex no_handle = ml_core::QueltIndex::from_node(nullptr);
    ml_core::QueltIndex unknown_kind = ml_core::QueltIndex::none();
    unknown_kind.type = static_cast<ml_core::QueltIndexKind>(7);
    model_graph::QueltIndexVec written;
    // Entries count from 0 in the list read or written.
    const std::pair<std::function<void()>, std::string> refusals[] = {
        {[&] { index_vec_from_message(message, BuiltNodes{}); },
         "Cannot serialize node member. Index entry 4 has the unknown type 9."},
        {[&] {
             index_vec_to_message(&written, {ml_core::QueltIndex::none(), no_handle});
         },
         "Cannot serialize node member. Index entry 1 has the node kind but no node."},
        {[&] { index_vec_to_message(&written, {unknown_kind}); },
         "Cannot serialize node member. Index entry 0 has the unknown kind 7."},
    };
    // The returned list must equal the one text, so a second message beside it would fail the test
    // as well.
    for (const auto& [call, text] : refusals)
        EXPECT_EQ(expect_refusal<std::runtime_error>(call, text), std::vector<std::string>{text});
}

TEST(MemberConversions, Matrices) {
    cv::Mat matrix(2, 3, CV_8UC3);
    // 2 rows × 3 columns × 3 channels give 18 bytes. A newly allocated matrix is continuous, so a
    // flat index reaches them all. The values 200 to 217 lie above 127, where a signed char would
    // turn negative.
    for (int i = 0; i < 18; ++i) matrix.data[i] = static_cast<unsigned char>(200 + i);
    model_graph::CvMat message;
    cv_mat_to_message(&message, matrix);
    EXPECT_EQ(message.rows(), 2);
    EXPECT_EQ(message.cols(), 3);
    EXPECT_EQ(message.elemsize(), 3);
    // OpenCV packs depth and channels into the type: CV_8U is 0 and three channels add (3 - 1) ×
    // 8, giving 16.
    EXPECT_EQ(message.elemtype(), 16);
    EXPECT_EQ(message.data().size(), 18u);
    const cv::Mat read = cv_mat_from_message(message);
    EXPECT_EQ(cv::norm(read, matrix, cv::NORM_L1), 0.0);
    // The matrix must own its pixels: one that pointed into the message would dangle once the
    // message is gone.
    EXPECT_NE(static_cast<const void*>(read.data), static_cast<const void*>(message.data().data()));

    // The fields are 64 bits wide, like the values the message can carry, so that rows beyond an
    // int can be stated at all.
    struct Case {
        const char* what;
        std::int64_t rows, cols, type;
        std::string data;
        std::string text;
    };
    const std::int64_t big = std::int64_t{1} << 30;
    // Each case is meant to break one rule. In the last, one byte of data would fit a 1 × 1 matrix
    // of CV_8UC1, so only the type can be the cause. 2^31 rows is one more than a 32-bit int
    // holds.
    const std::vector<Case> cases = {
        // 2^30 × 2^30 × 16 bytes is 2^64, which a 64-bit product would wrap to 0.
        {"a size that wraps 64 bits", big, big, CV_32FC4, "",
         "matrix message holds 0 bytes, its rows, columns and type describe 18446744073709551616"},
        {"short data", 2, 2, CV_8UC1, "abc", "matrix message holds 3 bytes, its rows, columns and type describe 4"},
        {"negative rows", -1, 2, CV_8UC1, "", "matrix message has -1 rows and 2 columns"},
        {"rows beyond 32 bits", std::int64_t{1} << 31, 1, CV_8UC1, "",
         "matrix message has 2147483648 rows and 1 columns"},
        {"an unknown type", 1, 1, 1 << 20, "x", "matrix message has the unknown element type 1048576"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The element size stays unset, so the expected byte counts have to come from rows,
        // columns and type: 2 × 2 × 1 is 4 for the short data.
        model_graph::CvMat bad;
        bad.set_rows(c.rows);
        bad.set_cols(c.cols);
        bad.set_elemtype(c.type);
        bad.set_data(c.data);
        expect_refusal<QueltError>([&] { cv_mat_from_message(bad); }, c.text);
    }
}

TEST(MemberConversions, RawMemoryIsCpuMemory) {
    std::vector<float> data = {1.5f, -2.0f, 3.25f};
    // The object is made over the vector's own buffer, which is why the later change to data[0]
    // can show whether the message shares it.
    const auto memory = std::make_shared<RawMemoryObject>(
        data.data(), ml_core::DataTypeEnum::FLOAT_32, ml_core::ColorFormatEnum::R, std::vector<std::int64_t>{3},
        ml_core::OrderEnum::W, ml_core::ValueRangeEnum::ZERO_TO_ONE, ml_core::DeviceEnum::CPU,
        ml_core::QueltHash(1, 2, 3, 4), false);
    model_graph::RawMemoryObject message;
    raw_memory_to_message(&message, memory);
    data[0] = 99.0f;  // the message holds its own copy
    const std::shared_ptr<RawMemoryObject> read = raw_memory_from_message(message);
    EXPECT_EQ(read->get_meta_data(), memory->get_meta_data());
    EXPECT_EQ(static_cast<const float*>(read->get_data_ptr())[0], 1.5f);
    EXPECT_NE(read->get_data_ptr(), static_cast<const void*>(message.data().data()));

    // Another device: a clear error both ways (reading used to end in std::bad_optional_access).
    model_graph::RawMemoryObject on_device = message;
    // Only the device number changes; the bytes and sizes stay valid, so the device alone must
    // cause the refusal.
    on_device.mutable_metadata()->set_device(static_cast<std::int64_t>(ml_core::DeviceEnum::MPS));
    EXPECT_EQ(
        expect_refusal<QueltError>([&] { raw_memory_from_message(on_device); },
                                   "raw memory message names the device MPS; only CPU memory travels in messages"),
        std::vector<std::string>{"raw memory message names the device MPS; only CPU memory travels in messages"});
    // With the data and sizes gone as well, the text must stay the same: the device is checked
    // before anything that depends on them.
    on_device.clear_data();
    on_device.mutable_metadata()->clear_memory_sizes();
    expect_refusal<QueltError>([&] { raw_memory_from_message(on_device); },
                               "raw memory message names the device MPS; only CPU memory travels in messages");
    // The pointer is still ordinary host memory and only the label says MPS, so the test needs no
    // such device.
    const auto device_memory = std::make_shared<RawMemoryObject>(
        data.data(), ml_core::DataTypeEnum::FLOAT_32, ml_core::ColorFormatEnum::R, std::vector<std::int64_t>{3},
        ml_core::OrderEnum::W, ml_core::ValueRangeEnum::ZERO_TO_ONE, ml_core::DeviceEnum::MPS, ml_core::QueltHash(),
        false);
    model_graph::RawMemoryObject out;
    expect_refusal<QueltError>([&] { raw_memory_to_message(&out, device_memory); },
                               "cannot write memory of device MPS");
    expect_refusal<QueltError>([&] { raw_memory_to_message(&out, nullptr); },
                               "a raw memory parameter that holds no memory cannot be written");
}

TEST(MemberConversions, InferenceArgumentsKeepEverySetting) {
    ml_core::InferenceArgsCollection args;
    // The backends are a packed list in the bytes below, 5 then 7, so their order is part of what
    // is checked.
    args.inference_args.backends = {basic_types::ONNX_CPU_FP32, basic_types::TORCHSCRIPT_CPU_FP32};
    args.inference_args.use_half = 0;
    args.inference_args.seed = -1;
    args.mode = 1;
    // emplace creates the optional group with its defaults, and only padding_mode is changed.
    // sliced_args stays empty and must read back as absent, not as a group of defaults.
    args.multi_args.emplace().padding_mode = 2;
    model_graph::InferenceArgsCollection message;
    // In the expected bytes the first group is 15 long: seed -1 takes a tag and ten varint bytes,
    // since a negative int64 is sent as 64 bits, and the backends take four. The zero use_half has
    // no bytes at all.
    inference_args_to_message(&message, args);
    // inference_args {seed -1, backends [5, 7]}, mode 1, multi_args {1, 1, 2, -, 32, 2, 1, 1}.
    EXPECT_EQ(
        hex(message.SerializeAsString()),
        "0a 0f 18 ff ff ff ff ff ff ff ff ff 01 4a 02 05 07 10 01 1a 0e 08 01 10 01 18 02 28 20 30 02 38 01 40 01");
    const ml_core::InferenceArgsCollection read = inference_args_from_message(message);
    // As a zero is not in the bytes, the reader must take its absence as 0 and overwrite whatever
    // default the struct starts with.
    EXPECT_EQ(read.inference_args.use_half, 0);
    EXPECT_EQ(read.inference_args.seed, -1);
    EXPECT_EQ(read.multi_args->padding_mode, 2);
    EXPECT_FALSE(read.sliced_args.has_value());
    EXPECT_TRUE(read == args);
    EXPECT_EQ(read.get_hash(), args.get_hash());
}

TEST(MemberConversions, SmallMembers) {
    model_graph::LabNorms norms;
    lab_norms_to_message(&norms, ml_core::LAB_NORMS{100.0, 50.0, -0.0});
    const ml_core::LAB_NORMS back = lab_norms_from_message(norms);
    // The second value, 50, is the centre and the third is ab_norm; a swap of the fields would
    // show here.
    EXPECT_EQ(back.l_cent, 50.0);
    EXPECT_TRUE(std::signbit(back.ab_norm));  // -0.0 is written as such and comes back exactly
    std::string bytes;
    // The zero byte comes first, so a conversion that stopped at a terminator would give an empty
    // string.
    vector_to_bytes(&bytes, ByteList{'\0', '\xff', 'a'});
    // The literal is split because "\xffa" would be read as one hex escape, and the length 3 is
    // given because the text starts with a zero byte.
    EXPECT_EQ(bytes, std::string("\0\xff"
                                 "a",
                                 3));
    EXPECT_EQ(bytes_to_vector(bytes), (ByteList{'\0', '\xff', 'a'}));
    google::protobuf::RepeatedField<std::int64_t> ints;
    // 2^40 does not fit 32 bits, so a narrowing step on the way would change it.
    int_list_to_message(&ints, {1, -2, std::int64_t{1} << 40});
    EXPECT_EQ(int_list_from_message(ints), (Int64List{1, -2, std::int64_t{1} << 40}));
    model_graph::QueltHash hash;
    // Four distinct parts with mixed signs reveal a swapped part or a lost sign.
    hash_to_message(&hash, ml_core::QueltHash(-1, 2, -3, 4));
    EXPECT_EQ(hash_from_message(hash), ml_core::QueltHash(-1, 2, -3, 4));
}

TEST(NodeBuilders, VariantByConstructorId) {
    const NodePtr input = test::tensor_leaf(2);
    const BuiltNodes built{{3, input}};
    model_graph_nodes::AddOp add;
    // A single reference needs both the id and is_set; with the id alone it would read as no node.
    add.mutable_input()->set_id(3);
    add.mutable_input()->set_is_set(true);
    add.set_add_f(2.5f);
    add.set_add_d(7.0);
    // Ids that match no variant give null rather than an exception, so callers must check the
    // result before using it.
    for (const int id : {5, -1, 99}) EXPECT_EQ(node_from_message(add, built, id), nullptr) << id;
    const NodePtr node = node_from_message(add, built, 1);
    // The cast to a reference throws if the builder made another operation, so the fields below
    // are not read from a wrong type.
    auto& typed = dynamic_cast<AddOp&>(*node);
    EXPECT_EQ(typed.constructor_id, 1);
    EXPECT_EQ(typed.params.add_f.value, 2.5f);
    // The message carries add_d = 7 too, but variant 1 takes the input and add_f. The constructor
    // id decides which fields are used, not their presence in the message.
    EXPECT_FALSE(typed.params.add_d.is_set);
    EXPECT_EQ(typed.params.input.value, input);

    model_graph_nodes::FromSimpleValueOp value;
    value.set_value_double(0.1);
    // The built node is held while its fields are read: a reference into a temporary NodePtr
    // would outlive the node.
    const NodePtr simple_node = node_from_message(value, built, 3);
    const auto& simple = dynamic_cast<FromSimpleValueOp&>(*simple_node);
    // The exact comparison works because the value stays a double; a pass through float would give
    // about 0.1000000015.
    EXPECT_EQ(simple.params.value_double.value, 0.1);
    EXPECT_FALSE(simple.params.value_int.is_set);
    EXPECT_EQ(node_from_message(value, built, 4), nullptr);

    model_graph_nodes::CatOp cat;
    // An entry of a list again, so the id is enough and is_set is left out.
    cat.add_inputs()->set_id(3);
    cat.set_dimension(1);
    cat.set_color_format(static_cast<basic_types::ColorFormatMessage>(1));
    const NodePtr joined_node = node_from_message(cat, built, 1);
    const auto& joined = dynamic_cast<CatOp&>(*joined_node);
    // A color format is set in the message, yet variant 1 leaves it unset, as with add_d above.
    EXPECT_FALSE(joined.params.color_format.is_set);
    // Id 0 is a valid variant here, and a message with no fields still builds a node.
    EXPECT_EQ(node_from_message(model_graph_nodes::NoneOp(), built, 0)->get_op_name(), "NoneOp");
}

}  // namespace
}  // namespace quelt
