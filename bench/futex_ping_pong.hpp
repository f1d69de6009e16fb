// The least a remote call can cost: one wake-up there and back between two processes through
// shared (not private) futexes, as the worker's request and finished events make them. A forked
// child answers each ping (word 0) with a pong (word 1) of the same number.
#pragma once

#include <benchmark/benchmark.h>

#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>

namespace bench {

inline long futex(std::uint32_t* word, int op, std::uint32_t value) {
    return syscall(SYS_futex, word, op, value, nullptr, nullptr, 0);
}

// Waits until `*word` differs from `seen`; returns the new value.
inline std::uint32_t wait_change(std::uint32_t* word, std::uint32_t seen) {
    std::uint32_t now;
    while ((now = __atomic_load_n(word, __ATOMIC_ACQUIRE)) == seen) futex(word, FUTEX_WAIT, seen);
    return now;
}

inline void post(std::uint32_t* word, std::uint32_t value) {
    __atomic_store_n(word, value, __ATOMIC_RELEASE);
    futex(word, FUTEX_WAKE, 1);
}

inline void futex_ping_pong(benchmark::State& state) {
    void* shared = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) return state.SkipWithError("no shared page");
    auto* words = static_cast<std::uint32_t*>(shared);
    words[0] = words[1] = 0;
    constexpr std::uint32_t kEnd = 0xffffffffu;
    const pid_t child = fork();
    if (child < 0) {
        munmap(shared, 4096);
        return state.SkipWithError("fork failed");
    }
    if (child == 0) {
        std::uint32_t seen = 0;
        for (;;) {
            seen = wait_change(&words[0], seen);
            if (seen == kEnd) _exit(0);
            post(&words[1], seen);
        }
    }
    std::uint32_t sequence = 0;
    for (auto _ : state) {
        post(&words[0], ++sequence);
        wait_change(&words[1], sequence - 1);
    }
    post(&words[0], kEnd);
    waitpid(child, nullptr, 0);
    munmap(shared, 4096);
}

}  // namespace bench
