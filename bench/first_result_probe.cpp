// The first result in a fresh process, as a user's program gets it: a scope, the one-element graph,
// one evaluation. Built twice, against the engine (first_result_probe_engine) and against the slim
// library (first_result_probe_slim, whose worker starts in this process's time). It writes one line
// to standard output the moment the result is there, which is when slim_round_trip_bench stops
// its clock; what the process does on its way out is not part of the figure.
#include <cstdio>

#include "bench/round_trip_graphs.hpp"

int main() {
    quelt::workload_management::QueltWorld world;
    const quelt::ops::OpHandle graph = round_trip::empty_graph();
#if QUELT_WITH_EVALUATION
    quelt::computation_graph::GraphEvaluator evaluator(graph);
#else
    quelt::ipc::IpcEvaluator evaluator(graph);
#endif
    const auto result = evaluator.evaluateToRawMemory(nullptr);
    const bool ok = result.first == quelt::ml_core::ReturnCode::OK && result.second;
    std::printf("%s\n", ok ? "ok" : "failed");
    std::fflush(stdout);
    return ok ? 0 : 1;
}
