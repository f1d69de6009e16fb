// Work split into parts on several threads: every part runs exactly once, whatever the thread
// count, with several callers at once and in a forked process; the thread count follows the
// CPUs the process may run on.
#include "core/block_pool.hpp"
#include "core/parts.hpp"

#include "tests/temp_folder.hpp"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using quelt::ml_core::allocate_block;
using quelt::ml_core::cgroup_quota_cpus;
using quelt::ml_core::copy_in_parts;
using quelt::ml_core::parts_for;
using quelt::ml_core::release_block;
using quelt::ml_core::run_parts;
using quelt::ml_core::usable_cpus;

// How often each of `parts` parts ran in one call on `threads` threads.
std::vector<int> runs_per_part(std::size_t parts, std::size_t threads) {
    std::vector<std::atomic<int>> counts(parts);
    run_parts(
        parts, [&](std::size_t i) { counts[i].fetch_add(1); }, threads);
    std::vector<int> runs;
    for (const std::atomic<int>& count : counts) runs.push_back(count.load());
    return runs;
}

TEST(RunParts, EveryPartRunsOnce) {
    struct Case {
        std::size_t parts, threads;
    };
    // More threads than parts, than CPUs and than the cap; one thread; none asked for.
    const Case cases[] = {{0, 4}, {1, 1}, {1, 8}, {5, 1}, {3, 8}, {8, 8}, {100, 4}, {1000, 3}, {64, 0}, {20, 64}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.parts) + " parts on " + std::to_string(c.threads) + " threads");
        for (int call = 0; call < 20; ++call)
            ASSERT_EQ(runs_per_part(c.parts, c.threads), std::vector<int>(c.parts, 1));
    }
}

// One caller has the kept threads; the others run at the same time on threads of their own.
TEST(RunParts, SeveralCallersAtOnce) {
    std::atomic<int> wrong{0};
    std::vector<std::thread> callers;
    for (int caller = 0; caller < 4; ++caller)
        callers.emplace_back([&] {
            for (int call = 0; call < 200; ++call)
                if (runs_per_part(37, 4) != std::vector<int>(37, 1)) ++wrong;
        });
    for (std::thread& caller : callers) caller.join();
    EXPECT_EQ(wrong.load(), 0);
}

// A forked process has a copy of the kept threads' state but none of the threads.
TEST(RunParts, RunsInAForkedProcess) {
    ASSERT_EQ(runs_per_part(16, 4), std::vector<int>(16, 1));  // the threads exist in this process
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        alarm(60);  // waiting for threads that are not there ends the child instead of the test run
        _exit(runs_per_part(16, 4) == std::vector<int>(16, 1) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Pinned to one CPU, large work is not split over more threads than that.
TEST(RunParts, ThreadsFollowTheCpusThisThreadMayUse) {
    cpu_set_t all, one;
    CPU_ZERO(&one);
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    std::ifstream cgroup("/proc/self/cgroup");
    const std::string groups((std::istreambuf_iterator<char>(cgroup)), std::istreambuf_iterator<char>());
    const std::size_t quota = cgroup_quota_cpus(groups, "/sys/fs/cgroup");
    const auto mask = static_cast<std::size_t>(CPU_COUNT(&all));
    EXPECT_EQ(usable_cpus(), quota > 0 ? std::min(mask, quota) : mask);
    int cpu = 0;
    while (!CPU_ISSET(cpu, &all)) ++cpu;
    CPU_SET(cpu, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    const std::size_t pinned_cpus = usable_cpus(), pinned_parts = parts_for(std::size_t{1} << 30, 1);
    ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
    EXPECT_EQ(pinned_cpus, 1u);
    EXPECT_EQ(pinned_parts, 1u);
}

// A container's CPU limit, as cgroup v2 and v1 write it: whole CPUs rounded up, the least of the
// group's and those above it, none for "max", -1 or files that are not there; controllers other
// than cpu are not read.
TEST(UsableCpus, FollowTheCgroupQuota) {
    struct Case {
        const char* name;
        const char* proc_cgroup;
        std::vector<std::pair<const char*, const char*>> files;  // path under the root, content
        std::size_t expected;
    };
    const Case cases[] = {
        {"v2 two CPUs", "0::/app\n", {{"app/cpu.max", "200000 100000\n"}}, 2},
        {"v2 a CPU and a half", "0::/app\n", {{"app/cpu.max", "150000 100000\n"}}, 2},
        {"v2 no limit", "0::/app\n", {{"app/cpu.max", "max 100000\n"}}, 0},
        {"v2 the parent's is less",
         "0::/app/job\n",
         {{"app/cpu.max", "100000 100000\n"}, {"app/job/cpu.max", "400000 100000\n"}},
         1},
        {"v2 at the root of its namespace", "0::/\n", {{"cpu.max", "300000 100000\n"}}, 3},
        {"v1 quota",
         "3:memory:/x\n2:cpu,cpuacct:/x\n",
         {{"cpu,cpuacct/x/cpu.cfs_quota_us", "50000\n"}, {"cpu,cpuacct/x/cpu.cfs_period_us", "100000\n"}},
         1},
        {"v1 no limit", "1:cpu:/\n", {{"cpu/cpu.cfs_quota_us", "-1\n"}, {"cpu/cpu.cfs_period_us", "100000\n"}}, 0},
        {"v1 another controller's group", "4:memory:/x\n", {{"memory/x/cpu.max", "100000 100000\n"}}, 0},
        {"no files", "0::/gone\n", {}, 0},
        {"no lines", "", {}, 0},
    };
    const std::filesystem::path base = std::filesystem::path(quelt::test::temp_folder()) / "cgroups";
    int n = 0;
    for (const Case& c : cases) {
        const std::filesystem::path root = base / std::to_string(n++);
        for (const auto& [path, content] : c.files) {
            std::filesystem::create_directories((root / path).parent_path());
            std::ofstream(root / path) << content;
        }
        EXPECT_EQ(cgroup_quota_cpus(c.proc_cgroup, root.string()), c.expected) << c.name;
    }
}

// A released block of several megabytes is handed out again for the next block of the same size
// (sizes count in whole huge pages), never for another size; the whole block stays usable.
// Sizes around the part boundaries, from one byte to many parts with a ragged last one, copied
// between addresses of any alignment: every byte lands once, and nothing beside the target moves.
TEST(CopyInParts, CopiesEveryByteAndNothingBeside) {
    constexpr std::size_t kMiB = std::size_t{1} << 20;
    const std::size_t sizes[] = {0, 1, 63, 2 * kMiB + 1, 16 * kMiB, 24 * kMiB + 13};
    for (const std::size_t size : sizes) {
        std::vector<unsigned char> source(size + 1), target(size + 6, 0xee);
        for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<unsigned char>(i * 7 + i / 4099);
        quelt::ml_core::copy_in_parts(target.data() + 3, source.data() + 1, size);
        EXPECT_EQ(std::memcmp(target.data() + 3, source.data() + 1, size), 0) << size;
        for (const std::size_t outside : {std::size_t{0}, std::size_t{1}, std::size_t{2}, size + 3, size + 4, size + 5})
            EXPECT_EQ(target[outside], 0xee) << size << " bytes, byte " << outside;
    }
}

TEST(Blocks, AReleasedLargeBlockServesTheNextBlockOfItsSizeOnly) {
    constexpr std::size_t kMiB = std::size_t{1} << 20;
    struct Case {
        std::size_t first, second;
        bool same;
    };
    const Case cases[] = {
        {8 * kMiB, 8 * kMiB, true},
        {8 * kMiB - 1, 7 * kMiB + 1, true},
        {8 * kMiB, 10 * kMiB, false},
        {4 * kMiB, 6 * kMiB, false},
        // a 640 x 480 float image's result
        {640 * 480 * 3 * 4, 640 * 480 * 3 * 4, true},
        {kMiB, kMiB, true},
    };
    for (const Case& c : cases) {
        unsigned char* first = allocate_block(c.first);
        std::memset(first, 1, c.first);
        release_block(first);
        unsigned char* second = allocate_block(c.second);
        EXPECT_EQ(second == first, c.same) << c.first << " then " << c.second << " bytes";
        // A kept block comes back with its pages, not fresh ones.
        if (second == first) {
            EXPECT_EQ(second[c.second - 1], 1) << c.first << " then " << c.second << " bytes";
        }
        std::memset(second, 2, c.second);
        release_block(second);
    }
}

// Small blocks and blocks of others are freed, not kept; no block is nothing to release.
TEST(Blocks, SmallAndForeignBlocksAreFreed) {
    unsigned char* small = allocate_block(100);
    std::memset(small, 3, 100);
    release_block(small);
    unsigned char* empty = allocate_block(0);
    release_block(empty);
    release_block(std::malloc(64));
    release_block(nullptr);
}

// Every byte arrives, in place, and nothing around the target is touched: small copies, copies
// in parts around the caches, sizes that end inside a cache line or a part, and either side
// off any alignment.
TEST(CopyInParts, CopiesExactlyTheBytesGiven) {
    constexpr std::size_t kMiB = std::size_t{1} << 20;
    struct Case {
        std::size_t bytes, source_offset, target_offset;
    };
    const Case cases[] = {{0, 0, 0},           {1, 3, 5},         {100, 0, 7},           {8 * kMiB - 1, 1, 0},
                          {8 * kMiB, 0, 0},    {8 * kMiB, 5, 63}, {9 * kMiB + 77, 0, 1}, {13 * kMiB + 64, 33, 17},
                          {4 * kMiB + 1, 0, 0}};
    constexpr std::size_t kGuard = 128;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.bytes) + " bytes from offset " + std::to_string(c.source_offset) + " to " +
                     std::to_string(c.target_offset));
        std::vector<unsigned char> source(c.bytes + c.source_offset);
        for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<unsigned char>(i * 131 + i / 4099);
        std::vector<unsigned char> target(c.bytes + c.target_offset + 2 * kGuard, 0xA5);
        copy_in_parts(target.data() + kGuard + c.target_offset, source.data() + c.source_offset, c.bytes);
        EXPECT_EQ(std::memcmp(target.data() + kGuard + c.target_offset, source.data() + c.source_offset, c.bytes), 0);
        const auto untouched = [](const unsigned char* begin, std::size_t n) {
            return std::all_of(begin, begin + n, [](unsigned char b) { return b == 0xA5; });
        };
        EXPECT_TRUE(untouched(target.data(), kGuard + c.target_offset));
        EXPECT_TRUE(untouched(target.data() + kGuard + c.target_offset + c.bytes, kGuard));
    }
}

}  // namespace
