// How soon a cancel ends an evaluation through the slim library and its worker: each row asks to
// stop `delay` after the evaluation began, and its time (manual time) is from that moment to the
// evaluation's return. The worker is started before the timing, and the counter
// worker_restarts tells whether the cancel cost the worker its life (1) or it answered (0).
//
// Rows: Sleep (a node that would sleep for weeks), VectorBlur (a 4K float image along random
// vectors, 64 samples), Blur (2001 taps on a 4K float image), InlineInput (a graph whose source
// carries 1 x 3 x 8192 x 8192 floats, 805 MB, in the request; cancelled while it is written).
#include <benchmark/benchmark.h>

#include <signal.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <dirent.h>
#include <unistd.h>

#include "bench/cancel_at.hpp"
#include "quelt/logging.hpp"
#include "quelt/quelt.hpp"

namespace {

namespace ml = quelt::ml_core;
namespace ops = quelt::ops;
using Clock = std::chrono::steady_clock;

using quelt_bench::CancelAt;

// Process ids of this process's children (the worker).
std::vector<int> children() {
    std::vector<int> found;
    const std::string self = std::to_string(getpid());
    if (DIR* dir = opendir("/proc")) {
        while (dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name.empty() || name[0] < '0' || name[0] > '9') continue;
            std::FILE* stat = std::fopen(("/proc/" + name + "/stat").c_str(), "r");
            if (stat == nullptr) continue;
            char text[512] = {};
            const std::size_t read = std::fread(text, 1, sizeof text - 1, stat);
            std::fclose(stat);
            const char* close = std::strrchr(text, ')');
            int parent = 0;
            if (read > 0 && close != nullptr && std::sscanf(close + 2, "%*c %d", &parent) == 1 &&
                std::to_string(parent) == self)
                found.push_back(std::stoi(name));
        }
        closedir(dir);
    }
    return found;
}

ops::OpHandle floats_source(std::vector<std::int64_t> sizes, ml::ColorFormatEnum format) {
    std::int64_t count = 1;
    for (std::int64_t s : sizes) count *= s;
    std::vector<float> values(static_cast<std::size_t>(count));
    std::mt19937 random(5);
    std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
    for (float& v : values) v = uniform(random);
    auto memory = std::make_shared<quelt::RawMemoryObject>(
        values.data(), ml::DataTypeEnum::FLOAT_32, format, sizes, ml::OrderEnum::BCHW,
        format == ml::ColorFormatEnum::RGB ? ml::ValueRangeEnum::ZERO_TO_ONE : ml::ValueRangeEnum::UNKNOWN_VALUE_RANGE,
        ml::DeviceEnum::CPU, std::nullopt, true);
    return std::make_shared<ops::FromRawMemoryOp>(memory);
}

void cancel_row(benchmark::State& state, const std::function<ops::OpHandle()>& graph, std::chrono::milliseconds delay) {
    quelt::Logging::logger.setLoggingLevel(spdlog::level::critical);
    const quelt::workload_management::QueltWorld world;
    {
        quelt::ipc::IpcEvaluator warm(
            std::make_shared<ops::AddOp>(floats_source({1, 1, 1, 1}, ml::ColorFormatEnum::R), 1.0));
        warm.evaluateToRawMemory(nullptr);
    }
    int restarts = 0, ignored = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const ops::OpHandle root = graph();
        const std::vector<int> before = children();
        state.ResumeTiming();
        quelt::ipc::IpcEvaluator evaluator(root);
        const auto at = Clock::now() + delay;
        const auto result = evaluator.evaluateToRawMemory(std::make_shared<CancelAt>(at));
        const auto ended = Clock::now();
        // A node that ignores the cancel ends with its result, or with an error when the worker
        // was killed for it: the time after the request counts all the same.
        if (ended < at) {
            state.SkipWithError("the evaluation ended before the cancel");
            return;
        }
        if (result.first != ml::ReturnCode::CANCELLED) ++ignored;
        state.SetIterationTime(std::chrono::duration<double>(ended - at).count());
        quelt::ipc::IpcEvaluator next(
            std::make_shared<ops::AddOp>(floats_source({1, 1, 1, 1}, ml::ColorFormatEnum::R), 1.0));
        if (next.evaluateToRawMemory(nullptr).first != ml::ReturnCode::OK) {
            state.SkipWithError("the evaluation after the cancel failed");
            return;
        }
        if (children() != before) ++restarts;
    }
    state.counters["worker_restarts"] = restarts;
    state.counters["ignored"] = ignored;
}

void BM_Sleep(benchmark::State& state) {
    cancel_row(
        state,
        [] {
            auto node = std::make_shared<quelt::SleepAndPassTensor>(
                std::static_pointer_cast<quelt::OpNodeBase>(floats_source({1, 1, 2, 2}, ml::ColorFormatEnum::R)->node),
                INT_MAX);
            return std::make_shared<ops::BaseOp>(node);
        },
        std::chrono::milliseconds(1000));
}

void BM_VectorBlur(benchmark::State& state) {
    cancel_row(
        state,
        [] {
            return std::make_shared<ops::VectorBlurForward>(
                floats_source({1, 3, 2160, 3840}, ml::ColorFormatEnum::RGB),
                floats_source({1, 2, 2160, 3840}, ml::ColorFormatEnum::ARBITRARY_CHANNELS), 64, 1, 1.0, 0.5);
        },
        std::chrono::milliseconds(1500));
}

void BM_Blur(benchmark::State& state) {
    cancel_row(
        state,
        [] {
            return std::make_shared<ops::GaussianBlurOp>(floats_source({1, 3, 2160, 3840}, ml::ColorFormatEnum::RGB),
                                                         2001);
        },
        std::chrono::milliseconds(1500));
}

void BM_InlineInput(benchmark::State& state) {
    cancel_row(
        state,
        [] {
            return std::make_shared<ops::GaussianBlurOp>(floats_source({1, 3, 8192, 8192}, ml::ColorFormatEnum::RGB),
                                                         3);
        },
        std::chrono::milliseconds(state.range(0)));
}

BENCHMARK(BM_Sleep)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_VectorBlur)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Blur)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_InlineInput)->Arg(300)->Arg(1500)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
