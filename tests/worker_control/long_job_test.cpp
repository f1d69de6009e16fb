// A job longer than any fixed time cap completes while the worker reports progress.
#include "worker_client.hpp"

using namespace worker_test;
using namespace std::chrono_literals;

TEST_F(WorkerControl, ASixtyFiveSecondJobCompletes) {
    ASSERT_TRUE(start_worker(worker_path(), false));
    const auto before = std::chrono::steady_clock::now();
    const auto reply = call(kSleep, 65, 65000);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->state, kFinished);
    EXPECT_EQ(reply->tag, 65u);
    EXPECT_GE(std::chrono::steady_clock::now() - before, 65s);
    std::uint64_t done = 0, total = 0;
    ASSERT_TRUE(get_progress(&done, &total));
    EXPECT_EQ(done, 65u);
    EXPECT_EQ(total, 65u);
}
