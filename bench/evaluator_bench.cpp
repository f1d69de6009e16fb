// The evaluator's own cost per node: a chain of 100 additions on 1x3x8x8 float tensors
// evaluated through GraphEvaluator, beside the same 100 libtorch additions called directly.
// (evaluator time - direct time) / nodes is the fixed cost per node: BM_OverheadPerNode times
// both alternately in the same loop and reports it as the counter "overhead_us_per_node".
//
// Two shapes: each addition adds a number (AddOp with a double), or the same constant
// tensor node shared by all 100 additions (a child with 100 parents, so releasing it must not
// walk its parents after every one of them). Logging is at warning level, as in production;
// at the default info level each node writes two lines to the log.
//
// BM_ChainPerNode: the same measure on a 1,000-node chain, at one thread and at all threads,
// on a kept graph and on a graph built (and destroyed) in each round.
#include <ATen/core/Tensor.h>
#include <ATen/Parallel.h>
#include <ATen/ops/ones.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <vector>

#include "bench/row_threads.hpp"
#include "bench/thread_cpu.hpp"
#include "quelt/evaluation/graph_evaluator.hpp"
#include "quelt/logging.hpp"
#include "quelt/ops/nodes.hpp"

namespace {

using quelt_bench::set_threads;
using quelt_bench::thread_cpu_us;

using namespace quelt;
using ml_core::ColorFormatEnum;
using ml_core::DataTypeEnum;
using ml_core::DeviceEnum;
using ml_core::OrderEnum;

constexpr int kAdditions = 100;
const std::vector<std::int64_t> kSizes{1, 3, 8, 8};

void quiet() {
    Logging::logger.setLoggingLevel(spdlog::level::warn);
    at::set_num_threads(1);
}

NodePtr ones() {
    return std::make_shared<OnesOp>(kSizes, OrderEnum::BCHW, DeviceEnum::CPU, DataTypeEnum::FLOAT_32,
                                    ColorFormatEnum::RGB);
}

// The root of ones -> +c -> +c ... (kAdditions additions).
NodePtr chain(bool shared_tensor) {
    NodePtr constant = ones();
    NodePtr node = ones();
    for (int i = 0; i < kAdditions; ++i)
        node = shared_tensor ? std::make_shared<AddOp>(node, constant) : std::make_shared<AddOp>(node, 1.0);
    return node;
}

void BM_DirectLibtorch(benchmark::State& state) {
    quiet();
    const bool shared_tensor = state.range(0) != 0;
    for (auto _ : state) {
        at::Tensor constant;
        if (shared_tensor) constant = at::ones(kSizes, at::kFloat);
        at::Tensor t = at::ones(kSizes, at::kFloat);
        for (int i = 0; i < kAdditions; ++i) t = shared_tensor ? t.add(constant, 1) : t.add(1.0, 1);
        benchmark::DoNotOptimize(t.data_ptr());
        // The evaluator hands out a copy of the result: copy it here too.
        at::Tensor out = t.contiguous().clone();
        benchmark::DoNotOptimize(out.data_ptr());
    }
    state.counters["nodes"] = kAdditions + 1 + (shared_tensor ? 1 : 0);
}

void BM_Evaluator(benchmark::State& state) {
    quiet();
    const bool shared_tensor = state.range(0) != 0;
    const NodePtr root = chain(shared_tensor);
    const auto handle = std::make_shared<ops::BaseOp>(root);
    for (auto _ : state) {
        root->result.reset();  // the root keeps its result between evaluations
        computation_graph::GraphEvaluator evaluator(handle);
        auto [code, memory] = evaluator.evaluateToRawMemory();
        benchmark::DoNotOptimize(memory.get());
        if (code != ml_core::ReturnCode::OK) state.SkipWithError("evaluation failed");
    }
    state.counters["nodes"] = kAdditions + 1 + (shared_tensor ? 1 : 0);
}

// Runs the direct loop, then the evaluator, for one shape, and reports the difference per
// node as a counter of the evaluator's run.
void BM_OverheadPerNode(benchmark::State& state) {
    quiet();
    const bool shared_tensor = state.range(0) != 0;
    const int nodes = kAdditions + 1 + (shared_tensor ? 1 : 0);
    const NodePtr root = chain(shared_tensor);
    const auto handle = std::make_shared<ops::BaseOp>(root);
    at::Tensor constant = at::ones(kSizes, at::kFloat);
    double direct = 0, evaluated = 0;
    std::int64_t rounds = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        at::Tensor t = at::ones(kSizes, at::kFloat);
        if (shared_tensor) constant = at::ones(kSizes, at::kFloat);
        for (int i = 0; i < kAdditions; ++i) t = shared_tensor ? t.add(constant, 1) : t.add(1.0, 1);
        at::Tensor out = t.contiguous().clone();
        benchmark::DoNotOptimize(out.data_ptr());
        const auto t1 = std::chrono::steady_clock::now();
        root->result.reset();
        computation_graph::GraphEvaluator evaluator(handle);
        auto [code, memory] = evaluator.evaluateToRawMemory();
        benchmark::DoNotOptimize(memory.get());
        const auto t2 = std::chrono::steady_clock::now();
        direct += std::chrono::duration<double, std::micro>(t1 - t0).count();
        evaluated += std::chrono::duration<double, std::micro>(t2 - t1).count();
        ++rounds;
    }
    state.counters["direct_us"] = direct / static_cast<double>(rounds);
    state.counters["evaluator_us"] = evaluated / static_cast<double>(rounds);
    state.counters["overhead_us_per_node"] = (evaluated - direct) / static_cast<double>(rounds) / nodes;
}

// ---- A 1,000-node chain of additions, at one thread and at all threads ----
// Each round times the same 1,000 libtorch additions (and the copy the evaluator hands out)
// called directly, then the evaluator on the chain: either the kept graph (its root's result
// dropped) or a graph built anew in the round, so that building the nodes is counted as well.
// The counter per_node_us is (evaluator - direct) / nodes, from the same rounds; per_node_cpu_us
// is the same from the thread's processor time, which time spent waiting for a core on a loaded
// machine does not inflate (the tensors are too small for libtorch to use other threads).

constexpr int kChainAdditions = 999;  // with the source: 1,000 nodes

NodePtr long_chain() {
    NodePtr node = ones();
    for (int i = 0; i < kChainAdditions; ++i) node = std::make_shared<AddOp>(node, 1.0);
    return node;
}

// args: threads (1, or 0 for all), rebuild (0: the kept graph, 1: the graph built in the round)
void BM_ChainPerNode(benchmark::State& state) {
    set_threads(state.range(0));
    const bool rebuild = state.range(1) != 0;
    constexpr int nodes = kChainAdditions + 1;
    NodePtr kept = rebuild ? nullptr : long_chain();
    double direct = 0, evaluated = 0, direct_cpu = 0, evaluated_cpu = 0;
    std::int64_t rounds = 0;
    for (auto _ : state) {
        const double c0 = thread_cpu_us();
        const auto t0 = std::chrono::steady_clock::now();
        {
            at::Tensor t = at::ones(kSizes, at::kFloat);
            for (int i = 0; i < kChainAdditions; ++i) t = t.add(1.0, 1);
            at::Tensor out = t.contiguous().clone();
            benchmark::DoNotOptimize(out.data_ptr());
        }
        const auto t1 = std::chrono::steady_clock::now();
        const double c1 = thread_cpu_us();
        {
            NodePtr root = rebuild ? long_chain() : kept;
            root->result.reset();
            computation_graph::GraphEvaluator evaluator(std::make_shared<ops::BaseOp>(root));
            auto [code, memory] = evaluator.evaluateToRawMemory();
            benchmark::DoNotOptimize(memory.get());
            if (code != ml_core::ReturnCode::OK) state.SkipWithError("evaluation failed");
        }  // a graph built in the round is destroyed in it
        const auto t2 = std::chrono::steady_clock::now();
        const double c2 = thread_cpu_us();
        direct += std::chrono::duration<double, std::micro>(t1 - t0).count();
        evaluated += std::chrono::duration<double, std::micro>(t2 - t1).count();
        direct_cpu += c1 - c0;
        evaluated_cpu += c2 - c1;
        ++rounds;
    }
    state.counters["direct_us"] = direct / static_cast<double>(rounds);
    state.counters["evaluator_us"] = evaluated / static_cast<double>(rounds);
    state.counters["per_node_us"] = (evaluated - direct) / static_cast<double>(rounds) / nodes;
    state.counters["per_node_cpu_us"] = (evaluated_cpu - direct_cpu) / static_cast<double>(rounds) / nodes;
    set_threads(1);
}

}  // namespace

BENCHMARK(BM_DirectLibtorch)->ArgName("shared_tensor")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Evaluator)->ArgName("shared_tensor")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OverheadPerNode)->ArgName("shared_tensor")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ChainPerNode)
    ->ArgNames({"threads", "rebuild"})
    ->ArgsProduct({{1, 0}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
