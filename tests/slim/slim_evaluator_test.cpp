// The slim library's remote evaluator against the real worker: the exchange of input data,
// progress and cancellation, failures of the worker and of the caller's fetches, and what is left
// once the last scope ends.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <optional>
#include <set>

#include "tests/log_level.hpp"
#include "tests/slim/slim_support.hpp"
#include "tests/temp_folder.hpp"

namespace slim_test {
namespace {

using namespace std::chrono_literals;

TEST(SlimWorld, AnEvaluatorNeedsALiveScope) {
    const OpHandle graph = constant({1, 2});
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            quelt::ipc::IpcEvaluator evaluator(graph);
            ADD_FAILURE() << "no scope, but an evaluator was made";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "Please add QueltWorld to the scope before using IpcEngine!");
        }
        // Also once an earlier scope has ended.
        quelt::workload_management::QueltWorld world;
        EXPECT_FALSE(quelt::workload_management::QueltWorld::is_ipc_initialized());
    }
}

TEST_F(Slim, NestedScopesShareOneWorkerThatEndsWithTheOuterScope) {
    const OpHandle graph = std::make_shared<ops::AddOp>(constant({1, 2}), 1.0);
    {
        quelt::workload_management::QueltWorld inner;
        ASSERT_EQ(evaluate(graph).first, ReturnCode::OK);
        const auto first = worker_children();
        ASSERT_EQ(first.size(), 1u);
        quelt::workload_management::QueltWorld copy(inner);
        ASSERT_EQ(evaluate(graph).first, ReturnCode::OK);
        EXPECT_EQ(worker_children(), first);
    }
    EXPECT_TRUE(quelt::workload_management::QueltWorld::is_ipc_initialized());
    EXPECT_EQ(worker_children().size(), 1u);
    world_.reset();
    EXPECT_FALSE(quelt::workload_management::QueltWorld::is_ipc_initialized());
    EXPECT_TRUE(worker_children().empty());
    // A new scope starts a new worker.
    world_ = std::make_unique<quelt::workload_management::QueltWorld>();
    const Result again = evaluate(graph);
    ASSERT_EQ(again.first, ReturnCode::OK);
    EXPECT_EQ(values_of(*again.second), (std::vector<float>{2, 3}));
}

TEST_F(Slim, InputsAreFetchedOnThisThreadOncePerNode) {
    auto a = std::make_shared<TestFetcher>(floats({1, 2, 3}, {3}));
    auto b = std::make_shared<TestFetcher>(floats({10, 20, 30}, {3}));
    const OpHandle fa = fetcher_node(a), fb = fetcher_node(b);
    // a under two parents, b once.
    const OpHandle left = std::make_shared<ops::MulOp>(fa, 2.0);
    const OpHandle right = std::make_shared<ops::AddOp>(fa, fb);
    const OpHandle root = std::make_shared<ops::AddOp>(left, right);
    quelt::ipc::IpcEvaluator evaluator(root);
    for (int round = 1; round <= 2; ++round) {
        const Result result = evaluator.evaluateToRawMemory(nullptr);
        ASSERT_EQ(result.first, ReturnCode::OK);
        EXPECT_EQ(values_of(*result.second), (std::vector<float>{13, 26, 39}));
        EXPECT_EQ(a->fetches.load(), round);
        EXPECT_EQ(b->fetches.load(), round);
        EXPECT_EQ(a->fetch_thread, std::this_thread::get_id());
    }
}

// A node id drawn past 2^31 reads as a negative 32-bit number on both sides.
TEST_F(Slim, AnInputWhoseIdIsPastTwoToTheThirtyFirstIsFetchedOnce) {
    auto fetcher = std::make_shared<TestFetcher>(floats({2, 4}, {2}));
    const OpHandle input = fetcher_node(fetcher);
    input->node->node_id = std::numeric_limits<std::int32_t>::min() + 7;
    const Result result = evaluate(std::make_shared<ops::MulOp>(input, 0.5));
    ASSERT_EQ(result.first, ReturnCode::OK);
    EXPECT_EQ(values_of(*result.second), (std::vector<float>{1, 2}));
    EXPECT_EQ(fetcher->fetches.load(), 1);
}

struct FetchCase {
    const char* name;
    TestFetcher::Give give;
    ReturnCode code;
    std::string logged_error;  // the error line logged here, when there is one
};

TEST_F(Slim, AFetchThatFailsOrBringsNothingUsableEndsTheEvaluation) {
    const auto announced = floats({1, 2}, {2});
    const std::vector<FetchCase> cases = {
        {"error", [] { return std::make_pair(ReturnCode::ERROR, std::shared_ptr<quelt::RawMemoryObject>()); },
         ReturnCode::ERROR, "ipc eval: error: the caller could not fetch the data of an input node"},
        {"cancelled", [] { return std::make_pair(ReturnCode::CANCELLED, std::shared_ptr<quelt::RawMemoryObject>()); },
         ReturnCode::CANCELLED, ""},
        {"no object", [] { return std::make_pair(ReturnCode::OK, std::shared_ptr<quelt::RawMemoryObject>()); },
         ReturnCode::ERROR, "ipc eval: error: the fetch of node {id} gave no data"},
        {"zero elements", [] { return std::make_pair(ReturnCode::OK, floats({}, {0})); }, ReturnCode::ERROR,
         "ipc eval: error: the fetched data of node {id} holds no bytes"},
        {"other sizes than announced",
         [] {
             return std::make_pair(ReturnCode::OK, floats({1, 2, 3}, {3}));
         },
         ReturnCode::ERROR,
         "ipc eval: error: the data fetched for class quelt::FromRawMemoryFetcherOp {id} is FLOAT_32 W "
         "ARBITRARY_CHANNELS UNKNOWN_VALUE_RANGE [3], the node declared FLOAT_32 W ARBITRARY_CHANNELS "
         "UNKNOWN_VALUE_RANGE [2]"},
        {"larger than the block",
         [] {
             // Never read: the request is refused by its size before a byte is copied.
             static float one = 0;
             auto huge = std::make_shared<quelt::RawMemoryObject>(
                 &one, ml_core::DataTypeEnum::FLOAT_32, ml_core::ColorFormatEnum::ARBITRARY_CHANNELS,
                 std::vector<std::int64_t>{300000000}, ml_core::OrderEnum::W,
                 ml_core::ValueRangeEnum::UNKNOWN_VALUE_RANGE, ml_core::DeviceEnum::CPU, ml_core::QueltHash(), false);
             return std::make_pair(ReturnCode::OK, huge);
         },
         ReturnCode::ERROR,
         "ipc eval: error: IPC request of at least 1200000008 bytes does not fit in the data block of 1000000000 "
         "bytes"},
    };
    const OpHandle good = std::make_shared<ops::AddOp>(constant({5, 6}), 1.0);
    for (const FetchCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto fetcher = std::make_shared<TestFetcher>(announced, c.give);
        const OpHandle node = fetcher_node(fetcher);
        const OpHandle root = std::make_shared<ops::AddOp>(node, 1.0);
        std::string expected = c.logged_error;
        const auto at = expected.find("{id}");
        if (at != std::string::npos) expected.replace(at, 4, std::to_string(node->node->node_id));
        quelt::Logging::CaptureLog capture;
        const auto pids = worker_children();
        const Result result = evaluate(root);
        EXPECT_EQ(result.first, c.code);
        EXPECT_FALSE(result.second);
        EXPECT_EQ(fetcher->fetches.load(), 1);
        if (!expected.empty()) {
            EXPECT_TRUE(logged(capture, expected)) << expected;
        }
        // The worker let the graph go and serves the next evaluation.
        const Result next = evaluate(good);
        ASSERT_EQ(next.first, ReturnCode::OK);
        EXPECT_EQ(values_of(*next.second), (std::vector<float>{6, 7}));
        if (!pids.empty()) {
            EXPECT_EQ(worker_children(), pids);
        }
    }
}

// `nodes` sleeping nodes after an input.
OpHandle sleeping_chain(const OpHandle& input, int nodes, int milliseconds) {
    OpHandle x = input;
    for (int i = 0; i < nodes; ++i) x = sleeping(x, milliseconds);
    return x;
}

TEST_F(Slim, ProgressComesFromAnotherThreadNeverDecreasesAndEndsAtTheTotal) {
    auto recorder = std::make_shared<Recorder>();
    for (int round = 0; round < 2; ++round) {
        {
            std::lock_guard<std::mutex> lock(recorder->mutex);
            recorder->reports.clear();
            recorder->threads.clear();
        }
        const Result result = evaluate(sleeping_chain(constant({1}), 5, 150), recorder);
        ASSERT_EQ(result.first, ReturnCode::OK);
        const auto reports = recorder->seen();
        ASSERT_GE(reports.size(), 2u);
        EXPECT_EQ(reports.back(), std::make_tuple(6, 6));
        for (std::size_t i = 1; i < reports.size(); ++i) {
            EXPECT_GE(std::get<0>(reports[i]), std::get<0>(reports[i - 1]));
            EXPECT_EQ(std::get<1>(reports[i]), 6);
        }
        std::lock_guard<std::mutex> lock(recorder->mutex);
        for (const auto& thread : recorder->threads) EXPECT_NE(thread, std::this_thread::get_id());
    }
}

TEST_F(Slim, ACancelStopsTheEvaluationFromTheStartMidChainAndDuringAFetch) {
    // From the start: nothing goes out, nothing is fetched.
    {
        auto fetcher = std::make_shared<TestFetcher>(floats({1}, {1}));
        auto recorder = std::make_shared<Recorder>();
        recorder->cancel_when = [](const Recorder&) { return true; };
        const Result result = evaluate(std::make_shared<ops::AddOp>(fetcher_node(fetcher), 1.0), recorder);
        EXPECT_EQ(result.first, ReturnCode::CANCELLED);
        EXPECT_FALSE(result.second);
        EXPECT_EQ(fetcher->fetches.load(), 0);
    }
    // Mid-chain: ten nodes of 600 ms, cancelled once two are done, long before the chain ends.
    // The worker is started first: the time limit is the cancel's, not the worker's start (which
    // under ThreadSanitizer on a loaded machine takes seconds).
    {
        ASSERT_EQ(evaluate(std::make_shared<ops::AddOp>(constant({1}), 1.0)).first, ReturnCode::OK);
        auto recorder = std::make_shared<Recorder>();
        recorder->cancel_when = [](const Recorder& r) { return r.processed() >= 2; };
        const auto started = Clock::now();
        const Result result = evaluate(sleeping_chain(constant({1}), 10, 600), recorder);
        EXPECT_EQ(result.first, ReturnCode::CANCELLED);
        EXPECT_LT(Clock::now() - started, 4000ms);
        EXPECT_GE(recorder->cancels.load(), 1);
    }
    // During a fetch: the cancel lands between two requests and is not lost.
    {
        std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
        std::atomic<bool> fetching{false};
        auto fetcher = std::make_shared<TestFetcher>(floats({1}, {1}), [&fetching] {
            fetching = true;
            std::this_thread::sleep_for(700ms);
            return std::make_pair(ReturnCode::OK, floats({1}, {1}));
        });
        recorder->cancel_when = [&fetching](const Recorder&) { return fetching.load(); };
        const Result result = evaluate(sleeping_chain(fetcher_node(fetcher), 3, 300), recorder);
        EXPECT_EQ(result.first, ReturnCode::CANCELLED);
        EXPECT_EQ(fetcher->fetches.load(), 1);
    }
    const Result after = evaluate(std::make_shared<ops::AddOp>(constant({1}), 1.0));
    ASSERT_EQ(after.first, ReturnCode::OK);
}

// A node that would wait for weeks follows the cancel inside its wait: the worker answers it
// well within its grace, so it is neither killed nor replaced.
TEST_F(Slim, ACancelEndsALongSleepInsideTheNodeAndKeepsTheWorker) {
    ASSERT_EQ(evaluate(std::make_shared<ops::AddOp>(constant({1}), 1.0)).first, ReturnCode::OK);
    const std::vector<int> workers = worker_children();
    ASSERT_EQ(workers.size(), 1u);
    auto recorder = std::make_shared<Recorder>();
    const auto started = Clock::now();
    recorder->cancel_when = [started](const Recorder&) { return Clock::now() - started > 300ms; };
    const Result result = evaluate(sleeping(constant({1}), std::numeric_limits<int>::max()), recorder);
    EXPECT_EQ(result.first, ReturnCode::CANCELLED);
    EXPECT_LT(Clock::now() - started, 1500ms);
    EXPECT_EQ(worker_children(), workers);
}

// An evaluation that waits for another one (the worker runs one at a time; here a node that
// sleeps 3 s, as long as another model's session build) sees its cancel while it waits:
// CANCELLED soon after the request, and the other evaluation ends as it would have.
TEST_F(Slim, ACancelIsSeenWhileTheEvaluationWaitsForAnother) {
    ASSERT_EQ(evaluate(std::make_shared<ops::AddOp>(constant({1}), 1.0)).first, ReturnCode::OK);
    std::future<Result> other = std::async(std::launch::async, [this] {
        return evaluate(sleeping(constant({4, 5}), 3000));
    });
    // Time for the other evaluation to reach the worker.
    std::this_thread::sleep_for(300ms);
    auto recorder = std::make_shared<Recorder>();
    const auto requested = Clock::now() + 50ms;
    recorder->cancel_when = [requested](const Recorder&) { return Clock::now() >= requested; };
    const Result result = evaluate(std::make_shared<ops::AddOp>(constant({1}), 1.0), recorder);
    const auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - requested);
    RecordProperty("cancel latency", std::to_string(latency.count()) + " ms");
    EXPECT_EQ(result.first, ReturnCode::CANCELLED);
    EXPECT_LT(latency.count(), 1000);
    EXPECT_EQ(other.wait_for(0ms), std::future_status::timeout) << "the other evaluation ended before the cancel";
    const Result slept = other.get();
    ASSERT_EQ(slept.first, ReturnCode::OK);
    EXPECT_EQ(values_of(*slept.second), (std::vector<float>{4, 5}));
}

// A float image of the given sizes in BCHW, its values a ramp.
OpHandle image(std::vector<std::int64_t> sizes, ml_core::ColorFormatEnum format) {
    std::int64_t count = 1;
    for (const std::int64_t s : sizes) count *= s;
    std::vector<float> values(static_cast<std::size_t>(count));
    // One period of the ramp, then the filled part copied after itself (the tests build without
    // optimisation, where a loop over hundreds of millions of elements takes seconds).
    const std::size_t period = std::min<std::size_t>(1000, values.size());
    for (std::size_t i = 0; i < period; ++i) values[i] = static_cast<float>(i) * 0.001f;
    for (std::size_t done = period; done < values.size();) {
        const std::size_t n = std::min(done - done % period, values.size() - done);
        std::memcpy(values.data() + done, values.data(), n * sizeof(float));
        done += n;
    }
    auto memory = std::make_shared<quelt::RawMemoryObject>(
        values.data(), ml_core::DataTypeEnum::FLOAT_32, format, std::move(sizes), ml_core::OrderEnum::BCHW,
        ml_core::ValueRangeEnum::UNKNOWN_VALUE_RANGE, ml_core::DeviceEnum::CPU, std::nullopt, true);
    return std::make_shared<ops::FromRawMemoryOp>(memory);
}

// A random float image of the given sizes in BCHW, made by the worker: a kernel's input that
// costs no transfer.
OpHandle random_image(std::vector<std::int64_t> sizes, ml_core::ColorFormatEnum format, std::int64_t seed) {
    return std::make_shared<ops::RandOp>(std::move(sizes), ml_core::OrderEnum::BCHW, ml_core::DeviceEnum::CPU,
                                         ml_core::DataTypeEnum::FLOAT_32, format, seed);
}

// A long kernel in the worker follows the cancel while it runs, and a request that carries a
// large input is cancelled while it is written: the evaluation ends soon after the request (each
// of these runs or is written for far longer uncancelled), the worker answers the cancel itself,
// so it is neither killed nor replaced, and the next evaluation succeeds. The kernels' inputs are
// made in the worker; only the request row carries its input.
TEST_F(Slim, ACancelEndsALongNodeOrALargeRequestAndKeepsTheWorker) {
    struct LongJob {
        const char* name;
        std::function<OpHandle()> graph;
        int after_nodes;  // the cancel comes 300 ms after the worker reports this many nodes done
    };
    const std::vector<LongJob> cases = {
        {"Gaussian blur of 4001 taps at 3840 x 2160",
         [] {
             return std::make_shared<ops::GaussianBlurOp>(
                 random_image({1, 3, 2160, 3840}, ml_core::ColorFormatEnum::RGB, 1), 4001);
         },
         1},
        {"vector blur of 1024 samples at 3840 x 2160",
         [] {
             return std::make_shared<ops::VectorBlurForward>(
                 random_image({1, 3, 2160, 3840}, ml_core::ColorFormatEnum::RGB, 2),
                 random_image({1, 2, 2160, 3840}, ml_core::ColorFormatEnum::ARBITRARY_CHANNELS, 3), 1024, 1, 8.0, 0.5);
         },
         2},
        {"a request that carries 453 MB of input, while it is written",
         [] {
             return std::make_shared<ops::GaussianBlurOp>(image({1, 3, 6144, 6144}, ml_core::ColorFormatEnum::RGB), 3);
         },
         0},
    };
    ASSERT_EQ(evaluate(std::make_shared<ops::AddOp>(constant({1}), 1.0)).first, ReturnCode::OK);
    const std::vector<int> workers = worker_children();
    ASSERT_EQ(workers.size(), 1u);
    for (const LongJob& c : cases) {
        SCOPED_TRACE(c.name);
        const OpHandle graph = c.graph();
        auto recorder = std::make_shared<Recorder>();
        auto requested = std::make_shared<std::optional<Clock::time_point>>();
        if (c.after_nodes == 0) *requested = Clock::now() + 300ms;
        recorder->cancel_when = [c, requested](const Recorder& r) {
            if (!*requested && r.processed() >= c.after_nodes) *requested = Clock::now() + 300ms;
            return *requested && Clock::now() >= **requested;
        };
        const Result result = evaluate(graph, recorder);
        EXPECT_EQ(result.first, ReturnCode::CANCELLED);
        ASSERT_TRUE(*requested);
        const auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - **requested);
        RecordProperty(c.name, std::to_string(latency.count()) + " ms");
        EXPECT_LT(latency, 5000ms);
        EXPECT_EQ(worker_children(), workers);
        const Result next = evaluate(std::make_shared<ops::AddOp>(constant({1, 2}), 1.0));
        ASSERT_EQ(next.first, ReturnCode::OK);
        EXPECT_EQ(values_of(*next.second), (std::vector<float>{2, 3}));
    }
}

TEST_F(Slim, ANodeThatSleepsFifteenSecondsCompletes) {
    const Result result = evaluate(sleeping(constant({4, 5}), 15000));
    ASSERT_EQ(result.first, ReturnCode::OK);
    EXPECT_EQ(values_of(*result.second), (std::vector<float>{4, 5}));
}

// What ends the worker mid-evaluation, and how soon the call must fail.
struct WorkerEnd {
    const char* name;
    std::function<OpHandle()> graph;
    int signal;  // sent once the evaluation runs; 0 for none
    std::chrono::milliseconds limit;
};

TEST_F(Slim, AWorkerThatCrashesIsKilledOrStopsFailsTheCallAndIsReplaced) {
    const std::vector<WorkerEnd> cases = {
        {"crash", [] { return crashing(constant({1})); }, 0, 3000ms},
        {"kill", [] { return sleeping(constant({1}), 20000); }, SIGKILL, 3000ms},
        {"stop", [] { return sleeping(constant({1}), 20000); }, SIGSTOP, 6000ms},
    };
    const OpHandle good = std::make_shared<ops::AddOp>(constant({1, 2}), 1.0);
    for (const WorkerEnd& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(evaluate(good).first, ReturnCode::OK);
        const auto before = worker_children();
        ASSERT_EQ(before.size(), 1u);
        auto running = std::async(std::launch::async, [&] { return evaluate(c.graph()); });
        std::this_thread::sleep_for(500ms);
        const auto signalled_at = Clock::now();
        if (c.signal != 0) {
            ASSERT_EQ(kill(before.front(), c.signal), 0);
        }
        ASSERT_EQ(running.wait_for(c.limit + 2s), std::future_status::ready);
        const Result failed = running.get();
        EXPECT_EQ(failed.first, ReturnCode::ERROR);
        EXPECT_LT(Clock::now() - signalled_at, c.limit);
        expect_a_new_worker_serves(good, before);
    }
}

// A worker that ends while it waits is replaced before the next evaluation, which succeeds even
// when it comes as soon as the worker is killed.
TEST_F(Slim, AWorkerThatEndsWhileIdleIsReplacedBeforeTheNextEvaluation) {
    const OpHandle good = std::make_shared<ops::AddOp>(constant({1, 2}), 1.0);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(evaluate(good).first, ReturnCode::OK);
        const auto before = worker_children();
        ASSERT_EQ(before.size(), 1u);
        ASSERT_EQ(kill(before.front(), SIGKILL), 0);
        expect_a_new_worker_serves(good, before);
    }
}

// Bytes of /dev/shm that this process's objects hold.
std::uint64_t shared_memory_held() {
    std::uint64_t bytes = 0;
    for (const std::string& name : shared_objects()) {
        struct stat info {};
        if (stat(("/dev/shm/" + name).c_str(), &info) == 0) bytes += static_cast<std::uint64_t>(info.st_blocks) * 512;
    }
    return bytes;
}

// The data block holds the memory of a large result, or of a large input and its result, until
// the next evaluation needs less; what it gives back changes no result.
TEST_F(Slim, TheDataBlockGivesBackTheMemoryOfALargeEvaluation) {
    const OpHandle small = std::make_shared<ops::AddOp>(constant({1, 2}), 1.0);
    ASSERT_EQ(evaluate(small).first, ReturnCode::OK);
    const std::uint64_t idle = shared_memory_held();
    constexpr std::int64_t kCount = std::int64_t{4} << 20;  // 16 MiB of floats
    std::vector<float> input(kCount);
    for (std::int64_t i = 0; i < kCount; ++i) input[i] = static_cast<float>(i % 1000);
    const struct {
        const char* name;
        std::function<OpHandle()> graph;
        float last;
    } cases[] = {
        {"a large result",
         [] {
             return std::make_shared<ops::ArangeOp>(0, static_cast<int>(kCount), ml_core::DeviceEnum::CPU,
                                                    ml_core::DataTypeEnum::FLOAT_32);
         },
         static_cast<float>(kCount - 1)},
        {"a large input and result",
         [&] {
             return std::make_shared<ops::MulOp>(fetcher_node(std::make_shared<TestFetcher>(floats(input, {kCount}))),
                                                 2.0);
         },
         2.0f * static_cast<float>((kCount - 1) % 1000)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Result large = evaluate(c.graph());
        ASSERT_EQ(large.first, ReturnCode::OK);
        ASSERT_EQ(large.second->get_memory_size(), static_cast<std::size_t>(kCount) * sizeof(float));
        EXPECT_EQ(static_cast<const float*>(large.second->get_data_ptr())[kCount - 1], c.last);
        EXPECT_GE(shared_memory_held(), static_cast<std::uint64_t>(kCount) * sizeof(float));
        const Result next = evaluate(small);
        ASSERT_EQ(next.first, ReturnCode::OK);
        EXPECT_EQ(values_of(*next.second), (std::vector<float>{2, 3}));
        EXPECT_LE(shared_memory_held(), idle);
    }
}

// Points this process's standard error at a file while it lives; a worker started meanwhile keeps
// writing there, as it shares the standard error it was started with.
class StandardErrorInFile {
public:
    explicit StandardErrorInFile(std::string path) : path_(std::move(path)), saved_(dup(2)) {
        std::fflush(stderr);
        const int file = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
        dup2(file, 2);
        close(file);
    }
    ~StandardErrorInFile() {
        std::fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
    }
    // The lines written since the last call.
    std::vector<std::string> new_lines() {
        std::ifstream file(path_);
        file.seekg(static_cast<std::streamoff>(read_));
        std::vector<std::string> lines;
        for (std::string line; std::getline(file, line);) {
            read_ += line.size() + 1;
            lines.push_back(line);
        }
        return lines;
    }

private:
    std::string path_;
    int saved_;
    std::size_t read_ = 0;
};

std::size_t lines_with(const std::vector<std::string>& lines, const std::string& text) {
    return static_cast<std::size_t>(std::count_if(
        lines.begin(), lines.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; }));
}

// The worker logs at the level the caller has now, also one set after the worker started, and a
// failure it answers with reaches the standard error they share once, from the caller, unless the
// caller asks for the worker's own account at debug level.
TEST_F(Slim, TheWorkerLogsAtTheCallersLevelAndAFailureIsWrittenOnce) {
    const quelt::test::ProcessTempFolder scratch;
    StandardErrorInFile standard_error((scratch.path() / "stderr.txt").string());
    fresh_worker();
    const std::string refusal =
        "OnesOp needs 8388608 bytes, more than the size cap of 1048576 bytes: 4194304 for its result [1, 1, 1024, "
        "1024] FLOAT_32, 4194304 for the copy handed out";
    const OpHandle refused = std::make_shared<ops::OnesOp>(
        std::vector<std::int64_t>{1, 1, 1024, 1024}, ml_core::OrderEnum::BCHW, ml_core::DeviceEnum::CPU,
        ml_core::DataTypeEnum::FLOAT_32, ml_core::ColorFormatEnum::ARBITRARY_CHANNELS);
    const OpHandle good = std::make_shared<ops::AddOp>(constant({1, 2}), 1.0);
    const struct {
        const char* name;
        spdlog::level::level_enum level;
        const OpHandle& graph;
        std::size_t lines;            // lines in all; 0: not counted
        std::size_t refusals;         // lines with the refusal's text
        std::size_t worker_messages;  // the worker's line for each request at info level
    } cases[] = {
        {"a failure at the default level", spdlog::level::warn, refused, 1, 1, 0},
        {"the caller at info", spdlog::level::info, good, 0, 0, 1},
        {"a failure with the caller at debug", spdlog::level::debug, refused, 0, 2, 1},
        {"a failure at the default level again", spdlog::level::warn, refused, 1, 1, 0},
    };
    quelt::set_result_size_cap(1 << 20);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const quelt_test::LogLevel level(c.level);
        const Result result = evaluate(c.graph);
        EXPECT_EQ(result.first, &c.graph == &refused ? ReturnCode::ERROR : ReturnCode::OK);
        const std::vector<std::string> lines = standard_error.new_lines();
        std::string all;
        for (const std::string& line : lines) all += line + "\n";
        if (c.lines != 0) {
            EXPECT_EQ(lines.size(), c.lines) << all;
        }
        EXPECT_EQ(lines_with(lines, refusal), c.refusals) << all;
        if (c.refusals != 0) {
            EXPECT_EQ(lines_with(lines, "[error] ipc eval: error: " + refusal), 1u) << all;
        }
        EXPECT_EQ(lines_with(lines, "Logic is processing a new message."), c.worker_messages) << all;
    }
    quelt::set_result_size_cap(0);
    // The next case's worker writes to this process's own standard error again.
    fresh_worker();
}

// The largest memory the process has held, in KiB (VmHWM).
long peak_kib_of(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// The worker refuses a graph whose result no reply could carry before it computes anything (the
// result's size is known when the graph is built), and a node above the caller's size cap as the
// engine would; either way it stays small and answers at once.
TEST_F(Slim, AResultLargerThanTheBlockOrTheCallersCapIsRefusedBeforeTheWorkerComputesIt) {
    struct Case {
        const char* name;
        std::int64_t side;
        std::int64_t size_cap;  // 0: the default
        std::string error;
    };
    const std::vector<Case> cases = {
        {"larger than the block", 16000, 0,
         "ipc eval: error: the result of OnesOp, [1, 1, 16000, 16000] FLOAT_32, takes 1024000000 bytes, more than "
         "the 999999968 bytes a reply can carry in the worker's data block of 1000000000 bytes"},
        {"above the caller's cap", 1024, 1 << 20,
         "ipc eval: error: OnesOp needs 8388608 bytes, more than the size cap of 1048576 bytes: 4194304 for its "
         "result [1, 1, 1024, 1024] FLOAT_32, 4194304 for the copy handed out"},
    };
    // A worker of its own, whose peak is this case's; started first: its start is not part of
    // the refusal.
    fresh_worker();
    ASSERT_EQ(evaluate(std::make_shared<ops::AddOp>(constant({1, 2}), 1.0)).first, ReturnCode::OK);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        quelt::set_result_size_cap(c.size_cap);
        quelt::Logging::CaptureLog capture;
        const OpHandle huge = std::make_shared<ops::OnesOp>(
            std::vector<std::int64_t>{1, 1, c.side, c.side}, ml_core::OrderEnum::BCHW, ml_core::DeviceEnum::CPU,
            ml_core::DataTypeEnum::FLOAT_32, ml_core::ColorFormatEnum::ARBITRARY_CHANNELS);
        const auto start = std::chrono::steady_clock::now();
        const Result result = evaluate(huge);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        quelt::set_result_size_cap(0);
        EXPECT_EQ(result.first, ReturnCode::ERROR);
        EXPECT_TRUE(logged(capture, c.error)) << c.error;
        const auto pids = worker_children();
        ASSERT_EQ(pids.size(), 1u);
        const long peak = peak_kib_of(pids.front());
        std::printf("%-24s %8.2f s, worker peak %ld MiB\n", c.name, seconds, peak / 1024);
        EXPECT_LT(seconds, 2.0);
        EXPECT_LT(peak, 1L << 20);
    }
}

TEST_F(Slim, EightThreadsEvaluateTenTimesEach) {
    std::vector<std::future<int>> threads;
    for (int t = 0; t < 8; ++t) {
        threads.push_back(std::async(std::launch::async, [this, t] {
            int good = 0;
            for (int i = 0; i < 10; ++i) {
                auto fetcher =
                    std::make_shared<TestFetcher>(floats({static_cast<float>(t), static_cast<float>(i)}, {2}));
                const Result result = evaluate(std::make_shared<ops::MulOp>(fetcher_node(fetcher), 2.0));
                if (result.first == ReturnCode::OK &&
                    values_of(*result.second) == std::vector<float>{2.0f * t, 2.0f * i})
                    ++good;
            }
            return good;
        }));
    }
    for (auto& thread : threads) EXPECT_EQ(thread.get(), 10);
}

}  // namespace
}  // namespace slim_test
