// Equality, type and operation names, child lists, counting and the base node members.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <opencv2/core.hpp>

#include "node_test_support.hpp"
#include "quelt/core/error.hpp"
#include "quelt/logging.hpp"

namespace quelt {
namespace {

using test::cpu_inference_args;
using test::handle;
using test::leaf;
using test::model_record;
using test::tensor_leaf;

// A NaN compares unequal to itself, so two nodes holding this same constant must come out unequal.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// One row of the comparison table. The test calls equals on a, so a must be set, while b may be
// null because only its raw pointer is passed.
struct EqualsCase {
    const char* what;
    NodePtr a;
    NodePtr b;
    bool expected;
};

// A concatenation whose input list was emptied after it was built (building refuses an empty list).
NodePtr emptied_cat(const NodePtr& input) {
    // The constructor needs one entry to succeed, so the list is cleared through params
    // afterwards. Nothing of input is left in the list, which is why cats built from x and from z
    // are expected to be equal.
    auto cat = std::make_shared<CatOp>(NodeList{input}, 1);
    cat->params.inputs.value.clear();
    return cat;
}

TEST(NodeEquals, ByClassParametersAndChildren) {
    // x and x2 are separate nodes built from the same argument, so rows that mix them pass only if
    // children are compared by content and not by pointer.
    const NodePtr x = tensor_leaf(1), x2 = tensor_leaf(1), z = tensor_leaf(2);
    // Each call allocates its own buffer, and only the top left element depends on the argument.
    // Two mat(1) results can therefore match only by value, and mat(1) differs from mat(2) in a
    // single element.
    auto mat = [](int corner) {
        cv::Mat m(2, 2, CV_32FC1, cv::Scalar(0.5));
        m.at<float>(0, 0) = static_cast<float>(corner);
        return m;
    };
    // The lambda below captures this vector by reference and hands out its data pointer, so it has
    // to stay alive and unresized while the blocks are in use.
    std::vector<float> bytes = {1.0f};
    // Successive calls give objects with the same data pointer, metadata and hash. Only the
    // identity of the object tells them apart, and the memory rows expect that identity to decide.
    auto block = [&] {
        return std::make_shared<RawMemoryObject>(bytes.data(), ml_core::DataTypeEnum::FLOAT_32,
                                                 ml_core::ColorFormatEnum::R, std::vector<std::int64_t>{1},
                                                 ml_core::OrderEnum::C, ml_core::ValueRangeEnum::ZERO_TO_ONE,
                                                 ml_core::DeviceEnum::CPU, ml_core::QueltHash(1, 1, 1, 1), false);
    };
    const auto shared_block = block();
    const IndexList indices{ml_core::QueltIndex::from_int(3), ml_core::QueltIndex::from_slice(ml_core::Slice(0, 5, 1))};
    // The two collections differ only in the fields set on the next lines, so the inference row
    // shows that those fields take no part in equality.
    ml_core::InferenceArgsCollection plain = cpu_inference_args(), mirrored = cpu_inference_args();
    mirrored.multi_args = ml_core::MultisampleInferenceArgs();
    mirrored.multi_args->allow_mirroring = 1;
    mirrored.inference_args.experimental_torchscript_autocast = 1;

    // Doubles follow ordinary floating point comparison: 0.0 equals -0.0, and NaN differs from
    // itself. The 3 by 2 matrix has uninitialised elements, so its row must be settled by shape
    // alone. In the variant row the left node holds a bool and the right one a float, and the
    // expected answer is false. An index that holds a node makes the whole comparison false, even
    // when both sides refer to z.
    const std::vector<EqualsCase> cases = {
        {"other class", std::make_shared<AbsOp>(x), std::make_shared<SinOp>(x), false},
        {"two none nodes", std::make_shared<NoneOp>(), std::make_shared<NoneOp>(), true},
        {"equal doubles", std::make_shared<AddOp>(x, 1.0), std::make_shared<AddOp>(x2, 1.0), true},
        {"other double", std::make_shared<AddOp>(x, 1.0), std::make_shared<AddOp>(x, -1.0), false},
        {"zero signs", std::make_shared<AddOp>(x, 0.0), std::make_shared<AddOp>(x, -0.0), true},
        {"NaN", std::make_shared<AddOp>(x, kNaN), std::make_shared<AddOp>(x, kNaN), false},
        {"equal distinct children", std::make_shared<AddOp>(std::make_shared<AbsOp>(x), 1.0),
         std::make_shared<AddOp>(std::make_shared<AbsOp>(x2), 1.0), true},
        {"other child", std::make_shared<AbsOp>(x), std::make_shared<AbsOp>(z), false},
        {"list lengths", std::make_shared<CatOp>(NodeList{x, z}, 1), std::make_shared<CatOp>(NodeList{x}, 1), false},
        {"list order", std::make_shared<CatOp>(NodeList{x, z}, 1), std::make_shared<CatOp>(NodeList{z, x}, 1), false},
        {"empty lists", emptied_cat(x), emptied_cat(z), true},
        {"indices", std::make_shared<IndexOp>(x, indices), std::make_shared<IndexOp>(x2, indices), true},
        {"node index never equal", std::make_shared<IndexOp>(x, IndexList{ml_core::QueltIndex::from_node(handle(z))}),
         std::make_shared<IndexOp>(x, IndexList{ml_core::QueltIndex::from_node(handle(z))}), false},
        {"same matrix values", std::make_shared<FromCVMatOp>(mat(1)), std::make_shared<FromCVMatOp>(mat(1)), true},
        {"other matrix value", std::make_shared<FromCVMatOp>(mat(1)), std::make_shared<FromCVMatOp>(mat(2)), false},
        {"other matrix shape", std::make_shared<FromCVMatOp>(mat(1)),
         std::make_shared<FromCVMatOp>(cv::Mat(3, 2, CV_32FC1)), false},
        {"same memory object", std::make_shared<FromRawMemoryOp>(shared_block),
         std::make_shared<FromRawMemoryOp>(shared_block), true},
        {"equal but distinct memory", std::make_shared<FromRawMemoryOp>(block()),
         std::make_shared<FromRawMemoryOp>(block()), false},
        {"autocast and mirroring ignored",
         std::make_shared<InferenceOp>(model_record(), NodeList{x}, plain, 0, std::string()),
         std::make_shared<InferenceOp>(model_record(), NodeList{x}, mirrored, 0, std::string()), true},
        {"other variant, this node's flags decide", std::make_shared<FromSimpleValueOp>(true),
         std::make_shared<FromSimpleValueOp>(2.0f), false},
        {"empty other", std::make_shared<AbsOp>(x), nullptr, false},
    };
    // EXPECT does not stop the loop, so one run reports all failing rows, each by its label.
    for (const EqualsCase& c : cases) EXPECT_EQ(c.a->equals(c.b.get()), c.expected) << c.what;
}

TEST(NodeEquals, TraceLinesForEveryChildPair) {
    Logging::CaptureLog capture;
    const test::TraceLevel trace;
    // The leaves are two separate nodes, and the expected lines name the leaf class rather than
    // AbsOp, so they must come from comparing the children. The temporary on the right lives until
    // the whole expression ends, which keeps the raw pointer valid during the call.
    EXPECT_TRUE(std::make_shared<AbsOp>(leaf(1))->equals(std::make_shared<AbsOp>(leaf(1)).get()));
    EXPECT_TRUE(capture.contains("my class quelt::FromIntOp"));
    EXPECT_TRUE(capture.contains("other class quelt::FromIntOp"));
}

// A 40-deep chain where every node uses the one below twice has 2^40 paths; comparing it
// must still take one walk.
TEST(NodeEquals, SharedChainIsComparedOnce) {
    // Each call builds 41 new nodes, one leaf and 40 products. The two chains share no node, so a
    // shortcut on equal pointers cannot help; the walk has to remember pairs it has already
    // compared.
    auto chain = [] {
        NodePtr node = leaf(7);
        for (int i = 0; i < 40; ++i) node = std::make_shared<MulOp>(node, node);
        return node;
    };
    const NodePtr a = chain(), b = chain();
    // The second comparison runs over the same nodes with the sides swapped, so whatever the first
    // walk leaves behind must not change the answer.
    EXPECT_TRUE(a->equals(b.get()));
    EXPECT_TRUE(b->equals(a.get()));
}

TEST(NodeNames, TypeAndOperationNames) {
    const NodePtr x = leaf(1);
    const NodePtr add = std::make_shared<AddOp>(x, 2.0);
    // The type name carries the word class and the namespace, while the operation name is the bare
    // class name. Both are pinned as exact strings.
    EXPECT_EQ(add->get_type_name(), "class quelt::AddOp");
    EXPECT_EQ(add->get_op_name(), "AddOp");
    EXPECT_EQ(std::make_shared<AddOp>(x, x)->get_op_name(), "AddOp");
    EXPECT_EQ(std::make_shared<PasteIntoCanvasOP>(tensor_leaf(1), 1, 2, 3, 4, 5, 6)->get_type_name(),
              "class quelt::PasteIntoCanvasOP");
    EXPECT_EQ(std::make_shared<FromSimpleValueOp>(1.0f)->get_op_name(), "FromSimpleValueOp");
    EXPECT_EQ(std::make_shared<ToValueRangeOp>(x, ml_core::ValueRangeEnum::ZERO_TO_255)->get_op_name(),
              "ToValueRangeOp");
    // The dynamic_cast to a reference throws std::bad_cast if the leaf is not a NodeOp, which
    // would fail the test.
    EXPECT_EQ(dynamic_cast<NodeOp&>(*x).get_name_with_id(), "class quelt::FromIntOp " + std::to_string(x->node_id));
    // Checks the table of operation classes against itself: the name listed in an entry must agree
    // with both names in its info. An entry added with a mismatched name fails here.
    for (const OpClassEntry& entry : op_classes()) {
        EXPECT_EQ(entry.info().type_name, std::string("class quelt::") + entry.name);
        EXPECT_EQ(entry.info().name, entry.name);
    }
}

// Strips ownership so that child lists can be compared by identity. Null entries stay in place,
// and the pointers are valid only while something else owns the nodes.
std::vector<BaseNodeOp*> raw(const std::vector<std::shared_ptr<BaseNodeOp>>& nodes) {
    std::vector<BaseNodeOp*> out;
    for (const auto& node : nodes) out.push_back(node.get());
    return out;
}

TEST(NodeBase, DestructionTraceLinesNameTheNode) {
    Logging::CaptureLog capture;
    // Declared outside the block because the id is needed after the node is gone.
    std::int32_t id = 0;
    {
        // Locals are destroyed in reverse order, so the trace object must come before the node.
        // Swapped, it would be gone before the node's destructor writes its lines.
        const test::TraceLevel trace;
        const NodePtr node = std::make_shared<AbsOp>(leaf(1));
        id = node->node_id;
    }
    // Neither expected text contains the other, so the two checks need two separate messages.
    EXPECT_TRUE(capture.contains("deleted eval result class quelt::AbsOp " + std::to_string(id)));
    EXPECT_TRUE(capture.contains("deleted class quelt::AbsOp " + std::to_string(id)));
}

// A concatenation given an empty entry after it was built (building refuses one).
NodePtr with_empty_entry(const NodePtr& input) {
    // The result holds two entries, input and then null, and the null must show up in the child
    // list instead of being skipped.
    auto cat = std::make_shared<CatOp>(NodeList{input}, 0);
    cat->params.inputs.value.push_back(nullptr);
    return cat;
}

TEST(NodeChildren, ParameterOrderWithDuplicatesAndEmptyEntries) {
    const NodePtr x = tensor_leaf(1), a = tensor_leaf(2), b = tensor_leaf(3), v = tensor_leaf(4);
    // The expected pointers do not own anything; the shared pointers declared above keep the
    // leaves alive for the whole test.
    struct Case {
        const char* what;
        NodePtr node;
        std::vector<BaseNodeOp*> expected;
    };
    // Children follow parameter order and repeats are kept. For the index list of slice, a, 2, b
    // only the node entries count, giving x, a, b. An index of node kind with an empty handle
    // still contributes a null entry. Numbers contribute nothing, so a NormPredOp lists between
    // one and five children depending on which bounds are nodes.
    const std::vector<Case> cases = {
        {"unary", std::make_shared<AbsOp>(x), {x.get()}},
        {"two nodes", std::make_shared<AddOp>(x, a), {x.get(), a.get()}},
        {"node and number", std::make_shared<AddOp>(x, 2.0), {x.get()}},
        {"same node twice", std::make_shared<AddOp>(x, x), {x.get(), x.get()}},
        {"list with repeats", std::make_shared<CatOp>(NodeList{a, b, a}, 0), {a.get(), b.get(), a.get()}},
        {"list with empty entry", with_empty_entry(a), {a.get(), nullptr}},
        {"index nodes",
         std::make_shared<IndexOp>(
             x, IndexList{ml_core::QueltIndex::from_slice(ml_core::Slice()), ml_core::QueltIndex::from_node(handle(a)),
                          ml_core::QueltIndex::from_int(2), ml_core::QueltIndex::from_node(handle(b))}),
         {x.get(), a.get(), b.get()}},
        {"index without node",
         std::make_shared<IndexOp>(x, IndexList{ml_core::QueltIndex::from_node(handle(nullptr))}),
         {x.get(), nullptr}},
        {"index put with node value",
         std::make_shared<IndexPutOp>(x, IndexList{ml_core::QueltIndex::from_node(handle(a))}, v),
         {x.get(), a.get(), v.get()}},
        {"index put with number",
         std::make_shared<IndexPutOp>(x, IndexList{ml_core::QueltIndex::from_slice(ml_core::Slice())}, 2.0),
         {x.get()}},
        {"norm pred numbers", std::make_shared<NormPredOp>(x, 0.0, 1.0, 0.0, 1.0), {x.get()}},
        {"norm pred nodes", std::make_shared<NormPredOp>(x, a, b, v, x), {x.get(), a.get(), b.get(), v.get(), x.get()}},
        {"norm pred source nodes", std::make_shared<NormPredOp>(x, a, b, 0.0, 1.0), {x.get(), a.get(), b.get()}},
        {"norm pred target nodes", std::make_shared<NormPredOp>(x, 0.0, 1.0, a, b), {x.get(), a.get(), b.get()}},
        {"inference inputs",
         std::make_shared<InferenceOp>(model_record(), NodeList{b, a}, cpu_inference_args(), 0, std::string("folder")),
         {b.get(), a.get()}},
        {"source",
         std::make_shared<OnesOp>(Int64List{1}, ml_core::OrderEnum::C, ml_core::DeviceEnum::CPU,
                                  ml_core::DataTypeEnum::FLOAT_32, ml_core::ColorFormatEnum::R),
         {}},
        {"none", std::make_shared<NoneOp>(), {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(raw(c.node->get_children()), c.expected) << c.what;
        // The evaluation children come back as NodeOp pointers, so they are converted to the base
        // type before comparison. They must match the plain children entry for entry, nulls
        // included.
        const std::vector<std::shared_ptr<NodeOp>> eval = c.node->get_eval_children();
        EXPECT_EQ(raw(std::vector<std::shared_ptr<BaseNodeOp>>(eval.begin(), eval.end())), c.expected) << c.what;
        EXPECT_TRUE(c.node->get_extra_children().empty());
        EXPECT_TRUE(c.node->get_extra_eval_children().empty());
    }
}

// count_nodes reports through its reference argument, so the counter starts from zero for each
// call.
int count(const NodePtr& node) {
    int counter = 0;
    node->count_nodes(counter);
    return counter;
}

TEST(NodeCounting, DistinctNodesTheSameEveryTime) {
    const NodePtr x = tensor_leaf(1), a = tensor_leaf(2), b = tensor_leaf(3), y = tensor_leaf(4);
    const NodePtr p = std::make_shared<AbsOp>(x), q = std::make_shared<SinOp>(x);
    // Both branches lead to x. The count is the sum, p, q and x, which makes 4, where counting by
    // path would give 5.
    const NodePtr diamond = std::make_shared<AddOp>(p, q);
    EXPECT_EQ(count(p), 2);
    EXPECT_EQ(count(diamond), 4);
    // Repeated on purpose: marks left by the previous walk must not lower the result. The check
    // below shows that visited is still set once counting is over.
    EXPECT_EQ(count(diamond), 4);
    EXPECT_TRUE(x->visited);

    EXPECT_EQ(count(leaf(1)), 1);
    EXPECT_EQ(count(std::make_shared<AddOp>(a, b)), 3);
    EXPECT_EQ(count(std::make_shared<AddOp>(a, a)), 2);
    EXPECT_EQ(count(std::make_shared<CatOp>(NodeList{a, b, a}, 0)), 3);
    // Index nodes are not walked; the value node of IndexPutOp is.
    EXPECT_EQ(count(std::make_shared<IndexOp>(x, IndexList{ml_core::QueltIndex::from_node(handle(y))})), 2);
    // Counts the operation, x and the value a, which makes 3; y is reachable only through the
    // index and is left out.
    EXPECT_EQ(count(std::make_shared<IndexPutOp>(x, IndexList{ml_core::QueltIndex::from_node(handle(y))}, a)), 3);
    EXPECT_EQ(count(std::make_shared<NormPredOp>(x, 0.0, 1.0, 0.0, 1.0)), 2);
    // The operation, x and four separate leaves make 6.
    EXPECT_EQ(count(std::make_shared<NormPredOp>(x, leaf(5), leaf(6), leaf(7), leaf(8))), 6);
    EXPECT_EQ(
        count(std::make_shared<InferenceOp>(model_record(), NodeList{a, b, a}, cpu_inference_args(), 0, std::string())),
        3);
}

TEST(NodeCounting, DeepSharedChainIsInstant) {
    NodePtr node = leaf(0);
    // One leaf and 40 products give 41 distinct nodes. A walk that did not recognise shared nodes
    // would make 2^41 - 1 visits.
    for (int i = 0; i < 40; ++i) node = std::make_shared<MulOp>(node, node);
    EXPECT_EQ(count(node), 41);
    EXPECT_EQ(count(node), 41);
}

TEST(NodeBase, IdsAndFlagsFromConstruction) {
    const NodePtr first = tensor_leaf(1);
    const NodePtr second = tensor_leaf(2);
    // Holds only if tensor_leaf uses up a single id and no other node is built between the two
    // calls, so keep these declarations adjacent.
    EXPECT_EQ(second->node_id, first->node_id + 1);
    EXPECT_EQ(first->graph_id, 0);
    EXPECT_FALSE(first->hash_cached);
    EXPECT_FALSE(first->use_result_cache);
    first->tag_for_caching(true);
    EXPECT_TRUE(first->use_result_cache);

    auto add = std::make_shared<AddOp>(first, 2.5);
    EXPECT_EQ(add->constructor_id, 2);
    // With a node and a double as operands, the flags at positions 0 and 3 are set and the other
    // four are clear.
    EXPECT_EQ(add->has_flags(), (std::vector<bool>{true, false, false, true, false, false}));
    EXPECT_EQ(std::make_shared<CatOp>(NodeList{first}, 0)->constructor_id, 1);
    // An empty index list is accepted here, unlike the empty input list that CatOp refuses.
    EXPECT_EQ(std::make_shared<IndexOp>(first, IndexList{}, ml_core::ColorFormatEnum::RGB)->constructor_id, 1);
    // No method name is passed, so the value read back is the default.
    EXPECT_EQ(std::make_shared<InferenceOp>(model_record(), NodeList{}, cpu_inference_args(), 0, std::string("f"))
                  ->params.method.value,
              "forward");

    // A copy keeps the id of its source instead of drawing a new one, so an id does not identify a
    // single object in memory.
    const AddOp copy = *add;
    EXPECT_EQ(copy.node_id, add->node_id);
    // Not const, because a const source would make std::move fall back to copying, and the list
    // would not be emptied. After the move both objects report the same id, but only the new one
    // holds the two inputs.
    CatOp from(NodeList{first, second}, 0);
    const auto moved = std::make_shared<CatOp>(std::move(from));
    EXPECT_EQ(moved->node_id, from.node_id);
    EXPECT_EQ(moved->params.inputs.value.size(), 2u);
    EXPECT_TRUE(from.params.inputs.value.empty());
}

TEST(NodeBase, DescriptorInheritedFromTheFirstChild) {
    auto source = leaf(1);
    // Set before the parents are built, since they take over the descriptor during construction.
    source->descriptor.set_text("value");
    EXPECT_EQ(std::make_shared<AbsOp>(source)->descriptor.text(), "value");
    EXPECT_EQ(std::make_shared<SleepAndPassTensor>(source, 5)->descriptor.text(), "value");

    Logging::CaptureLog capture;
    // With no first child there is no descriptor to inherit, so construction logs an error and
    // throws instead of yielding a node.
    EXPECT_THROW(std::make_shared<AbsOp>(nullptr), std::exception);
    EXPECT_TRUE(capture.contains("No children.", spdlog::level::err));
    EXPECT_THROW(std::make_shared<CloneOp>(nullptr), std::exception);
}

TEST(NodeBase, DescriptorSizesAndAccessors) {
    auto node = leaf(1);
    // An integer entry is not a tensor description. Order and device still return values, BTCHW
    // and CPU, while asking for sizes throws and logs both the descriptor's content and a general
    // message.
    node->descriptor.set_integer_entry(3);
    EXPECT_EQ(node->get_order(), ml_core::OrderEnum::BTCHW);
    EXPECT_EQ(node->get_device(), ml_core::DeviceEnum::CPU);
    {
        Logging::CaptureLog capture;
        EXPECT_THROW(node->get_sizes(), std::exception);
        EXPECT_TRUE(capture.contains("cannot get sizes from descriptor: integer_entry: 3", spdlog::level::err));
        EXPECT_TRUE(capture.contains("error getting sizes", spdlog::level::err));
    }

    node->descriptor.set_text("t");
    // The descriptor holds text at this point, and setting a range turns it into a tensor
    // description with no sizes.
    node->set_value_range(ml_core::ValueRangeEnum::ZERO_TO_255);
    // ASSERT rather than EXPECT, because the lines below read the tensor description.
    ASSERT_TRUE(node->descriptor.has_meta_tensor());
    EXPECT_EQ(node->descriptor.meta_tensor().normalization().norm(), basic_types::NormalizationEnumMessage(4));
    EXPECT_EQ(node->descriptor.meta_tensor().sizes_size(), 0);

    // A size beyond 32 bits is refused, never wrapped, and leaves the sizes as they were.
    set_descriptor_sizes(*node->descriptor.mutable_meta_tensor(), {1, 3, 5, 7});
    // Cut to 32 bits, the first value would become 5, a believable height, and the second, one
    // below the 32-bit minimum, would become 2147483647. The bad size sits third, so a list
    // cleared or partly written before the check would show up in get_sizes further down.
    for (const std::int64_t size : {4294967296LL + 5, -2147483649LL}) {
        try {
            set_descriptor_sizes(*node->descriptor.mutable_meta_tensor(), {1, 3, size, 7});
            // Reached only if nothing was thrown. It does not end the test, so the other size is
            // still tried.
            ADD_FAILURE() << size;
        } catch (const ml_core::QueltError& error) {
            EXPECT_EQ(std::string(error.what()),
                      "tensor size " + std::to_string(size) + " does not fit a tensor descriptor");
        }
    }
    // Height and width are looked up by order: in BCHW they are the third and fourth sizes, here 5
    // and 7.
    node->descriptor.mutable_meta_tensor()->set_order(basic_types::BCHW);
    EXPECT_EQ(node->get_sizes(), (std::vector<std::int64_t>{1, 3, 5, 7}));
    EXPECT_EQ(node->get_height(), 5);
    EXPECT_EQ(node->get_width(), 7);

    // The -1 must survive unchanged: the limit is on what fits 32 bits, not on the sign.
    const auto meta = make_meta_tensor_descriptor({2, -1}, ml_core::OrderEnum::HW, ml_core::DeviceEnum::CUDA,
                                                  ml_core::DataTypeEnum::FLOAT_32, ml_core::ColorFormatEnum::R,
                                                  ml_core::ValueRangeEnum::UNKNOWN_VALUE_RANGE);
    install_meta_tensor(*node, *meta);
    EXPECT_EQ(node->get_sizes(), (std::vector<std::int64_t>{2, -1}));
    EXPECT_EQ(node->get_device(), ml_core::DeviceEnum::CUDA);
    EXPECT_EQ(node->get_color_format(), ml_core::ColorFormatEnum::R);
    EXPECT_EQ(node->get_type(), ml_core::DataTypeEnum::FLOAT_32);
    // Both ends of the signed 32-bit range are accepted, while 2147483648, one past the top, is
    // refused below.
    EXPECT_EQ(make_dimension_descriptors({2147483647LL, -2147483648LL}).Get(1).size(), -2147483648LL);
    EXPECT_THROW(make_dimension_descriptors({4294967296LL + 5}), ml_core::QueltError);
    EXPECT_THROW(make_meta_tensor_descriptor({2147483648LL}, ml_core::OrderEnum::C, ml_core::DeviceEnum::CPU,
                                             ml_core::DataTypeEnum::FLOAT_32, ml_core::ColorFormatEnum::R,
                                             ml_core::ValueRangeEnum::ZERO_TO_ONE),
                 ml_core::QueltError);
}

TEST(QueltIndex, EqualityByKind) {
    const auto h = handle(leaf(1));
    // Even the same handle on both sides compares unequal, which is what makes an IndexOp with a
    // node index differ from an identical one.
    EXPECT_FALSE(ml_core::QueltIndex::from_node(h) == ml_core::QueltIndex::from_node(h));
    EXPECT_TRUE(ml_core::QueltIndex::none() == ml_core::QueltIndex::none());
    // The slices differ only in their third argument, so that one has to be compared too.
    EXPECT_FALSE(ml_core::QueltIndex::from_slice(ml_core::Slice(0, 5, 1)) ==
                 ml_core::QueltIndex::from_slice(ml_core::Slice(0, 5, 2)));
    EXPECT_FALSE(ml_core::QueltIndex::from_int(1) == ml_core::QueltIndex::from_slice(ml_core::Slice()));
    ml_core::QueltIndex odd, other;
    // Both sides get the same unsupported kind, so a difference in kind cannot settle the
    // comparison. It must then log and throw rather than return an answer.
    odd.type = other.type = static_cast<ml_core::QueltIndexKind>(9);
    Logging::CaptureLog capture;
    EXPECT_THROW((void)(odd == other), std::exception);
    EXPECT_TRUE(capture.contains("not implemented", spdlog::level::err));
}

}  // namespace
}  // namespace quelt
