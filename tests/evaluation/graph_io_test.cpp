// Whole graphs written to bytes and read back: entry order and sharing, the rebuilt nodes'
// identity and values, and the refusals of damaged or hostile graph messages.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "quelt/core/error.hpp"
#include "quelt/evaluation/graph_evaluator.hpp"
#include "quelt/ops/base_op.hpp"
#include "quelt/ops/nodes.hpp"
#include "quelt/serialization/graph_io.hpp"
#include "source/computation_graph/schema/graph.pb.h"
#include "source/computation_graph/schema/slim/generated/all_proto.pb.h"
#include "tests/core/refusal.hpp"
#include "tests/temp_folder.hpp"
#include "tests/wire_bytes.hpp"

namespace quelt {
namespace {

using ml_core::ColorFormatEnum;
using ml_core::DataTypeEnum;
using ml_core::DeviceEnum;
using ml_core::OrderEnum;

NodePtr number(double value) { return std::make_shared<FromNumberOp>(value, DeviceEnum::CPU); }
NodePtr zeros(std::int64_t width) {
    return std::make_shared<ZerosOp>(Int64List{1, 3, 2, width}, OrderEnum::BCHW, DeviceEnum::CPU,
                                     DataTypeEnum::FLOAT_32, ColorFormatEnum::RGB);
}

model_graph::Graph parse(const std::string& bytes) {
    model_graph::Graph graph;
    EXPECT_TRUE(graph.ParseFromString(bytes));
    return graph;
}

std::vector<std::int32_t> ids_of(const model_graph::Graph& graph) {
    std::vector<std::int32_t> ids;
    for (const auto& entry : graph.nodes()) ids.push_back(entry.id());
    return ids;
}

std::vector<std::int32_t> children_of(const model_graph::Node& entry) {
    return std::vector<std::int32_t>(entry.children_ids().begin(), entry.children_ids().end());
}

// The raw memory a graph evaluates to, as bytes; empty when it gives none.
std::string evaluated_bytes(const std::shared_ptr<NodeOp>& root) {
    computation_graph::GraphEvaluator evaluator(std::make_shared<ops::BaseOp>(root));
    const auto [code, memory] = evaluator.evaluateToRawMemory();
    EXPECT_EQ(code, ml_core::ReturnCode::OK);
    if (!memory) return {};
    return std::string(static_cast<const char*>(memory->get_data_ptr()),
                       static_cast<std::size_t>(memory->get_memory_size()));
}

// The rebuilt graph has the same shape, names, variants, parameters (by content) and hashes,
// new node ids, and graph ids equal to the written ids.
void expect_same_graph(const NodePtr& written, const NodePtr& read) {
    ASSERT_TRUE(read);
    EXPECT_NE(read->node_id, written->node_id);
    EXPECT_EQ(read->graph_id, written->node_id);
    EXPECT_EQ(read->get_op_name(), written->get_op_name());
    EXPECT_EQ(read->constructor_id, written->constructor_id);
    EXPECT_EQ(read->hash(), written->hash());
    const auto a = written->get_eval_children(), b = read->get_eval_children();
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) expect_same_graph(a[i], b[i]);
}

TEST(GraphIo, EntriesAreBreadthFirstAndEachNodeOnce) {
    // A single node.
    const NodePtr single = number(1);
    const model_graph::Graph one = parse(serialize_graph(single));
    ASSERT_EQ(one.nodes_size(), 1);
    EXPECT_EQ(one.last_node_id(), single->node_id);
    EXPECT_TRUE(one.nodes(0).children_ids().empty());
    EXPECT_EQ(one.nodes(0).name(), "FromNumberOp");
    EXPECT_EQ(one.nodes(0).serialized_params(), single->serialize_params());

    // A chain A over B over C.
    const NodePtr c = zeros(2);
    const NodePtr b = std::make_shared<AbsOp>(c);
    const NodePtr a = std::make_shared<SinOp>(b);
    const model_graph::Graph chain = parse(serialize_graph(a));
    EXPECT_EQ(ids_of(chain), (std::vector<std::int32_t>{a->node_id, b->node_id, c->node_id}));
    EXPECT_EQ(children_of(chain.nodes(0)), std::vector<std::int32_t>{b->node_id});
    EXPECT_EQ(children_of(chain.nodes(1)), std::vector<std::int32_t>{c->node_id});

    // A diamond: C under B1 and B2 is written once, after both; children keep their order and repeats.
    const NodePtr b1 = std::make_shared<AbsOp>(c);
    const NodePtr b2 = std::make_shared<MulOp>(c, c);
    const NodePtr root = std::make_shared<AddOp>(b1, b2);
    const model_graph::Graph diamond = parse(serialize_graph(root));
    EXPECT_EQ(ids_of(diamond), (std::vector<std::int32_t>{root->node_id, b1->node_id, b2->node_id, c->node_id}));
    EXPECT_EQ(children_of(diamond.nodes(0)), (std::vector<std::int32_t>{b1->node_id, b2->node_id}));
    EXPECT_EQ(children_of(diamond.nodes(2)), (std::vector<std::int32_t>{c->node_id, c->node_id}));
    for (const auto& entry : diamond.nodes()) EXPECT_EQ(entry.used_constructor_id(), 0);

    // Writing twice gives the same bytes.
    EXPECT_EQ(serialize_graph(root), serialize_graph(root));
}

// The graph message built the plain way: a breadth-first walk over get_children with a set of
// the nodes reached, each entry filled through the schema library.
std::string plain_graph_bytes(const NodePtr& root) {
    model_graph::Graph graph;
    graph.set_last_node_id(root->node_id);
    std::vector<std::shared_ptr<BaseNodeOp>> work{root};
    std::set<const BaseNodeOp*> reached{root.get()};
    for (std::size_t i = 0; i < work.size(); ++i) {
        BaseNodeOp& node = *work[i];
        model_graph::Node& entry = *graph.add_nodes();
        entry.set_id(node.node_id);
        entry.set_name(node.get_op_name());
        entry.set_serialized_params(node.serialize_params());
        entry.set_used_constructor_id(node.constructor_id);
        for (const std::shared_ptr<BaseNodeOp>& child : node.get_children()) {
            entry.add_children_ids(child->node_id);
            if (reached.insert(child.get()).second) work.push_back(child);
        }
    }
    return graph.SerializeAsString();
}

// Node i multiplies node i - 1 with node i / 2: every node is shared and most are reached
// long after the node that first names them.
NodePtr shared_products(std::size_t count) {
    std::vector<NodePtr> nodes{number(1)};
    for (std::size_t i = 1; i < count; ++i) nodes.push_back(std::make_shared<MulOp>(nodes[i - 1], nodes[i / 2]));
    return nodes.back();
}

// The writer keeps its tables and bytes on the thread between writes and reads nodes ahead of
// their entries: whatever it wrote before, a refused write included, each graph gives the
// bytes of the plain form.
TEST(GraphIo, WrittenBytesEqualThePlainFormWhateverWasWrittenBefore) {
    const NodePtr leaf = zeros(2);
    NodeList repeated;
    for (int i = 0; i < 300; ++i) repeated.push_back(i % 3 == 0 ? leaf : zeros(2));
    NodePtr named = leaf;
    for (int i = 0; i < 20; ++i)
        named = i % 2 == 0 ? NodePtr(std::make_shared<NormalizeMinusOneOneOp>(named))
                           : NodePtr(std::make_shared<MakeTensorListOp>(named));
    NodePtr chain = number(1);
    for (int i = 0; i < 40; ++i) chain = std::make_shared<AddOp>(chain, chain);
    // 8.5 MB of messages, more than a thread keeps between writes.
    NodePtr labelled = leaf;
    for (char label = 'a'; label < 'f'; ++label)
        labelled = std::make_shared<DebugValueOp>(labelled, std::string(std::size_t{1700} << 10, label));
    const std::vector<std::pair<std::string, NodePtr>> cases = {
        {"5,000 shared products", shared_products(5000)},
        {"one node", number(1)},
        {"a list of 300 entries, a third of them one node", std::make_shared<CatOp>(repeated, 1)},
        {"17 shared products (one more than the nodes read ahead)", shared_products(17)},
        {"names longer than a short string", named},
        {"40-deep chain of self-additions", chain},
        {"five labels of 1.7 MB", labelled},
        {"a node after the large message", number(2)},
    };
    const auto write_all = [&] {
        for (const auto& [name, root] : cases) {
            SCOPED_TRACE(name);
            EXPECT_EQ(serialize_graph(root), plain_graph_bytes(root));
        }
    };
    write_all();
    const NodePtr twin = zeros(2);
    twin->node_id = leaf->node_id;
    EXPECT_THROW(serialize_graph(std::make_shared<MulOp>(shared_products(100), std::make_shared<MulOp>(leaf, twin))),
                 ml_core::QueltError);
    write_all();
}

TEST(GraphIo, ReadGraphsEqualWrittenOnesAndEvaluateAlike) {
    const NodePtr c = zeros(3);
    const NodePtr shifted = std::make_shared<AddOp>(c, 2.5);
    const NodePtr product = std::make_shared<MulOp>(shifted, shifted);
    const NodePtr joined = std::make_shared<CatOp>(NodeList{product, shifted, product}, 1);
    const NodePtr root = std::make_shared<SubOp>(joined, 0.25f);
    const std::string bytes = serialize_graph(root);
    const std::shared_ptr<NodeOp> read = graph_from_message(bytes);
    expect_same_graph(root, read);
    EXPECT_TRUE(root->equals(read.get()));
    EXPECT_EQ(evaluated_bytes(read), evaluated_bytes(root));
    // The shared node is one node in the rebuilt graph too.
    const auto cat_children = read->get_eval_children()[0]->get_eval_children();
    EXPECT_EQ(cat_children[0], cat_children[2]);
    EXPECT_EQ(cat_children[0]->get_eval_children()[0], cat_children[1]);
    // Writing the rebuilt graph gives the same entries under the new ids.
    EXPECT_EQ(parse(serialize_graph(read)).nodes_size(), parse(bytes).nodes_size());
}

TEST(GraphIo, EntryOrderDoesNotMatter) {
    const NodePtr c = zeros(2);
    const NodePtr root = std::make_shared<AddOp>(std::make_shared<AbsOp>(c), std::make_shared<MulOp>(c, 0.5));
    model_graph::Graph graph = parse(serialize_graph(root));
    std::reverse(graph.mutable_nodes()->begin(), graph.mutable_nodes()->end());
    // An identical repeat of an entry is read as the same node.
    *graph.add_nodes() = graph.nodes(0);
    const std::shared_ptr<NodeOp> read = graph_from_message(graph.SerializeAsString());
    expect_same_graph(root, read);
    EXPECT_EQ(evaluated_bytes(read), evaluated_bytes(root));
}

TEST(GraphIo, FortyDeepSharedChainIsWrittenOncePerNode) {
    NodePtr x = number(1);
    const NodePtr first = x;
    for (int i = 0; i < 40; ++i) x = std::make_shared<AddOp>(x, x);
    const model_graph::Graph graph = parse(serialize_graph(x));
    EXPECT_EQ(graph.nodes_size(), 41);
    const std::shared_ptr<NodeOp> read = graph_from_message(graph.SerializeAsString());
    EXPECT_EQ(read->hash(), x->hash());
    EXPECT_EQ(evaluated_bytes(read), evaluated_bytes(x));
    float value = 0;
    const std::string bytes = evaluated_bytes(read);
    ASSERT_EQ(bytes.size(), sizeof value);
    std::memcpy(&value, bytes.data(), sizeof value);
    EXPECT_EQ(value, 1099511627776.0f);  // 2^40
    (void)first;
}

// ---- graph messages written by hand ----

model_graph::Node entry(std::int32_t id, const std::string& name, const std::string& params,
                        std::vector<std::int32_t> children = {}, std::int32_t variant = 0) {
    model_graph::Node node;
    node.set_id(id);
    node.set_name(name);
    node.set_serialized_params(params);
    for (const std::int32_t child : children) node.add_children_ids(child);
    node.set_used_constructor_id(variant);
    return node;
}

std::string graph_of(std::int32_t root, const std::vector<model_graph::Node>& nodes) {
    model_graph::Graph graph;
    graph.set_last_node_id(root);
    for (const auto& node : nodes) *graph.add_nodes() = node;
    return graph.SerializeAsString();
}

std::string params_of(const google::protobuf::Message& message) { return message.SerializeAsString(); }

model_graph_nodes::FromNumberOp number_params(double value) {
    model_graph_nodes::FromNumberOp message;
    message.set_number(value);
    return message;
}

model_graph_nodes::AbsOp abs_params(std::int32_t input) {
    model_graph_nodes::AbsOp message;
    message.mutable_input()->set_id(input);
    message.mutable_input()->set_is_set(true);
    return message;
}

model_graph_nodes::MulOp mul_params(std::int32_t a, std::int32_t b, bool b_set) {
    model_graph_nodes::MulOp message;
    message.mutable_a()->set_id(a);
    message.mutable_a()->set_is_set(true);
    message.mutable_b()->set_id(b);
    message.mutable_b()->set_is_set(b_set);
    return message;
}

TEST(GraphIo, DamagedGraphsAreRefusedNamingTheEntry) {
    const std::string leaf = params_of(number_params(2));
    const model_graph::Node zero = entry(0, "FromNumberOp", leaf);
    const model_graph::Node one = entry(1, "FromNumberOp", params_of(number_params(3)));
    std::string truncated = graph_of(1, {zero, one});
    truncated.pop_back();
    model_graph_nodes::FromIntOp int_params;
    int_params.set_val(7);
    std::string cut_params = params_of(int_params);
    cut_params.pop_back();

    struct Case {
        const char* what;
        std::string bytes;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"bytes that do not parse", std::string("\x0a\xff\xff", 3), "graph message of 3 bytes does not parse"},
        {"a truncated message", truncated,
         "graph message of " + std::to_string(truncated.size()) + " bytes does not parse"},
        {"no nodes", "", "graph message has no node with the root id 0"},
        {"a root no entry carries", graph_of(9, {zero, one}), "graph message has no node with the root id 9"},
        {"an unknown operation", graph_of(1, {entry(1, "addop", "")}),
         "graph node 1 names the unknown operation \"addop\""},
        {"an unknown variant", graph_of(1, {entry(1, "FromNumberOp", leaf, {}, 1)}),
         "graph node 1 (FromNumberOp) names the constructor variant 1, which FromNumberOp does not have"},
        {"a negative variant", graph_of(1, {entry(1, "NoneOp", "", {}, -1)}),
         "graph node 1 (NoneOp) names the constructor variant -1, which NoneOp does not have"},
        {"parameters that do not parse", graph_of(1, {entry(1, "FromIntOp", cut_params)}),
         "graph node 1 (FromIntOp) has parameters that do not parse"},
        {"a child no entry carries", graph_of(1, {entry(1, "AbsOp", params_of(abs_params(5)), {5})}),
         "graph node 1 (AbsOp) names the child 5, which no graph node carries"},
        {"a node that is its own child", graph_of(1, {entry(1, "AbsOp", params_of(abs_params(1)), {1})}),
         "graph node 1 (AbsOp) is its own child"},
        {"a cycle", graph_of(1, {entry(1, "AbsOp", params_of(abs_params(2)), {2}), entry(2, "AbsOp", params_of(abs_params(3)), {3}),
                                 entry(3, "AbsOp", params_of(abs_params(2)), {2})}),
         "graph node 2 (AbsOp) lies on a cycle of children"},
        {"two different entries with one id", graph_of(0, {zero, entry(0, "FromNumberOp", params_of(number_params(4)))}),
         "graph message holds two different nodes with the id 0"},
        {"a node parameter without a node", graph_of(3, {zero, entry(3, "MulOp", params_of(mul_params(0, 0, false)), {0})}),
         "graph node 3 (MulOp) leaves a node parameter of its variant without a node"},
        {"a named node that is not a child", graph_of(3, {zero, one, entry(3, "MulOp", params_of(mul_params(0, 1, true)), {0})}),
         "graph node 3 (MulOp) names node 1, which is not among its children"},
        {"a node list entry that is not a child",
         graph_of(3, {zero, entry(3, "CatOp", [] {
                                      model_graph_nodes::CatOp cat;
                                      cat.add_inputs()->set_id(0);
                                      cat.add_inputs()->set_id(8);
                                      return cat.SerializeAsString();
                                  }(),
                                  {0}, 1)}),
         "graph node 3 (CatOp) names node 8, which is not among its children"},
    };
    // A reader keeps its tables for the thread's next read, also when it refused the last one:
    // a sound graph read after each refusal is the same graph every time.
    const std::string sound = graph_of(3, {zero, one, entry(3, "MulOp", params_of(mul_params(0, 1, true)), {0, 1})});
    const ml_core::QueltHash sound_hash = graph_from_message(sound)->hash();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto lines =
            quelt_test::expect_refusal<ml_core::QueltError>([&] { graph_from_message(c.bytes); }, c.text);
        EXPECT_EQ(lines, std::vector<std::string>{c.text});
        const std::shared_ptr<NodeOp> root = graph_from_message(sound);
        EXPECT_EQ(root->graph_id, 3);
        EXPECT_EQ(root->hash(), sound_hash);
    }
}

// The root's graph id and hash, or the error text.
std::string read_outcome(const std::string& bytes) {
    try {
        const std::shared_ptr<NodeOp> root = graph_from_message(bytes);
        const ml_core::QueltHash hash = root->hash();
        return fmt::format("node {} hash {} {} {} {}", root->graph_id, hash.a, hash.b, hash.c, hash.d);
    } catch (const std::exception& error) {
        return error.what();
    }
}

// Entries in encodings the writer never gives (the reader takes the writer's form straight from
// the bytes and hands anything else to the library): each reads as the message the library
// parses from it, written again in the writer's form, or is refused as the library refuses it.
TEST(GraphIo, UnusualEncodingsReadAsTheLibraryParsesThem) {
    using quelt_test::field_bytes;
    const auto id_field = [](std::int32_t id) {
        return field_bytes(1, 0, static_cast<std::uint64_t>(static_cast<std::int64_t>(id)));
    };
    const auto child = [](std::int32_t id) {
        return field_bytes(4, 0, static_cast<std::uint64_t>(static_cast<std::int64_t>(id)));
    };
    const auto node = [](const std::string& fields) { return field_bytes(1, fields); };
    const std::string leaf = field_bytes(2, "FromNumberOp") + field_bytes(3, params_of(number_params(2)));
    const auto abs_of = [&](std::int32_t input) {
        return field_bytes(2, "AbsOp") + field_bytes(3, params_of(abs_params(input)));
    };
    const auto mul_of = [&](std::int32_t a, std::int32_t b) {
        return field_bytes(2, "MulOp") + field_bytes(3, params_of(mul_params(a, b, true)));
    };
    const auto root = [](std::int32_t id) {
        return field_bytes(2, 0, static_cast<std::uint64_t>(static_cast<std::int64_t>(id)));
    };
    const std::string base = node(id_field(5) + leaf) + node(id_field(6) + abs_of(5) + child(5));
    struct Case {
        const char* what;
        std::string bytes;
    };
    const std::vector<Case> cases = {
        {"children as single values", base + node(id_field(7) + mul_of(6, 5) + child(6) + child(5)) + root(7)},
        {"children packed and single",
         base + node(id_field(7) + mul_of(6, 5) + field_bytes(4, "\x06") + child(5)) + root(7)},
        {"entry fields in another order", base + node(child(6) + mul_of(6, 5) + child(5) + id_field(7)) + root(7)},
        {"an id given twice",
         base + node(id_field(99) + mul_of(6, 5) + field_bytes(4, "\x06\x05") + id_field(7)) + root(7)},
        {"the root id first and twice", root(1) + base + root(6)},
        {"negative ids of ten bytes", node(id_field(-5) + leaf) + node(id_field(-6) + abs_of(-5) + child(-5)) +
                                          node(id_field(-7) + mul_of(-6, -5) + child(-6) + child(-5)) + root(-7)},
        {"an unknown field in an entry",
         base + node(id_field(7) + mul_of(6, 5) + field_bytes(4, "\x06\x05") + field_bytes(9, 0, 1)) + root(7)},
        {"an unknown field in the graph", base + field_bytes(3, "x") + root(6)},
        {"a name above 0x7F", base + node(id_field(7) + field_bytes(2, "MulOp\xc3\xa9") + child(6)) + root(7)},
        {"a name that is not UTF-8", base + node(id_field(7) + field_bytes(2, "MulOp\xe9") + child(6)) + root(7)},
        {"a child list cut short", base + node(id_field(7) + mul_of(6, 5) + field_bytes(4, "\x06\x85")) + root(7)},
        {"an entry longer than the message", base + "\x0a\x40" + id_field(7)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        model_graph::Graph parsed;
        const std::string expected = parsed.ParseFromString(c.bytes)
                                         ? read_outcome(parsed.SerializeAsString())
                                         : fmt::format("graph message of {} bytes does not parse", c.bytes.size());
        EXPECT_EQ(read_outcome(c.bytes), expected);
    }
}

// Id 0 is a valid node id: a node parameter that names it with is_set binds node 0.
TEST(GraphIo, NodeZeroIsAChildLikeAnyOther) {
    const std::string bytes = graph_of(3, {entry(0, "FromNumberOp", params_of(number_params(2))),
                                           entry(3, "MulOp", params_of(mul_params(0, 0, true)), {0})});
    const std::shared_ptr<NodeOp> read = graph_from_message(bytes);
    const auto children = read->get_eval_children();
    ASSERT_EQ(children.size(), 2u);
    EXPECT_EQ(children[0], children[1]);
    EXPECT_EQ(children[0]->graph_id, 0);
}

TEST(GraphIo, OnlyWhatTheRootReachesIsBuilt) {
    // Entry 7 names an unknown operation but hangs below nothing.
    const std::string bytes =
        graph_of(1, {entry(1, "FromNumberOp", params_of(number_params(3))), entry(7, "nothing", "", {1})});
    const std::shared_ptr<NodeOp> read = graph_from_message(bytes);
    EXPECT_EQ(read->get_op_name(), "FromNumberOp");
    EXPECT_EQ(read->graph_id, 1);
}

TEST(GraphIo, NodeFromGraphNodeKeepsTheSignedIdAndTheMap) {
    const std::shared_ptr<NodeOp> leaf = number(2);
    const BuiltNodes built{{-7, leaf}};
    const std::shared_ptr<NodeOp> node =
        node_from_graph_node(entry(-5, "AbsOp", params_of(abs_params(-7)), {-7}), built);
    EXPECT_EQ(node->graph_id, -5);
    EXPECT_EQ(node->get_eval_children()[0], leaf);
    EXPECT_EQ(built.size(), 1u);
    quelt_test::expect_refusal<ml_core::QueltError>(
        [&] { node_from_graph_node(entry(4, "AbsOp", params_of(abs_params(9)), {9}), built); },
        "graph node 4 (AbsOp) names node 9, which is not built");
    EXPECT_EQ(built.size(), 1u);
}

// A chain of AbsOp entries, id i over id i - 1, above a ZerosOp leaf with id 0.
std::string chain_message(std::int64_t depth) {
    model_graph::Graph graph;
    const NodePtr leaf = zeros(2);
    leaf->node_id = 0;
    *graph.add_nodes() = entry(0, "ZerosOp", leaf->serialize_params());
    for (std::int32_t id = 1; id < depth; ++id)
        *graph.add_nodes() = entry(id, "AbsOp", params_of(abs_params(id - 1)), {id - 1});
    graph.set_last_node_id(static_cast<std::int32_t>(depth - 1));
    return graph.SerializeAsString();
}

// Hashing and destroying used one stack frame per level (a 100,000-deep chain crashed hash());
// now both stay within the stack at and beyond the reader's bound.
TEST(GraphIo, DeepGraphsAreBoundedAndNeedNoDeepStack) {
    {
        std::shared_ptr<NodeOp> root = graph_from_message(chain_message(kMaxGraphDepth));
        EXPECT_EQ(root->graph_id, kMaxGraphDepth - 1);
        const ml_core::QueltHash hash = root->hash();
        EXPECT_NE(hash, ml_core::QueltHash());
        root.reset();
    }
    const std::string text = "graph is deeper than 100000 nodes at graph node 100000 (AbsOp)";
    quelt_test::expect_refusal<ml_core::QueltError>([] { graph_from_message(chain_message(kMaxGraphDepth + 1)); },
                                                    text);

    // Built in this process, deeper than the reader takes.
    NodePtr node = zeros(1);
    const NodePtr first = node;
    for (std::int64_t i = 0; i < kMaxGraphDepth + 50000; ++i) node = std::make_shared<AbsOp>(node);
    EXPECT_NE(node->hash(), first->hash());
    node.reset();
}

// The entry count is checked before any entry is looked at: a message of a million tiny entries
// would otherwise have each of them rebuilt.
TEST(GraphIo, MessagesOfMoreEntriesThanTheBoundAreRefused) {
    model_graph::Graph graph;
    for (std::int64_t id = 0; id <= kMaxGraphNodes; ++id) graph.add_nodes()->set_id(static_cast<std::int32_t>(id));
    const std::string bytes = graph.SerializeAsString();
    quelt_test::expect_refusal<ml_core::QueltError>(
        [&] { graph_from_message(bytes); },
        "graph message holds 1000001 nodes, more than the 1000000 the reader rebuilds");
}

TEST(GraphIo, HandleFromSerializedGraph) {
    const NodePtr root = std::make_shared<AddOp>(zeros(2), 1.0);
    const std::shared_ptr<ops::BaseOp> op = ops::op_from_serialized_graph(serialize_graph(root));
    ASSERT_TRUE(op);
    EXPECT_EQ(op->hash(), root->hash());
    EXPECT_EQ(op->get_sizes(), (std::vector<std::int64_t>{1, 3, 2, 2}));
}

// ---- image file nodes ----

namespace fs = std::filesystem;

// Tries, until it is stopped, to open the FIFO for writing without waiting; that succeeds only
// while someone has it open for reading. A reader that blocks on the FIFO is thereby released
// (it reads an end of file) instead of hanging the test, and the opening is noted. While the
// path is no FIFO nothing is tried: opening a regular file succeeds whoever else has it open.
class FifoWatch {
public:
    explicit FifoWatch(std::string path) : path_(std::move(path)), thread_([this] { watch(); }) {}
    ~FifoWatch() {
        stop_ = true;
        thread_.join();
    }
    bool opened() const { return opened_; }

private:
    void watch() {
        while (!stop_) {
            std::error_code ignored;
            if (!fs::is_fifo(path_, ignored)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            const int writer = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK);
            if (writer >= 0) {
                opened_ = true;
                ::close(writer);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    std::string path_;
    std::atomic<bool> stop_{false}, opened_{false};
    std::thread thread_;
};

std::string write_png(const std::string& name, int seed) {
    cv::Mat pixels(6, 9, CV_8UC3);
    cv::randu(pixels, cv::Scalar::all(seed), cv::Scalar::all(255));
    const std::string path = test::temp_folder() + name;
    fs::remove(path);
    EXPECT_TRUE(cv::imwrite(path, pixels));
    return path;
}

void make_fifo(const std::string& path) {
    fs::remove(path);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
}

// The graph message of `root` with the parameters of its image file entry changed by `edit`.
std::string with_image_params(const NodePtr& root,
                              const std::function<void(model_graph_nodes::FromImageFileOp&)>& edit) {
    model_graph::Graph graph = parse(serialize_graph(root));
    for (model_graph::Node& entry : *graph.mutable_nodes()) {
        if (entry.name() != "FromImageFileOp") continue;
        model_graph_nodes::FromImageFileOp params;
        EXPECT_TRUE(params.ParseFromString(entry.serialized_params()));
        edit(params);
        entry.set_serialized_params(params.SerializeAsString());
    }
    return graph.SerializeAsString();
}

// A graph carries the pixels its image file node read, and the reader takes them from the
// message: whatever became of the file, the rebuilt graph is the written one, and the file is
// not opened.
TEST(GraphIo, ImageFileNodesAreRebuiltFromThePixelsTheMessageCarries) {
    const std::vector<std::pair<std::string, std::function<void(const std::string&)>>> afterwards = {
        {"file unchanged", [](const std::string&) {}},
        {"file removed", [](const std::string& path) { fs::remove(path); }},
        {"file replaced by a FIFO", [](const std::string& path) { make_fifo(path); }},
        {"file rewritten with other pixels",
         [](const std::string& path) {
             fs::copy_file(write_png("other.png", 90), path, fs::copy_options::overwrite_existing);
         }},
    };
    for (const auto& [name, change] : afterwards) {
        SCOPED_TRACE(name);
        const std::string path = write_png("carried.png", 0);
        const NodePtr root = std::make_shared<MulOp>(std::make_shared<FromImageFileOp>(path), 2.0);
        const std::string bytes = serialize_graph(root);
        const std::string expected = evaluated_bytes(root);
        change(path);
        std::shared_ptr<NodeOp> read;
        {
            const FifoWatch watch(path);
            read = graph_from_message(bytes);
            EXPECT_FALSE(watch.opened()) << "the reader opened the file";
        }
        expect_same_graph(root, read);
        EXPECT_EQ(evaluated_bytes(read), expected);
    }
}

// A message without the pixels (written by hand, or with them cut out) reads the file as the
// path constructor does: only a regular file, opened without waiting.
TEST(GraphIo, ImageFileNodesWithoutPixelsReadARegularFileOnly) {
    const std::string path = write_png("uncarried.png", 0);
    const NodePtr root = std::make_shared<FromImageFileOp>(path);
    const std::string expected = evaluated_bytes(root);
    const std::string bytes =
        with_image_params(root, [](model_graph_nodes::FromImageFileOp& params) { params.clear_mat(); });
    const std::shared_ptr<NodeOp> read = graph_from_message(bytes);
    expect_same_graph(root, read);
    EXPECT_EQ(evaluated_bytes(read), expected);

    make_fifo(path);
    {
        const FifoWatch watch(path);
        quelt_test::expect_refusal<ml_core::QueltError>([&] { graph_from_message(bytes); },
                                                        "image file \"" + path + "\" is not a regular file");
    }
    fs::remove(path);
    quelt_test::expect_refusal<ml_core::QueltError>([&] { graph_from_message(bytes); },
                                                    "cannot read image file \"" + path + "\"");
}

TEST(GraphIo, CarriedImagePixelsOfAnotherTypeAreRefused) {
    const std::string path = write_png("typed.png", 0);
    const NodePtr root = std::make_shared<FromImageFileOp>(path);
    const std::string bytes = with_image_params(root, [](model_graph_nodes::FromImageFileOp& params) {
        params.mutable_mat()->set_elemtype(CV_8UC3);
        params.mutable_mat()->mutable_data()->resize(static_cast<std::size_t>(6 * 9 * 3));
    });
    quelt_test::expect_refusal<ml_core::QueltError>(
        [&] { graph_from_message(bytes); },
        "the pixels of image file \"" + path + "\" in the graph are of type CV_8UC3, not three-channel 32-bit floats");
}

TEST(GraphIo, WriterRefusals) {
    quelt_test::expect_refusal<ml_core::QueltError>([] { serialize_graph(nullptr); },
                                                    "cannot write a graph without a root node");
    const NodePtr list_hole = std::make_shared<CatOp>(NodeList{zeros(1), zeros(2)}, 1);
    dynamic_cast<CatOp&>(*list_hole).params.inputs.value[1] = nullptr;
    quelt_test::expect_refusal<ml_core::QueltError>([&] { serialize_graph(list_hole); },
                                                    "a node list entry holds no node and cannot be written");
    // Two distinct nodes that carry one id.
    const NodePtr a = zeros(1);
    const NodePtr b = zeros(2);
    b->node_id = a->node_id;
    quelt_test::expect_refusal<ml_core::QueltError>(
        [&] { serialize_graph(std::make_shared<MulOp>(a, b)); },
        "graph holds two different nodes with the id " + std::to_string(a->node_id));
    // Sizes beyond what one message holds.
    quelt_test::expect_refusal<ml_core::QueltError>(
        [] { detail::check_message_size(2147483648u, "graph message"); },
        "graph message of 2147483648 bytes is larger than the 2147483647 bytes a message can hold");
    detail::check_message_size(2147483647u, "graph message");
}

}  // namespace
}  // namespace quelt
