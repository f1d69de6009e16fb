// A 4K float image fed by a fetcher into a one-node graph, evaluated side by side: by the engine
// in a process of its own (round_trip_engine_helper, timed there), by the slim library through the
// worker process, and the memcpy of the image as the limit. The empty graph gives the cost of one
// round trip without data.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/round_trip_graphs.hpp"

namespace {

// The engine helper, started once; each line sent is one timed evaluation there.
class EngineHelper {
public:
    EngineHelper() {
        int to_child[2], from_child[2];
        if (pipe(to_child) != 0 || pipe(from_child) != 0) std::abort();
        pid_ = fork();
        if (pid_ == 0) {
            dup2(to_child[0], 0);
            dup2(from_child[1], 1);
            close(to_child[1]);
            close(from_child[0]);
            execl(QUELT_ENGINE_HELPER, QUELT_ENGINE_HELPER, static_cast<char*>(nullptr));
            _exit(127);
        }
        close(to_child[0]);
        close(from_child[1]);
        to_ = fdopen(to_child[1], "w");
        from_ = fdopen(from_child[0], "r");
    }
    ~EngineHelper() {
        std::fclose(to_);
        std::fclose(from_);
    }
    // Seconds one evaluation of `graph` took in the helper.
    double run(const char* graph) {
        std::fprintf(to_, "%s\n", graph);
        std::fflush(to_);
        long long nanoseconds = 0;
        if (std::fscanf(from_, "%lld", &nanoseconds) != 1) return -1;
        return static_cast<double>(nanoseconds) * 1e-9;
    }

private:
    pid_t pid_ = 0;
    FILE* to_ = nullptr;
    FILE* from_ = nullptr;
};

EngineHelper& helper() {
    static EngineHelper instance;
    return instance;
}

quelt::workload_management::QueltWorld& world() {
    static quelt::workload_management::QueltWorld instance;
    return instance;
}

void engine(benchmark::State& state, const char* graph) {
    for (auto _ : state) {
        const double seconds = helper().run(graph);
        if (seconds < 0) {
            state.SkipWithError("the engine helper failed");
            return;
        }
        state.SetIterationTime(seconds);
    }
}

void slim(benchmark::State& state, bool image) {
    world();
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        quelt::ipc::IpcEvaluator evaluator(image ? round_trip::image_graph() : round_trip::empty_graph());
        const auto result = evaluator.evaluateToRawMemory(nullptr);
        const auto elapsed = std::chrono::steady_clock::now() - start;
        if (result.first != quelt::ml_core::ReturnCode::OK) {
            state.SkipWithError("the slim evaluation failed");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    }
}

void BM_Engine4K(benchmark::State& state) { engine(state, "image"); }
void BM_Slim4K(benchmark::State& state) { slim(state, true); }
void BM_EngineEmptyGraph(benchmark::State& state) { engine(state, "empty"); }
void BM_SlimEmptyGraph(benchmark::State& state) { slim(state, false); }

void BM_Memcpy4K(benchmark::State& state) {
    const auto image = round_trip::image_4k();
    const auto bytes = static_cast<std::size_t>(image->get_memory_size());
    std::vector<char> target(bytes);
    for (auto _ : state) {
        std::memcpy(target.data(), image->get_data_ptr(), bytes);
        benchmark::DoNotOptimize(target.data());
    }
}

BENCHMARK(BM_Memcpy4K)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Engine4K)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Slim4K)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineEmptyGraph)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SlimEmptyGraph)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
