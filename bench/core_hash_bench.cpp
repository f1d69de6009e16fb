// Content hashing of raw memory and the seeded/text hashes that node hashing uses.
// memcpy of the same bytes runs beside the content hash as the cost floor of touching them.
#include <quelt/quelt.hpp>

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using quelt::ml_core::QueltHash;

std::vector<unsigned char> bytes(std::size_t n) {
    std::vector<unsigned char> data(n);
    for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<unsigned char>(i * 131 + 7);
    return data;
}

void BM_MixDataIntoHash(benchmark::State& state) {
    const auto data = bytes(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        QueltHash hash;
        quelt::ml_core::mixDataIntoHash(data.data(), data.size(), hash);
        benchmark::DoNotOptimize(hash);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
// 3840 x 2160 x 3 floats: a 4K image block, hashed on several threads.
BENCHMARK(BM_MixDataIntoHash)->Arg(32)->Arg(1 << 20)->Arg(99532800)->UseRealTime();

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
