// The IPC messages with a 4K float image (3840 x 2160 x 3, 99.5 MB): a data request built in a
// warm builder and copied into the block, the worker reading it in place, a reply written into
// the block and read back as an owning copy; beside one plain memcpy of the same bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "serialization/ipc_messages.hpp"

namespace {

using namespace quelt::ml_core;
using namespace quelt::ipc;

constexpr std::uint64_t kToken = 17;
const std::vector<std::int64_t> kSizes = {1, 2160, 3840, 3};
constexpr std::size_t kBytes = 2160ull * 3840 * 3 * sizeof(float);
constexpr std::size_t kBlockSize = kBytes + (1 << 20);

struct Fixture {
    std::vector<float> pixels = std::vector<float>(kBytes / sizeof(float), 0.5f);
    std::vector<std::uint64_t> block = std::vector<std::uint64_t>(kBlockSize / 8);
    std::shared_ptr<quelt::RawMemoryObject> image = std::make_shared<quelt::RawMemoryObject>(
        pixels.data(), DataTypeEnum::FLOAT_32, ColorFormatEnum::RGB, kSizes, OrderEnum::BHWC,
        ValueRangeEnum::ZERO_TO_ONE, DeviceEnum::CPU, QueltHash(1), false);
    char* data() { return reinterpret_cast<char*>(block.data()); }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_PlainCopy(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        std::memcpy(f.data(), f.pixels.data(), kBytes);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}
BENCHMARK(BM_PlainCopy)->Unit(benchmark::kMillisecond);

// Client side of a fetch: build in a warm builder, copy into the block (as the remote call does).
void BM_DataRequestIntoBlock(benchmark::State& state) {
    Fixture& f = fixture();
    flatbuffers::FlatBufferBuilder builder;
    for (auto _ : state) {
        build_data_request(builder, f.image, 5, ReturnCode::OK, kToken, kBlockSize);
        std::memcpy(f.data(), builder.GetBufferPointer(), builder.GetSize());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}
BENCHMARK(BM_DataRequestIntoBlock)->Unit(benchmark::kMillisecond);

// Worker side of a fetch: verify and read the input in place.
void BM_ReadDataRequest(benchmark::State& state) {
    Fixture& f = fixture();
    flatbuffers::FlatBufferBuilder builder;
    build_data_request(builder, f.image, 5, ReturnCode::OK, kToken, kBlockSize);
    std::memcpy(f.data(), builder.GetBufferPointer(), builder.GetSize());
    for (auto _ : state) benchmark::DoNotOptimize(from_shared_memory_callback(f.data(), kBlockSize, kToken));
}
BENCHMARK(BM_ReadDataRequest)->Unit(benchmark::kMicrosecond);

// Worker side of a finished evaluation: the reply written into the block.
void BM_ReplyIntoBlock(benchmark::State& state) {
    Fixture& f = fixture();
    flatbuffers::FlatBufferBuilder builder;
    ComputationReply reply;
    reply.token = kToken;
    reply.result = f.image;
    for (auto _ : state) {
        put_reply_in_shared_memory(builder, f.data(), kBlockSize, reply);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}
BENCHMARK(BM_ReplyIntoBlock)->Unit(benchmark::kMillisecond);

// A finished reply: written into the block by the worker, read back as an owning copy.
void BM_ReplyRoundTrip(benchmark::State& state) {
    Fixture& f = fixture();
    flatbuffers::FlatBufferBuilder builder;
    ComputationReply reply;
    reply.token = kToken;
    reply.result = f.image;
    for (auto _ : state) {
        put_reply_in_shared_memory(builder, f.data(), kBlockSize, reply);
        benchmark::DoNotOptimize(reply_from_shared_memory(f.data(), kBlockSize, kToken));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}
BENCHMARK(BM_ReplyRoundTrip)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
