// Test helpers: requests to the test worker through the library's C exports, and checks for
// what a worker may leave behind.
#pragma once

#include "quelt/logging.hpp"
#include "quelt/platform/system.hpp"
#include "quelt/worker_control.h"
#include "../worker_children.hpp"

#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace worker_test {

enum Command : std::uint32_t { kEcho = 101, kSleep = 102, kHang = 103, kBusy = 104 };
enum State : std::uint32_t { kFinished = 0, kError = 1, kCancelled = 2 };

struct Reply {
    std::uint32_t state = 0;
    std::uint32_t tag = 0;
    std::uint32_t pid = 0;
    std::uint32_t command = 0;
    std::vector<char> payload;
};

// How many times longer than in the plain build a sanitizer build may take to notice, end and
// replace a worker: its processes start and end several times slower.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
inline constexpr int kSanitizerSlowdown = 2;
#else
inline constexpr int kSanitizerSlowdown = 1;
#endif

inline thread_local Reply* current_reply = nullptr;
inline thread_local std::size_t expected_payload = 0;

// The reply callback: runs inside raw_remote_call on the calling thread.
inline void take_reply(char* data) {
    if (current_reply == nullptr) return;
    std::memcpy(&current_reply->state, data, 4);
    std::memcpy(&current_reply->tag, data + 4, 4);
    std::memcpy(&current_reply->pid, data + 8, 4);
    std::memcpy(&current_reply->command, data + 12, 4);
    current_reply->payload.assign(data + 16, data + 16 + expected_payload);
}

inline std::vector<char> make_request(std::uint32_t command, std::uint32_t tag, std::uint64_t n,
                                      const std::vector<char>& payload = {}) {
    std::vector<char> request(16 + payload.size());
    std::memcpy(request.data(), &command, 4);
    std::memcpy(request.data() + 4, &tag, 4);
    std::memcpy(request.data() + 8, &n, 8);
    if (!payload.empty()) std::memcpy(request.data() + 16, payload.data(), payload.size());
    return request;
}

// One request; no value when the call failed.
inline std::optional<Reply> call(std::uint32_t command, std::uint32_t tag, std::uint64_t n,
                                 const std::vector<char>& payload = {}) {
    const auto request = make_request(command, tag, n, payload);
    Reply reply;
    current_reply = &reply;
    expected_payload = command == kEcho ? payload.size() : 0;
    const bool ok = raw_remote_call(request.data(), request.size(), take_reply, nullptr);
    current_reply = nullptr;
    if (!ok) return std::nullopt;
    return reply;
}

// Loops over raw pointers: the tests build without optimisation, where a vector's iterators are
// calls, and the payloads reach 256 MiB.
inline std::vector<char> pattern(std::size_t size, std::uint32_t seed) {
    std::vector<char> data(size);
    std::uint32_t x = seed * 2654435761u + 1;
    char* c = data.data();
    for (std::size_t i = 0; i < size; ++i) {
        x = x * 1664525u + 1013904223u;
        c[i] = static_cast<char>(x >> 24);
    }
    return data;
}

inline std::vector<char> complemented(std::vector<char> data) {
    char* c = data.data();
    for (std::size_t i = 0, n = data.size(); i < n; ++i) c[i] = static_cast<char>(~c[i]);
    return data;
}

// True when `reply` is `sent` with every byte complemented; compares without a complemented copy.
inline bool is_complement(const std::vector<char>& reply, const std::vector<char>& sent) {
    if (reply.size() != sent.size()) return false;
    const char* r = reply.data();
    const char* s = sent.data();
    for (std::size_t i = 0, n = sent.size(); i < n; ++i) {
        if (r[i] != static_cast<char>(~s[i])) return false;
    }
    return true;
}

// The worker's pid from an empty echo; 0 when the call failed.
inline int worker_pid() {
    const auto reply = call(kEcho, 7, 0);
    return reply ? static_cast<int>(reply->pid) : 0;
}

template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

// True when a captured message is exactly `text`.
inline bool logged(const quelt::Logging::CaptureLog& capture, const std::string& text) {
    for (const auto& entry : capture.entries()) {
        if (entry.text == text) return true;
    }
    return false;
}

// Leaves the library idle before and after each test, and checks that nothing is left behind.
class WorkerControl : public ::testing::Test {
protected:
    static const char* worker_path() { return QUELT_TEST_WORKER_PATH; }

    void SetUp() override {
        forget_all();
        // ThreadSanitizer starts a background thread of its own at the process's first thread
        // creation and keeps it to the end; one thread started and joined here makes it part
        // of the count below instead of a thread the library seems to leave behind.
        std::thread([] {}).join();
        descriptors_ = entries_of("/proc/self/fd");
        threads_ = settled_thread_count(0);
    }
    void TearDown() override {
        forget_all();
        EXPECT_EQ(get_plugin_count(), 0);
        EXPECT_FALSE(is_worker_alive());
        const auto left = shared_objects_of(quelt::platform::current_process().pid);
        EXPECT_TRUE(left.empty()) << left.front();
        // No descriptor and no thread (heartbeat, process guardian) outlives the worker.
        EXPECT_EQ(entries_of("/proc/self/fd"), descriptors_);
        EXPECT_EQ(settled_thread_count(threads_), threads_);
    }
    static std::size_t entries_of(const char* folder) {
        std::size_t count = 0;
        if (DIR* dir = opendir(folder)) {
            while (readdir(dir) != nullptr) ++count;
            closedir(dir);
        }
        return count;
    }
    // The process's thread count once threads that were joined have left it: the kernel wakes a
    // joining thread before it removes the ended thread's entry, so a count taken right after a
    // join can still include it for a moment. Waits until the count is `want` (0: until two
    // readings 10 ms apart agree), at most 2 s; a thread that truly outlives its owner stays.
    static std::size_t settled_thread_count(std::size_t want) {
        std::size_t count = entries_of("/proc/self/task");
        if (want != 0 && count == want) return count;
        for (int i = 0; i < 200; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            const std::size_t again = entries_of("/proc/self/task");
            if (want != 0 ? again == want : again == count) return again;
            count = again;
        }
        return count;
    }
    static void forget_all() {
        while (get_plugin_count() > 0) forget_worker();
    }
    std::size_t descriptors_ = 0;
    std::size_t threads_ = 0;
    // No process with this pid, not even a zombie.
    static bool gone(int pid) { return !quelt::platform::identify_process(pid).has_value(); }
};

}  // namespace worker_test
