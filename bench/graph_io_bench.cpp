// Whole graphs written to bytes and read back: a 10,000-node graph whose nodes share children
// and the 40-deep chain of self-additions. Beside each, protobuf alone on the same message
// (serialising the finished message, parsing the bytes) and a memcpy of the bytes: what the
// engine adds is the walk, the per-node parameter messages and, when reading, building and
// checking the nodes.
#include <ATen/Parallel.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/row_threads.hpp"
#include "bench/thread_cpu.hpp"
#include "quelt/logging.hpp"
#include "quelt/ops/nodes.hpp"
#include "quelt/serialization/graph_io.hpp"
#include "source/computation_graph/schema/graph.pb.h"

namespace {

using quelt_bench::set_threads;
using quelt_bench::thread_cpu_us;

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

// ---- The engine and protobuf alone in the same rounds, at one thread and at all threads ----
// Each round writes (or reads) the 10,000-node graph through the engine, then has protobuf
// alone serialise the finished message (or parse the bytes into a new message, destroyed in the
// round as the rebuilt graph is). The counter ratio is engine time / protobuf time; cpu_ratio
// is the same from the thread's processor time, which a loaded machine inflates far less.

template <typename Engine, typename Protobuf>
void side_by_side(benchmark::State& state, Engine&& engine, Protobuf&& protobuf) {
    double engine_us = 0, protobuf_us = 0, engine_cpu_us = 0, protobuf_cpu_us = 0;
    std::int64_t rounds = 0;
    for (auto _ : state) {
        const double c0 = thread_cpu_us();
        const auto t0 = std::chrono::steady_clock::now();
        engine();
        const auto t1 = std::chrono::steady_clock::now();
        const double c1 = thread_cpu_us();
        protobuf();
        const auto t2 = std::chrono::steady_clock::now();
        const double c2 = thread_cpu_us();
        engine_us += std::chrono::duration<double, std::micro>(t1 - t0).count();
        protobuf_us += std::chrono::duration<double, std::micro>(t2 - t1).count();
        engine_cpu_us += c1 - c0;
        protobuf_cpu_us += c2 - c1;
        ++rounds;
    }
    state.counters["engine_us"] = engine_us / static_cast<double>(rounds);
    state.counters["protobuf_us"] = protobuf_us / static_cast<double>(rounds);
    state.counters["ratio"] = engine_us / protobuf_us;
    state.counters["cpu_ratio"] = engine_cpu_us / protobuf_cpu_us;
    set_threads(1);
}

// arg: threads (1, or 0 for all)
void BM_WriteBeside(benchmark::State& state) {
    set_threads(state.range(0));
    const NodePtr& root = graph_of(0);
    const std::string bytes = quelt::serialize_graph(root);
    model_graph::Graph graph;
    // The anchor is the very message the engine writes: it parses and protobuf writes it back
    // byte for byte.
    if (!graph.ParseFromString(bytes) || graph.SerializeAsString() != bytes) {
        state.SkipWithError("protobuf does not write the engine's message back byte for byte");
        set_threads(1);
        return;
    }
    state.counters["bytes"] = static_cast<double>(bytes.size());
    side_by_side(
        state, [&] { benchmark::DoNotOptimize(quelt::serialize_graph(root)); },
        [&] { benchmark::DoNotOptimize(graph.SerializeAsString()); });
}

void BM_ReadBeside(benchmark::State& state) {
    set_threads(state.range(0));
    const std::string bytes = quelt::serialize_graph(graph_of(0));
    side_by_side(
        state, [&] { benchmark::DoNotOptimize(quelt::graph_from_message(bytes)); },
        [&] {
            model_graph::Graph graph;
            benchmark::DoNotOptimize(graph.ParseFromString(bytes));
        });
}

BENCHMARK(BM_WriteBeside)->ArgName("threads")->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadBeside)->ArgName("threads")->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

// Argument 0: the 10,000-node shared graph; 1: the 40-deep chain.
#define QUELT_GRAPH_BENCH(name) BENCHMARK(name)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)
QUELT_GRAPH_BENCH(BM_WriteGraph);
QUELT_GRAPH_BENCH(BM_WriteGraph_ProtobufOnly);
QUELT_GRAPH_BENCH(BM_ReadGraph);
QUELT_GRAPH_BENCH(BM_ReadGraph_ProtobufOnly);
QUELT_GRAPH_BENCH(BM_GraphBytes_Memcpy);

}  // namespace

BENCHMARK_MAIN();
