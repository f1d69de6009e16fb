// Helpers of the slim library's tests: graphs with fetchers and sleeping nodes, a recording
// progress callback, and the worker processes and shared objects this process has.
#pragma once

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quelt/logging.hpp"
#include "quelt/quelt.hpp"
#include "tests/worker_children.hpp"

namespace slim_test {

namespace ml_core = quelt::ml_core;
namespace ops = quelt::ops;
using ml_core::ReturnCode;
using ops::OpHandle;
using Result = std::pair<ReturnCode, std::shared_ptr<quelt::RawMemoryObject>>;
using Clock = std::chrono::steady_clock;

inline std::shared_ptr<quelt::RawMemoryObject> floats(std::vector<float> values, std::vector<std::int64_t> sizes) {
    return std::make_shared<quelt::RawMemoryObject>(values.data(), ml_core::DataTypeEnum::FLOAT_32,
                                                    ml_core::ColorFormatEnum::ARBITRARY_CHANNELS, std::move(sizes),
                                                    ml_core::OrderEnum::W, ml_core::ValueRangeEnum::UNKNOWN_VALUE_RANGE,
                                                    ml_core::DeviceEnum::CPU, std::nullopt, true);
}

// A fetcher that counts its fetches, may wait first, and gives what `give` returns.
class TestFetcher : public quelt::RawMemoryFetcher {
public:
    using Give = std::function<std::pair<ReturnCode, std::shared_ptr<quelt::RawMemoryObject>>()>;
    TestFetcher(std::shared_ptr<quelt::RawMemoryObject> announced, Give give)
        : announced_(std::move(announced)), give_(std::move(give)) {}
    explicit TestFetcher(std::shared_ptr<quelt::RawMemoryObject> memory)
        : TestFetcher(memory, [memory] { return std::make_pair(ReturnCode::OK, memory); }) {}

    std::pair<ReturnCode, std::shared_ptr<quelt::RawMemoryObject>> fetch() override {
        ++fetches;
        fetch_thread = std::this_thread::get_id();
        return give_();
    }
    std::shared_ptr<quelt::RawMemoryMetadata> get_meta_data() override {
        return std::make_shared<quelt::RawMemoryMetadata>(announced_->get_meta_data());
    }
    std::string describe() override { return "test fetcher"; }
    bool is_deserialized() override { return false; }
    void* get_source() override { return nullptr; }

    std::atomic<int> fetches{0};
    std::thread::id fetch_thread;

private:
    std::shared_ptr<quelt::RawMemoryObject> announced_;
    Give give_;
};

inline OpHandle fetcher_node(const std::shared_ptr<TestFetcher>& fetcher) {
    return std::make_shared<ops::FromRawMemoryFetcherOp>(fetcher, ml_core::DeviceEnum::CPU);
}

// A node that waits `milliseconds` (using no CPU) and passes its input on.
inline OpHandle sleeping(const OpHandle& input, int milliseconds) {
    auto node = std::make_shared<quelt::SleepAndPassTensor>(std::static_pointer_cast<quelt::OpNodeBase>(input->node),
                                                            milliseconds);
    return std::make_shared<ops::BaseOp>(node);
}

inline OpHandle crashing(const OpHandle& input) {
    return std::make_shared<ops::BaseOp>(
        std::make_shared<quelt::CrashOp>(std::static_pointer_cast<quelt::OpNodeBase>(input->node)));
}

inline OpHandle constant(std::vector<float> values) {
    const auto sizes = std::vector<std::int64_t>{static_cast<std::int64_t>(values.size())};
    return std::make_shared<ops::FromRawMemoryOp>(floats(std::move(values), sizes));
}

inline std::vector<float> values_of(const quelt::RawMemoryObject& memory) {
    const auto* data = static_cast<const float*>(memory.get_data_ptr());
    return std::vector<float>(data, data + memory.get_memory_size() / sizeof(float));
}

// Records every progress report with its thread; cancels when `cancel_when` says so.
class Recorder : public ml_core::ProgressCallback {
public:
    std::function<bool(const Recorder&)> cancel_when = [](const Recorder&) { return false; };

    bool should_cancel() override {
        ++cancel_queries;
        const bool cancel = cancel_when(*this);
        if (cancel) ++cancels;
        return cancel;
    }
    void on_progress() override {
        std::lock_guard<std::mutex> lock(mutex);
        reports.push_back(get_nodes_processed());
        threads.push_back(std::this_thread::get_id());
    }
    std::vector<std::tuple<int, int>> seen() const {
        std::lock_guard<std::mutex> lock(mutex);
        return reports;
    }
    int processed() const { return std::get<0>(get_nodes_processed()); }

    std::atomic<int> cancel_queries{0};
    std::atomic<int> cancels{0};
    mutable std::mutex mutex;
    std::vector<std::tuple<int, int>> reports;
    std::vector<std::thread::id> threads;
};

using worker_test::worker_children;

inline std::size_t entries_of(const char* folder) {
    std::size_t count = 0;
    if (DIR* dir = opendir(folder)) {
        while (readdir(dir) != nullptr) ++count;
        closedir(dir);
    }
    return count;
}

// Shared objects in /dev/shm made by this process.
inline std::vector<std::string> shared_objects() { return worker_test::shared_objects_of(getpid()); }

inline bool logged(const quelt::Logging::CaptureLog& capture, const std::string& text) {
    for (const auto& entry : capture.entries())
        if (entry.text == text) return true;
    return false;
}

// One scope, and so one worker, for the whole suite: each worker start loads the engine's
// libraries (about a processor second). A case that needs a worker of its own calls
// fresh_worker(). Every case starts and ends with the worker running, and leaves as many
// descriptors and shared objects as it found; after the last case no worker, shared object or
// descriptor of the suite is left.
class Slim : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        suite_descriptors_ = entries_of("/proc/self/fd");
        world_ = std::make_unique<quelt::workload_management::QueltWorld>();
    }
    static void TearDownTestSuite() {
        world_.reset();
        EXPECT_TRUE(worker_children().empty());
        const auto left = shared_objects();
        EXPECT_TRUE(left.empty()) << left.front();
        EXPECT_EQ(entries_of("/proc/self/fd"), suite_descriptors_);
    }
    void SetUp() override {
        start_worker();
        descriptors_ = entries_of("/proc/self/fd");
        objects_ = shared_objects().size();
    }
    void TearDown() override {
        if (!world_) world_ = std::make_unique<quelt::workload_management::QueltWorld>();
        start_worker();
        EXPECT_EQ(worker_children().size(), 1u);
        EXPECT_EQ(shared_objects().size(), objects_);
        EXPECT_EQ(entries_of("/proc/self/fd"), descriptors_);
    }
    // Ends the suite's scope, which leaves no worker and no shared object, and opens a new scope,
    // whose first evaluation starts a new worker.
    static void fresh_worker() {
        world_.reset();
        EXPECT_TRUE(worker_children().empty());
        EXPECT_TRUE(shared_objects().empty());
        world_ = std::make_unique<quelt::workload_management::QueltWorld>();
    }
    Result evaluate(const OpHandle& root, std::shared_ptr<ml_core::ProgressCallback> callback = nullptr) {
        quelt::ipc::IpcEvaluator evaluator(root);
        return evaluator.evaluateToRawMemory(std::move(callback));
    }

    // The next evaluation of `good` (1 + {1, 2}) succeeds, on one worker other than `before`.
    void expect_a_new_worker_serves(const OpHandle& good, const decltype(worker_children())& before) {
        const Result next = evaluate(good);
        ASSERT_EQ(next.first, ReturnCode::OK);
        EXPECT_EQ(values_of(*next.second), (std::vector<float>{2, 3}));
        const auto after = worker_children();
        ASSERT_EQ(after.size(), 1u);
        EXPECT_NE(after, before);
    }
    inline static std::unique_ptr<quelt::workload_management::QueltWorld> world_;
    inline static std::size_t suite_descriptors_ = 0;
    std::size_t descriptors_ = 0;
    std::size_t objects_ = 0;

private:
    void start_worker() {
        if (worker_children().empty()) {
            ASSERT_EQ(evaluate(std::make_shared<ops::AddOp>(constant({1}), 1.0)).first, ReturnCode::OK);
        }
    }
};

}  // namespace slim_test
