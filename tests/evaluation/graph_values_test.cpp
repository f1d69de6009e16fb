// Graphs of operation nodes through the evaluator: exact values of small graphs, the deep
// chain of self-additions, the dot drawing, the result cache across graphs and threads.
#include <gtest/gtest.h>

#include "tests/temp_folder.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "evaluation/graph_evaluator_impl.hpp"
#include "inference/result_cache.hpp"
#include "quelt/core/error.hpp"
#include "quelt/evaluation/graph_evaluator.hpp"
#include "quelt/logging.hpp"
#include "quelt/ops/nodes.hpp"
#include "tests/evaluation/graph_test_support.hpp"
#include "tests/log_level.hpp"

namespace quelt_test {
namespace {

using quelt::AddOp;
using quelt::FromNumberOp;
using quelt::MulOp;
using quelt::NodePtr;
using quelt::computation_graph::GraphEvaluator;
using quelt::ml_core::ColorFormatEnum;
using quelt::ml_core::DataTypeEnum;
using quelt::ml_core::DeviceEnum;
using quelt::ml_core::OrderEnum;
using quelt::ml_core::ValueRangeEnum;
using quelt::workload_management::get_result_cache;

// A leaf whose result has the sizes {1}, which value_of relies on when such leaves are added and
// scaled.
NodePtr number(double value) { return std::make_shared<FromNumberOp>(value, DeviceEnum::CPU); }
NodePtr add(const NodePtr& a, const NodePtr& b) { return std::make_shared<AddOp>(a, b); }

// The single float that a graph's root gives, through raw memory.
float value_of(const NodePtr& root) {
    // The evaluator lives only for this call, while the nodes belong to the caller, so the same
    // root can be evaluated again through a new evaluator.
    GraphEvaluator evaluator(handle_of(root));
    const auto [code, memory] = evaluator.evaluateToRawMemory();
    EXPECT_EQ(code, ReturnCode::OK);
    // EXPECT_EQ above records a failure but does not stop, so a missing result must be caught
    // before it is dereferenced. No graph in these tests has -1 as its expected value, so the
    // caller's comparison fails as well.
    if (!memory) return -1;
    // One element is what makes the single float read below the whole result.
    EXPECT_EQ(memory->get_memory_sizes(), std::vector<std::int64_t>{1});
    return *static_cast<const float*>(memory->get_data_ptr());
}

TEST(GraphValues, SmallGraphsGiveExactValuesInEveryForm) {
    // (3 + 4) * 2.5, with 3 + 4 shared by the product's two operands.
    const NodePtr sum = add(number(3), number(4));
    // The node `sum` is both operands of the outer addition, so its one result is read twice: 3 +
    // 4 = 7, 7 + 7 = 14, 14 * 2.5 = 35. Each step is exact in a float, hence the plain equality.
    EXPECT_EQ(value_of(std::make_shared<MulOp>(add(sum, sum), 2.5)), 35.0f);

    // Layout: ones in BCHW, read back as BHWC raw memory and as a matrix.
    const NodePtr ones = std::make_shared<quelt::OnesOp>(std::vector<std::int64_t>{1, 3, 2, 2}, OrderEnum::BCHW,
                                                         DeviceEnum::CPU, DataTypeEnum::FLOAT_32, ColorFormatEnum::RGB);
    // Each element becomes (1 + 1) * 0.25 = 0.5; the one-element leaf is broadcast over the BCHW
    // ones.
    const NodePtr scaled = std::make_shared<MulOp>(add(ones, number(1)), 0.25);
    const NodePtr bhwc = std::make_shared<quelt::EnsureOrderOp>(scaled, OrderEnum::BHWC);
    {
        GraphEvaluator evaluator(handle_of(bhwc));
        const auto [code, memory] = evaluator.evaluateToRawMemory();
        // A fatal check, because the lines below dereference the memory.
        ASSERT_EQ(code, ReturnCode::OK);
        EXPECT_EQ(memory->get_order(), OrderEnum::BHWC);
        // BCHW {1, 3, 2, 2} has its channel count moved to the end, giving 1 * 2 * 2 * 3 = 12
        // floats. As all of them are equal, it is the order and the sizes that show the new
        // layout.
        EXPECT_EQ(memory->get_memory_sizes(), (std::vector<std::int64_t>{1, 2, 2, 3}));
        const float* data = static_cast<const float*>(memory->get_data_ptr());
        EXPECT_EQ(std::vector<float>(data, data + 12), std::vector<float>(12, 0.5f));
    }
    {
        // The first two arguments are width and height, so 2, 3 comes back as 3 rows and 2
        // columns.
        const NodePtr red = std::make_shared<quelt::CVMatFromRGBOp>(2, 3, 255, 0, 0);
        GraphEvaluator evaluator(handle_of(red));
        const auto [code, mat] = evaluator.evaluateToCVMat();
        ASSERT_EQ(code, ReturnCode::OK);
        EXPECT_EQ(mat.rows, 3);
        EXPECT_EQ(mat.cols, 2);
        EXPECT_EQ(mat.type(), CV_32FC3);
        // Row 2, column 1 is the last pixel. Red stays in the first channel, and 255 is kept as a
        // float without scaling to 0..1.
        EXPECT_EQ(mat.at<cv::Vec3f>(2, 1), cv::Vec3f(255, 0, 0));
    }
    {
        GraphEvaluator evaluator(handle_of(std::make_shared<quelt::FromIntListOp>(std::vector<std::int64_t>{4, -5})));
        EXPECT_EQ(evaluator.evaluateToIntList(), std::make_pair(ReturnCode::OK, std::vector<std::int64_t>{4, -5}));
    }
}

TEST(GraphValues, FortyLevelsOfSelfAdditionEvaluateAtOnce) {
    // Each level adds the level below to itself: 2^40 paths from the root to the leaf.
    NodePtr node = number(1);
    // After i rounds the node's value is 2^i. The graph has only 41 nodes, so it finishes quickly
    // as long as each shared node runs once; a walk along every path would practically never end.
    for (int i = 0; i < 40; ++i) node = add(node, node);
    const auto start = std::chrono::steady_clock::now();
    // A power of two is exact in a float, so the comparison needs no tolerance.
    EXPECT_EQ(value_of(node), 1099511627776.0f);  // 2^40
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    // The time is only reported and has no limit, so a slow machine cannot fail the test.
    RecordProperty("milliseconds", std::to_string(ms));
    std::printf("40-level chain: %.3f ms\n", ms);
}

TEST(GraphValues, DotTextOfADiamondAndOfASelfAddition) {
    const NodePtr a = number(1);
    const NodePtr b = std::make_shared<MulOp>(a, 2.0);
    const NodePtr c = std::make_shared<MulOp>(a, 3.0);
    const NodePtr d = add(b, c);
    // Labels are built from the live node ids, as the ids depend on how many nodes were created
    // before this test.
    const auto name = [](const NodePtr& n, const std::string& type) { return type + " " + std::to_string(n->node_id); };
    const std::string A = name(a, "class quelt::FromNumberOp"), B = name(b, "class quelt::MulOp"),
                      C = name(c, "class quelt::MulOp"), D = name(d, "class quelt::AddOp");
    GraphEvaluator diamond(handle_of(d));
    // Edges run from parent to child, in breadth-first order from the root and in operand order
    // within a node: first both edges of d, then that of b, then that of c. The shared leaf a
    // shows up once under each parent.
    EXPECT_EQ(diamond.to_dot_string(),
              "digraph G {\n"
              "    \"" +
                  D + "\" -> \"" + B +
                  "\";\n"
                  "    \"" +
                  D + "\" -> \"" + C +
                  "\";\n"
                  "    \"" +
                  B + "\" -> \"" + A +
                  "\";\n"
                  "    \"" +
                  C + "\" -> \"" + A +
                  "\";\n"
                  "}\n");

    const NodePtr x = number(1);
    const NodePtr twice = add(x, x);
    const std::string line =
        "    \"" + name(twice, "class quelt::AddOp") + "\" -> \"" + name(x, "class quelt::FromNumberOp") + "\";\n";
    GraphEvaluator self(handle_of(twice));
    // One edge is written per operand, not per distinct child, so adding x to itself draws the
    // same line twice.
    EXPECT_EQ(self.to_dot_string(), "digraph G {\n" + line + line + "}\n");
    EXPECT_FALSE(x->has_result()) << "drawing evaluates nothing";

    GraphEvaluator leaf(handle_of(x));
    // Text is written for edges only, so a graph of one node is an empty drawing without even the
    // node's name.
    EXPECT_EQ(leaf.to_dot_string(), "digraph G {\n}\n");
}

TEST(GraphValues, TheDotFileHoldsTheTextAndAFailedWriteRaises) {
    const NodePtr x = number(1);
    GraphEvaluator evaluator(handle_of(add(x, x)));
    const std::filesystem::path path = std::filesystem::path(quelt::test::temp_folder()) / "quelt_graph.dot";
    {
        // The path is logged at error level, so that it shows whatever level is set.
        quelt::Logging::CaptureLog capture;
        evaluator.to_dot_file(path);
        const auto entries = capture.entries();
        // Fatal, because entries[0] is read next. The capture ends with this block, so the failing
        // write further down is not part of the count.
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].text, "wrote graph to " + path.string());
        EXPECT_EQ(entries[0].level, spdlog::level::err);
    }
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), evaluator.to_dot_string());
    std::filesystem::remove(path);

    // The file cannot be opened because its parent folder does not exist; to_dot_file does not
    // create folders.
    const std::filesystem::path missing = std::filesystem::path(::testing::TempDir()) / "no_such_folder" / "g.dot";
    const auto lines = expect_refusal<quelt::ml_core::QueltError>([&] { evaluator.to_dot_file(missing); },
                                                                  "cannot write graph to " + missing.string());
    // The message must be this one line and nothing more.
    EXPECT_EQ(lines, std::vector<std::string>{"cannot write graph to " + missing.string()});
}

class CachedGraphs : public ::testing::Test {
protected:
    // The result cache is shared by the whole process. Without clearing it on both sides, an entry
    // left by another test with an equal hash would turn an expected run into a hit, and the entry
    // count checked in the last test would be off.
    void SetUp() override { get_result_cache().clear(); }
    void TearDown() override { get_result_cache().clear(); }
};

TEST_F(CachedGraphs, AnEqualTaggedNodeOfASecondGraphTakesTheCachedValue) {
    // Builds leaf -> counted -> tagged (+ 2) -> product (* 10) and returns the tagged node with
    // the root; the probe goes out through the pointer. With leaf 5 the root is (5 + 2) * 10 = 70.
    const auto build = [](double leaf, std::shared_ptr<FakeNode>* probe) {
        // The probe counts runs below the tagged node; it hashes like an operation node.
        auto counted = sum("counted", {number(leaf)});
        *probe = counted;
        NodePtr tagged = add(counted, number(2));
        tagged->tag_for_caching(true);
        return std::make_pair(tagged, std::make_shared<MulOp>(tagged, 10.0));
    };
    std::shared_ptr<FakeNode> first_probe, second_probe;
    const auto first = build(5, &first_probe);
    const quelt_test::LogLevel info;  // the lines read here are diagnostics
    quelt::Logging::CaptureLog log;
    EXPECT_EQ(value_of(first.second), 70.0f);
    EXPECT_TRUE(log.contains("added run result to cache server"));
    EXPECT_EQ(first_probe->runs, 1);

    const auto second = build(5, &second_probe);
    // The two graphs share no node, so an equal hash is the only thing that can link the second to
    // the cached value. If it failed, the checks below would mean nothing.
    ASSERT_EQ(second.first->hash(), first.first->hash());
    quelt::computation_graph::GraphEvaluatorImpl impl(second.second, false);
    // The queue is already settled when the constructor returns: the tagged node's value came from
    // the cache, so neither it nor anything below it is queued.
    EXPECT_EQ(impl.processing_queue.size(), 1u) << "only the product runs";
    EXPECT_EQ(number_of(impl.evaluate(nullptr).value), 70.0);
    EXPECT_EQ(second_probe->runs, 0);

    // Another leaf, another hash: no hit.
    std::shared_ptr<FakeNode> third_probe;
    // (6 + 2) * 10 = 80. The leaf's value enters the hash of every node above it, so the tagged
    // node misses and the probe has to run.
    EXPECT_EQ(value_of(build(6, &third_probe).second), 80.0f);
    EXPECT_EQ(third_probe->runs, 1);
}

TEST_F(CachedGraphs, AnIndexWriteNeverChangesACachedOrSharedValue) {
    using quelt::ml_core::QueltIndex;
    // Each call makes new nodes with the same hash, 1 + 1 = 2 in all four elements, so separate
    // graphs meet only through the cache.
    const auto twos = [] {
        NodePtr tagged =
            add(std::make_shared<quelt::OnesOp>(std::vector<std::int64_t>{1, 1, 2, 2}, OrderEnum::BCHW, DeviceEnum::CPU,
                                                DataTypeEnum::FLOAT_32, ColorFormatEnum::R),
                number(1));
        tagged->tag_for_caching(true);
        return tagged;
    };
    const auto values = [](const NodePtr& root) {
        GraphEvaluator evaluator(handle_of(root));
        const auto [code, memory] = evaluator.evaluateToRawMemory();
        EXPECT_EQ(code, ReturnCode::OK);
        const float* data = static_cast<const float*>(memory->get_data_ptr());
        return std::vector<float>(data, data + 4);
    };
    const quelt::IndexList corner{QueltIndex::from_int(0), QueltIndex::from_int(0), QueltIndex::from_int(0),
                                  QueltIndex::from_int(0)};

    EXPECT_EQ(values(std::make_shared<MulOp>(twos(), 1.0)), std::vector<float>(4, 2.0f));
    // A second graph takes the cached value and writes into it by index...
    const NodePtr cached = twos();
    // Only element [0, 0, 0, 0] becomes 9. Were the write done in the cached tensor itself, the
    // next graph would read 9 there instead of 2.
    EXPECT_EQ(values(std::make_shared<quelt::IndexPutOp>(cached, corner, 9.0)), (std::vector<float>{9, 2, 2, 2}));
    // ...and a third graph still finds the value as it was cached.
    EXPECT_EQ(values(std::make_shared<MulOp>(twos(), 1.0)), std::vector<float>(4, 2.0f));
    EXPECT_EQ(values(twos()), std::vector<float>(4, 2.0f));

    // A value read by an index write and by another parent: the other parent sees it unwritten.
    get_result_cache().clear();
    const NodePtr shared = twos();
    // Untagged, so that the value is shared only through the two parents inside one graph and not
    // through the cache.
    shared->tag_for_caching(false);
    // The corner is 9 + 2 = 11 and the rest 2 + 2 = 4; a write leaking into the shared value would
    // give 18 in the corner. Both operand orders are tried, since the order may decide whether the
    // write or the other read comes first.
    EXPECT_EQ(values(add(std::make_shared<quelt::IndexPutOp>(shared, corner, 9.0), shared)),
              (std::vector<float>{11, 4, 4, 4}));
    EXPECT_EQ(values(add(shared, std::make_shared<quelt::IndexPutOp>(shared, corner, 9.0))),
              (std::vector<float>{11, 4, 4, 4}));
}

TEST_F(CachedGraphs, EightThreadsEvaluatingGraphsOfTheSameStructureAtOnce) {
    // Every thread builds its own nodes; the tagged part hashes alike in all of them, so the
    // threads fill and hit the same cache entries while they evaluate.
    const auto work = [](int thread, std::vector<float>* results) {
        for (int round = 0; round < 25; ++round) {
            NodePtr shared = number(1);
            for (int level = 0; level < 6; ++level) {
                shared = add(shared, shared);
                // Levels 1, 3 and 5 are tagged, with the values 4, 16 and 64; the untagged levels
                // between them hold 2, 8 and 32.
                shared->tag_for_caching(level % 2 == 1);
            }
            // The thread's own number joins above the tagged part, so it changes the root but none
            // of the cached hashes.
            const NodePtr root = std::make_shared<MulOp>(add(shared, number(thread)), 2.0);
            results->push_back(value_of(root));
        }
    };
    // All eight slots exist before the threads start. Each thread appends only to its own vector,
    // so no lock is needed, but the outer vector must not grow while they hold pointers into it.
    std::vector<std::vector<float>> results(8);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) threads.emplace_back(work, t, &results[t]);
    for (std::thread& t : threads) t.join();
    for (int t = 0; t < 8; ++t) {
        ASSERT_EQ(results[t].size(), 25u);
        // For thread 3 this is 2 * (64 + 3) = 134 in every round, whether the 64 was computed or
        // taken from the cache.
        for (const float value : results[t]) EXPECT_EQ(value, 2.0f * (64 + t)) << "thread " << t;
    }
    // One entry for each tagged level, however many of the 8 * 25 graphs stored or found it.
    EXPECT_EQ(get_result_cache().size(), 3u);
}

}  // namespace
}  // namespace quelt_test
