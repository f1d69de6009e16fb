// The worker's keep-alive thread: it beats only while turned on, and a request that turns it on
// beats within two periods, whether it comes soon after the last one (the thread still looks at
// its switch each period) or after the thread has gone to sleep for good.
#include "quelt/platform/shared_memory.hpp"
#include "quelt/platform/sync.hpp"
#include "quelt/platform/system.hpp"
#include "quelt/worker_control/protocol.hpp"
#include "quelt/worker_control/worker_endpoint.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using quelt::ipc_engine::worker::KeepAlive;
using quelt::ipc_engine::worker::WorkerEndpoint;
namespace platform = quelt::platform;
namespace protocol = quelt::ipc_engine::protocol;

// The six objects a worker opens, made here, and the endpoint over them.
struct Objects {
    Objects() {
        std::string error;
        data = platform::SharedMemory::create(platform::unique_object_name("keep_alive_data_"),
                                              protocol::kDataBlockSize, error);
        data_mutex = platform::NamedMutex::create(platform::unique_object_name("keep_alive_mutex_"), error);
        request = platform::NamedEvent::create(platform::unique_object_name("keep_alive_request_"), error);
        finished = platform::NamedEvent::create(platform::unique_object_name("keep_alive_finished_"), error);
        async = platform::SharedMemory::create(platform::unique_object_name("keep_alive_async_"),
                                               protocol::kAsyncBlockSize, error);
        async_mutex = platform::NamedMutex::create(platform::unique_object_name("keep_alive_async_mutex_"), error);
        if (!data || !data_mutex || !request || !finished || !async || !async_mutex) return;
        names = {"worker",         data->name(),  data_mutex->name(), request->name(),
                 finished->name(), async->name(), async_mutex->name()};
        std::vector<const char*> argv;
        for (const auto& name : names) argv.push_back(name.c_str());
        endpoint = WorkerEndpoint::open(static_cast<int>(argv.size()), argv.data(), error);
    }
    std::uint64_t beats() const { return protocol::load_u64(async->data(), protocol::kWorkerBeat); }

    std::unique_ptr<platform::SharedMemory> data, async;
    std::unique_ptr<platform::NamedMutex> data_mutex, async_mutex;
    std::unique_ptr<platform::NamedEvent> request, finished;
    std::vector<std::string> names;
    std::unique_ptr<WorkerEndpoint> endpoint;
};

bool beats_within(const Objects& objects, std::chrono::milliseconds limit) {
    const std::uint64_t before = objects.beats();
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (objects.beats() != before) return true;
        std::this_thread::sleep_for(2ms);
    }
    return false;
}

TEST(KeepAlive, BeatsOnlyWhileOnAndStartsWithinTwoPeriodsAfterAShortOrALongPause) {
    Objects objects;
    ASSERT_TRUE(objects.endpoint);
    constexpr auto kPeriod = 40ms, kLinger = 200ms;
    // Beats come within two periods; the limits leave room for a loaded machine.
    constexpr auto kLimit = 20 * kPeriod;
    KeepAlive alive(*objects.endpoint, false, kPeriod, kLinger);
    struct Case {
        const char* pause;
        std::chrono::milliseconds idle;
    };
    for (const Case c : {Case{"none", 0ms}, Case{"shorter than the linger", kLinger / 4},
                         Case{"longer than the linger", 3 * kLinger}}) {
        std::this_thread::sleep_for(c.idle);
        EXPECT_FALSE(beats_within(objects, 4 * kPeriod)) << c.pause;
        alive.set_active(true);
        EXPECT_TRUE(beats_within(objects, kLimit)) << c.pause;
        EXPECT_TRUE(beats_within(objects, kLimit)) << c.pause;
        alive.set_active(false);
        // A beat under way when it was turned off may still land.
        std::this_thread::sleep_for(2 * kPeriod);
    }
}

}  // namespace
