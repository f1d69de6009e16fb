// Every operation class and constructor variant through serialize_graph, bytes and
// graph_from_message: the rebuilt graph writes the same bytes under its new ids, keeps names,
// variants, has-flags and hashes, carries the written ids as graph ids, and evaluates alike.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "quelt/core/error.hpp"
#include "quelt/evaluation/graph_evaluator.hpp"
#include "quelt/serialization/graph_io.hpp"
#include "source/computation_graph/schema/graph.pb.h"
#include "tests/ops/node_samples.hpp"
#include "tests/ops/node_test_support.hpp"

namespace quelt {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

// Rewrites every node id inside a message (NodeId messages at any depth) through `ids`.
void map_node_ids(Message& message, const std::map<std::int32_t, std::int32_t>& ids) {
    if (auto* id = dynamic_cast<model_graph::NodeId*>(&message)) {
        const auto found = ids.find(id->id());
        if (found != ids.end()) id->set_id(found->second);
        return;
    }
    const auto* reflection = message.GetReflection();
    std::vector<const FieldDescriptor*> fields;
    reflection->ListFields(message, &fields);
    for (const FieldDescriptor* field : fields) {
        if (field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) continue;
        if (field->is_repeated()) {
            for (int i = 0; i < reflection->FieldSize(message, field); ++i)
                map_node_ids(*reflection->MutableRepeatedMessage(&message, field, i), ids);
        } else {
            map_node_ids(*reflection->MutableMessage(&message, field), ids);
        }
    }
}

// The graph message of `root` with every id replaced by the graph id of its node, so that a
// rebuilt graph's message can be compared byte for byte with the written one.
std::string under_graph_ids(const std::shared_ptr<NodeOp>& root) {
    model_graph::Graph graph;
    EXPECT_TRUE(graph.ParseFromString(serialize_graph(root)));
    std::map<std::int32_t, std::int32_t> ids;
    std::vector<std::shared_ptr<NodeOp>> work{root};
    for (std::size_t i = 0; i < work.size(); ++i) {
        ids[work[i]->node_id] = static_cast<std::int32_t>(work[i]->graph_id);
        for (const auto& child : work[i]->get_eval_children())
            if (ids.emplace(child->node_id, static_cast<std::int32_t>(child->graph_id)).second) work.push_back(child);
    }
    map_node_ids(graph, ids);
    graph.set_last_node_id(ids.at(graph.last_node_id()));
    for (model_graph::Node& entry : *graph.mutable_nodes()) {
        entry.set_id(ids.at(entry.id()));
        for (std::int32_t& child : *entry.mutable_children_ids()) child = ids.at(child);
        const OpClassEntry* op = find_op_class(entry.name());
        const std::unique_ptr<Message> params = detail::new_params_message(op->info());
        EXPECT_TRUE(params->ParseFromString(entry.serialized_params()));
        map_node_ids(*params, ids);
        entry.set_serialized_params(params->SerializeAsString());
    }
    return graph.SerializeAsString();
}

// What evaluating to raw memory gives: the code and bytes, or the failure's first line.
std::string evaluation_of(const std::shared_ptr<NodeOp>& root) {
    try {
        computation_graph::GraphEvaluator evaluator(std::make_shared<ops::BaseOp>(root));
        const auto [code, memory] = evaluator.evaluateToRawMemory();
        std::string out = std::to_string(static_cast<int>(code)) + ":";
        if (memory)
            out.append(static_cast<const char*>(memory->get_data_ptr()),
                       static_cast<std::size_t>(memory->get_memory_size()));
        return out;
    } catch (const std::exception& error) {
        // libtorch appends a stack trace with addresses; the first line is the failure.
        const std::string text = error.what();
        return "raised: " + text.substr(0, text.find('\n'));
    }
}

// Runs with side effects outside the process (files, windows, sleeping, crashing, model runs)
// are left out of the evaluation comparison; everything else evaluates both graphs.
bool evaluated_here(const std::string& name) {
    for (const char* skipped : {"Save", "Debug", "Crash", "Sleep", "Inference"})
        if (name.rfind(skipped, 0) == 0) return false;
    return true;
}

TEST(GraphRoundTrip, EveryClassAndVariant) {
    const test::Leaves leaves;
    int variants = 0, evaluated = 0;
    for (const OpClassEntry& op : op_classes()) {
        const std::unique_ptr<Message> sample = detail::new_params_message(op.info());
        test::fill_sample(*sample, leaves);
        test::fit_to_rules(op.name, *sample, leaves);
        for (const int id : op.variant_ids()) {
            SCOPED_TRACE(std::string(op.name) + " variant " + std::to_string(id));
            ++variants;
            const std::shared_ptr<NodeOp> written = rebuild_node(op.name, id, *sample, leaves.resolver());
            const std::string bytes = serialize_graph(written);
            const std::shared_ptr<NodeOp> read = graph_from_message(bytes);
            ASSERT_TRUE(read);
            EXPECT_EQ(read->get_op_name(), op.name);
            EXPECT_EQ(read->constructor_id, id);
            EXPECT_EQ(op.has_flags(*read), op.has_flags(*written));
            EXPECT_EQ(read->hash(), written->hash());
            EXPECT_NE(read->node_id, written->node_id);
            EXPECT_EQ(read->graph_id, written->node_id);
            const auto children = read->get_eval_children();
            const auto written_children = written->get_eval_children();
            ASSERT_EQ(children.size(), written_children.size());
            for (std::size_t k = 0; k < children.size(); ++k)
                EXPECT_EQ(children[k]->graph_id, written_children[k]->node_id);
            EXPECT_EQ(under_graph_ids(read), bytes);
            if (evaluated_here(op.name)) {
                ++evaluated;
                EXPECT_EQ(evaluation_of(read), evaluation_of(written));
            }
        }
    }
    EXPECT_EQ(variants, 114);
    EXPECT_GT(evaluated, 100);
}

// ---- the corpus of written graphs ----
//
// A few graphs with fixed ids, kept as files in tests/serialization/data/graphs and, as the
// graph reader's fuzz seeds, in fuzz/corpus/graph_reader. A change of the wire form makes the
// freshly written bytes differ from the files; QUELT_UPDATE_GRAPH_CORPUS=1 rewrites both
// folders after such a change was meant.

using ml_core::ColorFormatEnum;
using ml_core::DataTypeEnum;
using ml_core::DeviceEnum;
using ml_core::OrderEnum;

NodePtr zeros_of_width(std::int64_t width) {
    return std::make_shared<ZerosOp>(Int64List{1, 3, 2, width}, OrderEnum::BCHW, DeviceEnum::CPU,
                                     DataTypeEnum::FLOAT_32, ColorFormatEnum::RGB);
}

// Gives the nodes below `root` the ids 1, 2, ... in the writer's order.
NodePtr numbered(const NodePtr& root) {
    std::vector<std::shared_ptr<BaseNodeOp>> work{root};
    std::set<BaseNodeOp*> seen{root.get()};
    for (std::size_t i = 0; i < work.size(); ++i) {
        work[i]->node_id = static_cast<std::int32_t>(i + 1);
        for (const auto& child : work[i]->get_children())
            if (seen.insert(child.get()).second) work.push_back(child);
    }
    return root;
}

std::map<std::string, NodePtr> corpus_graphs() {
    std::map<std::string, NodePtr> graphs;
    graphs["add_scalar"] = std::make_shared<AddOp>(zeros_of_width(2), 2.5);
    {
        const NodePtr c = zeros_of_width(3);
        graphs["diamond"] = std::make_shared<AddOp>(std::make_shared<AbsOp>(c), std::make_shared<MulOp>(c, c));
    }
    {
        NodePtr x = std::make_shared<FromNumberOp>(1.0, DeviceEnum::CPU);
        for (int i = 0; i < 40; ++i) x = std::make_shared<AddOp>(x, x);
        graphs["chain40"] = x;
    }
    {
        const NodePtr a = zeros_of_width(1), b = zeros_of_width(2);
        const NodePtr cat = std::make_shared<CatOp>(NodeList{a, b, a}, 3, ColorFormatEnum::RGB);
        const IndexList slices = {ml_core::QueltIndex::from_slice(ml_core::Slice()),
                                  ml_core::QueltIndex::from_slice(ml_core::Slice(0, 2, 1))};
        const NodePtr indexed = std::make_shared<IndexOp>(cat, slices);
        graphs["cat_index_pad"] = std::make_shared<PadOp>(std::make_shared<ExtendMirrorOp>(indexed, -1, 1),
                                                          Int64List{1, 1, 0, 0}, ml_core::PADDING_MODE(2));
    }
    {
        cv::Mat matrix(2, 3, CV_8UC3);
        for (int i = 0; i < 18; ++i) matrix.data[i] = static_cast<unsigned char>(i * 11);
        std::vector<float> data = {0.25f, -0.0f, 1.0f};
        const auto memory = std::make_shared<RawMemoryObject>(
            data.data(), DataTypeEnum::FLOAT_32, ColorFormatEnum::R, std::vector<std::int64_t>{3}, OrderEnum::W,
            ml_core::ValueRangeEnum::ZERO_TO_ONE, DeviceEnum::CPU, ml_core::QueltHash(5, 6, 7, 8), true);
        const NodePtr colour = std::make_shared<ToColorOp>(std::make_shared<FromCVMatOp>(matrix), ColorFormatEnum::RGB,
                                                           ml_core::LAB_NORMS{100.0, 50.0, 110.0});
        graphs["sources"] = std::make_shared<CatOp>(
            NodeList{colour,
                     std::make_shared<CVMatFromRGBOp>(3, 2, std::uint8_t{200}, std::uint8_t{0}, std::uint8_t{7})},
            1);
        graphs["raw_memory"] = std::make_shared<FromRawMemoryOp>(memory);
    }
    {
        ml_core::InferenceArgsCollection args = test::cpu_inference_args();
        args.inference_args.use_half = 0;
        args.inference_args.seed = -1;
        args.multi_args.emplace().padding_mode = 2;
        graphs["inference"] = std::make_shared<InferenceOp>(test::model_record("corpus"), NodeList{zeros_of_width(2)},
                                                            args, 0, std::string("payloads"));
    }
    return graphs;
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(GraphCorpus, WrittenGraphsMatchTheFilesAndReadBack) {
    const std::filesystem::path source = QUELT_TEST_DATA_DIR;
    const std::vector<std::filesystem::path> folders = {source / ".." / "serialization" / "data" / "graphs",
                                                        source / ".." / ".." / "fuzz" / "corpus" / "graph_reader"};
    const bool update = std::getenv("QUELT_UPDATE_GRAPH_CORPUS") != nullptr;
    for (const auto& [name, graph] : corpus_graphs()) {
        SCOPED_TRACE(name);
        const std::string bytes = serialize_graph(numbered(graph));
        for (const auto& folder : folders) {
            if (update) {
                std::filesystem::create_directories(folder);
                std::ofstream(folder / (name + ".bin"), std::ios::binary) << bytes;
            }
            EXPECT_EQ(read_file(folder / (name + ".bin")), bytes) << (folder / name);
        }
        const std::shared_ptr<NodeOp> read = graph_from_message(read_file(folders[0] / (name + ".bin")));
        EXPECT_EQ(read->hash(), graph->hash());
        EXPECT_EQ(under_graph_ids(read), bytes);
    }
}

}  // namespace
}  // namespace quelt
