// worker_control_test_worker: a worker that serves the tests of the worker-control library.
//
// Started as: worker_control_test_worker <data mapping> <data mutex> <request event>
//             <finished event> <async mapping> <async mutex>
// Request at offset 0 of the data block, little endian: u32 command, u32 tag, u64 n, payload.
// Reply written over it: u32 state (0 finished, 1 error, 2 cancelled), u32 tag, u32 this
// process's pid, u32 command, payload.
//   101 echo:  the n payload bytes come back complemented.
//   102 sleep: works n milliseconds, reporting whole seconds as progress; a cancel ends it.
//   103 hang:  never answers (holds the data mutex until killed).
//   104 busy:  works n milliseconds showing it is alive, deaf to a cancel.
#include "quelt/worker_control/worker_endpoint.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>

using quelt::ipc_engine::worker::WorkerEndpoint;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kHeader = 16;
enum : std::uint32_t { kFinished = 0, kError = 1, kCancelled = 2 };
enum : std::uint32_t { kEcho = 101, kSleep = 102, kHang = 103, kBusy = 104 };

void complement(char* data, std::size_t size) {
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, data + i, 8);
        word = ~word;
        std::memcpy(data + i, &word, 8);
    }
    for (; i < size; ++i) data[i] = static_cast<char>(~data[i]);
}

std::uint32_t sleep_job(WorkerEndpoint& endpoint, std::uint64_t milliseconds) {
    const auto total = static_cast<std::uint32_t>((milliseconds + 999) / 1000);
    const auto start = Clock::now();
    const auto end = start + std::chrono::milliseconds(milliseconds);
    std::uint32_t reported = 0;
    endpoint.write_progress(0, total);
    for (;;) {
        if (endpoint.cancel_requested()) return kCancelled;
        const auto now = Clock::now();
        if (now >= end) break;
        const auto seconds =
            static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(now - start).count());
        if (seconds != reported) {
            reported = seconds;
            endpoint.write_progress(reported, total);
        }
        std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(10), end - now));
    }
    endpoint.write_progress(total, total);
    return kFinished;
}

bool handle(WorkerEndpoint& endpoint, char* block, std::size_t size) {
    std::uint32_t command = 0, tag = 0;
    std::uint64_t n = 0;
    std::memcpy(&command, block, 4);
    std::memcpy(&tag, block + 4, 4);
    std::memcpy(&n, block + 8, 8);
    std::uint32_t state = kFinished;
    switch (command) {
        case kEcho:
            // The size comes from the other process: it must fit the block.
            if (n > size - kHeader) {
                state = kError;
            } else {
                complement(block + kHeader, static_cast<std::size_t>(n));
            }
            break;
        case kSleep: state = sleep_job(endpoint, n); break;
        case kHang:
            // Shows once that it took the request, then never again.
            endpoint.write_progress(0, 1);
            for (;;) pause();
        case kBusy: {
            quelt::ipc_engine::worker::KeepAlive alive(endpoint);
            std::this_thread::sleep_for(std::chrono::milliseconds(n));
            break;
        }
        default: state = kError;
    }
    const auto pid = static_cast<std::uint32_t>(getpid());
    std::memcpy(block, &state, 4);
    std::memcpy(block + 4, &tag, 4);
    std::memcpy(block + 8, &pid, 4);
    std::memcpy(block + 12, &command, 4);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    return quelt::ipc_engine::worker::run_worker("worker_control_test_worker", argc, argv, handle);
}
