// The slim library's fixed costs, each beside its anchor in the same run:
//   FutexPingPong          one wake-up there and back between two processes through a shared
//                          futex: the least any remote call can cost
//   Slim/EngineEmptyGraph  a one-element constant graph through the worker, and through the engine
//                          in a process of its own (round_trip_engine_helper, timed there);
//                          SlimEmptyGraphWithProgress adds a progress callback (the evaluator's
//                          cancel and progress polling)
//   Slim/Engine/Memcpy     a float RGB image fed by a fetcher into one node (args: width,
//                          height): through the worker, through the engine, and a memcpy of the
//                          output's bytes into a kept buffer
//   FirstResult            a fresh process per iteration up to its first result
//                          (first_result_probe_engine / _slim; the slim one starts its worker);
//                          FirstResultInTurns starts one of each per iteration and reports
//                          slim_over_engine, which a load that drifts between rows cannot skew
// The worker and the engine helper inherit this process's environment: run once as it is (all
// threads) and once with OMP_NUM_THREADS=1 (one thread) for the two sets of figures.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/futex_ping_pong.hpp"
#include "bench/round_trip_graphs.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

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
        waitpid(pid_, nullptr, 0);
    }
    // Seconds one evaluation of the graph `line` names took in the helper.
    double run(const std::string& line) {
        std::fprintf(to_, "%s\n", line.c_str());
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

std::string image_line(const benchmark::State& state) {
    return "image " + std::to_string(state.range(0)) + " " + std::to_string(state.range(1));
}

// Each row starts with one evaluation outside the clock: the worker's start, the first touch of
// the data block and of the kept buffers are the start-up's, measured in the FirstResult rows.
void engine(benchmark::State& state, const std::string& line) {
    if (helper().run(line) < 0) return state.SkipWithError("the engine helper failed");
    for (auto _ : state) {
        const double seconds = helper().run(line);
        if (seconds < 0) return state.SkipWithError("the engine helper failed");
        state.SetIterationTime(seconds);
    }
}

class NoProgress : public quelt::ml_core::ProgressCallback {
public:
    bool should_cancel() override { return false; }
    void on_progress() override {}
};

void slim(benchmark::State& state, const quelt::ops::OpHandle& graph,
          const std::shared_ptr<quelt::ml_core::ProgressCallback>& progress = nullptr) {
    world();
    if (quelt::ipc::IpcEvaluator(graph).evaluateToRawMemory(progress).first != quelt::ml_core::ReturnCode::OK)
        return state.SkipWithError("the slim evaluation failed");
    for (auto _ : state) {
        const auto start = Clock::now();
        quelt::ipc::IpcEvaluator evaluator(graph);
        const auto result = evaluator.evaluateToRawMemory(progress);
        const auto elapsed = Clock::now() - start;
        if (result.first != quelt::ml_core::ReturnCode::OK) return state.SkipWithError("the slim evaluation failed");
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    }
}

void BM_FutexPingPong(benchmark::State& state) { bench::futex_ping_pong(state); }

void BM_SlimEmptyGraph(benchmark::State& state) { slim(state, round_trip::empty_graph()); }
void BM_SlimEmptyGraphWithProgress(benchmark::State& state) {
    slim(state, round_trip::empty_graph(), std::make_shared<NoProgress>());
}
void BM_EngineEmptyGraph(benchmark::State& state) { engine(state, "empty"); }

void BM_SlimImage(benchmark::State& state) {
    slim(state, round_trip::image_graph(static_cast<int>(state.range(0)), static_cast<int>(state.range(1))));
}
void BM_EngineImage(benchmark::State& state) { engine(state, image_line(state)); }

void BM_MemcpyImage(benchmark::State& state) {
    const auto image = round_trip::image(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    const auto bytes = static_cast<std::size_t>(image->get_memory_size());
    std::vector<char> target(bytes);
    std::memcpy(target.data(), image->get_data_ptr(), bytes);
    for (auto _ : state) {
        std::memcpy(target.data(), image->get_data_ptr(), bytes);
        benchmark::DoNotOptimize(target.data());
    }
}

// Seconds from starting `program` to the line it writes with its first result.
double first_result_seconds(const char* program) {
    int out[2];
    if (pipe(out) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    char* argv[] = {const_cast<char*>(program), nullptr};
    const auto start = Clock::now();
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (spawned != 0) {
        close(out[0]);
        return -1;
    }
    char line[16] = {};
    const ssize_t got = read(out[0], line, sizeof(line) - 1);
    const auto elapsed = Clock::now() - start;
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (got < 2 || std::strncmp(line, "ok", 2) != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return std::chrono::duration<double>(elapsed).count();
}

void first_result(benchmark::State& state, const char* program) {
    for (auto _ : state) {
        const double seconds = first_result_seconds(program);
        if (seconds < 0) return state.SkipWithError("the probe failed");
        state.SetIterationTime(seconds);
    }
}

void BM_FirstResultEngine(benchmark::State& state) { first_result(state, QUELT_FIRST_RESULT_ENGINE); }
void BM_FirstResultSlim(benchmark::State& state) { first_result(state, QUELT_FIRST_RESULT_SLIM); }

void BM_FirstResultInTurns(benchmark::State& state) {
    double engine = 0, slim = 0;
    for (auto _ : state) {
        const double engine_seconds = first_result_seconds(QUELT_FIRST_RESULT_ENGINE);
        const double slim_seconds = first_result_seconds(QUELT_FIRST_RESULT_SLIM);
        if (engine_seconds < 0 || slim_seconds < 0) return state.SkipWithError("the probe failed");
        engine += engine_seconds;
        slim += slim_seconds;
        state.SetIterationTime(slim_seconds);
    }
    state.counters["slim_over_engine"] = slim / engine;
}

void image_sizes(benchmark::internal::Benchmark* bench) {
    bench->ArgNames({"width", "height"})->Args({640, 480})->Args({3840, 2160});
}

BENCHMARK(BM_FutexPingPong)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SlimEmptyGraph)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SlimEmptyGraphWithProgress)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EngineEmptyGraph)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MemcpyImage)->Apply(image_sizes)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineImage)->Apply(image_sizes)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SlimImage)->Apply(image_sizes)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstResultEngine)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstResultSlim)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstResultInTurns)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
