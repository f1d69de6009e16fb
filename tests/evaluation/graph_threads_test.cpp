// Graphs evaluated from several threads at once: one graph, and graphs that share nodes. Every
// call must give the bytes a single thread gets, and none may fail or crash.
#include <gtest/gtest.h>

#include <ATen/core/Tensor.h>
#include <ATen/Context.h>
#include <ATen/ops/rand.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quelt/core/raw_memory.hpp"
#include "quelt/evaluation/graph_evaluator.hpp"
#include "quelt/ops/handles.hpp"
#include "tests/log_level.hpp"

namespace quelt_test {
namespace {

using quelt::computation_graph::GraphEvaluator;
using quelt::ml_core::ColorFormatEnum;
using quelt::ml_core::DataTypeEnum;
using quelt::ml_core::DeviceEnum;
using quelt::ml_core::OrderEnum;
using quelt::ml_core::ReturnCode;
using quelt::ml_core::ValueRangeEnum;
using quelt::ops::OpHandle;
using Bytes = std::vector<char>;

constexpr int kThreads = 16;
constexpr int kCallsPerThread = 12;
constexpr int kRounds = 6;

OpHandle float_image(int height, int width, int seed) {
    at::manual_seed(seed);
    const at::Tensor image = at::rand({1, 3, height, width});
    auto memory = std::make_shared<quelt::RawMemoryObject>(
        image.data_ptr(), DataTypeEnum::FLOAT_32, ColorFormatEnum::RGB, std::vector<std::int64_t>{1, 3, height, width},
        OrderEnum::BCHW, ValueRangeEnum::ZERO_TO_ONE, DeviceEnum::CPU, std::nullopt, true);
    return std::make_shared<quelt::ops::FromRawMemoryOp>(memory);
}

// A few nodes whose results the evaluator takes and frees: a blur, a resize, an offset.
OpHandle chain_over(const OpHandle& input) {
    const OpHandle blurred = std::make_shared<quelt::ops::GaussianBlurOp>(input, 5);
    const OpHandle resized = std::make_shared<quelt::ops::Interpolate2DOp>(
        blurred, 40, 56, quelt::ml_core::Interpolation::BILINEAR, false, false);
    return std::make_shared<quelt::ops::AddOp>(resized, 0.25);
}

// The root's bytes, or a text saying why there are none.
struct Outcome {
    Bytes bytes;
    std::string failure;
};

Outcome evaluate(const OpHandle& root) {
    try {
        GraphEvaluator evaluator(root);
        const auto [code, memory] = evaluator.evaluateToRawMemory();
        if (code != ReturnCode::OK || !memory) return {{}, "evaluation gave code " + std::to_string(int(code))};
        const auto* data = static_cast<const char*>(memory->get_data_ptr());
        return {Bytes(data, data + memory->get_memory_size()), ""};
    } catch (const std::exception& error) {
        return {{}, error.what()};
    }
}

// The graphs of one round, built afresh so that the first evaluations race again: `root(i)`
// gives the root that call i evaluates, which may be built for that call.
struct Round {
    std::function<OpHandle(int call)> root;
};

struct ThreadCase {
    std::string name;
    std::function<Round()> make_round;
};

// Runs every call of a round from kThreads threads released together; returns the failures.
std::vector<std::string> run_round(const Round& round, const std::vector<Bytes>& expected) {
    std::mutex mutex;
    std::condition_variable start;
    bool go = false;
    std::vector<std::string> failures;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            {
                std::unique_lock<std::mutex> lock(mutex);
                start.wait(lock, [&] { return go; });
            }
            for (int c = 0; c < kCallsPerThread; ++c) {
                const int call = t * kCallsPerThread + c;
                const Outcome outcome = evaluate(round.root(call));
                std::string failure = outcome.failure;
                if (failure.empty() && outcome.bytes != expected[call]) failure = "bytes differ from one thread's";
                if (failure.empty()) continue;
                const std::lock_guard<std::mutex> lock(mutex);
                failures.push_back("call " + std::to_string(call) + ": " + failure);
            }
        });
    {
        const std::lock_guard<std::mutex> lock(mutex);
        go = true;
    }
    start.notify_all();
    for (std::thread& thread : threads) thread.join();
    return failures;
}

const std::vector<ThreadCase>& thread_cases() {
    static const std::vector<ThreadCase> cases = {
        {"OneRootAnEvaluatorPerCall",
         [] {
             const OpHandle root = chain_over(float_image(24, 32, 1));
             return Round{[root](int) { return root; }};
         }},
        {"ANewRootPerCallOverOneSharedGraph",
         [] {
             const OpHandle shared = chain_over(float_image(24, 32, 2));
             return Round{[shared](int call) -> OpHandle {
                 return std::make_shared<quelt::ops::MulOp>(shared, 1.0 + call % 3);
             }};
         }},
        // Calls that join the two graphs under one root run beside calls on each graph alone.
        {"TwoGraphsJoinedByNewRootsWhileEachIsEvaluatedAlone",
         [] {
             const OpHandle left = chain_over(float_image(24, 32, 3));
             const OpHandle right = chain_over(float_image(24, 32, 4));
             return Round{[left, right](int call) -> OpHandle {
                 switch (call % 3) {
                     case 0: return std::make_shared<quelt::ops::MulOp>(left, 2.0);
                     case 1: return std::make_shared<quelt::ops::MulOp>(right, 3.0);
                     default: return std::make_shared<quelt::ops::AddOp>(left, right);
                 }
             }};
         }},
    };
    return cases;
}

class GraphThreads : public ::testing::TestWithParam<ThreadCase> {};

TEST_P(GraphThreads, EveryCallGivesTheSingleThreadBytes) {
    const LogLevel quiet(spdlog::level::off);
    int failed = 0;
    for (int r = 0; r < kRounds; ++r) {
        // What one thread gets, from graphs of their own.
        const Round alone = GetParam().make_round();
        std::vector<Bytes> expected;
        for (int call = 0; call < kThreads * kCallsPerThread; ++call) {
            const Outcome outcome = evaluate(alone.root(call));
            ASSERT_EQ(outcome.failure, "");
            expected.push_back(outcome.bytes);
        }
        const std::vector<std::string> failures = run_round(GetParam().make_round(), expected);
        failed += static_cast<int>(failures.size());
        for (std::size_t i = 0; i < failures.size() && i < 5; ++i) ADD_FAILURE() << failures[i];
    }
    std::printf("%d of %d calls failed\n", failed, kRounds * kThreads * kCallsPerThread);
}

INSTANTIATE_TEST_SUITE_P(Cases, GraphThreads, ::testing::ValuesIn(thread_cases()),
                         [](const ::testing::TestParamInfo<ThreadCase>& info) { return info.param.name; });

// Calls `on_call(n)` from the evaluation's progress hook after its n-th node (1, 2, ...).
class OnProgress : public quelt::ml_core::ProgressCallback {
public:
    explicit OnProgress(std::function<bool(int)> on_call) : on_call_(std::move(on_call)) {}
    bool should_cancel() override { return cancel_; }
    void on_progress() override { cancel_ = on_call_(++calls_); }

private:
    std::function<bool(int)> on_call_;  // true: stop before the next node
    int calls_ = 0;
    bool cancel_ = false;
};

Bytes bytes_of(const std::shared_ptr<quelt::RawMemoryObject>& memory) {
    const auto* data = static_cast<const char*>(memory->get_data_ptr());
    return Bytes(data, data + memory->get_memory_size());
}

// An evaluation stopped half-way keeps the results it has; another evaluation of the same graph
// on the same thread then runs and frees them. Resumed, the first builds its queue again instead
// of asking nodes for results that are gone.
TEST(GraphTurns, AnEvaluationResumedAfterAnotherOfItsGraphRanGivesTheSameBytes) {
    const LogLevel quiet(spdlog::level::off);
    const OpHandle root = std::make_shared<quelt::ops::MulOp>(chain_over(float_image(24, 32, 5)), 2.0);
    const Outcome alone = evaluate(std::make_shared<quelt::ops::MulOp>(chain_over(float_image(24, 32, 5)), 2.0));
    ASSERT_EQ(alone.failure, "");

    GraphEvaluator first(root);
    const auto stopped = first.evaluateToRawMemory(std::make_shared<OnProgress>([](int n) { return n == 2; }));
    EXPECT_EQ(stopped.first, ReturnCode::CANCELLED);
    // A new root over the graph: its evaluation runs the nodes the first left and frees them.
    EXPECT_EQ(evaluate(std::make_shared<quelt::ops::AddOp>(root, 0.0)).failure, "");
    const auto resumed = first.evaluateToRawMemory();
    ASSERT_EQ(resumed.first, ReturnCode::OK);
    EXPECT_EQ(bytes_of(resumed.second), alone.bytes);
}

// Two graphs that share no node: each evaluation waits in its progress hook until the other is
// in its own, which only happens when both run at the same time.
TEST(GraphTurns, GraphsThatShareNoNodeAreEvaluatedSideBySide) {
    const LogLevel quiet(spdlog::level::off);
    std::mutex mutex;
    std::condition_variable changed;
    int inside = 0;
    const auto meet = [&](int) {
        std::unique_lock<std::mutex> lock(mutex);
        if (++inside == 2) changed.notify_all();
        return !changed.wait_for(lock, std::chrono::seconds(20), [&] { return inside >= 2; });
    };
    std::vector<ReturnCode> codes(2, ReturnCode::ERROR);
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&, t] {
            GraphEvaluator evaluator(chain_over(float_image(8, 8, 10 + t)));
            codes[t] = evaluator.evaluateToRawMemory(std::make_shared<OnProgress>(meet)).first;
        });
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(codes, std::vector<ReturnCode>(2, ReturnCode::OK)) << "one evaluation waited for the other";
}

// A progress hook that builds a node over the graph being evaluated and a graph made after it:
// joining the younger graph into the older one is fine while the older one is evaluated, the
// other way round the evaluation would lose its turn to other threads, and it is refused.
TEST(GraphTurns, ANodeJoiningTheGraphEvaluatedOnTheSameThreadIntoAnOlderOneIsRefused) {
    const LogLevel quiet(spdlog::level::off);
    const OpHandle older = chain_over(float_image(8, 8, 20));
    const OpHandle younger = chain_over(float_image(8, 8, 21));
    struct Row {
        std::string name;
        OpHandle evaluated, other;
        std::string failure;
    };
    const std::vector<Row> rows = {
        {"the older graph evaluated", older, younger, ""},
        {"the younger graph evaluated", chain_over(float_image(8, 8, 22)), older,
         "a node over two graphs cannot be built while one of them is evaluated on the same thread"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string failure = "not built";
        GraphEvaluator evaluator(row.evaluated);
        const auto result = evaluator.evaluateToRawMemory(std::make_shared<OnProgress>([&](int n) {
            if (n != 1) return false;
            try {
                std::make_shared<quelt::ops::AddOp>(row.evaluated, row.other);
                failure.clear();
            } catch (const std::exception& error) {
                failure = error.what();
            }
            return false;
        }));
        EXPECT_EQ(result.first, ReturnCode::OK);
        EXPECT_EQ(failure, row.failure);
    }
}

}  // namespace
}  // namespace quelt_test
