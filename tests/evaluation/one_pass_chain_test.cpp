// Chains of conversion nodes that the evaluator computes in one pass: the graph's result
// against the same nodes evaluated one at a time, on random byte images, with shared and
// cached intermediates, and the progress, cancellation and errors of a folded chain.
#include <ATen/ops/equal.h>
#include <ATen/ops/randint.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>

#include "evaluation/graph_evaluator_impl.hpp"
#include "inference/result_cache.hpp"
#include "quelt/core/error.hpp"
#include "quelt/evaluation/graph_evaluator.hpp"
#include "quelt/logging.hpp"
#include "quelt/ops/nodes.hpp"
#include "tests/evaluation/graph_test_support.hpp"
#include "tests/reference_check.hpp"

namespace quelt_test {
namespace {

using quelt::AddOp;
using quelt::EnsureOrderOp;
using quelt::NodePtr;
using quelt::OnesOp;
using quelt::PrepareForHostCopyOP;
using quelt::ToColorOp;
using quelt::ToTypeOp;
using quelt::ToValueRangeOp;
using quelt::computation_graph::GraphEvaluatorImpl;
using quelt::ml_core::DataTypeEnum;
using quelt::ml_core::DeviceEnum;
using quelt::ml_core::OrderEnum;
using quelt::ml_core::ValueRangeEnum;
using quelt::workload_management::get_result_cache;
using CF = quelt::ml_core::ColorFormatEnum;

// The graph's source: its result is set to the case's image before each evaluation.
NodePtr source_node() {
    // The stated form, 1x3x8x8 in BCHW float, does not follow the cases: a case may put a {2, 37,
    // 53, 3} byte image in BHWC here. The comparisons read held results, so what counts is the
    // value that reset stores.
    return std::make_shared<OnesOp>(std::vector<std::int64_t>{1, 3, 8, 8}, OrderEnum::BCHW, DeviceEnum::CPU,
                                    DataTypeEnum::FLOAT_32, CF::RGB);
}

// The four helpers below each wrap a node in one conversion and make a new node per call. Nested
// calls read inside out: in range(type(s)) the type node runs first. An intermediate with two
// readers must therefore be kept in a variable, not written twice.
NodePtr order(NodePtr in, OrderEnum o) { return std::make_shared<EnsureOrderOp>(std::move(in), o); }
NodePtr color(NodePtr in, CF c) { return std::make_shared<ToColorOp>(std::move(in), c); }
NodePtr type(NodePtr in, DataTypeEnum t) { return std::make_shared<ToTypeOp>(std::move(in), t); }
NodePtr range(NodePtr in, ValueRangeEnum r) { return std::make_shared<ToValueRangeOp>(std::move(in), r); }

// The evaluator, the held result and evaluate() are reached through NodeOp. The cast gives null
// for a node that is not one, and the callers dereference it unchecked, so pass only NodeOp nodes.
std::shared_ptr<NodeOp> op(const NodePtr& node) { return std::dynamic_pointer_cast<NodeOp>(node); }

// One string for the three labels, so that a failed comparison prints them together. Sizes and
// element type are not in it; those are left to the comparison of the tensors.
std::string labels_of(const QueltTensor& v) {
    return std::string(quelt::ml_core::enum_name(v.order)) + "/" +
           std::string(quelt::ml_core::enum_name(v.color_format)) + "/" +
           std::string(quelt::ml_core::enum_name(v.value_range));
}

// The source is kept beside the root because reset has to put an image into it; the nodes between
// are reached from the root.
struct Graph {
    NodePtr source;
    NodePtr root;
};

// The base part comes first in each initialiser, in its own inner braces (name, sizes, element
// type). The order and colour below label the input image, not the result.
struct NodeChainCase : ReferenceCase {
    OrderEnum order;
    CF color;
    std::function<NodePtr(const NodePtr& source)> build;
    std::int64_t folded;  // nodes whose runs the one passes take over
};

// Every node of the graph without a held result, children first.
std::deque<std::shared_ptr<NodeOp>> nodes_to_run(const Graph& g) {
    // The evaluator is built just for the queue its constructor fills; nothing is run. The queue
    // is returned by value, so it outlives this temporary. Its contents depend on which results
    // are held at the moment of the call.
    return GraphEvaluatorImpl(op(g.root), false).processing_queue;
}

// Makes one graph usable for another evaluation: the cache is emptied, the root's result is
// dropped, and the image becomes the source's held result. As the source then holds a value,
// evaluation starts at the nodes above it and the OnesOp itself is not run.
void reset(const Graph& g, const at::Tensor& input, const NodeChainCase& c) {
    get_result_cache().clear();
    for (const auto& node : nodes_to_run(g)) node->result.reset();
    op(g.root)->result.reset();
    op(g.source)->result =
        std::make_shared<QueltIValue>(QueltTensor(input, c.order, c.color, ValueRangeEnum::ZERO_TO_255));
}

// The root's value with one evaluator over the whole graph.
QueltTensor evaluate_whole(const Graph& g, std::int64_t* folded = nullptr) {
    // The folded count is read after evaluate, which is where folding happens. The check is an
    // EXPECT because an ASSERT cannot be used in a function that returns a value.
    GraphEvaluatorImpl impl(op(g.root), false);
    const auto result = impl.evaluate(nullptr);
    EXPECT_EQ(result.code, ReturnCode::OK);
    if (folded) *folded = impl.nodes_folded;
    return result.value.get_tensor();
}

// The root's value with each node run on its own, children first, every result held.
QueltTensor evaluate_node_by_node(const Graph& g) {
    // Calling evaluate on a single node leaves the evaluator no chain to fold. It works only
    // because the queue lists children first: each node finds its inputs' results already held.
    for (const auto& node : nodes_to_run(g)) EXPECT_EQ(node->evaluate().first, ReturnCode::OK);
    return op(g.root)->get_result().get_tensor();
}

TEST(OnePassChains, GiveTheResultsOfTheNodesOneByOne) {
    using DT = DataTypeEnum;
    using O = OrderEnum;
    using VR = ValueRangeEnum;
    // Declared ahead of the table because the "cached intermediate" builder captures it by
    // reference and fills it in. The test needs that inner node later, to look up its hash in the
    // cache.
    NodePtr shared_or_cached;
    // The last number of an entry is the expected nodes_folded. A folded chain of n nodes counts n
    // - 1, as its top node does the pass: order, colour, type and range give 3. A conversion to
    // LAB stays outside the chain below it, and type with range on an image that stays BHWC folds
    // nothing.
    const std::vector<NodeChainCase> cases = {
        {{"order, colour, type, range", {2, 37, 53, 3}, at::kByte},
         O::BHWC,
         CF::BGR,
         [](const NodePtr& s) { return range(type(color(order(s, O::BCHW), CF::RGB), DT::FLOAT_32), VR::ZERO_TO_ONE); },
         3},
        {{"type, range, order, colour", {1, 16, 9, 3}, at::kByte},
         O::BHWC,
         CF::RGB,
         [](const NodePtr& s) { return color(order(range(type(s, DT::FLOAT_32), VR::ZERO_TO_ONE), O::BCHW), CF::BGR); },
         3},
        {{"range on bytes first", {1, 8, 8, 3}, at::kByte},
         O::BHWC,
         CF::RGB,
         [](const NodePtr& s) { return order(type(range(s, VR::ZERO_TO_ONE), DT::FLOAT_32), O::BCHW); },
         2},
        {{"host copy on top", {20, 30, 3}, at::kByte},
         O::HWC,
         CF::RGB,
         [](const NodePtr& s) {
             // The nodes below have already reached FLOAT_32 and BCHW, so the host copy is left
             // with the swap to BGR and the range -1..1. The three nodes make one chain, hence 2
             // folded.
             return std::make_shared<PrepareForHostCopyOP>(order(type(s, DT::FLOAT_32), O::BCHW), DT::FLOAT_32, CF::BGR,
                                                           O::BCHW, VR::MINUS_ONE_TO_ONE, DeviceEnum::CPU);
         },
         2},
        {{"host copy alone", {20, 30, 3}, at::kByte},
         O::HWC,
         CF::BGR,
         [](const NodePtr& s) {
             // One node asks for all four conversions at once. With no conversion node below it
             // there is nothing to take over, so the count is 0.
             return std::make_shared<PrepareForHostCopyOP>(s, DT::FLOAT_32, CF::RGB, O::BCHW, VR::ZERO_TO_ONE,
                                                           DeviceEnum::CPU);
         },
         0},
        {{"below a colour space", {1, 12, 10, 3}, at::kByte},
         O::BHWC,
         CF::RGB,
         [](const NodePtr& s) { return color(order(range(type(s, DT::FLOAT_32), VR::ZERO_TO_ONE), O::BCHW), CF::LAB); },
         2},
        {{"channels stay last", {1, 12, 10, 3}, at::kByte},
         O::BHWC,
         CF::RGB,
         [](const NodePtr& s) { return range(type(s, DT::FLOAT_32), VR::ZERO_TO_ONE); },
         0},
        {{"two chains from one input", {1, 12, 10, 3}, at::kByte},
         O::BHWC,
         CF::BGR,
         [](const NodePtr& s) {
             // This chain folds order, colour and type into the range node: 3. The one below folds
             // type and range into the order node: 2. Both read the same held source, and the sum
             // of 5 shows that the chains are counted together.
             const NodePtr a = range(type(color(order(s, O::BCHW), CF::RGB), DT::FLOAT_32), VR::ZERO_TO_ONE);
             const NodePtr b = order(range(type(s, DT::FLOAT_32), VR::ZERO_TO_ONE), O::BCHW);
             return std::make_shared<AddOp>(a, b);
         },
         5},
        {{"shared intermediate", {1, 12, 10, 3}, at::kByte},
         O::BHWC,
         CF::BGR,
         [](const NodePtr& s) {
             // Both the range node and the AddOp read this value, so it has to exist as a result
             // and a chain must end here. A pass that ran through it would leave the addition
             // without its second operand.
             const NodePtr shared = type(order(s, O::BCHW), DT::FLOAT_32);  // the order folds into it
             return std::make_shared<AddOp>(range(shared, VR::ZERO_TO_ONE), shared);
         },
         1},
        {{"cached intermediate", {1, 12, 10, 3}, at::kByte},
         O::BHWC,
         CF::BGR,
         [&shared_or_cached](const NodePtr& s) {
             shared_or_cached = type(order(s, O::BCHW), DT::FLOAT_32);  // the order folds into it
             // The tag asks for this value to be kept in the result cache, so it too must be
             // computed as a result of its own. The range and colour nodes above add nothing to
             // the count.
             shared_or_cached->tag_for_caching(true);
             return color(range(shared_or_cached, VR::ZERO_TO_ONE), CF::RGB);
         },
         1},
    };
    // Graphs are built once per case and found again by name, so both functions below work on the
    // same nodes and shared_or_cached stays the node that is evaluated. Case names must differ, or
    // the second case would get the first one's graph.
    std::map<std::string, Graph> graphs;
    const auto graph_of = [&](const NodeChainCase& c) -> const Graph& {
        auto found = graphs.find(c.name);
        if (found == graphs.end()) {
            const NodePtr s = source_node();
            found = graphs.emplace(c.name, Graph{s, c.build(s)}).first;
        }
        return found->second;
    };
    expect_matches_reference(
        [&](const at::Tensor& input, const NodeChainCase& c) {
            const Graph& g = graph_of(c);
            reset(g, input, c);
            std::int64_t folded = -1;
            const QueltTensor whole = evaluate_whole(g, &folded);
            EXPECT_EQ(folded, c.folded);
            if (c.name == "cached intermediate") {
                // This lookup has to come before the next reset, which clears the cache.
                const auto cached = get_result_cache().find(shared_or_cached->hash());
                EXPECT_TRUE(cached != nullptr) << "the cached node's value is stored as it is computed";
            }
            // Handed out as raw memory: the same bytes, in memory of the caller's own (written by
            // the pass where the root is a chain's top).
            reset(g, input, c);
            quelt::computation_graph::GraphEvaluator evaluator(handle_of(op(g.root)));
            const auto [code, memory] = evaluator.evaluateToRawMemory();
            EXPECT_EQ(code, ReturnCode::OK);
            const at::Tensor held = op(g.root)->get_result().get_tensor().tensor;
            EXPECT_TRUE(memory && memory->has_ownership() && memory->get_data_ptr() != held.data_ptr());
            // Raw memory has no strides, so the bytes can be compared directly only when the held
            // tensor has no gaps or permuted dimensions.
            if (memory && held.is_contiguous()) {
                EXPECT_EQ(memory->get_memory_size(), static_cast<std::int64_t>(held.nbytes()));
                // The size is tested again because EXPECT does not stop the test: with unequal
                // sizes memcmp could read past the shorter buffer.
                if (memory->get_memory_size() == static_cast<std::int64_t>(held.nbytes())) {
                    EXPECT_EQ(std::memcmp(memory->get_data_ptr(), held.data_ptr(), held.nbytes()), 0);
                }
            }
            reset(g, input, c);
            const QueltTensor plain = evaluate_node_by_node(g);
            // The returned tensor carries no labels, so they are compared here; the values are
            // compared by expect_matches_reference with the second function.
            EXPECT_EQ(labels_of(whole), labels_of(plain));
            return whole.tensor;
        },
        [&](const at::Tensor& input, const NodeChainCase& c) {
            const Graph& g = graph_of(c);
            reset(g, input, c);
            return evaluate_node_by_node(g).tensor;
        },
        cases);
    // Leaves no cached value behind for tests that run later in the same process.
    get_result_cache().clear();
}

// A folded chain counts every node and can be stopped before any of them; a later evaluation
// of the same graph runs the chain again.
TEST(OnePassChains, CountProgressAndStopLikeTheNodesOneByOne) {
    const NodePtr s = source_node();
    const NodePtr root =
        range(type(color(order(s, OrderEnum::BCHW), CF::RGB), DataTypeEnum::FLOAT_32), ValueRangeEnum::ZERO_TO_ONE);
    const QueltTensor image(at::randint(0, 256, {1, 6, 7, 3}, at::kByte), OrderEnum::BHWC, CF::BGR,
                            ValueRangeEnum::ZERO_TO_255);
    op(s)->result = std::make_shared<QueltIValue>(image);
    // The expected values come from the tensor's own conversions, without nodes or an evaluator,
    // in the same order as the chain: layout, colour, type, range.
    const at::Tensor expected = image.to_order(OrderEnum::BCHW)
                                    .to_color_format(CF::RGB)
                                    .to_type(DataTypeEnum::FLOAT_32)
                                    .to_value_range(ValueRangeEnum::ZERO_TO_ONE)
                                    .tensor;

    const auto stopping = std::make_shared<RecordingCallback>(3);
    GraphEvaluatorImpl stopped(op(root), false);
    EXPECT_EQ(stopped.evaluate(stopping).code, ReturnCode::CANCELLED);
    // Each count is reported by the count's setter and once more by the evaluator.
    EXPECT_EQ(stopping->reports, (std::vector<std::tuple<int, int>>{{1, 4}, {1, 4}, {2, 4}, {2, 4}}));
    // Two of the four nodes were counted and have left the queue, so 4 - 2 = 2 remain.
    EXPECT_EQ(stopped.processing_queue.size(), 2u);

    // The folded nodes hold no result; the chain's input still holds its own.
    const auto recording = std::make_shared<RecordingCallback>();
    // A fresh evaluator finds all four nodes to run again, since the stopped one left no result in
    // them.
    GraphEvaluatorImpl impl(op(root), false);
    EXPECT_EQ(impl.processing_queue.size(), 4u);
    const auto result = impl.evaluate(recording);
    ASSERT_EQ(result.code, ReturnCode::OK);
    EXPECT_EQ(recording->reports,
              (std::vector<std::tuple<int, int>>{{1, 4}, {1, 4}, {2, 4}, {2, 4}, {3, 4}, {3, 4}, {4, 4}, {4, 4}}));
    EXPECT_EQ(impl.nodes_folded, 3);
    EXPECT_TRUE(at::equal(result.value.get_tensor().tensor, expected));
}

// A node above a folded chain fails as it fails on its own, and stays at the front.
TEST(OnePassChains, ANodeAboveTheChainFailsOnItsOwn) {
    const NodePtr s = source_node();
    // Type, range and order form a foldable chain of three, which accounts for the 2 folded nodes
    // expected below. The colour node above it is not part of the pass.
    const NodePtr top = order(range(type(s, DataTypeEnum::FLOAT_32), ValueRangeEnum::ZERO_TO_ONE), OrderEnum::BCHW);
    const NodePtr root = color(top, CF::AB);
    op(s)->result = std::make_shared<QueltIValue>(QueltTensor(at::randint(0, 256, {1, 4, 5, 3}, at::kByte),
                                                              OrderEnum::BHWC, CF::RGB, ValueRangeEnum::ZERO_TO_255));
    quelt::Logging::CaptureLog capture;
    GraphEvaluatorImpl impl(op(root), false);
    EXPECT_THROW(impl.evaluate(nullptr), quelt::ml_core::QueltError);
    EXPECT_EQ(impl.nodes_folded, 2);
    EXPECT_EQ(impl.processing_queue.front(), op(root));
    EXPECT_TRUE(capture.contains("can't convert RGB to AB"));
    // The finished pass is not lost with the failure above it: the chain's top holds its value,
    // though the evaluation threw.
    EXPECT_TRUE(op(top)->has_result());
}

}  // namespace
}  // namespace quelt_test
