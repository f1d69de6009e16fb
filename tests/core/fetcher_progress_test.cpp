// Memory fetchers, the progress callback (from several threads at once) and slices.
#include "quelt/core/fetcher.hpp"
#include "quelt/core/progress.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <vector>

#include "refusal.hpp"

namespace {

using namespace quelt::ml_core;
using quelt::DeserializedRawMemoryFetcher;
using quelt::RawMemoryMetadata;
using quelt::RawMemoryObject;

// Builds an equal value afresh on each call, so a test can change the copy a fetcher handed out
// and still compare with an untouched original. The hash 42 is given here, not computed from any
// bytes.
RawMemoryMetadata sample_metadata() {
    return RawMemoryMetadata(OrderEnum::BCHW, DataTypeEnum::QUELT_BYTE, ColorFormatEnum::RGB,
                             ValueRangeEnum::ZERO_TO_255, {1, 3, 2, 2}, QueltHash(42), DeviceEnum::CPU);
}

TEST(DeserializedRawMemoryFetcher, KnowsTheMetadataOnly) {
    DeserializedRawMemoryFetcher fetcher(sample_metadata());
    // The calls go through the interface type, so the virtual overrides are what gets tested.
    quelt::RawMemoryFetcher& as_interface = fetcher;
    EXPECT_TRUE(as_interface.is_deserialized());
    EXPECT_EQ(as_interface.get_source(), nullptr);
    EXPECT_EQ(as_interface.describe(), "Not printable.");
    EXPECT_EQ(as_interface.describe().size(), 14u);
    // No block stands behind this fetcher, so fetch throws instead of returning a code with a null
    // pointer.
    quelt_test::expect_refusal<std::runtime_error>([&] { as_interface.fetch(); },
                                                   "This opp cannot be run after deserialization!");

    // Every call gives a new shared copy; changing one changes neither the other nor the fetcher.
    const auto first = as_interface.get_meta_data();
    const auto second = as_interface.get_meta_data();
    // An ASSERT, because the lines below dereference both pointers.
    ASSERT_TRUE(first && second);
    EXPECT_NE(first.get(), second.get());
    EXPECT_EQ(*first, sample_metadata());
    first->set_hash(QueltHash(7));
    first->set_memory_sizes({9});
    EXPECT_EQ(*second, sample_metadata());
    EXPECT_EQ(*as_interface.get_meta_data(), sample_metadata());
}

// A caller's fetcher that owns its block and hands out copies on demand.
class VectorFetcher : public quelt::RawMemoryFetcher {
public:
    explicit VectorFetcher(ReturnCode code) : code_(code) {}
    std::pair<ReturnCode, std::shared_ptr<RawMemoryObject>> fetch() override {
        // A code other than OK comes with a null block, so callers must look at the code or the
        // pointer before using the memory.
        if (code_ != ReturnCode::OK) return {code_, nullptr};
        // The hash argument is left as nullopt, so the object's hash comes from the bytes
        // themselves and can be compared with the one get_meta_data computes.
        return {code_, std::make_shared<RawMemoryObject>(
                           bytes_.data(), DataTypeEnum::QUELT_BYTE, ColorFormatEnum::R, std::vector<std::int64_t>{3},
                           OrderEnum::W, ValueRangeEnum::ZERO_TO_255, DeviceEnum::CPU, std::nullopt, true)};
    }
    std::shared_ptr<RawMemoryMetadata> get_meta_data() override {
        // Mixing starts from the all-zero default hash, the same state a block's own hash starts
        // from. For "abc" lane b goes 97, then 97 * 47 + 98 = 4657, then 4657 * 47 + 99 = 218978.
        QueltHash hash;
        mixDataIntoHash(bytes_.data(), bytes_.size(), hash);
        return std::make_shared<RawMemoryMetadata>(OrderEnum::W, DataTypeEnum::QUELT_BYTE, ColorFormatEnum::R,
                                                   ValueRangeEnum::ZERO_TO_255, std::vector<std::int64_t>{3}, hash,
                                                   DeviceEnum::CPU);
    }
    std::string describe() override { return "three bytes"; }
    bool is_deserialized() override { return false; }
    void* get_source() override { return bytes_.data(); }

private:
    ReturnCode code_;
    // The length must agree with the size {3} written in fetch and get_meta_data, and the lanes
    // expected in the test below belong to these three bytes.
    std::string bytes_ = "abc";
};

TEST(RawMemoryFetcher, CallerFetchersThroughTheInterface) {
    std::shared_ptr<quelt::RawMemoryFetcher> ok = std::make_shared<VectorFetcher>(ReturnCode::OK);
    const auto [code, memory] = ok->fetch();
    EXPECT_EQ(code, ReturnCode::OK);
    ASSERT_TRUE(memory);
    // The metadata known in advance carries the hash of the block that fetch delivers.
    EXPECT_EQ(memory->get_hash(), ok->get_meta_data()->get_hash());
    EXPECT_EQ(memory->get_hash(), QueltHash(96354, 218978, 343538, 777158));

    std::shared_ptr<quelt::RawMemoryFetcher> failing = std::make_shared<VectorFetcher>(ReturnCode::CANCELLED);
    const auto [failed_code, nothing] = failing->fetch();
    EXPECT_EQ(failed_code, ReturnCode::CANCELLED);
    EXPECT_EQ(nothing, nullptr);
}

// Counts its notifications and checks that every pair it reads was stored whole.
class CountingCallback : public ProgressCallback {
public:
    bool should_cancel() override { return cancel; }
    // Runs on the thread that reported. It reads the counts back from inside the notification, so
    // a setter that held a non-recursive lock during this call would deadlock.
    void on_progress() override {
        notifications.fetch_add(1);
        const auto [done, total] = get_nodes_processed();
        done_sum.fetch_add(done);
        // Reporters keep total equal to done * 1000 + done % 8, so 11 goes with 11003. The pair
        // read may already be a later one from another thread; a total that does not fit its done
        // means that halves of two reports were mixed.
        if (total != done * 1000 + done % 8) torn_pairs.fetch_add(1);
    }
    // A plain bool is enough while it is set on a single thread. The counters below are atomic
    // because eight threads update them at once.
    bool cancel = false;
    std::atomic<int> notifications{0};
    std::atomic<std::int64_t> done_sum{0};
    std::atomic<int> torn_pairs{0};
};

TEST(ProgressCallback, ReportsAndReadsCounts) {
    CountingCallback callback;
    EXPECT_EQ(callback.get_nodes_processed(), std::make_tuple(0, 0));
    EXPECT_TRUE(callback.set_nodes_processed(3, 3003));
    EXPECT_EQ(callback.notifications.load(), 1);
    EXPECT_EQ(callback.get_nodes_processed(), std::make_tuple(3, 3003));
    // Negative and extreme ints survive the round trip.
    callback.set_nodes_processed(-1, std::numeric_limits<int>::min());
    EXPECT_EQ(callback.get_nodes_processed(), std::make_tuple(-1, std::numeric_limits<int>::min()));
}

TEST(ProgressCallback, AssignmentCopiesCountsNotBehaviour) {
    CountingCallback source;
    source.set_nodes_processed(4, 10);
    source.cancel = true;
    EmptyCallback target;
    // The two callbacks are unrelated derived types, so the assignment goes through the base and
    // can reach only the counts. The target keeps its own should_cancel, which still answers false
    // although source.cancel is true.
    static_cast<ProgressCallback&>(target) = source;
    EXPECT_EQ(target.get_nodes_processed(), std::make_tuple(4, 10));
    EXPECT_FALSE(target.should_cancel());
    // Still the one notification from set_nodes_processed above: being copied from does not
    // notify.
    EXPECT_EQ(source.notifications.load(), 1);
    const EmptyCallback copy(target);
    EXPECT_EQ(copy.get_nodes_processed(), std::make_tuple(4, 10));

    EmptyCallback empty;
    EXPECT_FALSE(empty.should_cancel());
    EXPECT_TRUE(empty.set_nodes_processed(1, 2));
    EXPECT_EQ(empty.get_nodes_processed(), std::make_tuple(1, 2));
}

TEST(ProgressCallback, EightThreadsReportAtOnce) {
    constexpr int kThreads = 8;
    constexpr int kReports = 20000;
    CountingCallback callback;
    // Holds the threads back until all eight exist; otherwise the first could finish its reports
    // before the last one starts.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it while the threads run.
        threads.emplace_back([&, t] {
            while (!go.load()) std::this_thread::yield();
            for (int i = 0; i < kReports; ++i) {
                // The largest done is 19999 * 8 + 7 = 159999, so the total of 159999007 still fits
                // in an int.
                const int done = i * kThreads + t;  // done % 8 names the thread
                callback.set_nodes_processed(done, done * 1000 + t);
            }
        });
    }
    go.store(true);
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(callback.notifications.load(), kThreads * kReports);
    EXPECT_EQ(callback.torn_pairs.load(), 0);
    // Which thread stored last is not fixed, so only the relation between the two numbers can be
    // checked.
    const auto [done, total] = callback.get_nodes_processed();
    EXPECT_EQ(total, done * 1000 + done % kThreads);
}

// The sign of the step picks the defaults: a negative step runs from kMax down to kMin, while a
// zero or positive one runs from 0 up to kMax. The defaults are the 32-bit limits although the
// fields hold 64 bits, and given bounds are kept as they are, so a stop of -1 stays -1.
TEST(Slice, ResolvesAbsentBounds) {
    constexpr std::int64_t kMax = 2147483647;
    constexpr std::int64_t kMin = -2147483648LL;
    struct Case {
        const char* what;
        Slice slice;
        std::int64_t start, stop, step;
    };
    const Case cases[] = {
        {"default", Slice(), 0, kMax, 1},
        {"only step -1", Slice(std::nullopt, std::nullopt, -1), kMax, kMin, -1},
        {"only start 2", Slice(2), 2, kMax, 1},
        {"step 0 kept", Slice(std::nullopt, std::nullopt, 0), 0, kMax, 0},
        {"all given", Slice(-5, 10, 3), -5, 10, 3},
        {"64-bit bounds kept", Slice(std::int64_t{1} << 40, std::nullopt, -(std::int64_t{1} << 35)),
         std::int64_t{1} << 40, kMin, -(std::int64_t{1} << 35)},
        {"only stop", Slice(std::nullopt, -1), 0, -1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.slice.start, c.start);
        EXPECT_EQ(c.slice.stop, c.stop);
        EXPECT_EQ(c.slice.step, c.step);
    }
}

}  // namespace
