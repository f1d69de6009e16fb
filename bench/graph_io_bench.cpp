// Whole graphs written to bytes and read back: a 10,000-node graph whose nodes share children
// and the 40-deep chain of self-additions. Beside each, protobuf alone on the same message
// (serialising the finished message, parsing the bytes) and a memcpy of the bytes: what the
// engine adds is the walk, the per-node parameter messages and, when reading, building and
// checking the nodes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "quelt/ops/nodes.hpp"
#include "quelt/serialization/graph_io.hpp"
#include "source/computation_graph/schema/graph.pb.h"

namespace {

using quelt::NodePtr;

// Node i multiplies node i - 1 with node i / 2: every node is shared, the longest chain has
// all 10,000 nodes.
NodePtr shared_graph() {
    std::vector<NodePtr> nodes{std::make_shared<quelt::FromNumberOp>(1.0, quelt::ml_core::DeviceEnum::CPU)};
    for (std::size_t i = 1; i < 10000; ++i) nodes.push_back(std::make_shared<quelt::MulOp>(nodes[i - 1], nodes[i / 2]));
    return nodes.back();
}

NodePtr chain40() {
    NodePtr x = std::make_shared<quelt::FromNumberOp>(1.0, quelt::ml_core::DeviceEnum::CPU);
    for (int i = 0; i < 40; ++i) x = std::make_shared<quelt::AddOp>(x, x);
    return x;
}

const NodePtr& graph_of(int which) {
    static const NodePtr graphs[] = {shared_graph(), chain40()};
    return graphs[which];
}

void BM_WriteGraph(benchmark::State& state) {
    const NodePtr& root = graph_of(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(quelt::serialize_graph(root));
}

void BM_WriteGraph_ProtobufOnly(benchmark::State& state) {
    model_graph::Graph graph;
    graph.ParseFromString(quelt::serialize_graph(graph_of(static_cast<int>(state.range(0)))));
    for (auto _ : state) benchmark::DoNotOptimize(graph.SerializeAsString());
}

void BM_ReadGraph(benchmark::State& state) {
    const std::string bytes = quelt::serialize_graph(graph_of(static_cast<int>(state.range(0))));
    for (auto _ : state) benchmark::DoNotOptimize(quelt::graph_from_message(bytes));
}

void BM_ReadGraph_ProtobufOnly(benchmark::State& state) {
    const std::string bytes = quelt::serialize_graph(graph_of(static_cast<int>(state.range(0))));
    for (auto _ : state) {
        model_graph::Graph graph;
        benchmark::DoNotOptimize(graph.ParseFromString(bytes));
    }
}

void BM_GraphBytes_Memcpy(benchmark::State& state) {
    const std::string bytes = quelt::serialize_graph(graph_of(static_cast<int>(state.range(0))));
    std::string copy(bytes.size(), '\0');
    for (auto _ : state) {
        std::memcpy(copy.data(), bytes.data(), bytes.size());
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
}

// Argument 0: the 10,000-node shared graph; 1: the 40-deep chain.
#define QUELT_GRAPH_BENCH(name) BENCHMARK(name)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)
QUELT_GRAPH_BENCH(BM_WriteGraph);
QUELT_GRAPH_BENCH(BM_WriteGraph_ProtobufOnly);
QUELT_GRAPH_BENCH(BM_ReadGraph);
QUELT_GRAPH_BENCH(BM_ReadGraph_ProtobufOnly);
QUELT_GRAPH_BENCH(BM_GraphBytes_Memcpy);

}  // namespace

BENCHMARK_MAIN();
