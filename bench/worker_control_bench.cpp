// Round trips through the worker-control library against the test worker, beside the same work
// done in-process and the least a round trip between two processes costs.
//   FutexPingPong  one wake-up there and back between two processes (bench/futex_ping_pong.hpp)
//   RemoteEmpty    an empty request and reply (latency of one remote call)
//   RemoteEcho     a 256 MB request, complemented by the worker, copied out of the reply
//   DirectEcho     the same copy in, complement and copy out in this process
//   Memcpy         one plain copy of 256 MB
// Bytes processed count what crosses the data block: the request plus the reply (2 x 256 MB for
// the echo), and the bytes copied for Memcpy, so the rates compare directly.
#include "quelt/logging.hpp"
#include "quelt/worker_control.h"

#include <benchmark/benchmark.h>

#include "bench/futex_ping_pong.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr std::size_t kHeader = 16;
constexpr std::size_t kLarge = 256u << 20;

std::vector<char> g_reply;
std::size_t g_reply_size = 0;

void copy_reply(char* data) { std::memcpy(g_reply.data(), data + kHeader, g_reply_size); }
void ignore_reply(char*) {}

std::vector<char> echo_request(std::size_t size) {
    std::vector<char> request(kHeader + size, 'x');
    const std::uint32_t command = 101, tag = 1;
    const std::uint64_t n = size;
    std::memcpy(request.data(), &command, 4);
    std::memcpy(request.data() + 4, &tag, 4);
    std::memcpy(request.data() + 8, &n, 8);
    return request;
}

void complement(char* data, std::size_t size) {
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, data + i, 8);
        word = ~word;
        std::memcpy(data + i, &word, 8);
    }
}

// Starts the worker once for all benchmarks; quiet logging unless QUELT_BENCH_LOG is set, so the
// figures show the exchange and not the terminal.
bool ensure_worker() {
    static const bool started = [] {
        if (std::getenv("QUELT_BENCH_LOG") == nullptr) quelt::Logging::logger.setLoggingLevel(spdlog::level::warn);
        return start_worker(QUELT_TEST_WORKER_PATH, false);
    }();
    return started;
}

void FutexPingPong(benchmark::State& state) { bench::futex_ping_pong(state); }
BENCHMARK(FutexPingPong)->UseRealTime()->Unit(benchmark::kMicrosecond);

void RemoteEmpty(benchmark::State& state) {
    if (!ensure_worker()) return state.SkipWithError("the worker did not start");
    const auto request = echo_request(0);
    for (auto _ : state) {
        if (!raw_remote_call(request.data(), request.size(), ignore_reply, nullptr)) {
            return state.SkipWithError("remote call failed");
        }
    }
}
BENCHMARK(RemoteEmpty)->UseRealTime()->Unit(benchmark::kMicrosecond);

void RemoteEcho(benchmark::State& state) {
    if (!ensure_worker()) return state.SkipWithError("the worker did not start");
    const auto request = echo_request(kLarge);
    g_reply.assign(kLarge, 0);
    g_reply_size = kLarge;
    // The first call faults the block's pages in; the library keeps the mapping afterwards.
    raw_remote_call(request.data(), request.size(), copy_reply, nullptr);
    for (auto _ : state) {
        if (!raw_remote_call(request.data(), request.size(), copy_reply, nullptr)) {
            return state.SkipWithError("remote call failed");
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 * kLarge);
}
BENCHMARK(RemoteEcho)->UseRealTime()->Unit(benchmark::kMillisecond);

void DirectEcho(benchmark::State& state) {
    const auto request = echo_request(kLarge);
    std::vector<char> block(kHeader + kLarge, 0);
    std::vector<char> reply(kLarge, 0);
    for (auto _ : state) {
        std::memcpy(block.data(), request.data(), request.size());
        complement(block.data() + kHeader, kLarge);
        std::memcpy(reply.data(), block.data() + kHeader, kLarge);
        benchmark::DoNotOptimize(reply.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 * kLarge);
}
BENCHMARK(DirectEcho)->UseRealTime()->Unit(benchmark::kMillisecond);

void Memcpy(benchmark::State& state) {
    std::vector<char> from(kLarge, 'x');
    std::vector<char> to(kLarge, 0);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), kLarge);
        benchmark::DoNotOptimize(to.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kLarge);
}
BENCHMARK(Memcpy)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    forget_worker();
    return 0;
}
