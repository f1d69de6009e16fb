// Content hashing of raw memory and the seeded/text hashes that node hashing uses.
// memcpy of the same bytes (one thread) runs beside the content hash as the cost floor of
// touching them; the hash of a large block is measured on all CPUs and on one.
#include "quelt/core/hash.hpp"

#include "core/hash_kernels.hpp"

#include <benchmark/benchmark.h>

#include <cstring>
#include <sched.h>
#include <string>
#include <vector>

namespace {

using quelt::ml_core::QueltHash;

std::vector<unsigned char> bytes(std::size_t n) {
    std::vector<unsigned char> data(n);
    for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<unsigned char>(i * 131 + 7);
    return data;
}

void mix(benchmark::State& state) {
    const auto data = bytes(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        QueltHash hash;
        quelt::ml_core::mixDataIntoHash(data.data(), data.size(), hash);
        benchmark::DoNotOptimize(hash);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// On every CPU the process may run on: large blocks are hashed on one thread per CPU.
void BM_MixDataIntoHash(benchmark::State& state) { mix(state); }
// 3840 x 2160 x 3 floats: a 4K image block.
BENCHMARK(BM_MixDataIntoHash)->Arg(32)->Arg(1 << 20)->Arg(99532800)->UseRealTime();

// Pinned to one of those CPUs, so the hash runs on the calling thread alone: the speed of one
// thread against the one-thread memcpy.
void BM_MixDataIntoHashOneCpu(benchmark::State& state) {
    cpu_set_t all, one;
    CPU_ZERO(&all);
    CPU_ZERO(&one);
    if (sched_getaffinity(0, sizeof all, &all) != 0) {
        state.SkipWithError("cannot read the CPU affinity");
        return;
    }
    int cpu = 0;
    while (!CPU_ISSET(cpu, &all)) ++cpu;
    CPU_SET(cpu, &one);
    if (sched_setaffinity(0, sizeof one, &one) != 0) {
        state.SkipWithError("cannot pin to one CPU");
        return;
    }
    mix(state);
    sched_setaffinity(0, sizeof all, &all);
}
BENCHMARK(BM_MixDataIntoHashOneCpu)->Arg(99532800)->UseRealTime();

// Each form the processor runs, one thread, 1 MiB in cache: 0 byte-serial, 1 AVX2, 2 AVX-512.
void BM_MixKernel(benchmark::State& state) {
    const auto kernel = static_cast<quelt::ml_core::MixKernel>(state.range(0));
    if (!quelt::ml_core::mix_kernel_available(kernel)) {
        state.SkipWithError("not run by this processor");
        return;
    }
    const auto data = bytes(static_cast<std::size_t>(state.range(1)));
    for (auto _ : state) {
        QueltHash hash;
        quelt::ml_core::mix_data_with(kernel, data.data(), data.size(), hash);
        benchmark::DoNotOptimize(hash);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(1));
}
BENCHMARK(BM_MixKernel)->ArgNames({"kernel", "bytes"})->Args({0, 1 << 20})->Args({1, 1 << 20})->Args({2, 1 << 20});

void BM_Memcpy(benchmark::State& state) {
    const auto data = bytes(static_cast<std::size_t>(state.range(0)));
    std::vector<unsigned char> target(data.size());
    for (auto _ : state) {
        std::memcpy(target.data(), data.data(), data.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Memcpy)->Arg(32)->Arg(1 << 20)->Arg(99532800)->UseRealTime();

void BM_SeededHash(benchmark::State& state) {
    int seed = 0;
    for (auto _ : state) benchmark::DoNotOptimize(QueltHash(seed++));
}
BENCHMARK(BM_SeededHash);

void BM_MixStringIntoHash(benchmark::State& state) {
    const std::string text = "class quelt::FromRawMemoryOp";
    for (auto _ : state) {
        QueltHash hash;
        QueltHash::mix_string_into_hash(hash, text);
        benchmark::DoNotOptimize(hash);
    }
}
BENCHMARK(BM_MixStringIntoHash);

}  // namespace

BENCHMARK_MAIN();
