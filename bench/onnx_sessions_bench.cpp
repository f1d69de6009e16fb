// ONNX sessions on real networks of many small operators with dynamic sizes (PP-OCRv4's text
// detector and text recogniser, fetched by scripts/install-deps.sh into .deps/models): the
// engine's pipeline from decoded BGR bytes (bilinear resize, normalisation, the model) against
// the same steps by hand (cv::resize, a loop to normalised float planes, Ort::Session::Run) on
// each session a user may make:
//  - defaults: onnxruntime's default options;
//  - spin: intra-op threads = the CPUs the process may use, threads that spin while they wait;
//  - no_spin: the same, threads that sleep while they wait;
//  - spin_stop: as spin, but the threads stop spinning as each run ends
//    (session.force_spinning_stop), so that they leave the CPUs to the work between runs.
// The contenders run in turns within one loop (each <name>_ms a median, each <name>_ratio the
// median of the per-iteration ratios to by_hand_defaults); engine_to_best is the engine's median
// over the fastest by-hand median. args: model (0 detector at 480 x 640, 1 recogniser at
// 48 x 320), load (busy threads of the same process that compete for the same CPUs; 0 none,
// -1 one per usable CPU), pause (ms slept before each contender, untimed: 0, or long enough for
// the threads the contender before left spinning to fall asleep, as in a program that runs one
// pipeline; without it a spinning session slows the contender after it). Run it under taskset
// to give it the cores it has to itself.
#include <benchmark/benchmark.h>

#include <onnxruntime_cxx_api.h>

#include <ATen/Parallel.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/parts.hpp"
#include "inference/runners/model_runner.hpp"
#include "quelt/evaluation/graph_evaluator.hpp"
#include "quelt/logging.hpp"
#include "quelt/ops/handles.hpp"
#include "quelt/ops/nodes.hpp"
#include "quelt/workload_management/world.hpp"
#include "bench/engine_frames.hpp"
#include "bench/in_turns.hpp"

namespace {

namespace ml = quelt::ml_core;
namespace ops = quelt::ops;

// A network as the bench runs it: its file, the frame it starts from, the size it runs at, the
// normalisation, and the record's rule for its output's sizes.
struct Network {
    const char* file;
    int frame_height, frame_width;
    int height, width;
    ml::ValueRangeEnum range;
    float mean[3], scale[3];  // by hand: (x / 255 - mean) * scale
    const char* output_order;
    const char* output_sizes;
};

const Network kNetworks[] = {
    {"ppocr_v4_det.onnx",
     720,
     1280,
     480,
     640,
     ml::ValueRangeEnum::IMAGENET,
     {0.485f, 0.456f, 0.406f},
     {1 / 0.229f, 1 / 0.224f, 1 / 0.225f},
     "BCHW",
     "output_sizes { output_fixed_size: 1 } output_sizes { output_fixed_size: 1 } "
     "output_sizes { output_fixed_size: -1 output_which_input: 0 output_which_index: 2 } "
     "output_sizes { output_fixed_size: -1 output_which_input: 0 output_which_index: 3 }"},
    {"ppocr_v4_rec.onnx",
     64,
     400,
     48,
     320,
     ml::ValueRangeEnum::MINUS_ONE_TO_ONE,
     {0.5f, 0.5f, 0.5f},
     {2.0f, 2.0f, 2.0f},
     "BHW",
     "output_sizes { output_fixed_size: 1 } "
     "output_sizes { output_fixed_size: -1 output_which_input: 0 output_which_index: 3 "
     "output_multiplier_num: 1 output_multiplier_denom: 8 } "
     "output_sizes { output_fixed_size: -1 output_ignore: true }"},
};

const char* const kModels = QUELT_MODELS_DIR;

using quelt_bench::read_bytes;

Ort::Env& environment() {
    static Ort::Env env(ORT_LOGGING_LEVEL_ERROR, "bench");
    return env;
}

enum class Settings { Defaults, Spin, NoSpin, SpinStop };

std::unique_ptr<Ort::Session> user_session(const std::vector<char>& network, Settings settings) {
    Ort::SessionOptions options;
    if (settings != Settings::Defaults) options.SetIntraOpNumThreads(static_cast<int>(quelt::ml_core::usable_cpus()));
    if (settings == Settings::NoSpin) options.AddConfigEntry("session.intra_op.allow_spinning", "0");
    if (settings == Settings::SpinStop) options.AddConfigEntry("session.force_spinning_stop", "1");
    return std::make_unique<Ort::Session>(environment(), network.data(), network.size(), options);
}

std::string port_name(const Ort::Session& session, bool input) {
    Ort::AllocatorWithDefaultOptions allocator;
    return (input ? session.GetInputNameAllocated(0, allocator) : session.GetOutputNameAllocated(0, allocator)).get();
}

// The record of the network, its payload in a payload file under a folder of its own.
quelt_bench::ExportedRecord exported(const Network& net, const std::vector<char>& network, const std::string& input,
                                     const std::string& output) {
    const std::string ports =
        "inputs { name: \"" + input + "\" content { meta_tensor { data_type: FLOAT_32 normalization { norm: " +
        std::string(ml::enum_name(net.range)) +
        " } order: BCHW color_format: RGB device: CPU } } "
        "input_sizes { min: 1 max: 1 } input_sizes { min: 3 max: 3 } "
        "input_sizes { min: 16 max: 4096 modulo_by: 8 } input_sizes { min: 16 max: 4096 modulo_by: 8 } } "
        "outputs { name: \"" +
        output + "\" content { meta_tensor { data_type: FLOAT_32 normalization { norm: UNKNOWN_VALUE_RANGE } order: " +
        net.output_order + " color_format: ARBITRARY_CHANNELS device: CPU } } " + net.output_sizes + " }";
    return quelt_bench::export_record(std::filesystem::path(net.file).stem().string(), network, ports);
}

// A decoded BGR frame of the network's frame size.
cv::Mat frame_of(const Network& net) {
    cv::Mat m(net.frame_height, net.frame_width, CV_8UC3);
    cv::randu(m, 0, 256);
    return m;
}

// The frame resized bilinearly and written as normalised float RGB planes, as a user writes it.
void by_hand_input(const Network& net, const cv::Mat& frame, cv::Mat& resized, std::vector<float>& planes) {
    cv::resize(frame, resized, cv::Size(net.width, net.height), 0, 0, cv::INTER_LINEAR);
    const int H = resized.rows, W = resized.cols;
    planes.resize(static_cast<size_t>(3) * H * W);
    float* channel[3] = {planes.data(), planes.data() + static_cast<size_t>(H) * W,
                         planes.data() + 2 * static_cast<size_t>(H) * W};
    cv::parallel_for_(cv::Range(0, H), [&](const cv::Range& rows) {
        for (int y = rows.start; y < rows.end; ++y) {
            const std::uint8_t* px = resized.ptr<std::uint8_t>(y);
            const size_t o = static_cast<size_t>(y) * W;
            for (int x = 0; x < W; ++x, px += 3)
                for (int c = 0; c < 3; ++c) channel[c][o + x] = (px[2 - c] / 255.0f - net.mean[c]) * net.scale[c];
        }
    });
}

// Threads that keep `count` CPUs busy while they live, as other work on the same cores does.
class BusyLoad {
public:
    explicit BusyLoad(std::int64_t count) {
        const auto threads = count < 0 ? quelt::ml_core::usable_cpus() : static_cast<std::size_t>(count);
        for (std::size_t i = 0; i < threads; ++i)
            threads_.emplace_back([this] {
                std::uint64_t x = 1;
                while (!stop_.load(std::memory_order_relaxed)) x = x * 6364136223846793005u + 1;
                benchmark::DoNotOptimize(x);
            });
    }
    ~BusyLoad() {
        stop_ = true;
        for (std::thread& t : threads_) t.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

// The contenders in turns; engine_to_best is the engine's (the last) median time over the
// fastest by-hand one's.
void in_turns(benchmark::State& state, const std::vector<quelt_bench::Contender>& contenders) {
    const std::vector<double> medians =
        quelt_bench::in_turns(state, contenders, std::chrono::milliseconds(state.range(2)));
    double best_by_hand = 0;
    for (std::size_t i = 0; i + 1 < contenders.size(); ++i)
        if (best_by_hand == 0 || medians[i] < best_by_hand) best_by_hand = medians[i];
    state.counters["engine_to_best"] = medians.back() / best_by_hand;
}

void BM_Sessions(benchmark::State& state) {
    if (!getenv("QUELT_LOG_LEVEL")) quelt::Logging::logger.setLoggingLevel(spdlog::level::warn);
    const Network& net = kNetworks[state.range(0)];
    const std::vector<char> network = read_bytes(std::filesystem::path(kModels) / net.file);
    if (network.empty()) return state.SkipWithError("the network is not installed (scripts/install-deps.sh)");
    const quelt::workload_management::QueltWorld world;
    const auto defaults = user_session(network, Settings::Defaults);
    const auto spin = user_session(network, Settings::Spin);
    const auto no_spin = user_session(network, Settings::NoSpin);
    const auto spin_stop = user_session(network, Settings::SpinStop);
    const std::string input = port_name(*defaults, true), output = port_name(*defaults, false);
    const quelt_bench::ExportedRecord model = exported(net, network, input, output);
    const cv::Mat frame = frame_of(net);
    cv::Mat resized;
    std::vector<float> planes;
    const Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeCPU);
    const auto by_hand_on = [&](Ort::Session& session) {
        by_hand_input(net, frame, resized, planes);
        const std::int64_t shape[] = {1, 3, net.height, net.width};
        Ort::Value tensor = Ort::Value::CreateTensor<float>(memory, planes.data(), planes.size(), shape, 4);
        const char* in[] = {input.c_str()};
        const char* out[] = {output.c_str()};
        auto result = session.Run(Ort::RunOptions{nullptr}, in, &tensor, 1, out, 1);
        benchmark::DoNotOptimize(result[0].GetTensorRawData());
    };
    const auto engine = [&] {
        const auto memory_object = std::make_shared<quelt::RawMemoryObject>(
            frame.data, ml::DataTypeEnum::QUELT_BYTE, ml::ColorFormatEnum::BGR,
            std::vector<std::int64_t>{1, frame.rows, frame.cols, 3}, ml::OrderEnum::BHWC,
            ml::ValueRangeEnum::ZERO_TO_255, ml::DeviceEnum::CPU, quelt_bench::next_frame_hash(), /*copy=*/false);
        const auto source = std::make_shared<ops::FromRawMemoryOp>(memory_object);
        const auto resize = std::make_shared<ops::Interpolate2DOp>(source, net.height, net.width,
                                                                   ml::Interpolation::BILINEAR, false, false);
        const auto inference = std::make_shared<ops::InferenceOp>(model.record, ops::OpHandleList{resize},
                                                                  quelt_bench::cpu_args(), 0, model.folder);
        quelt::computation_graph::GraphEvaluator evaluator(inference);
        const auto [code, out] = evaluator.evaluateToRawMemory();
        if (code != ml::ReturnCode::OK) std::abort();
        benchmark::DoNotOptimize(out->get_data_ptr());
    };
    // The sessions made and warmed before the timing (the engine's on its first run).
    for (int i = 0; i < 3; ++i) {
        engine();
        by_hand_on(*defaults);
        by_hand_on(*spin);
        by_hand_on(*no_spin);
        by_hand_on(*spin_stop);
    }
    const BusyLoad load(state.range(1));
    in_turns(state, {{"by_hand_defaults", [&] { by_hand_on(*defaults); }},
                     {"by_hand_spin", [&] { by_hand_on(*spin); }},
                     {"by_hand_no_spin", [&] { by_hand_on(*no_spin); }},
                     {"by_hand_spin_stop", [&] { by_hand_on(*spin_stop); }},
                     {"engine", engine}});
    state.counters["torch_threads"] = at::get_num_threads();
    state.counters["cpus"] = static_cast<double>(quelt::ml_core::usable_cpus());
}

}  // namespace

BENCHMARK(BM_Sessions)
    ->ArgNames({"model", "load", "pause"})
    ->ArgsProduct({{0, 1}, {0, -1}, {0, 50}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(20);

BENCHMARK_MAIN();
