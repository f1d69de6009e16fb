// Converting a 4K byte image (BHWC, BGR, 0..255) into a model input (float BCHW RGB, 0..1):
// the engine's conversion call, the same steps as separate conversions, the same work
// written directly with libtorch, and a memcpy of the output's size, side by side. Then a
// detector's input (480 x 640, BGR bytes to IMAGENET-normalised float BCHW RGB): the engine's
// conversion call beside a loop written by hand and a memcpy of the output's size.
// The argument is the number of threads, libtorch's (OpenCV's for the loop by hand); 0 means
// the library's default. The memcpy always runs on one.
#include <ATen/core/Tensor.h>
#include <ATen/Parallel.h>
#include <ATen/ops/randint.h>
#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>

#include <cstdint>
#include <cstring>
#include <vector>

#include "tensor/quelt_tensor.hpp"

namespace {

using namespace quelt::ml_core;

constexpr std::int64_t kHeight = 2160, kWidth = 3840;
constexpr std::int64_t kDetectorHeight = 480, kDetectorWidth = 640;

QueltTensor bgr_bytes(std::int64_t height, std::int64_t width) {
    return QueltTensor(at::randint(0, 256, {1, height, width, 3}, at::kByte), OrderEnum::BHWC, ColorFormatEnum::BGR,
                       ValueRangeEnum::ZERO_TO_255);
}

const QueltTensor& image_4k() {
    static const QueltTensor image = bgr_bytes(kHeight, kWidth);
    return image;
}

const QueltTensor& detector_frame() {
    static const QueltTensor image = bgr_bytes(kDetectorHeight, kDetectorWidth);
    return image;
}

// 0 means libtorch's own default (one thread per core).
void set_threads(const benchmark::State& state) {
    static const int default_threads = at::get_num_threads();
    at::set_num_threads(state.range(0) > 0 ? static_cast<int>(state.range(0)) : default_threads);
}

void report_bytes(benchmark::State& state, std::int64_t height = kHeight, std::int64_t width = kWidth) {
    state.SetBytesProcessed(state.iterations() * height * width * 3 * static_cast<std::int64_t>(sizeof(float)));
}

// The engine's conversion of `image` to float BCHW RGB in `range`.
void engine_convert(benchmark::State& state, const QueltTensor& image, ValueRangeEnum range) {
    set_threads(state);
    for (auto _ : state) {
        QueltTensor out = image.convert(DataTypeEnum::FLOAT_32, range, OrderEnum::BCHW, ColorFormatEnum::RGB);
        benchmark::DoNotOptimize(out.tensor.data_ptr());
    }
    report_bytes(state, image.tensor.size(1), image.tensor.size(2));
}

// A memcpy of the bytes of a float output of height x width x 3.
void copy_output_size(benchmark::State& state, std::int64_t height, std::int64_t width) {
    const std::size_t bytes = static_cast<std::size_t>(height * width * 3) * sizeof(float);
    std::vector<char> from(bytes, 1), to(bytes, 0);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), bytes);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    report_bytes(state, height, width);
}

void BM_QueltConvert(benchmark::State& state) { engine_convert(state, image_4k(), ValueRangeEnum::ZERO_TO_ONE); }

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

void BM_MemcpyOutputSize(benchmark::State& state) { copy_output_size(state, kHeight, kWidth); }

void BM_QueltConvertImagenet(benchmark::State& state) {
    engine_convert(state, detector_frame(), ValueRangeEnum::IMAGENET);
}

// As a user writes it: (x / 255 - mean) / std per channel, red taken from the third byte, rows
// split over as many of OpenCV's threads (ATen's parallel_for runs on one thread in a
// translation unit built without OpenMP), into planes allocated once.
void BM_ByHandImagenet(benchmark::State& state) {
    static const int default_threads = cv::getNumThreads();
    cv::setNumThreads(state.range(0) > 0 ? static_cast<int>(state.range(0)) : default_threads);
    const std::uint8_t* pixels = detector_frame().tensor.data_ptr<std::uint8_t>();
    const float mean[3] = {0.485f, 0.456f, 0.406f}, scale[3] = {1 / 0.229f, 1 / 0.224f, 1 / 0.225f};
    const std::int64_t W = kDetectorWidth, plane = kDetectorHeight * kDetectorWidth;
    std::vector<float> planes(3 * plane);
    for (auto _ : state) {
        cv::parallel_for_(cv::Range(0, kDetectorHeight), [&](const cv::Range& rows) {
            for (std::int64_t y = rows.start; y < rows.end; ++y) {
                const std::uint8_t* px = pixels + y * W * 3;
                for (std::int64_t x = 0; x < W; ++x, px += 3)
                    for (int c = 0; c < 3; ++c)
                        planes[c * plane + y * W + x] = (px[2 - c] / 255.0f - mean[c]) * scale[c];
            }
        });
        benchmark::DoNotOptimize(planes.data());
        benchmark::ClobberMemory();
    }
    report_bytes(state, kDetectorHeight, kDetectorWidth);
}

void BM_MemcpyImagenetOutputSize(benchmark::State& state) { copy_output_size(state, kDetectorHeight, kDetectorWidth); }

}  // namespace

BENCHMARK(BM_QueltConvert)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_QueltStepByStep)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DirectLibtorch)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MemcpyOutputSize)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_QueltConvertImagenet)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ByHandImagenet)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_MemcpyImagenetOutputSize)->Unit(benchmark::kMicrosecond)->UseRealTime();

BENCHMARK_MAIN();
