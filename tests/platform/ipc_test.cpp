// The POSIX services behind the worker manager.
#include "quelt/platform/process.hpp"
#include "quelt/platform/shared_memory.hpp"
#include "quelt/platform/sync.hpp"
#include "quelt/platform/system.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

using namespace quelt::platform;
using namespace std::chrono_literals;

namespace {

bool shm_exists(const std::string& name) {
    struct stat info {};
    return stat(("/dev/shm" + name).c_str(), &info) == 0;
}

// Polls `condition` for up to `limit`.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = 3000ms) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return condition();
}

// Runs `body` in a forked child and returns its exit code.
template <typename Body>
int in_child(Body body) {
    const pid_t pid = fork();
    if (pid == 0) _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST(PlatformNames, CarryTheCreatorAndARandomSuffixAndNeverRepeat) {
    const ProcessIdentity self = current_process();
    const std::string prefix = "/quelt_kind_" + std::to_string(self.pid) + "-" + std::to_string(self.start_time) + "_";
    std::set<std::string> names;
    for (int i = 0; i < 2000; ++i) {
        const std::string name = unique_object_name("kind_");
        ASSERT_EQ(name.compare(0, prefix.size(), prefix), 0) << name;
        ASSERT_EQ(name.size(), prefix.size() + 10);
        ASSERT_EQ(
            name.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz", prefix.size()),
            std::string::npos);
        names.insert(name);
    }
    EXPECT_EQ(names.size(), 2000u);
}

TEST(PlatformSystem, ErrorTextsAndPaths) {
    EXPECT_EQ(error_text(0), "");
    EXPECT_EQ(error_text(ENOENT), "No such file or directory");

    const std::string exe = executable_path();
    EXPECT_EQ(exe.substr(exe.rfind('/') + 1), "platform_ipc_test");
    EXPECT_EQ(module_path_of(reinterpret_cast<const void*>(&executable_path)), exe);
    EXPECT_NE(module_path_of(reinterpret_cast<const void*>(&std::terminate)).find("libstdc++.so"), std::string::npos);

    const std::pair<const char*, const char*> cases[] = {
        {"/a/b/c.so", "/a/b"}, {"/c", "/"}, {"c", ""}, {"a/b", "a"}, {"", ""}};
    for (const auto& [path, folder] : cases) EXPECT_EQ(remove_file_part(path), folder) << path;
}

TEST(PlatformSystem, ProcessIdentityTellsAReusedPidApart) {
    const auto self = identify_process(getpid());
    ASSERT_TRUE(self.has_value());
    EXPECT_EQ(*self, current_process());
    EXPECT_FALSE(identify_process(0).has_value());
    // A child that has been reaped no longer has an identity.
    const pid_t pid = fork();
    if (pid == 0) _exit(0);
    waitpid(pid, nullptr, 0);
    EXPECT_FALSE(identify_process(pid).has_value());
}

TEST(PlatformSharedMemory, IsCreatedExclusivelyPrivatelyAndRemovedByItsCreator) {
    const std::string name = unique_object_name("test_");
    std::string error;
    {
        auto created = SharedMemory::create(name, 4096, error);
        ASSERT_TRUE(created) << error;
        struct stat info {};
        ASSERT_EQ(stat(("/dev/shm" + name).c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        static_cast<char*>(created->data())[100] = 'q';

        auto again = SharedMemory::create(name, 4096, error);
        EXPECT_FALSE(again);
        EXPECT_EQ(error, "File exists");

        auto opened = SharedMemory::open(name, 4096, error);
        ASSERT_TRUE(opened) << error;
        EXPECT_EQ(opened->size(), 4096u);
        EXPECT_EQ(static_cast<char*>(opened->data())[100], 'q');

        EXPECT_FALSE(SharedMemory::open(name, 8192, error));
        EXPECT_EQ(error, "the shared memory object has 4096 bytes, 8192 are needed");
    }
    EXPECT_FALSE(shm_exists(name));
    EXPECT_FALSE(SharedMemory::open(name, 1, error));
    EXPECT_EQ(error, "No such file or directory");
}

// Bytes of /dev/shm that the object holds.
std::uint64_t held(const std::string& name) {
    struct stat info {};
    if (stat(("/dev/shm" + name).c_str(), &info) != 0) return 0;
    return static_cast<std::uint64_t>(info.st_blocks) * 512;
}

TEST(PlatformSharedMemory, MemoryIsTakenAsItIsReservedAndAFullSystemIsAClearError) {
    constexpr std::size_t kMiB = std::size_t(1) << 20;
    std::string error;
    const std::string name = unique_object_name("test_");
    auto memory = SharedMemory::create(name, 64 * kMiB, error);
    ASSERT_TRUE(memory) << error;
    EXPECT_EQ(held(name), SharedMemory::kReservedAtCreation);
    ASSERT_TRUE(memory->reserve(16 * kMiB, error)) << error;
    EXPECT_EQ(held(name), 16 * kMiB);
    static_cast<char*>(memory->data())[16 * kMiB - 1] = 'q';
    // What is reserved stays; asking for less takes nothing.
    ASSERT_TRUE(memory->reserve(kMiB, error));
    EXPECT_EQ(held(name), 16 * kMiB);
    EXPECT_FALSE(memory->reserve(64 * kMiB + 1, error));
    EXPECT_EQ(error, "cannot reserve 67108865 bytes of a shared memory object of 67108864 bytes");

    // Beyond what /dev/shm can hold: the object exists, but its memory cannot be had, which is
    // an error here instead of a SIGBUS on first touch, and nothing more is taken. (Sized from
    // /dev/shm rather than absurdly large, so that a ThreadSanitizer build can still map it.)
    struct statvfs shm {};
    ASSERT_EQ(statvfs("/dev/shm", &shm), 0);
    const std::size_t beyond = static_cast<std::size_t>(shm.f_blocks) * shm.f_frsize + 1024 * kMiB;
    const std::string huge_name = unique_object_name("test_");
    auto huge = SharedMemory::create(huge_name, beyond, error);
    ASSERT_TRUE(huge) << error;
    EXPECT_FALSE(huge->reserve(beyond, error));
    EXPECT_EQ(error, "No space left on device");
    EXPECT_EQ(held(huge_name), SharedMemory::kReservedAtCreation);
    huge.reset();
    EXPECT_FALSE(shm_exists(huge_name));
}

// Two mappings of one object that keep their record of reserved memory in a shared word, as the
// two processes of the worker exchange do: memory one gives back is gone for both, the other
// learns it from the record and takes it again before it writes, and what was kept is unchanged.
TEST(PlatformSharedMemory, MemoryGivenBackByOneMappingIsReservedAgainByTheOther) {
    constexpr std::size_t kMiB = std::size_t(1) << 20;
    std::string error;
    const std::string name = unique_object_name("test_");
    auto writer = SharedMemory::create(name, 64 * kMiB, error);
    ASSERT_TRUE(writer) << error;
    auto other = SharedMemory::open(name, 64 * kMiB, error);
    ASSERT_TRUE(other) << error;
    alignas(8) std::uint64_t record = 0;
    writer->share_record(&record);
    other->share_record(&record);
    EXPECT_EQ(record, SharedMemory::kReservedAtCreation);

    ASSERT_TRUE(writer->reserve(16 * kMiB, error)) << error;
    EXPECT_EQ(other->reserved(), 16 * kMiB);
    auto* bytes = static_cast<unsigned char*>(writer->data());
    std::memset(bytes, 0x5a, 16 * kMiB);
    EXPECT_EQ(held(name), 16 * kMiB);

    // A keep that is no whole number of pages keeps the page it ends in.
    ASSERT_TRUE(other->give_back(kMiB + 1, error)) << error;
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    EXPECT_EQ(held(name), kMiB + page);
    EXPECT_EQ(writer->reserved(), kMiB + page);
    const auto* seen = static_cast<const unsigned char*>(other->data());
    EXPECT_EQ(seen[kMiB + page - 1], 0x5a);

    // Reserving again takes the memory given back, and only that.
    ASSERT_TRUE(writer->reserve(8 * kMiB, error)) << error;
    EXPECT_EQ(held(name), 8 * kMiB);
    EXPECT_EQ(other->reserved(), 8 * kMiB);
    EXPECT_EQ(seen[0], 0x5a);
    // Giving back beyond the whole object keeps everything.
    ASSERT_TRUE(writer->give_back(64 * kMiB + 1, error)) << error;
    EXPECT_EQ(held(name), 8 * kMiB);
    // What was given back reads as zero (a read takes memory, so it comes last).
    EXPECT_EQ(bytes[kMiB + page], 0);
    EXPECT_EQ(bytes[16 * kMiB - 1], 0);
}

TEST(PlatformSharedMemory, ObjectsOfEndedCreatorsAreRemoved) {
    std::string error;
    const ProcessIdentity self = current_process();
    // Our pid with another start time: a process that has ended and whose pid we now hold.
    const std::string stale_name =
        "/quelt_test_" + std::to_string(self.pid) + "-" + std::to_string(self.start_time + 1) + "_ABCDEFGHIJ";
    const std::string own_name = unique_object_name("test_");
    auto stale = SharedMemory::create(stale_name, 64, error);
    auto own = SharedMemory::create(own_name, 64, error);
    ASSERT_TRUE(stale && own) << error;
    EXPECT_GE(remove_stale_objects(), 1);
    EXPECT_FALSE(shm_exists(stale_name));
    EXPECT_TRUE(shm_exists(own_name));
}

TEST(PlatformMutex, AnOwnerThatDiesIsDetectedAndTheMutexStaysUsable) {
    std::string error;
    auto mutex = NamedMutex::create(unique_object_name("test_"), error);
    ASSERT_TRUE(mutex) << error;
    const std::string name = mutex->name();

    int ready[2], parent_alive[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(parent_alive), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        close(parent_alive[1]);
        std::string child_error;
        auto held = NamedMutex::open(name, child_error);
        if (!held || held->lock(1000ms) != LockResult::acquired) _exit(1);
        char byte = 1;
        if (write(ready[1], &byte, 1) != 1) _exit(1);
        // Dies holding the mutex when killed. If the test process ends first (a failed
        // assertion), the read sees the pipe close and the child ends too instead of keeping
        // the test's output open forever.
        while (read(parent_alive[0], &byte, 1) < 0 && errno == EINTR) {
        }
        _exit(0);
    }
    close(parent_alive[0]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    close(ready[1]);

    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(mutex->lock(150ms), LockResult::timed_out);
    EXPECT_GE(std::chrono::steady_clock::now() - before, 150ms);
    EXPECT_FALSE(mutex->unlock());  // not ours

    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(parent_alive[1]);
    EXPECT_EQ(mutex->lock(1000ms), LockResult::abandoned);
    EXPECT_TRUE(mutex->unlock());
    EXPECT_EQ(mutex->lock(1000ms), LockResult::acquired);
    // Ownership is the thread's: another thread of the owning process cannot release it.
    bool other_thread_unlocked = true;
    std::thread([&] { other_thread_unlocked = mutex->unlock(); }).join();
    EXPECT_FALSE(other_thread_unlocked);
    // Another process gets it again once released.
    EXPECT_TRUE(mutex->unlock());
    EXPECT_EQ(in_child([&] {
                  std::string child_error;
                  auto other = NamedMutex::open(name, child_error);
                  if (!other) return 2;
                  if (other->lock(1000ms) != LockResult::acquired) return 3;
                  return other->unlock() ? 0 : 4;
              }),
              0);
}

TEST(PlatformMutex, OpeningAnObjectOfAnotherKindFails) {
    std::string error;
    auto event = NamedEvent::create(unique_object_name("test_"), error);
    ASSERT_TRUE(event) << error;
    EXPECT_FALSE(NamedMutex::open(event->name(), error));
    EXPECT_EQ(error, "the shared memory object has 8 bytes, 48 are needed");
}

TEST(PlatformEvent, IsAutoResetAndWaitsAcrossProcesses) {
    std::string error;
    auto request = NamedEvent::create(unique_object_name("test_"), error);
    auto reply = NamedEvent::create(unique_object_name("test_"), error);
    ASSERT_TRUE(request && reply) << error;

    // One set lets exactly one wait through, also a later one.
    EXPECT_TRUE(request->set());
    EXPECT_TRUE(request->set());
    EXPECT_EQ(request->wait(0ms), WaitResult::signalled);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(request->wait(100ms), WaitResult::timed_out);
    EXPECT_GE(std::chrono::steady_clock::now() - before, 100ms);

    EXPECT_TRUE(request->set());
    EXPECT_TRUE(request->reset());
    EXPECT_FALSE(request->reset());
    EXPECT_EQ(request->wait(0ms), WaitResult::timed_out);

    const std::string request_name = request->name();
    const std::string reply_name = reply->name();
    const pid_t pid = fork();
    if (pid == 0) {
        std::string child_error;
        auto in = NamedEvent::open(request_name, child_error);
        auto out = NamedEvent::open(reply_name, child_error);
        if (!in || !out) _exit(2);
        for (int i = 0; i < 100; ++i) {
            if (in->wait(5000ms) != WaitResult::signalled) _exit(3);
            out->set();
        }
        _exit(0);
    }
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(request->set());
        ASSERT_EQ(reply->wait(5000ms), WaitResult::signalled) << i;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(PlatformProcess, StartFailuresAreReported) {
    const std::string not_executable = std::string(QUELT_TEST_DATA_DIR) + "/ipc_test.cpp";
    const std::pair<std::string, std::string> cases[] = {
        {"/nonexistent/quelt_worker", "No such file or directory"},
        {"/tmp", "Permission denied"},
        {not_executable, "Permission denied"},
        {"", "no executable was given"},
    };
    for (const auto& [path, text] : cases) {
        std::string error;
        EXPECT_FALSE(ChildProcess::spawn({{path}}, error)) << path;
        EXPECT_EQ(error, text) << path;
    }
}

TEST(PlatformProcess, ExitIsSeenAndReaped) {
    std::string error;
    auto child = ChildProcess::spawn({{"/bin/sh", "-c", "exit 3"}}, error);
    ASSERT_TRUE(child) << error;
    ASSERT_TRUE(eventually([&] { return !child->running(); }));
    ASSERT_TRUE(child->wait_status().has_value());
    EXPECT_TRUE(WIFEXITED(*child->wait_status()));
    EXPECT_EQ(WEXITSTATUS(*child->wait_status()), 3);
    EXPECT_FALSE(child->cpu_ticks().has_value());
    // Reaped: the pid names no process (not even a zombie).
    EXPECT_TRUE(eventually([&] { return !identify_process(child->pid()).has_value(); }));
}

// The worker's console: its standard output reaches the parent's only when kept.
TEST(PlatformProcess, StandardOutputIsKeptOnlyWhenAsked) {
    const std::string file = "/tmp/quelt_output_" + std::to_string(getpid());
    for (const bool keep : {true, false}) {
        // In a forked child, so that pointing standard output at the file touches no test output.
        const int code = in_child([&] {
            const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd < 0 || dup2(fd, 1) < 0) return 10;
            std::string error;
            ChildProcess::Options options{{"/bin/sh", "-c", "echo shown"}};
            options.keep_output = keep;
            auto child = ChildProcess::spawn(options, error);
            if (!child) return 11;
            return eventually([&] { return !child->running(); }) ? 0 : 12;
        });
        ASSERT_EQ(code, 0) << keep;
        std::ifstream in(file);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(text, keep ? "shown\n" : "") << keep;
    }
    std::remove(file.c_str());
}

TEST(PlatformProcess, TerminateEndsTheChildAndItsGroup) {
    const std::string marker = "/tmp/quelt_group_" + std::to_string(getpid());
    std::string error;
    // The shell starts a grandchild and reports its pid.
    auto child = ChildProcess::spawn(
        {{"/bin/sh", "-c", "sleep 100 & echo $! > " + marker + ".tmp && mv " + marker + ".tmp " + marker + "; wait"}},
        error);
    ASSERT_TRUE(child) << error;
    EXPECT_TRUE(child->running());
    EXPECT_TRUE(child->cpu_ticks().has_value());
    ASSERT_TRUE(eventually([&] { return std::ifstream(marker).good(); }));
    int grandchild = 0;
    std::ifstream(marker) >> grandchild;
    std::remove(marker.c_str());
    ASSERT_GT(grandchild, 0);

    child->terminate();
    EXPECT_FALSE(child->running());
    EXPECT_FALSE(identify_process(child->pid()).has_value());
    // The grandchild is killed with the group (its zombie is reaped by init, which may be slow).
    EXPECT_TRUE(eventually([&] {
        std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        return text.empty() || text.find(") Z") != std::string::npos;
    }));
    child->terminate();  // twice is harmless
}
