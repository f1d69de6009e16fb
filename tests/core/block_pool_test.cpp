// The block pool's idle memory: what waits within the limit, what goes back after the grace,
// what the limit's setting and its environment variable give, and that giving the idle blocks
// back lowers the process's resident memory.
#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include <unistd.h>

#include "core/block_pool.hpp"
#include "quelt/core/idle_memory.hpp"

namespace {

using namespace quelt::ml_core;
using quelt::default_idle_memory_limit;
using quelt::idle_memory_limit;
using quelt::set_idle_memory_limit;

constexpr std::size_t kMiB = std::size_t{1} << 20;

// Each test sets the limit and the grace it needs; the next starts from the defaults with no
// block of its own idle.
class BlockPool : public ::testing::Test {
protected:
    void TearDown() override {
        set_idle_memory_limit(-1);
        set_idle_grace(kIdleGrace);
        release_idle_blocks();
    }

    // A pooled block of `bytes`, every page touched, released.
    static unsigned char* release_touched(std::size_t bytes) {
        unsigned char* block = allocate_block(bytes);
        std::memset(block, 1, bytes);
        release_block(block);
        return block;
    }
};

TEST_F(BlockPool, IdleBytesNeverExceedTheLimitWithoutGrace) {
    set_idle_grace(std::chrono::milliseconds(0));
    release_idle_blocks();
    set_idle_memory_limit(static_cast<std::int64_t>(10 * kMiB));
    const std::size_t taken = block_pool_figures().taken_bytes;
    // Blocks are 2 MiB multiples: 4 + 6 fit, the 8 pushes out the older ones, the 12 never fits.
    const std::size_t sizes[] = {4 * kMiB, 6 * kMiB, 8 * kMiB, 12 * kMiB, 2 * kMiB, 3 * kMiB};
    std::vector<unsigned char*> held;
    for (const std::size_t bytes : sizes) held.push_back(allocate_block(bytes));
    std::size_t within = 0;
    for (std::size_t i = 0; i < held.size(); ++i) {
        release_block(held[i]);
        EXPECT_LE(block_pool_figures().idle_bytes, 10 * kMiB) << "after releasing " << sizes[i] << " bytes";
        within = block_pool_figures().idle_bytes;
    }
    EXPECT_EQ(within, 6 * kMiB);  // the newest blocks: 2 MiB and 4 MiB (3 MiB rounded up)
    EXPECT_EQ(block_pool_figures().taken_bytes, taken);
    // Lowering the limit gives back at once what no longer fits.
    set_idle_memory_limit(static_cast<std::int64_t>(4 * kMiB));
    EXPECT_EQ(block_pool_figures().idle_bytes, 4 * kMiB);
    set_idle_memory_limit(0);
    EXPECT_EQ(block_pool_figures().idle_bytes, 0u);
}

// A block beyond the limit waits out the grace (and serves a block of its size meanwhile), then
// goes back without any further call; blocks within the limit stay.
TEST_F(BlockPool, BlocksBeyondTheLimitGoBackOnceTheyHaveWaitedTheGrace) {
    set_idle_grace(std::chrono::milliseconds(50));
    release_idle_blocks();
    set_idle_memory_limit(static_cast<std::int64_t>(4 * kMiB));
    unsigned char* kept = allocate_block(4 * kMiB);
    unsigned char* first = release_touched(16 * kMiB);
    unsigned char* again = allocate_block(16 * kMiB);
    EXPECT_EQ(again, first) << "a block in its grace serves the next block of its size";
    EXPECT_EQ(again[16 * kMiB - 1], 1);
    release_block(again);
    release_block(kept);
    EXPECT_EQ(block_pool_figures().idle_bytes, 20 * kMiB);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (block_pool_figures().idle_bytes > 4 * kMiB && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(block_pool_figures().idle_bytes, 4 * kMiB);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(block_pool_figures().idle_bytes, 4 * kMiB) << "blocks within the limit wait for good";
    EXPECT_EQ(allocate_block(4 * kMiB), kept);
    release_block(kept);
}

TEST_F(BlockPool, TheLimitIsSetAndRestored) {
    EXPECT_EQ(default_idle_memory_limit(), idle_limit_from_text(std::getenv("QUELT_IDLE_MEMORY_MIB")));
    EXPECT_EQ(idle_memory_limit(), default_idle_memory_limit());
    set_idle_memory_limit(5);
    EXPECT_EQ(idle_memory_limit(), 5);
    set_idle_memory_limit(0);
    EXPECT_EQ(idle_memory_limit(), 0);
    set_idle_memory_limit(-3);
    EXPECT_EQ(idle_memory_limit(), default_idle_memory_limit());
}

TEST(IdleLimitFromText, WholeMiBOrTheDefault) {
    constexpr std::int64_t kDefault = std::int64_t{64} << 20;
    const struct {
        const char* text;
        std::int64_t bytes;
    } cases[] = {
        {nullptr, kDefault},
        {"", kDefault},
        {"0", 0},
        {"1", std::int64_t{1} << 20},
        {"512", std::int64_t{512} << 20},
        {"-1", kDefault},
        {"12MB", kDefault},
        {"1.5", kDefault},
        {"lots", kDefault},
        {"99999999999999999999", INT64_MAX},
        {"9000000000000", INT64_MAX},
    };
    for (const auto& c : cases) EXPECT_EQ(idle_limit_from_text(c.text), c.bytes) << (c.text ? c.text : "(none)");
}

#if !defined(__SANITIZE_ADDRESS__)  // the address sanitizer's allocator keeps freed memory a while
// The process's resident memory in bytes.
std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

TEST_F(BlockPool, GivingTheIdleBlocksBackLowersResidentMemory) {
    set_idle_memory_limit(static_cast<std::int64_t>(256 * kMiB));
    release_touched(64 * kMiB);
    release_touched(32 * kMiB);
    ASSERT_EQ(block_pool_figures().idle_bytes, 96 * kMiB);
    const std::size_t before = resident_bytes();
    release_idle_blocks();
    EXPECT_EQ(block_pool_figures().idle_bytes, 0u);
    EXPECT_GE(before - std::min(before, resident_bytes()), 90 * kMiB);
}
#endif

}  // namespace
