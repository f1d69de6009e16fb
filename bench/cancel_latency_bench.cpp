// How soon a cancel ends an evaluation whose last node runs for seconds: each row evaluates its
// graph with a callback that starts asking to stop `delay` after the evaluation began, and its
// time (manual time) is from that moment to the evaluation's return. Beside it, run_s is the
// whole node uncancelled (measured once per row, outside the timing; 0 when skipped with
// --full_runs=0), so the latency reads against what a cancel saves.
//
// Rows (args: side of the square-ish image code 1080 / 2160 / 4096 / 8192):
//  - Blur: GaussianBlurOp with 2001 taps on a float RGB image (2160: 3840 x 2160);
//  - Dilate: DilateOp with a 2001-pixel window on the same image;
//  - VectorBlur: VectorBlurForward of the image along random vectors, 64 samples, the vectors
//    blurred over half the image's height first;
//  - Bicubic / Area: Interpolate2DOp of the float RGB image to four times its sides (2160:
//    3840 x 2160 to 15360 x 8640), bicubic without antialiasing / by area; library_s beside
//    run_s is the library's own call on the same image (at::upsample_bicubic2d /
//    at::adaptive_avg_pool2d), measured once in the same run;
//  - AreaUneven: the same by area to (4 h + 1) x (4 w + 1), whose pooling windows never repeat;
//  - Smooth: Smooth1D2ChannelsOp of a sequence of `arg` x 1 pairs over 4001 taps;
//  - Triangulate: TriangulatePointsOp of `arg` random points;
//  - Align: AlignImagesOp of two float RGB images (1080: 1920 x 1080) with 20000 features;
//  - Lut / SaveLut: LutCubeOp of 256 entries a side, alone / written by SaveLUTCubeOp;
//  - Onnx: the sample program's FastDepth on a square float image;
//  - TorchScript: a FastDepth-like convolution network (strided, depthwise and pointwise
//    convolutions, upsampling) on a square float image.
#include <benchmark/benchmark.h>

#include <ATen/Context.h>
#include <ATen/TensorOperators.h>
#include <ATen/core/Tensor.h>
#include <ATen/ops/adaptive_avg_pool2d.h>
#include <ATen/ops/rand.h>
#include <ATen/ops/upsample_bicubic2d.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quelt/evaluation/graph_evaluator.hpp"
#include "bench/cancel_at.hpp"
#include "bench/engine_frames.hpp"
#include "quelt/logging.hpp"
#include "quelt/ops/handles.hpp"
#include "quelt/ops/nodes.hpp"
#include "quelt/workload_management/world.hpp"
#include "tests/test_models.hpp"

namespace {

namespace ml = quelt::ml_core;
namespace ops = quelt::ops;
using Clock = std::chrono::steady_clock;

using quelt_bench::CancelAt;

std::int64_t width_of(std::int64_t code) { return code == 2160 ? 3840 : code == 1080 ? 1920 : code; }

// Each image is new (another seed), so that no model run is served from the result cache.
ops::OpHandle image_source(std::int64_t height, std::int64_t width, std::int64_t channels = 3) {
    static std::uint64_t seed = 7;
    at::manual_seed(seed++);
    const at::Tensor image = at::rand({1, channels, height, width});
    auto memory = std::make_shared<quelt::RawMemoryObject>(
        image.data_ptr(), ml::DataTypeEnum::FLOAT_32,
        channels == 3 ? ml::ColorFormatEnum::RGB : ml::ColorFormatEnum::ARBITRARY_CHANNELS,
        std::vector<std::int64_t>{1, channels, height, width}, ml::OrderEnum::BCHW,
        channels == 3 ? ml::ValueRangeEnum::ZERO_TO_ONE : ml::ValueRangeEnum::UNKNOWN_VALUE_RANGE, ml::DeviceEnum::CPU,
        std::nullopt, true);
    return std::make_shared<ops::FromRawMemoryOp>(memory);
}

using quelt_bench::read_bytes;

// A FastDepth-like network: most of its time in a few convolutions of a second or so each at
// 8192 x 8192.
std::vector<char> depth_like_torchscript() {
    at::manual_seed(11);
    return quelt_test::torchscript_bytes(R"(
def forward(self, x):
    y = torch.relu(torch.conv2d(x, self.w1, None, [2, 2], [1, 1]))
    y = torch.relu(torch.conv2d(y, self.w2, None, [1, 1], [1, 1], [1, 1], 8))
    y = torch.relu(torch.conv2d(y, self.w3, None, [1, 1], [0, 0]))
    y = torch.conv2d(y, self.w4, None, [1, 1], [0, 0])
    return torch.upsample_nearest2d(y, [y.size(2) * 2, y.size(3) * 2])
)",
                                         {{"w1", at::rand({8, 3, 3, 3}) * 0.2},
                                          {"w2", at::rand({8, 1, 3, 3}) * 0.2},
                                          {"w3", at::rand({8, 8, 1, 1}) * 0.2},
                                          {"w4", at::rand({1, 8, 1, 1}) * 0.2}});
}

struct Model {
    std::vector<char> record;
    std::string folder;
};

// The depth-like network exported as a record with its payload in a file beside it.
const Model& torchscript_model() {
    static const Model model = [] {
        const std::string ports =
            "inputs { name: \"x\" content { meta_tensor { data_type: FLOAT_32 "
            "normalization { norm: ZERO_TO_ONE } order: BCHW color_format: RGB device: CPU } } "
            "input_sizes { min: 1 max: 1 } input_sizes { min: 3 max: 3 } "
            "input_sizes { min: 16 max: 8192 modulo_by: 4 } input_sizes { min: 16 max: 8192 modulo_by: 4 } } "
            "outputs { name: \"y\" content { meta_tensor { data_type: FLOAT_32 normalization { norm: "
            "UNKNOWN_VALUE_RANGE } order: BCHW color_format: ARBITRARY_CHANNELS device: CPU } } "
            "output_sizes { output_fixed_size: 1 } output_sizes { output_fixed_size: 1 } "
            "output_sizes { output_fixed_size: -1 output_which_input: 0 output_which_index: 2 } "
            "output_sizes { output_fixed_size: -1 output_which_input: 0 output_which_index: 3 } }";
        quelt_bench::ExportedRecord exported = quelt_bench::export_record("depth_like", depth_like_torchscript(), ports,
                                                                          quelt_bench::Payload::TORCHSCRIPT);
        Model made;
        made.record = std::move(exported.record);
        made.folder = std::move(exported.folder);
        return made;
    }();
    return model;
}

ml::InferenceArgsCollection args_for(basic_types::Backend backend) {
    ml::InferenceArgsCollection args;
    args.inference_args.backends = {backend};
    return args;
}

using GraphMaker = std::function<ops::OpHandle(std::int64_t height, std::int64_t width)>;

// Seconds of one uncancelled evaluation (-1 when it fails). A root whose value is none (a file
// written) gives no memory, and its evaluation reports ERROR for that alone.
double full_run(const GraphMaker& graph, std::int64_t height, std::int64_t width, bool gives_memory) {
    quelt::computation_graph::GraphEvaluator evaluator(graph(height, width));
    const auto started = Clock::now();
    const auto result = evaluator.evaluateToRawMemory(nullptr);
    if (result.first != (gives_memory ? ml::ReturnCode::OK : ml::ReturnCode::ERROR)) return -1;
    return std::chrono::duration<double>(Clock::now() - started).count();
}

bool g_full_runs = true;

void cancel_row(benchmark::State& state, const GraphMaker& graph, std::chrono::milliseconds delay,
                bool gives_memory = true) {
    quelt::Logging::logger.setLoggingLevel(spdlog::level::err);
    const quelt::workload_management::QueltWorld world;
    const std::int64_t height = state.range(0), width = width_of(state.range(0));
    int ignored = 0;
    for (auto _ : state) {
        quelt::computation_graph::GraphEvaluator evaluator(graph(height, width));
        const auto at = Clock::now() + delay;
        const auto result = evaluator.evaluateToRawMemory(std::make_shared<CancelAt>(at));
        const auto ended = Clock::now();
        // A node that ignores the cancel ends with its result: the time after the request counts
        // all the same.
        if (ended < at || result.first == ml::ReturnCode::ERROR) {
            state.SkipWithError("the evaluation ended before the cancel or failed");
            return;
        }
        if (result.first == ml::ReturnCode::OK) ++ignored;
        state.SetIterationTime(std::chrono::duration<double>(ended - at).count());
    }
    state.counters["ignored"] = ignored;
    state.counters["run_s"] = g_full_runs ? full_run(graph, height, width, gives_memory) : 0.0;
}

void BM_Blur(benchmark::State& state) {
    cancel_row(
        state,
        [](std::int64_t h, std::int64_t w) { return std::make_shared<ops::GaussianBlurOp>(image_source(h, w), 2001); },
        std::chrono::milliseconds(1000));
}

void BM_Dilate(benchmark::State& state) {
    cancel_row(
        state, [](std::int64_t h, std::int64_t w) { return std::make_shared<ops::DilateOp>(image_source(h, w), 2001); },
        std::chrono::milliseconds(1000));
}

void BM_VectorBlur(benchmark::State& state) {
    cancel_row(
        state,
        [](std::int64_t h, std::int64_t w) {
            return std::make_shared<ops::VectorBlurForward>(image_source(h, w), image_source(h, w, 2), 64, 1, 1.0, 0.5);
        },
        std::chrono::milliseconds(1000));
}

void resize_row(benchmark::State& state, ml::Interpolation interpolation) {
    const std::int64_t height = state.range(0), width = width_of(state.range(0));
    if (g_full_runs) {
        at::manual_seed(3);
        const at::Tensor image = at::rand({1, 3, height, width});
        const auto started = Clock::now();
        const at::Tensor resized = interpolation == ml::Interpolation::AREA
                                       ? at::adaptive_avg_pool2d(image, {4 * height, 4 * width})
                                       : at::upsample_bicubic2d(image, {4 * height, 4 * width}, false);
        state.counters["library_s"] = std::chrono::duration<double>(Clock::now() - started).count();
    }
    cancel_row(
        state,
        [interpolation](std::int64_t h, std::int64_t w) {
            return std::make_shared<ops::Interpolate2DOp>(image_source(h, w), static_cast<std::int32_t>(4 * h),
                                                          static_cast<std::int32_t>(4 * w), interpolation, false,
                                                          false);
        },
        std::chrono::milliseconds(1000));
}

void BM_Bicubic(benchmark::State& state) { resize_row(state, ml::Interpolation::BICUBIC); }
void BM_Area(benchmark::State& state) { resize_row(state, ml::Interpolation::AREA); }

void BM_AreaUneven(benchmark::State& state) {
    cancel_row(
        state,
        [](std::int64_t h, std::int64_t w) {
            return std::make_shared<ops::Interpolate2DOp>(image_source(h, w), static_cast<std::int32_t>(4 * h + 1),
                                                          static_cast<std::int32_t>(4 * w + 1), ml::Interpolation::AREA,
                                                          false, false);
        },
        std::chrono::milliseconds(1000));
}

// A float tensor of any sizes as a source node, in `order`.
ops::OpHandle tensor_source(const at::Tensor& values, ml::OrderEnum order) {
    const at::Tensor dense = values.contiguous();
    auto memory = std::make_shared<quelt::RawMemoryObject>(
        dense.data_ptr(), ml::DataTypeEnum::FLOAT_32, ml::ColorFormatEnum::ARBITRARY_CHANNELS,
        std::vector<std::int64_t>(dense.sizes().begin(), dense.sizes().end()), order,
        ml::ValueRangeEnum::UNKNOWN_VALUE_RANGE, ml::DeviceEnum::CPU, std::nullopt, true);
    return std::make_shared<ops::FromRawMemoryOp>(memory);
}

void BM_Smooth(benchmark::State& state) {
    cancel_row(
        state,
        [](std::int64_t length, std::int64_t) {
            static std::uint64_t seed = 21;
            at::manual_seed(seed++);
            const ops::OpHandle sequence = tensor_source(at::rand({length, 1, 2}), ml::OrderEnum::CHW);
            return std::make_shared<ops::BaseOp>(std::make_shared<quelt::Smooth1D2ChannelsOp>(
                std::dynamic_pointer_cast<quelt::NodeOp>(sequence->node), 4001));
        },
        std::chrono::milliseconds(1000));
}

void BM_Triangulate(benchmark::State& state) {
    cancel_row(
        state,
        [](std::int64_t points, std::int64_t) {
            static std::uint64_t seed = 31;
            at::manual_seed(seed++);
            return std::make_shared<ops::TriangulatePointsOp>(
                tensor_source(at::rand({points, 2}) * 10000, ml::OrderEnum::BC));
        },
        std::chrono::milliseconds(1000));
}

void BM_Align(benchmark::State& state) {
    cancel_row(
        state,
        [](std::int64_t h, std::int64_t w) {
            return std::make_shared<ops::AlignImagesOp>(image_source(h, w), image_source(h, w), 0.5f, 20000, 4);
        },
        std::chrono::milliseconds(1000));
}

void BM_Lut(benchmark::State& state) {
    cancel_row(
        state,
        [](std::int64_t size, std::int64_t) {
            return std::make_shared<ops::LutCubeOp>(static_cast<std::int32_t>(size));
        },
        std::chrono::milliseconds(20));
}

void BM_SaveLut(benchmark::State& state) {
    const std::string path = (std::filesystem::temp_directory_path() / "quelt_cancel_bench.cube").string();
    cancel_row(
        state,
        [path](std::int64_t size, std::int64_t) {
            const auto n = static_cast<std::int32_t>(size);
            return std::make_shared<ops::SaveLUTCubeOp>(std::make_shared<ops::LutCubeOp>(n), path, n);
        },
        std::chrono::milliseconds(1000), false);
    std::filesystem::remove(path);
}

void BM_Onnx(benchmark::State& state) {
    const std::filesystem::path folder = QUELT_DEPTH_DEMO_DIR;
    if (folder.empty()) return state.SkipWithError("the sample program's model is not built");
    const std::vector<char> record = read_bytes(folder / "fastdepth.model");
    cancel_row(
        state,
        [&](std::int64_t h, std::int64_t w) {
            return std::make_shared<ops::InferenceOp>(record, ops::OpHandleList{image_source(h, w)},
                                                      args_for(basic_types::ONNX_CPU_FP32), 0, folder.string());
        },
        std::chrono::milliseconds(1000));
}

void BM_TorchScript(benchmark::State& state) {
    const Model& model = torchscript_model();
    cancel_row(
        state,
        [&](std::int64_t h, std::int64_t w) {
            return std::make_shared<ops::InferenceOp>(model.record, ops::OpHandleList{image_source(h, w)},
                                                      args_for(basic_types::TORCHSCRIPT_CPU_FP32), 0, model.folder);
        },
        std::chrono::milliseconds(1000));
}

BENCHMARK(BM_Blur)->Arg(1080)->Arg(2160)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Dilate)->Arg(2160)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_VectorBlur)->Arg(2160)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Bicubic)->Arg(2160)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Area)->Arg(2160)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_AreaUneven)->Arg(1080)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Smooth)->Arg(1 << 17)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Triangulate)->Arg(200000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Align)->Arg(1080)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Lut)->Arg(256)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_SaveLut)->Arg(256)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Onnx)->Arg(4096)->Arg(8192)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_TorchScript)->Arg(4096)->Arg(8192)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> kept;
    for (int i = 0; i < argc; ++i) {
        if (std::string(argv[i]) == "--full_runs=0")
            g_full_runs = false;
        else
            kept.push_back(argv[i]);
    }
    int count = static_cast<int>(kept.size());
    benchmark::Initialize(&count, kept.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}
