// The worker-control library through its C exports, against the test worker.
#include "worker_client.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "quelt/platform/shared_memory.hpp"
#include "quelt/platform/sync.hpp"
#include "../log_level.hpp"

#include <atomic>
#include <fstream>
#include <functional>
#include <future>

using namespace worker_test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using quelt::Logging::CaptureLog;

TEST_F(WorkerControl, EchoesRequestsOfEverySize) {
    ASSERT_TRUE(start_worker(worker_path(), false));
    const int pid = worker_pid();
    ASSERT_GT(pid, 0);
    const std::size_t sizes[] = {0, 1, 1u << 20, 256u << 20};
    std::uint32_t tag = 1;
    for (const std::size_t size : sizes) {
        const auto payload = pattern(size, tag);
        const auto reply = call(kEcho, tag, size, payload);
        ASSERT_TRUE(reply) << size;
        EXPECT_EQ(reply->state, kFinished);
        EXPECT_EQ(reply->tag, tag);
        EXPECT_EQ(reply->pid, static_cast<std::uint32_t>(pid));
        EXPECT_EQ(reply->command, kEcho);
        EXPECT_TRUE(is_complement(reply->payload, payload)) << size;
        ++tag;
    }
}

TEST_F(WorkerControl, TheWorkerChecksSizesFromTheBlock) {
    ASSERT_TRUE(start_worker(worker_path(), false));
    // An echo that claims more payload than the block holds is answered with an error state.
    const auto reply = call(kEcho, 3, std::uint64_t(1) << 40);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->state, kError);
    EXPECT_EQ(reply->tag, 3u);
}

TEST_F(WorkerControl, StartsAndForgetsCountUsers) {
    const quelt_test::LogLevel info;  // the lines read here are diagnostics
    CaptureLog capture;
    ASSERT_TRUE(start_worker(worker_path(), false));
    const int pid = worker_pid();
    ASSERT_TRUE(start_worker(worker_path(), true));
    EXPECT_EQ(get_plugin_count(), 2);
    EXPECT_TRUE(logged(capture, "Worker manager was requested to start a worker. Current plugin count: 1"));
    EXPECT_EQ(worker_pid(), pid) << "a second start must not start a second worker";

    // A user forgets; the other one keeps its worker and its next call works.
    EXPECT_TRUE(forget_worker());
    EXPECT_TRUE(logged(capture, "Worker manager was informed that plugin is no longer used. Current plugin count: 2 "));
    EXPECT_EQ(get_plugin_count(), 1);
    EXPECT_TRUE(is_worker_alive());
    EXPECT_TRUE(call(kEcho, 1, 0));
    EXPECT_FALSE(logged(capture, "Remote call tried but the plugin was not initializedi."));
    EXPECT_FALSE(logged(capture, "Failed to get response from worker."));
    const int restarted = worker_pid();
    EXPECT_EQ(restarted, pid);
    EXPECT_EQ(get_plugin_count(), 1);

    // The last user ends everything; more forgets than starts are harmless.
    EXPECT_TRUE(forget_worker());
    EXPECT_EQ(get_plugin_count(), 0);
    EXPECT_FALSE(is_worker_alive());
    EXPECT_TRUE(gone(restarted));
    EXPECT_TRUE(shared_objects_of(quelt::platform::current_process().pid).empty());
    std::uint64_t done = 99, total = 99;
    EXPECT_FALSE(get_progress(&done, &total));
    EXPECT_EQ(done, 99u);
    cancel_job();
    EXPECT_TRUE(forget_worker());
    EXPECT_TRUE(forget_worker());
    EXPECT_EQ(get_plugin_count(), 0);

    // A new start after all that works and counts from zero.
    ASSERT_TRUE(start_worker(worker_path(), false));
    EXPECT_EQ(get_plugin_count(), 1);
    EXPECT_GT(worker_pid(), 0);
}

TEST_F(WorkerControl, ACallWithoutUsersFailsAndStartsNothing) {
    CaptureLog capture;
    EXPECT_FALSE(call(kEcho, 1, 0));
    EXPECT_TRUE(logged(capture, "Remote call tried but the plugin was not initializedi."));
    EXPECT_EQ(get_plugin_count(), 0);
    EXPECT_FALSE(is_worker_alive());
}

TEST_F(WorkerControl, AFailedStartNamesThePathAndRegistersNobody) {
    const std::string not_executable = std::string(QUELT_TEST_DATA_DIR) + "/worker_control_test.cpp";
    const std::pair<std::string, std::string> cases[] = {
        {"/nonexistent/folder/worker", "No such file or directory"},
        {"/tmp", "Permission denied"},
        {not_executable, "Permission denied"},
    };
    for (const auto& [path, reason] : cases) {
        CaptureLog capture;
        const auto before = Clock::now();
        EXPECT_FALSE(start_worker(path.c_str(), false)) << path;
        EXPECT_LT(Clock::now() - before, 3s);
        bool named = false;
        for (const auto& entry : capture.entries()) {
            named |= entry.level == spdlog::level::err &&
                     entry.text.rfind("Could not create a process with command: " + path + " ", 0) == 0 &&
                     entry.text.find(",  because of the error: " + reason) != std::string::npos;
        }
        EXPECT_TRUE(named) << path;
        EXPECT_TRUE(logged(capture, "The worker could not be loaded because the child process did not start"));
        EXPECT_EQ(get_plugin_count(), 0) << path;
        EXPECT_TRUE(shared_objects_of(quelt::platform::current_process().pid).empty()) << path;
    }
    EXPECT_FALSE(start_worker(nullptr, false));
    EXPECT_EQ(get_plugin_count(), 0);
}

TEST_F(WorkerControl, BadCallsAreRefusedWithoutHarm) {
    ASSERT_TRUE(start_worker(worker_path(), false));
    const int pid = worker_pid();
    const auto request = make_request(kEcho, 1, 0);
    static char big_byte = 0;
    const struct {
        const void* request;
        std::size_t size;
        void (*reply)(char*);
        const char* message;
    } cases[] = {
        {request.data(), request.size(), nullptr, "Remote call refused: no reply callback was given."},
        {nullptr, 16, take_reply, "Remote call refused: no request was given."},
        {&big_byte, 1000000001, take_reply,
         "Remote call refused: the request of 1000000001 bytes is larger than the data block of 1000000000 bytes."},
    };
    for (const auto& c : cases) {
        CaptureLog capture;
        EXPECT_FALSE(raw_remote_call(c.request, c.size, c.reply, nullptr));
        EXPECT_TRUE(logged(capture, c.message)) << c.message;
    }
    EXPECT_FALSE(get_progress(nullptr, nullptr));
    // The worker was not disturbed.
    EXPECT_EQ(worker_pid(), pid);
    EXPECT_EQ(get_plugin_count(), 1);
}

TEST_F(WorkerControl, ProgressAndCancelReachTheJobUnderWayOnly) {
    ASSERT_TRUE(start_worker(worker_path(), false));
    auto job = std::async(std::launch::async, [] { return call(kSleep, 5, 4500); });
    std::uint64_t done = 0, total = 0;
    ASSERT_TRUE(eventually([&] { return get_progress(&done, &total) && total == 5; }, 3s));
    ASSERT_TRUE(eventually([&] { return get_progress(&done, &total) && done >= 1; }, 3s));
    EXPECT_EQ(total, 5u);

    const auto cancelled_at = Clock::now();
    cancel_job();
    const auto reply = job.get();
    EXPECT_LT(Clock::now() - cancelled_at, 1s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->state, kCancelled);
    EXPECT_EQ(reply->tag, 5u);

    // The next job runs in full: the cancel was for the earlier one.
    const auto before = Clock::now();
    const auto next = call(kSleep, 6, 1200);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->state, kFinished);
    EXPECT_GE(Clock::now() - before, 1200ms);
    ASSERT_TRUE(get_progress(&done, &total));
    EXPECT_EQ(done, 2u);
    EXPECT_EQ(total, 2u);
}

TEST_F(WorkerControl, AWorkerKilledMidRequestFailsTheCallAndIsReplaced) {
    ASSERT_TRUE(start_worker(worker_path(), false));
    const int pid = worker_pid();
    ASSERT_GT(pid, 0);
    auto job = std::async(std::launch::async, [] { return call(kSleep, 1, 30000); });
    std::uint64_t done = 0, total = 0;
    ASSERT_TRUE(eventually([&] { return get_progress(&done, &total) && total == 30; }, 3s));

    ASSERT_EQ(kill(pid, SIGKILL), 0);
    const auto killed_at = Clock::now();
    ASSERT_EQ(job.wait_for(3s), std::future_status::ready);
    EXPECT_FALSE(job.get());
    EXPECT_LT(Clock::now() - killed_at, 3s);
    EXPECT_TRUE(gone(pid));

    const auto reply = call(kEcho, 2, 3, {'a', 'b', 'c'});
    ASSERT_TRUE(reply);
    EXPECT_NE(reply->pid, static_cast<std::uint32_t>(pid));
    EXPECT_TRUE(reply->payload == complemented({'a', 'b', 'c'}));
    EXPECT_EQ(get_plugin_count(), 1);
}

// A worker that ends while it waits for requests is replaced before the next request, which then
// succeeds: whether it is gone when the call comes or ends only as the request arrives (stopped,
// then killed while the call waits). One that ends while it works on a request fails the call.
TEST_F(WorkerControl, AWorkerThatEndsWhileIdleIsReplacedAndOnlyAnEndDuringTheWorkFailsTheCall) {
    ASSERT_TRUE(start_worker(worker_path(), false));
    const auto echo_abc = [] { return call(kEcho, 2, 3, {'a', 'b', 'c'}); };
    const struct {
        const char* name;
        int rounds;
        std::function<std::optional<Reply>(int pid)> end_and_call;
        bool succeeds;
        const char* logged;
    } cases[] = {
        {"killed, called at once", 20,
         [&](int pid) {
             kill(pid, SIGKILL);
             return echo_abc();
         },
         true, "The worker ended while it was idle; a new worker is started."},
        {"stopped, killed while the call waits", 2,
         [&](int pid) {
             kill(pid, SIGSTOP);
             auto job = std::async(std::launch::async, echo_abc);
             std::this_thread::sleep_for(300ms);
             kill(pid, SIGKILL);
             return job.get();
         },
         true, "The worker ended while it was idle; a new worker is started."},
        {"killed while it works", 2,
         [](int pid) {
             auto job = std::async(std::launch::async, [] { return call(kSleep, 1, 30000); });
             std::uint64_t done = 0, total = 0;
             EXPECT_TRUE(eventually([&] { return get_progress(&done, &total) && total == 30; }, 3s));
             kill(pid, SIGKILL);
             return job.get();
         },
         false, "The worker ended while it worked on the request."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int succeeded = 0;
        for (int round = 0; round < c.rounds; ++round) {
            const int pid = worker_pid();
            ASSERT_GT(pid, 0);
            CaptureLog capture;
            const auto reply = c.end_and_call(pid);
            EXPECT_TRUE(logged(capture, c.logged));
            if (!reply) continue;
            ++succeeded;
            EXPECT_NE(reply->pid, static_cast<std::uint32_t>(pid));
            EXPECT_TRUE(reply->payload == complemented({'a', 'b', 'c'}));
        }
        EXPECT_EQ(succeeded, c.succeeds ? c.rounds : 0);
        EXPECT_EQ(get_plugin_count(), 1);
    }
}

TEST_F(WorkerControl, AHungWorkerIsGivenUpWhileCancelAndProgressStayResponsive) {
    ASSERT_TRUE(start_worker(worker_path(), false));
    const int pid = worker_pid();
    CaptureLog capture;
    auto job = std::async(std::launch::async, [] { return call(kHang, 1, 0); });
    // The worker's last sign of work: it took the request (a sanitizer build's worker may take
    // a while to get there on a busy machine).
    std::uint64_t shown = 0, of = 0;
    ASSERT_TRUE(eventually([&] { return get_progress(&shown, &of) && of == 1; }, 3s * kSanitizerSlowdown));
    const auto silent = Clock::now();

    // These never wait for the call under way.
    for (int i = 0; i < 20; ++i) {
        const auto before = Clock::now();
        cancel_job();
        std::uint64_t done = 0, total = 0;
        get_progress(&done, &total);
        EXPECT_TRUE(is_worker_alive());
        EXPECT_LT(Clock::now() - before, 50ms);
    }
    EXPECT_EQ(job.wait_for(0s), std::future_status::timeout);
    EXPECT_FALSE(job.get());
    // Three seconds without a sign of work, then the time to end the worker and start another.
    EXPECT_LT(Clock::now() - silent, 3s + 2s * kSanitizerSlowdown);
    const bool taken_as_hung = logged(capture, "The worker showed no sign of work for 3 seconds and is taken as hung.");
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer's own thread in the worker wakes every 100 ms and, on a busy machine, is
    // charged a CPU tick now and then, which the hang detection counts as work: the cancels above
    // may run out their 5-second grace first. Either way the worker is given up in time.
    EXPECT_TRUE(taken_as_hung || logged(capture, "The worker did not answer within 5 seconds of a cancel request."));
#else
    EXPECT_TRUE(taken_as_hung);
#endif
    EXPECT_TRUE(gone(pid));

    const auto reply = call(kEcho, 2, 0);
    ASSERT_TRUE(reply);
    EXPECT_NE(reply->pid, static_cast<std::uint32_t>(pid));
}

// A worker that shows it is alive but ignores a cancel is ended 5 seconds after the cancel; one
// that is alive without using CPU and without a cancel is waited for.
TEST_F(WorkerControl, AWorkerAliveWithoutCpuIsWaitedForUntilACancelGoesUnanswered) {
    ASSERT_TRUE(start_worker(worker_path(), false));
    const int pid = worker_pid();
    const auto started = Clock::now();
    const auto quiet = call(kBusy, 1, 4500);
    ASSERT_TRUE(quiet);
    EXPECT_EQ(quiet->state, kFinished);
    EXPECT_EQ(quiet->pid, static_cast<std::uint32_t>(pid));
    EXPECT_GE(Clock::now() - started, 4500ms);

    CaptureLog capture;
    auto job = std::async(std::launch::async, [] { return call(kBusy, 2, 60000); });
    std::this_thread::sleep_for(300ms);
    const auto cancelled_at = Clock::now();
    cancel_job();
    ASSERT_EQ(job.wait_for(8s), std::future_status::ready);
    EXPECT_FALSE(job.get());
    EXPECT_GE(Clock::now() - cancelled_at, 5s);
    EXPECT_TRUE(logged(capture, "The worker did not answer within 5 seconds of a cancel request."));
    EXPECT_TRUE(gone(pid));
    const auto next = call(kEcho, 3, 0);
    ASSERT_TRUE(next);
    EXPECT_NE(next->pid, static_cast<std::uint32_t>(pid));
}

TEST_F(WorkerControl, ManyThreadsShareTheWorker) {
    ASSERT_TRUE(start_worker(worker_path(), false));
    constexpr int kThreads = 8;
    constexpr int kCalls = 50;
    std::atomic<int> correct{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &correct] {
            for (int i = 0; i < kCalls; ++i) {
                const auto tag = static_cast<std::uint32_t>(t * 1000 + i);
                const auto payload = pattern(static_cast<std::size_t>(1 + (t * 7919 + i * 104729) % 65536), tag);
                const auto reply = call(kEcho, tag, payload.size(), payload);
                if (reply && reply->state == kFinished && reply->tag == tag &&
                    reply->payload == complemented(payload)) {
                    ++correct;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(correct.load(), kThreads * kCalls);
}

TEST_F(WorkerControl, TheWorkerEndsWithItsCallerAndItsObjectsAreCleanedUp) {
    int channel[2];
    ASSERT_EQ(pipe(channel), 0);
    const pid_t caller = fork();
    if (caller == 0) {
        // A caller that dies without forgetting its worker.
        close(channel[0]);
        int report[2] = {0, 0};  // the worker's pid, the caller's objects in /dev/shm
        if (start_worker(worker_path(), false)) report[0] = worker_pid();
        report[1] = static_cast<int>(shared_objects_of(getpid()).size());
        if (write(channel[1], report, sizeof(report)) != sizeof(report)) _exit(1);
        kill(getpid(), SIGKILL);
    }
    close(channel[1]);
    int report[2] = {0, 0};
    ASSERT_EQ(read(channel[0], report, sizeof(report)), static_cast<ssize_t>(sizeof(report)));
    close(channel[0]);
    const int worker = report[0];
    ASSERT_GT(worker, 0);
    EXPECT_EQ(report[1], 6);
    waitpid(caller, nullptr, 0);

    // Gone, or a zombie waiting for the init process to reap it.
    EXPECT_TRUE(eventually(
        [&] {
            const auto fields = quelt::platform::process_cpu_ticks(worker);
            if (!fields) return true;
            std::FILE* stat = std::fopen(("/proc/" + std::to_string(worker) + "/stat").c_str(), "r");
            if (!stat) return true;
            char text[512] = {};
            const std::size_t n = std::fread(text, 1, sizeof(text) - 1, stat);
            std::fclose(stat);
            return std::string(text, n).find(") Z ") != std::string::npos;
        },
        10s));

    // The worker removed the dead caller's objects from /dev/shm as it ended, without waiting
    // for another start. A worker still starting when its caller died notices once it has
    // armed its watch: on a loaded two-core machine that start alone can take three seconds.
    EXPECT_TRUE(eventually([&] { return shared_objects_of(caller).empty(); }, 10s));
}

// Bytes of /dev/shm that this process's objects hold.
std::uint64_t shared_memory_held() {
    std::uint64_t bytes = 0;
    for (const std::string& name : shared_objects_of(getpid())) {
        struct stat info {};
        if (stat(("/dev/shm/" + name).c_str(), &info) == 0) bytes += static_cast<std::uint64_t>(info.st_blocks) * 512;
    }
    return bytes;
}

TEST_F(WorkerControl, TheDataBlockTakesMemoryAsItIsUsed) {
    ASSERT_TRUE(start_worker(worker_path(), false));
    // The block's first MiB and the small objects, not the whole block.
    const std::uint64_t idle = shared_memory_held();
    EXPECT_LT(idle, 4u << 20);
    const std::size_t size = 64u << 20;
    const auto reply = call(kEcho, 1, size, pattern(size, 1));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->state, kFinished);
    const std::uint64_t used = shared_memory_held();
    EXPECT_GE(used, size);
    EXPECT_LT(used, idle + size + (4u << 20));
}

// After a large request the block goes back to its resting size as soon as the next request
// needs less, or once the worker has been idle for a few seconds; a large request after that is
// answered right.
TEST_F(WorkerControl, TheDataBlockGivesBackTheMemoryOfALargeRequest) {
    ASSERT_TRUE(start_worker(worker_path(), false));
    const std::uint64_t idle = shared_memory_held();
    const std::size_t large = 16u << 20;
    const auto small_call = [] {
        const auto reply = call(kEcho, 2, 3, {'a', 'b', 'c'});
        ASSERT_TRUE(reply);
        EXPECT_TRUE(reply->payload == complemented({'a', 'b', 'c'}));
    };
    const struct {
        const char* name;
        std::function<void()> then;
        std::chrono::milliseconds within;
    } cases[] = {
        {"a small request follows", small_call, 0ms},
        {"the worker idles", [] {}, 8s},
    };
    std::uint32_t tag = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto payload = pattern(large, tag);
        const auto reply = call(kEcho, tag++, large, payload);
        ASSERT_TRUE(reply);
        EXPECT_TRUE(is_complement(reply->payload, payload));
        EXPECT_GE(shared_memory_held(), large);
        c.then();
        EXPECT_TRUE(eventually([&] { return shared_memory_held() <= idle; }, c.within)) << shared_memory_held();
    }
    const auto payload = pattern(large + 12345, tag);
    const auto reply = call(kEcho, tag, payload.size(), payload);
    ASSERT_TRUE(reply);
    EXPECT_TRUE(is_complement(reply->payload, payload));
}

TEST_F(WorkerControl, TheWorkerGetsTheSixNamesAndTheAsyncBlockCarriesHeartbeatAndCancel) {
    ASSERT_TRUE(start_worker(worker_path(), false));
    const int pid = worker_pid();
    ASSERT_GT(pid, 0);
    std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> arguments;
    for (std::string argument; std::getline(file, argument, '\0');) arguments.push_back(argument);
    ASSERT_EQ(arguments.size(), 7u);
    EXPECT_EQ(arguments[0], worker_path());
    const char* kinds[] = {
        "memory_map_plugin_name_",          "memory_mutex_plugin_name_", "processing_request_plugin_name_",
        "processing_finished_plugin_name_", "async_memory_map_",         "async_memory_mutex_"};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(arguments[i + 1].rfind(std::string("/quelt_") + kinds[i], 0), 0u) << arguments[i + 1];
    }

    std::string error;
    auto async = quelt::platform::SharedMemory::open(arguments[5], 1024, error);
    ASSERT_TRUE(async) << error;
    const auto* block = static_cast<const unsigned char*>(async->data());
    auto u32 = [&](std::size_t offset) {
        std::uint32_t value;
        std::memcpy(&value, block + offset, 4);
        return value;
    };
    auto heartbeat = [&] {
        std::int64_t value;
        std::memcpy(&value, block, 8);
        return value;
    };

    // The heartbeat changes about once a second, within [0, 1000000].
    const std::int64_t first = heartbeat();
    EXPECT_TRUE(eventually([&] { return heartbeat() != first; }, 2500ms));
    EXPECT_GE(heartbeat(), 0);
    EXPECT_LE(heartbeat(), 1000000);

    // Each cancel leaves equal even sequence words and the flag set; the next job clears it.
    const std::uint32_t sequence = u32(64);
    cancel_job();
    EXPECT_EQ(u32(64), sequence + 2);
    EXPECT_EQ(u32(76), sequence + 2);
    EXPECT_EQ(block[72], 1);
    ASSERT_TRUE(call(kEcho, 1, 0));
    EXPECT_EQ(block[72], 0);
    EXPECT_EQ(u32(64) % 2, 0u);
    EXPECT_EQ(u32(64), u32(76));

    // A stopped heartbeat stops at once and stays still; calls go on.
    const auto before = Clock::now();
    stop_heartbeat_blocking();
    EXPECT_LT(Clock::now() - before, 500ms);
    const std::int64_t stopped = heartbeat();
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(heartbeat(), stopped);
    EXPECT_TRUE(call(kEcho, 2, 0));
    stop_heartbeat_blocking();  // again, with no thread: harmless
}

TEST_F(WorkerControl, AFinishedSignalThatIsNotTheCurrentJobsIsNeverTakenForItsReply) {
    ASSERT_TRUE(start_worker(worker_path(), false));
    const int pid = worker_pid();
    std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> arguments;
    for (std::string argument; std::getline(file, argument, '\0');) arguments.push_back(argument);
    ASSERT_EQ(arguments.size(), 7u);
    std::string error;
    auto finished = quelt::platform::NamedEvent::open(arguments[4], error);
    ASSERT_TRUE(finished) << error;

    // Left over before the call.
    ASSERT_TRUE(finished->set());
    const auto echo = call(kEcho, 4, 2, {'x', 'y'});
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->state, kFinished);
    EXPECT_TRUE(echo->payload == complemented({'x', 'y'}));

    // Arriving while the worker still works on the job.
    const auto before = Clock::now();
    auto job = std::async(std::launch::async, [] { return call(kSleep, 5, 1500); });
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(finished->set());
    const auto reply = job.get();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->state, kFinished);
    EXPECT_EQ(reply->tag, 5u);
    EXPECT_GE(Clock::now() - before, 1500ms);
}
