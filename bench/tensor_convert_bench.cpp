// Converting a 4K byte image (BHWC, BGR, 0..255) into a model input (float BCHW RGB, 0..1):
// the engine's conversion call, the same steps as separate conversions, the same work
// written directly with libtorch, and a memcpy of the output's size, side by side.
// The argument is the number of libtorch threads (the memcpy always runs on one).
#include <ATen/core/Tensor.h>
#include <ATen/Parallel.h>
#include <ATen/ops/randint.h>
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "tensor/quelt_tensor.hpp"

namespace {

using namespace quelt::ml_core;

constexpr std::int64_t kHeight = 2160, kWidth = 3840;

const QueltTensor& image_4k() {
    static const QueltTensor image(at::randint(0, 256, {1, kHeight, kWidth, 3}, at::kByte), OrderEnum::BHWC,
                                   ColorFormatEnum::BGR, ValueRangeEnum::ZERO_TO_255);
    return image;
}

// 0 means libtorch's own default (one thread per core).
void set_threads(const benchmark::State& state) {
    static const int default_threads = at::get_num_threads();
    at::set_num_threads(state.range(0) > 0 ? static_cast<int>(state.range(0)) : default_threads);
}

void report_bytes(benchmark::State& state) {
    state.SetBytesProcessed(state.iterations() * kHeight * kWidth * 3 * static_cast<std::int64_t>(sizeof(float)));
}

void BM_QueltConvert(benchmark::State& state) {
    set_threads(state);
    const QueltTensor& image = image_4k();
    for (auto _ : state) {
        QueltTensor out =
            image.convert(DataTypeEnum::FLOAT_32, ValueRangeEnum::ZERO_TO_ONE, OrderEnum::BCHW, ColorFormatEnum::RGB);
        benchmark::DoNotOptimize(out.tensor.data_ptr());
    }
    report_bytes(state);
}

void BM_QueltStepByStep(benchmark::State& state) {
    set_threads(state);
    const QueltTensor& image = image_4k();
    for (auto _ : state) {
        QueltTensor out = image.to_type(DataTypeEnum::FLOAT_32)
                              .to_value_range(ValueRangeEnum::ZERO_TO_ONE)
                              .to_order(OrderEnum::BCHW)
                              .to_color_format(ColorFormatEnum::RGB)
                              .contiguous();
        benchmark::DoNotOptimize(out.tensor.data_ptr());
    }
    report_bytes(state);
}

void BM_DirectLibtorch(benchmark::State& state) {
    set_threads(state);
    const at::Tensor& image = image_4k().tensor;
    for (auto _ : state) {
        at::Tensor out = image.permute({0, 3, 1, 2}).flip({1}).to(at::kFloat).div(255.0).contiguous();
        benchmark::DoNotOptimize(out.data_ptr());
    }
    report_bytes(state);
}

void BM_MemcpyOutputSize(benchmark::State& state) {
    const std::size_t bytes = kHeight * kWidth * 3 * sizeof(float);
    std::vector<char> from(bytes, 1), to(bytes, 0);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), bytes);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    report_bytes(state);
}

}  // namespace

BENCHMARK(BM_QueltConvert)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_QueltStepByStep)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DirectLibtorch)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MemcpyOutputSize)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
