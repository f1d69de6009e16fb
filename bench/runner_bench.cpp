// The model runners against the libraries called directly, on the same model and data: the small
// convolution model (3 -> 8 -> 3 channels, 3x3) on a 1 x 3 x 700 x 1288 image, through
//  - onnxruntime: Ort::Session::Run on the runner's own session, and ONNXModelRunner::run;
//  - libtorch: Module::forward on the loaded module, and LibtorchModelRunner::run.
// The runner calls include what a model run asks of them: the input checks, the backend's
// conversions, and (ONNX) the copy of the output out of onnxruntime's memory.
#include <benchmark/benchmark.h>

#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <chrono>
#include <sstream>

#include "inference/runners/libtorch_runner.hpp"
#include "inference/runners/onnx_runner.hpp"
#include "tests/inference/runners/test_models.hpp"

namespace {

using quelt::ml_core::QueltIValue;
using quelt::ml_core::QueltTensor;

const std::vector<int64_t> kShape = {1, 3, 700, 1288};

const at::Tensor& input_image() {
    static const at::Tensor image = at::rand(kShape, at::kFloat);
    return image;
}

QueltIValue input_value() {
    return QueltIValue(QueltTensor(input_image(), quelt::ml_core::OrderEnum::BCHW, quelt::ml_core::ColorFormatEnum::RGB,
                                   quelt::ml_core::ValueRangeEnum::ZERO_TO_ONE));
}

model_metadata::ExportedModel bench_record() {
    model_metadata::ExportedModel record;
    record.set_name("bench_conv");
    return record;
}

// ---- onnxruntime ----

// The runner's own session, called directly: the same session options and thread pool.
std::shared_ptr<quelt::ml_core::ONNXModelRunner> onnx_runner(const std::vector<char>& model) {
    auto runner = std::make_shared<quelt::ml_core::ONNXModelRunner>(
        [model] { return std::optional<std::vector<char>>(model); }, bench_record());
    return runner->setup(basic_types::ONNX_CPU_FP32) ? runner : nullptr;
}

void onnx_direct_run(Ort::Session& session) {
    static const Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeCPU);
    static const char* input_names[] = {"image"};
    static const char* output_names[] = {"out"};
    at::Tensor image = input_image();
    Ort::Value input = Ort::Value::CreateTensor<float>(memory, image.data_ptr<float>(), static_cast<size_t>(image.numel()),
                                                       kShape.data(), kShape.size());
    auto outputs = session.Run(Ort::RunOptions{nullptr}, input_names, &input, 1, output_names, 1);
    benchmark::DoNotOptimize(outputs[0].GetTensorRawData());
}

void BM_OnnxDirect(benchmark::State& state) {
    auto runner = onnx_runner(quelt_test::onnx_conv());
    if (!runner) state.SkipWithError("no session");
    for (auto _ : state) onnx_direct_run(*runner->session);
}

void BM_OnnxRunner(benchmark::State& state) {
    auto runner = onnx_runner(quelt_test::onnx_conv());
    if (!runner) state.SkipWithError("no session");
    for (auto _ : state) {
        auto out = runner->run({input_value()}, false, nullptr);
        benchmark::DoNotOptimize(out->toTensorVector()[0].data_ptr());
    }
}

// ---- libtorch ----

void BM_TorchScriptDirect(benchmark::State& state) {
    const std::vector<char> model = quelt_test::torchscript_conv();
    std::istringstream stream(std::string(model.begin(), model.end()));
    torch::jit::Module module = torch::jit::load(stream);
    module.eval();
    const at::Tensor image = input_image();
    for (auto _ : state) {
        torch::NoGradGuard no_grad;
        auto out = module.forward({image});
        benchmark::DoNotOptimize(out.toTensor().data_ptr());
    }
}

void BM_TorchScriptRunner(benchmark::State& state) {
    const std::vector<char> model = quelt_test::torchscript_conv();
    auto runner = std::make_shared<quelt::ml_core::LibtorchModelRunner>(
        [&model] { return std::optional<std::vector<char>>(model); }, bench_record());
    if (!runner->setup(basic_types::TORCHSCRIPT_CPU_FP32)) state.SkipWithError("no module");
    for (auto _ : state) {
        auto out = runner->run({input_value()}, false, nullptr);
        benchmark::DoNotOptimize(out->toTensor().data_ptr());
    }
}

// ---- both in turns ----
// The direct call and the runner call alternate within one loop, so that a change of the
// machine's load hits both alike; the counters give the median time of each and the median of
// the per-pair overheads.
using Clock = std::chrono::steady_clock;

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

template <typename Direct, typename Runner>
void paired(benchmark::State& state, Direct direct, Runner runner) {
    std::vector<double> direct_ms, runner_ms, overhead;
    for (auto _ : state) {
        // Alternate which one goes first, so neither always finds the caches warmed by the other.
        const bool direct_first = direct_ms.size() % 2 == 0;
        double d = 0, r = 0;
        for (int k = 0; k < 2; ++k) {
            const auto start = Clock::now();
            if ((k == 0) == direct_first) {
                direct();
                d = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            } else {
                runner();
                r = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            }
        }
        direct_ms.push_back(d);
        runner_ms.push_back(r);
        overhead.push_back(100.0 * (r - d) / d);
    }
    state.counters["direct_ms"] = median(direct_ms);
    state.counters["runner_ms"] = median(runner_ms);
    state.counters["overhead_pct"] = median(overhead);
}

void BM_OnnxInTurns(benchmark::State& state) {
    auto runner = onnx_runner(quelt_test::onnx_conv());
    if (!runner) state.SkipWithError("no session");
    paired(
        state, [&] { onnx_direct_run(*runner->session); },
        [&] {
            auto out = runner->run({input_value()}, false, nullptr);
            benchmark::DoNotOptimize(out->toTensorVector()[0].data_ptr());
        });
}

void BM_TorchScriptInTurns(benchmark::State& state) {
    const std::vector<char> model = quelt_test::torchscript_conv();
    std::istringstream stream(std::string(model.begin(), model.end()));
    torch::jit::Module module = torch::jit::load(stream);
    module.eval();
    const at::Tensor image = input_image();
    auto runner = std::make_shared<quelt::ml_core::LibtorchModelRunner>(
        [&model] { return std::optional<std::vector<char>>(model); }, bench_record());
    if (!runner->setup(basic_types::TORCHSCRIPT_CPU_FP32)) state.SkipWithError("no module");
    paired(
        state,
        [&] {
            torch::NoGradGuard no_grad;
            auto out = module.forward({image});
            benchmark::DoNotOptimize(out.toTensor().data_ptr());
        },
        [&] {
            auto out = runner->run({input_value()}, false, nullptr);
            benchmark::DoNotOptimize(out->toTensor().data_ptr());
        });
}

}  // namespace

// On a shared machine the fastest repetition is the figure least disturbed by other work: run
// with --benchmark_repetitions=N --benchmark_enable_random_interleaving=true and compare "min".
double fastest(const std::vector<double>& values) { return *std::min_element(values.begin(), values.end()); }

BENCHMARK(BM_OnnxDirect)->Unit(benchmark::kMillisecond)->UseRealTime()->ComputeStatistics("min", fastest);
BENCHMARK(BM_OnnxRunner)->Unit(benchmark::kMillisecond)->UseRealTime()->ComputeStatistics("min", fastest);
BENCHMARK(BM_TorchScriptDirect)->Unit(benchmark::kMillisecond)->UseRealTime()->ComputeStatistics("min", fastest);
BENCHMARK(BM_TorchScriptRunner)->Unit(benchmark::kMillisecond)->UseRealTime()->ComputeStatistics("min", fastest);
BENCHMARK(BM_OnnxInTurns)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(60);
BENCHMARK(BM_TorchScriptInTurns)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(60);

BENCHMARK_MAIN();
