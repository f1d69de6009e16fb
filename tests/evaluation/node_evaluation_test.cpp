// Evaluation of one node: its held result, the result cache by hash and output index, and the
// inference node's lookup by request hash.
#include <gtest/gtest.h>
#include <malloc.h>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "evaluation/graph_evaluator_impl.hpp"
#include "evaluation/node_evaluation.hpp"
#include "inference/result_cache.hpp"
#include "inference/server/request_hash.hpp"
#include "quelt/core/error.hpp"
#include "quelt/logging.hpp"
#include "quelt/ops/nodes.hpp"
#include "tests/evaluation/graph_test_support.hpp"
#include "tests/ops/node_test_support.hpp"
#include "tests/log_level.hpp"

namespace quelt_test {
namespace {

using quelt::InferenceOp;
using quelt::NodeList;
using quelt::NodePtr;
using quelt::computation_graph::find_in_result_cache;
using quelt::ml_core::InferenceArgsCollection;
using quelt::workload_management::CacheEntry;
using quelt::workload_management::get_result_cache;

// The bytes of model_record("m", 1) with a configuration of `filler` bytes and then `last`, as
// large as a record with its payload inline.
quelt::ByteList large_record(std::size_t filler, char last) {
    const quelt::ByteList small = quelt::test::model_record("m", 1);
    model_metadata::ExportedModel record;
    EXPECT_TRUE(record.ParseFromArray(small.data(), static_cast<int>(small.size())));
    record.set_configuration(std::string(filler, 'x') + last);
    const std::string bytes = record.SerializeAsString();
    return quelt::ByteList(bytes.begin(), bytes.end());
}

class NodeEvaluation : public ::testing::Test {
protected:
    void SetUp() override { get_result_cache().clear(); }
    void TearDown() override { get_result_cache().clear(); }
};

TEST_F(NodeEvaluation, AHeldResultIsReturnedWithoutRunning) {
    const auto node = source("s", 2.0);
    const quelt_test::LogLevel info;  // the lines read here are diagnostics
    quelt::Logging::CaptureLog log;
    const auto first = node->evaluate();
    EXPECT_TRUE(log.contains("        -> class quelt::NodeOp " + std::to_string(node->node_id)));
    EXPECT_TRUE(log.contains("not added, no cache server"));
    const auto second = node->evaluate();
    EXPECT_EQ(first.first, ReturnCode::OK);
    EXPECT_EQ(number_of(second.second), 2.0);
    EXPECT_EQ(node->runs, 1);

    node->release_result();
    EXPECT_FALSE(node->has_result());
    node->evaluate();
    EXPECT_EQ(node->runs, 2);
}

TEST_F(NodeEvaluation, ANodeWithoutResultRefusesToGiveOne) {
    const auto node = source("s");
    const auto lines = expect_refusal<quelt::ml_core::QueltError>([&] { node->get_result(); },
                                                                  "trying to get a result from a non-evaluated node.");
    EXPECT_EQ(lines, (std::vector<std::string>{node->get_name_with_id(),
                                               "trying to get a result from a non-evaluated node."}));
    expect_refusal<quelt::ml_core::QueltError>([&] { NodeOp::collect_results({node}); },
                                               "trying to get a result from a non-evaluated node.");

    // A code other than OK keeps nothing.
    node->body = [](FakeNode&) { return NodeOp::RunResult{ReturnCode::CANCELLED, QueltIValue(3)}; };
    const auto [code, value] = node->evaluate();
    EXPECT_EQ(code, ReturnCode::CANCELLED);
    EXPECT_TRUE(value.is_none());
    EXPECT_FALSE(node->has_result());
}

TEST_F(NodeEvaluation, NodesAreDescribedByTypeNameAndId) {
    const auto node = std::make_shared<quelt::FromNumberOp>(1.0, quelt::ml_core::DeviceEnum::CPU);
    EXPECT_EQ(node->get_name_with_id(), "class quelt::FromNumberOp " + std::to_string(node->node_id));
}

TEST_F(NodeEvaluation, ATaggedNodeStoresItsValueUnderItsHash) {
    const auto node = source("tagged", 4.0);
    node->tag_for_caching(true);
    EXPECT_FALSE(node->has_cached_value());
    node->evaluate();
    const auto cached = find_in_result_cache(node->hash(), 0);
    ASSERT_NE(cached, nullptr);
    EXPECT_EQ(number_of(*cached), 4.0);
    EXPECT_TRUE(node->has_cached_value());

    const auto twin = source("tagged", 99.0);  // same hash, other run
    twin->tag_for_caching(true);
    twin->load_from_cache();
    EXPECT_EQ(number_of(twin->get_result()), 4.0);
    const auto untagged = source("tagged", 99.0);
    untagged->load_from_cache();
    EXPECT_FALSE(untagged->has_result());
}

TEST_F(NodeEvaluation, ACachedListIsReadAtTheOutputIndex) {
    const QueltHash hash(11, 12, 13, 14);
    get_result_cache().add(CacheEntry(std::vector<QueltIValue>{QueltIValue(1), QueltIValue(2), QueltIValue(3)}), hash);
    const quelt_test::LogLevel info;  // the lines read here are diagnostics
    quelt::Logging::CaptureLog log;
    EXPECT_EQ(find_in_result_cache(hash, 2)->get_int(), 3);
    EXPECT_TRUE(log.contains("return vector of len 3 at index 2"));
    EXPECT_THROW(find_in_result_cache(hash, 3), std::out_of_range);
    EXPECT_THROW(find_in_result_cache(hash, -1), std::out_of_range);
    EXPECT_TRUE(log.contains("output index 3 is outside the 3 cached outputs", spdlog::level::err));
    EXPECT_EQ(find_in_result_cache(QueltHash(1, 2, 3, 4), 0), nullptr);
}

TEST_F(NodeEvaluation, TheRequestHashCoversModelInputsAndEveryArgumentThatChangesTheResult) {
    const NodePtr a = std::make_shared<quelt::FromIntOp>(1);
    const NodePtr b = std::make_shared<quelt::FromIntOp>(2);
    const InferenceArgsCollection plain = quelt::test::cpu_inference_args();
    const QueltHash base = quelt::inference_request_hash("m", {a, b}, plain);
    EXPECT_EQ(quelt::inference_request_hash("m", {std::make_shared<quelt::FromIntOp>(1), b}, plain), base);
    EXPECT_NE(quelt::inference_request_hash("n", {a, b}, plain), base);
    EXPECT_NE(quelt::inference_request_hash("m", {b, a}, plain), base);
    EXPECT_NE(quelt::inference_request_hash("m", {a}, plain), base);

    const std::vector<std::pair<const char*, std::function<void(InferenceArgsCollection&)>>> changes{
        {"mode", [](InferenceArgsCollection& args) { args.mode = 1; }},
        {"autocast", [](InferenceArgsCollection& args) { args.inference_args.experimental_torchscript_autocast = 1; }},
        {"half", [](InferenceArgsCollection& args) { args.inference_args.use_half = 0; }},
        {"backend", [](InferenceArgsCollection& args) { args.inference_args.backends = {basic_types::ONNX_CPU_FP32}; }},
        {"sampling", [](InferenceArgsCollection& args) { args.multi_args.emplace(); }},
        {"samples", [](InferenceArgsCollection& args) { args.multi_args.emplace().samples = 4; }},
        {"mirroring", [](InferenceArgsCollection& args) { args.multi_args.emplace().allow_mirroring = 1; }},
        {"slicing", [](InferenceArgsCollection& args) { args.sliced_args.emplace(); }},
        {"slices", [](InferenceArgsCollection& args) { args.sliced_args.emplace().slices = 3; }},
        {"overlap", [](InferenceArgsCollection& args) { args.sliced_args.emplace().overlap = 8; }},
    };
    std::vector<QueltHash> seen{base};
    for (const auto& [what, change] : changes) {
        InferenceArgsCollection args = plain;
        change(args);
        const QueltHash hash = quelt::inference_request_hash("m", {a, b}, args);
        for (const QueltHash& other : seen) EXPECT_NE(hash, other) << what;
        seen.push_back(hash);
    }
}

// Nodes of many records and folders, asked in turns and again: each keeps its own model key, and
// its request hash is the one its key gives. Two records of 70,000 bytes that differ in their last
// byte (as a record with its payload inline) are too large to be remembered and keep theirs too.
TEST_F(NodeEvaluation, EveryInferenceNodeKeepsTheKeyAndRequestHashOfItsOwnRecordAndFolder) {
    const auto input = source("image");
    const InferenceArgsCollection args = quelt::test::cpu_inference_args();
    std::vector<quelt::ByteList> records;
    for (int outputs : {1, 2, 3, 4, 5, 6}) records.push_back(quelt::test::model_record("m", outputs));
    for (const char last : {'a', 'b'}) records.push_back(large_record(70000, last));
    std::vector<std::shared_ptr<InferenceOp>> nodes;
    for (const quelt::ByteList& record : records)
        for (const char* folder : {"", "models/a"})
            nodes.push_back(std::make_shared<InferenceOp>(record, NodeList{input}, args, 0, std::string(folder)));
    std::set<std::string> keys;
    std::set<QueltHash> requests;
    for (int round = 0; round < 2; ++round) {
        for (const auto& node : nodes) {
            const std::string key = quelt::model_key_of(*node);
            EXPECT_EQ(key.rfind("m@", 0), 0u) << key;
            EXPECT_EQ(quelt::inference_request_hash(*node), quelt::inference_request_hash(key, {input}, args));
            keys.insert(key);
            requests.insert(quelt::inference_request_hash(*node));
        }
    }
    EXPECT_EQ(keys.size(), nodes.size());
    EXPECT_EQ(requests.size(), nodes.size());
}

// A record with its payload inline can be hundreds of megabytes: once its nodes are gone, nothing
// that spares a node's frames work (the record read, its model key, its hash mix) keeps a copy.
TEST_F(NodeEvaluation, NoCopyOfALargeRecordOutlivesItsNodes) {
    const auto input = source("image");
    const InferenceArgsCollection args = quelt::test::cpu_inference_args();
    constexpr std::size_t kRecordBytes = 1 << 20;
    const auto heap_in_use = [] {
        const struct mallinfo2 info = mallinfo2();
        return info.uordblks + info.hblkhd;  // chunks in the arenas and chunks mapped on their own
    };
    const std::size_t before = heap_in_use();
    for (char last = 'a'; last < 'a' + 8; ++last) {
        const auto node =
            std::make_shared<InferenceOp>(large_record(kRecordBytes, last), NodeList{input}, args, 0, std::string());
        EXPECT_EQ(quelt::model_key_of(*node).rfind("m@", 0), 0u);
        EXPECT_NE(quelt::inference_request_hash(*node), QueltHash());
        EXPECT_NE(node->hash(), QueltHash());
    }
    EXPECT_LT(heap_in_use(), before + kRecordBytes);
}

TEST_F(NodeEvaluation, AnInferenceNodeTakesACachedModelOutputAndItsInputsAreNotQueued) {
    const auto input = source("image");
    const InferenceArgsCollection args = quelt::test::cpu_inference_args();
    const auto node =
        std::make_shared<InferenceOp>(quelt::test::model_record("m", 3), NodeList{input}, args, 2, std::string());
    ASSERT_EQ(node->params.model_ident.value, "m");
    EXPECT_FALSE(node->has_cached_value());

    // What the model server stores for one run: every output, under the request hash (which
    // names the model by its record's content, not only by its name).
    const QueltHash request = quelt::inference_request_hash(*node);
    EXPECT_NE(request, quelt::inference_request_hash("m", {input}, args));
    get_result_cache().add(CacheEntry(std::vector<QueltIValue>{QueltIValue(10), QueltIValue(11), QueltIValue(12)}),
                           request);
    EXPECT_TRUE(node->has_cached_value());
    const auto root = sum("root", {input, node});
    root->body = [](FakeNode& self) {
        return NodeOp::RunResult{ReturnCode::OK, QueltIValue(self.children[1]->get_result().get_int() + 1)};
    };
    const quelt_test::LogLevel info;  // the lines read here are diagnostics
    quelt::Logging::CaptureLog log;
    quelt::computation_graph::GraphEvaluatorImpl impl(root, false);
    EXPECT_TRUE(log.contains("put model cache result to eval with type int"));
    EXPECT_EQ(impl.processing_queue.size(), 2u) << "the input is still read by the root";
    EXPECT_EQ(impl.evaluate(nullptr).value.get_int(), 13);
    EXPECT_FALSE(node->has_result()) << "freed after its parent, like any child";

    // Alone below the root, the inference node's inputs are not queued at all.
    const auto only = sum("only", {node});
    only->body = [](FakeNode& self) { return NodeOp::RunResult{ReturnCode::OK, self.children[0]->get_result()}; };
    quelt::computation_graph::GraphEvaluatorImpl alone(only, false);
    EXPECT_EQ(alone.processing_queue.size(), 1u);
    EXPECT_EQ(alone.evaluate(nullptr).value.get_int(), 12);
    EXPECT_EQ(input->runs, 1);

    // An output index beyond the cached list.
    const auto beyond =
        std::make_shared<InferenceOp>(quelt::test::model_record("m", 3), NodeList{input}, args, 2, std::string());
    beyond->params.return_index.value = 3;
    EXPECT_THROW(beyond->load_from_cache(), std::out_of_range);
}

}  // namespace
}  // namespace quelt_test
