// The in-process side of the round-trip benchmark, in a process of its own (the engine and the
// slim library cannot share one). For each line on standard input ("empty", or "image <width>
// <height>") it evaluates that graph once with the engine's evaluator and answers with the
// nanoseconds it took. The result is dropped before the answer, as the slim benchmark drops its.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>

#include "bench/round_trip_graphs.hpp"

int main() {
    quelt::workload_management::QueltWorld world;
    std::string line;
    while (std::getline(std::cin, line)) {
        const quelt::ops::OpHandle graph = round_trip::graph_named(line);
        const auto start = std::chrono::steady_clock::now();
        quelt::computation_graph::GraphEvaluator evaluator(graph);
        const auto result = evaluator.evaluateToRawMemory(nullptr);
        const auto elapsed = std::chrono::steady_clock::now() - start;
        if (result.first != quelt::ml_core::ReturnCode::OK || !result.second) return 1;
        std::cout << std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() << std::endl;
    }
    return 0;
}
