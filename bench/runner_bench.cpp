// The model runners against the libraries called directly, on the same model and data: the small
// convolution model (3 -> 8 -> 3 channels, 3x3) on a 1 x 3 x 700 x 1288 image, through
//  - onnxruntime: Ort::Session::Run on the runner's own session, and ONNXModelRunner::run;
//  - libtorch: Module::forward on the loaded module, and LibtorchModelRunner::run.
// The runner calls include what a model run asks of them: the input checks, the backend's
// conversions, and (ONNX) the copy of the output out of onnxruntime's memory.
//
// Then ONNX models as a user runs them (args: model, threads; threads 0 = the libraries' default
// of one per core), each row timing its contenders in turns within one loop:
//  - BM_ModelAlone: the model on its prepared float input: Ort::Session::Run on the session the
//    inference node runs on (the model server's; twice: the second's ratio to the first is the
//    noise floor), the same on a second session made alike, ONNXModelRunner::run of the model
//    server's runner, the inference node evaluated on a source that holds the input (the
//    model server's run with the input checks and the output mapping), and Run after a busy
//    pause of 100 us, about the node's own work between two runs: its ratio is what any
//    caller's work between two runs costs on the machine (more than the pause where idle
//    threads are put to sleep and take long to wake);
//  - BM_Pipeline: from a decoded 480 x 640 BGR byte frame to the model's output: by hand
//    (cv::resize, a loop to float RGB planes in 0..1, Ort::Session::Run on a session of default
//    options with that thread count), through the engine (FromRawMemoryOp on the frame,
//    Interpolate2DOp, InferenceOp, GraphEvaluator::evaluateToRawMemory), and by hand again on a
//    session whose threads do not spin, as the engine's do (engine_ratio is to the first), and
//    through the engine with the output left in it (GraphEvaluatorImpl::evaluate, no copy out).
//    The engine resizes as libtorch does (its values), the hand-written steps as OpenCV does.
// Models: the convolution model at 700 x 1288; a detection-like network (onnx_detector) at
// 640 x 640, resized bilinearly; the sample program's FastDepth at 700 x 1288, resized
// bicubically with antialiasing as the sample does.
#include <benchmark/benchmark.h>

#include <onnxruntime_cxx_api.h>

#include <ATen/Context.h>
#include <ATen/Parallel.h>
#include <ATen/core/Tensor.h>
#include <ATen/ops/from_blob.h>
#include <ATen/ops/rand.h>
#include <c10/core/GradMode.h>
#include <torch/csrc/jit/serialization/import.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "evaluation/graph_evaluator_impl.hpp"
#include "inference/result_cache.hpp"
#include "inference/server/model_server.hpp"
#include "inference/server/quelt_model.hpp"
#include "inference/server/request_hash.hpp"
#include "inference/runners/libtorch_runner.hpp"
#include "inference/runners/onnx_runner.hpp"
#include "quelt/evaluation/graph_evaluator.hpp"
#include "quelt/logging.hpp"
#include "quelt/ops/handles.hpp"
#include "quelt/ops/nodes.hpp"
#include "quelt/workload_management/world.hpp"
#include "tests/test_models.hpp"
#include "bench/engine_frames.hpp"
#include "bench/in_turns.hpp"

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

// Loads the runner's payload for the backend; false (the failure logged) when it does not load.
bool set_up(quelt::ml_core::IModelRunner& runner, basic_types::Backend backend) {
    try {
        runner.setup(backend);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// ---- onnxruntime ----

// The runner's own session, called directly: the same session options and thread pool.
std::shared_ptr<quelt::ml_core::ONNXModelRunner> onnx_runner(const std::vector<char>& model) {
    auto runner = std::make_shared<quelt::ml_core::ONNXModelRunner>(
        [model] { return std::optional<std::vector<char>>(model); }, bench_record());
    return set_up(*runner, basic_types::ONNX_CPU_FP32) ? runner : nullptr;
}

void onnx_direct_run(Ort::Session& session) {
    static const Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeCPU);
    static const char* input_names[] = {"image"};
    static const char* output_names[] = {"out"};
    at::Tensor image = input_image();
    Ort::Value input = Ort::Value::CreateTensor<float>(
        memory, image.data_ptr<float>(), static_cast<size_t>(image.numel()), kShape.data(), kShape.size());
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
        benchmark::DoNotOptimize(out.toTensorVector()[0].data_ptr());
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
        c10::NoGradGuard no_grad;
        auto out = module.forward({image});
        benchmark::DoNotOptimize(out.toTensor().data_ptr());
    }
}

void BM_TorchScriptRunner(benchmark::State& state) {
    const std::vector<char> model = quelt_test::torchscript_conv();
    auto runner = std::make_shared<quelt::ml_core::LibtorchModelRunner>(
        [&model] { return std::optional<std::vector<char>>(model); }, bench_record());
    if (!set_up(*runner, basic_types::TORCHSCRIPT_CPU_FP32)) state.SkipWithError("no module");
    for (auto _ : state) {
        auto out = runner->run({input_value()}, false, nullptr);
        benchmark::DoNotOptimize(out.toTensor().data_ptr());
    }
}

// ---- in turns ----
using Clock = std::chrono::steady_clock;
using quelt_bench::Contender;
using quelt_bench::in_turns;

void BM_OnnxInTurns(benchmark::State& state) {
    auto runner = onnx_runner(quelt_test::onnx_conv());
    if (!runner) state.SkipWithError("no session");
    in_turns(state, {{"direct", [&] { onnx_direct_run(*runner->session); }},
                     {"runner", [&] {
                          auto out = runner->run({input_value()}, false, nullptr);
                          benchmark::DoNotOptimize(out.toTensorVector()[0].data_ptr());
                      }}});
}

void BM_TorchScriptInTurns(benchmark::State& state) {
    const std::vector<char> model = quelt_test::torchscript_conv();
    std::istringstream stream(std::string(model.begin(), model.end()));
    torch::jit::Module module = torch::jit::load(stream);
    module.eval();
    const at::Tensor image = input_image();
    auto runner = std::make_shared<quelt::ml_core::LibtorchModelRunner>(
        [&model] { return std::optional<std::vector<char>>(model); }, bench_record());
    if (!set_up(*runner, basic_types::TORCHSCRIPT_CPU_FP32)) state.SkipWithError("no module");
    in_turns(state, {{"direct",
                      [&] {
                          c10::NoGradGuard no_grad;
                          auto out = module.forward({image});
                          benchmark::DoNotOptimize(out.toTensor().data_ptr());
                      }},
                     {"runner", [&] {
                          auto out = runner->run({input_value()}, false, nullptr);
                          benchmark::DoNotOptimize(out.toTensor().data_ptr());
                      }}});
}

// ---- ONNX models as a user runs them ----

namespace ml = quelt::ml_core;
namespace ops = quelt::ops;

enum class ModelKind { Conv = 0, Detector = 1, FastDepth = 2 };

// A model as the engine takes it (record bytes, payload folder) and as onnxruntime does (the
// network), with the image size it runs at and the resize that brings a frame there.
struct BenchModel {
    std::vector<char> record;
    std::string folder;
    std::vector<char> network;
    std::string input_name, output_name;
    std::int64_t height = 0, width = 0;
    ml::Interpolation interpolation = ml::Interpolation::BILINEAR;
    bool antialias = false;
    int cv_interpolation = cv::INTER_LINEAR;
};

using quelt_bench::read_bytes;

// The record of an image model with one float RGB BCHW input in 0..1 and one float output, its
// payload in a payload file under a folder of its own.
BenchModel exported(const std::string& name, std::vector<char> network, const std::string& input,
                    const std::string& output, const std::string& output_sizes) {
    const std::string ports =
        "inputs { name: \"" + input +
        "\" content { meta_tensor { data_type: FLOAT_32 normalization { norm: ZERO_TO_ONE } "
        "order: BCHW color_format: RGB device: CPU } } "
        "input_sizes { min: 1 max: 1 } input_sizes { min: 3 max: 3 } "
        "input_sizes { min: 16 max: 8192 modulo_by: 4 } input_sizes { min: 16 max: 8192 modulo_by: 4 } } "
        "outputs { name: \"" +
        output +
        "\" content { meta_tensor { data_type: FLOAT_32 normalization { norm: UNKNOWN_VALUE_RANGE } "
        "order: BCHW color_format: ARBITRARY_CHANNELS device: CPU } } " +
        output_sizes + " }";
    quelt_bench::ExportedRecord made = quelt_bench::export_record(name, network, ports);
    BenchModel model;
    model.record = std::move(made.record);
    model.folder = std::move(made.folder);
    model.network = std::move(network);
    model.input_name = input;
    model.output_name = output;
    return model;
}

std::string same_size_outputs(int channels) {
    return "output_sizes { output_fixed_size: 1 } output_sizes { output_fixed_size: " + std::to_string(channels) +
           " } output_sizes { output_fixed_size: -1 output_which_input: 0 output_which_index: 2 } "
           "output_sizes { output_fixed_size: -1 output_which_input: 0 output_which_index: 3 }";
}

// The model of a row, made once; null when it is not at hand.
const BenchModel* bench_model(ModelKind kind) {
    static std::map<ModelKind, BenchModel> models;
    auto found = models.find(kind);
    if (found != models.end()) return &found->second;
    BenchModel model;
    switch (kind) {
        case ModelKind::Conv:
            model = exported("bench_conv", quelt_test::onnx_conv(), "image", "out", same_size_outputs(3));
            model.height = 700;
            model.width = 1288;
            break;
        case ModelKind::Detector:
            model = exported("bench_detector", quelt_test::onnx_detector(), "images", "detections",
                             "output_sizes { output_fixed_size: 1 } output_sizes { output_fixed_size: 85 } "
                             "output_sizes { output_fixed_size: -1 output_which_input: 0 output_which_index: 2 "
                             "output_multiplier_num: 1 output_multiplier_denom: 16 } "
                             "output_sizes { output_fixed_size: -1 output_which_input: 0 output_which_index: 3 "
                             "output_multiplier_num: 1 output_multiplier_denom: 16 }");
            model.height = 640;
            model.width = 640;
            break;
        case ModelKind::FastDepth: {
            // The sample program's own files, made at build time (none without the sample).
            const std::filesystem::path folder = QUELT_DEPTH_DEMO_DIR;
            if (folder.empty()) return nullptr;
            model.record = read_bytes(folder / "fastdepth.model");
            model.folder = folder.string();
            model.network = read_bytes(folder / "fastdepth_any_size.onnx");
            model.input_name = "image";
            model.output_name = "depth";
            model.height = 700;
            model.width = 1288;
            model.interpolation = ml::Interpolation::BICUBIC;
            model.antialias = true;
            model.cv_interpolation = cv::INTER_CUBIC;
            break;
        }
    }
    return &models.emplace(kind, std::move(model)).first->second;
}

// The libraries' thread counts for a row (0: their defaults): libtorch's, which the engine's
// kernels and its ONNX sessions follow, and OpenCV's. The engine's models are unloaded, so that
// their sessions are made again under the row's count.
void set_threads(std::int64_t threads) {
    static const int torch_default = at::get_num_threads();
    static const int cv_default = cv::getNumThreads();
    quelt::Logging::logger.setLoggingLevel(spdlog::level::warn);
    at::set_num_threads(threads > 0 ? static_cast<int>(threads) : torch_default);
    cv::setNumThreads(threads > 0 ? static_cast<int>(threads) : cv_default);
    quelt::util::unloadModels();
}

// A session as a user makes one: default options, or one thread; `as_engine` also lets its
// threads wait without spinning, as the engine's sessions do.
std::unique_ptr<Ort::Session> user_session(const std::vector<char>& network, std::int64_t threads, bool as_engine) {
    static Ort::Env env(ORT_LOGGING_LEVEL_ERROR, "bench");
    Ort::SessionOptions options;
    if (threads > 0) options.SetIntraOpNumThreads(static_cast<int>(threads));
    if (as_engine) options.AddConfigEntry("session.intra_op.allow_spinning", "0");
    return std::make_unique<Ort::Session>(env, network.data(), network.size(), options);
}

// One float output of a session run on one float BCHW input.
std::vector<Ort::Value> run_session(Ort::Session& session, const BenchModel& model, float* data, std::int64_t height,
                                    std::int64_t width) {
    static const Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeCPU);
    const std::int64_t shape[] = {1, 3, height, width};
    Ort::Value input = Ort::Value::CreateTensor<float>(memory, data, static_cast<size_t>(3 * height * width), shape, 4);
    const char* input_names[] = {model.input_name.c_str()};
    const char* output_names[] = {model.output_name.c_str()};
    return session.Run(Ort::RunOptions{nullptr}, input_names, &input, 1, output_names, 1);
}

// Runs the engine's contender over more frames than the result cache holds before the timing:
// the rows measure frames of a video in the steady state (the model loaded, every output the
// cache holds replaced by a newer one), not the first frames.
void warm_up(const std::function<void()>& engine) {
    for (int i = 0; i <= quelt::workload_management::ResultCache::kCapacity; ++i) engine();
}

// The runner the model server loaded for the model of an inference node: the node's own session.
std::shared_ptr<ml::ONNXModelRunner> served_runner(const ops::BaseOp& inference) {
    const auto node = std::dynamic_pointer_cast<quelt::InferenceOp>(inference.node);
    const auto server = quelt::workload_management::get_model_server().get_impl();
    const auto served = node ? server->find_model(quelt::model_key_of(*node)) : nullptr;
    return served ? std::dynamic_pointer_cast<ml::ONNXModelRunner>(served->loaded_runner()) : nullptr;
}

// The model on its prepared input (args: model, threads), all but one contender on the session
// the node runs on, the model server's: Ort::Session::Run called on it directly as a user
// writes it (the input tensor over the image's memory, the output in onnxruntime's memory),
// twice (the second's ratio to the first is the noise floor), the same call on a second session
// made alike, the runner's run, and the inference node evaluated on a source that holds the
// input (the runner's run with the input checks and the output mapping, the request's hash and
// the result cache). At one thread sessions made alike run alike; at several threads a run on
// one session after a run on another costs more than a run right after one on the same
// session (other_session_ratio): what that adds is no cost of the node, so the node is timed
// against the session it runs on. A program that runs its model through the engine only has
// the engine's session, as here.
void BM_ModelAlone(benchmark::State& state) {
    const BenchModel* found = bench_model(static_cast<ModelKind>(state.range(0)));
    if (found == nullptr) return state.SkipWithError("the sample program's model is not built");
    const BenchModel& model = *found;
    const quelt::workload_management::QueltWorld world;
    set_threads(state.range(1));
    at::manual_seed(3);
    const ml::QueltTensor image(at::rand({1, 3, model.height, model.width}), ml::OrderEnum::BCHW,
                                ml::ColorFormatEnum::RGB, ml::ValueRangeEnum::ZERO_TO_ONE);
    const auto source_of_frame = [&] {
        // A source that holds the image under a new frame's hash.
        const auto memory = std::make_shared<quelt::RawMemoryObject>(
            image.tensor.data_ptr(), ml::DataTypeEnum::FLOAT_32, ml::ColorFormatEnum::RGB,
            std::vector<std::int64_t>{1, 3, model.height, model.width}, ml::OrderEnum::BCHW,
            ml::ValueRangeEnum::ZERO_TO_ONE, ml::DeviceEnum::CPU, quelt_bench::next_frame_hash(), /*copy=*/false);
        const auto source = std::make_shared<ops::FromRawMemoryOp>(memory);
        std::dynamic_pointer_cast<quelt::NodeOp>(source->node)->result = std::make_shared<ml::QueltIValue>(image);
        return source;
    };
    const auto inference_of = [&](const std::shared_ptr<ops::FromRawMemoryOp>& source) {
        return std::make_shared<ops::InferenceOp>(model.record, ops::OpHandleList{source}, quelt_bench::cpu_args(), 0,
                                                  model.folder);
    };
    const auto node = [&] {
        const auto inference = inference_of(source_of_frame());
        quelt::computation_graph::GraphEvaluatorImpl impl(std::dynamic_pointer_cast<quelt::NodeOp>(inference->node),
                                                          false);
        const auto result = impl.evaluate(nullptr);
        benchmark::DoNotOptimize(result.value.get_tensor().tensor.data_ptr());
    };
    warm_up(node);
    const std::shared_ptr<ml::ONNXModelRunner> served = served_runner(*inference_of(source_of_frame()));
    if (!served || !served->session) return state.SkipWithError("the model server holds no session of the model");
    auto second = std::make_shared<ml::ONNXModelRunner>(
        [&model] { return std::optional<std::vector<char>>(model.network); }, bench_record());
    if (!set_up(*second, basic_types::ONNX_CPU_FP32)) return state.SkipWithError("no session");
    const auto direct_on = [&](Ort::Session& session) {
        auto out = run_session(session, model, image.tensor.data_ptr<float>(), model.height, model.width);
        benchmark::DoNotOptimize(out[0].GetTensorRawData());
    };
    const auto direct = [&] { direct_on(*served->session); };
    in_turns(state, {{"direct", direct},
                     {"direct_again", direct},
                     {"other_session", [&] { direct_on(*second->session); }},
                     {"runner",
                      [&] {
                          auto out = served->run({ml::QueltIValue(image)}, false, nullptr);
                          benchmark::DoNotOptimize(out.toTensorVector()[0].data_ptr());
                      }},
                     {"node", node},
                     {"after_pause", [&] {
                          const auto pause_end = Clock::now() + std::chrono::microseconds(100);
                          while (Clock::now() < pause_end) {
                          }
                          direct();
                      }}});
}

// A decoded 480 x 640 BGR frame.
const cv::Mat& frame() {
    static const cv::Mat image = [] {
        cv::Mat m(480, 640, CV_8UC3);
        cv::randu(m, 0, 256);
        return m;
    }();
    return image;
}

// The frame resized as the model takes it and written as float RGB planes in 0..1, the way a
// user writes it with OpenCV.
void by_hand_resize(const BenchModel& model, cv::Mat& resized) {
    cv::resize(frame(), resized, cv::Size(static_cast<int>(model.width), static_cast<int>(model.height)), 0, 0,
               model.cv_interpolation);
}

void by_hand_planes(const cv::Mat& resized, std::vector<float>& planes) {
    const int H = resized.rows, W = resized.cols;
    planes.resize(static_cast<size_t>(3) * H * W);
    float* r = planes.data();
    float* g = r + static_cast<size_t>(H) * W;
    float* b = g + static_cast<size_t>(H) * W;
    cv::parallel_for_(cv::Range(0, H), [&](const cv::Range& rows) {
        for (int y = rows.start; y < rows.end; ++y) {
            const std::uint8_t* px = resized.ptr<std::uint8_t>(y);
            const size_t o = static_cast<size_t>(y) * W;
            for (int x = 0; x < W; ++x, px += 3) {
                r[o + x] = px[2] / 255.0f;
                g[o + x] = px[1] / 255.0f;
                b[o + x] = px[0] / 255.0f;
            }
        }
    });
}

void by_hand_input(const BenchModel& model, cv::Mat& resized, std::vector<float>& planes) {
    by_hand_resize(model, resized);
    by_hand_planes(resized, planes);
}

// From the decoded frame to the model's output, by hand and through the engine (args: model,
// threads). The engine builds the graph for every frame, as a program does, and hands the
// output out as raw memory.
void BM_Pipeline(benchmark::State& state) {
    const BenchModel* found = bench_model(static_cast<ModelKind>(state.range(0)));
    if (found == nullptr) return state.SkipWithError("the sample program's model is not built");
    const BenchModel& model = *found;
    const quelt::workload_management::QueltWorld world;
    set_threads(state.range(1));
    const std::unique_ptr<Ort::Session> session = user_session(model.network, state.range(1), false);
    const std::unique_ptr<Ort::Session> quiet_session = user_session(model.network, state.range(1), true);
    cv::Mat resized;
    std::vector<float> planes;
    const auto by_hand_on = [&](Ort::Session& on) {
        by_hand_input(model, resized, planes);
        auto out = run_session(on, model, planes.data(), model.height, model.width);
        benchmark::DoNotOptimize(out[0].GetTensorRawData());
    };
    const auto by_hand = [&] { by_hand_on(*session); };
    const auto by_hand_quiet = [&] { by_hand_on(*quiet_session); };
    // The engine's graph for a new frame: source, resize, model.
    const auto frame_graph = [&] {
        const cv::Mat& bgr = frame();
        const auto memory = std::make_shared<quelt::RawMemoryObject>(
            bgr.data, ml::DataTypeEnum::QUELT_BYTE, ml::ColorFormatEnum::BGR,
            std::vector<std::int64_t>{1, bgr.rows, bgr.cols, 3}, ml::OrderEnum::BHWC, ml::ValueRangeEnum::ZERO_TO_255,
            ml::DeviceEnum::CPU, quelt_bench::next_frame_hash(), /*copy=*/false);
        const auto input = std::make_shared<ops::FromRawMemoryOp>(memory);
        const auto resize =
            std::make_shared<ops::Interpolate2DOp>(input, static_cast<int>(model.height), static_cast<int>(model.width),
                                                   model.interpolation, false, model.antialias);
        return std::make_shared<ops::InferenceOp>(model.record, ops::OpHandleList{resize}, quelt_bench::cpu_args(), 0,
                                                  model.folder);
    };
    const auto engine = [&] {
        quelt::computation_graph::GraphEvaluator evaluator(frame_graph());
        const auto [code, out] = evaluator.evaluateToRawMemory();
        if (code != ml::ReturnCode::OK) std::abort();
        benchmark::DoNotOptimize(out->get_data_ptr());
    };
    // The same graph evaluated with its result left in the engine: what the copy out costs.
    const auto engine_no_copy = [&] {
        quelt::computation_graph::GraphEvaluatorImpl impl(std::dynamic_pointer_cast<quelt::NodeOp>(frame_graph()->node),
                                                          false);
        const auto result = impl.evaluate(nullptr);
        benchmark::DoNotOptimize(result.value.get_tensor().tensor.data_ptr());
    };
    warm_up(engine);
    by_hand();
    by_hand_quiet();
    in_turns(state, {{"by_hand", by_hand},
                     {"engine", engine},
                     {"by_hand_no_spin", by_hand_quiet},
                     {"engine_no_copy_out", engine_no_copy}});
}

// The pipeline's steps one by one on the same frame (args: model, threads): the resize by hand
// (cv::resize) and the engine's (the Interpolate2DOp kernel on the frame as a tensor), the
// conversion to float RGB planes by hand and the engine's (the model input's conversion of the
// engine's resized image), each step's contenders in turns.
void BM_PipelineSteps(benchmark::State& state) {
    const BenchModel* found = bench_model(static_cast<ModelKind>(state.range(0)));
    if (found == nullptr) return state.SkipWithError("the sample program's model is not built");
    const BenchModel& model = *found;
    const quelt::workload_management::QueltWorld world;
    set_threads(state.range(1));
    const cv::Mat& bgr = frame();
    const ml::QueltTensor bytes(at::from_blob(bgr.data, {1, bgr.rows, bgr.cols, 3}, at::kByte), ml::OrderEnum::BHWC,
                                ml::ColorFormatEnum::BGR, ml::ValueRangeEnum::ZERO_TO_255);
    const auto engine_resize = [&] {
        return bytes.interpolate2d({model.height, model.width}, model.interpolation, false, model.antialias, {});
    };
    const ml::QueltTensor resized_by_engine = engine_resize();
    cv::Mat resized;
    std::vector<float> planes;
    by_hand_input(model, resized, planes);
    in_turns(state, {{"cv_resize",
                      [&] {
                          cv::resize(bgr, resized,
                                     cv::Size(static_cast<int>(model.width), static_cast<int>(model.height)), 0, 0,
                                     model.cv_interpolation);
                      }},
                     {"engine_resize", [&] { benchmark::DoNotOptimize(engine_resize().tensor.data_ptr()); }},
                     {"hand_convert", [&] { by_hand_planes(resized, planes); }},
                     {"engine_convert", [&] {
                          const ml::QueltTensor input =
                              resized_by_engine.convert(ml::DataTypeEnum::FLOAT_32, ml::ValueRangeEnum::ZERO_TO_ONE,
                                                        ml::OrderEnum::BCHW, ml::ColorFormatEnum::RGB);
                          benchmark::DoNotOptimize(input.tensor.data_ptr());
                      }}});
}

void models_and_threads(benchmark::internal::Benchmark* b) {
    b->ArgNames({"model", "threads"});
    for (int threads : {1, 0})
        for (ModelKind kind : {ModelKind::Conv, ModelKind::Detector, ModelKind::FastDepth})
            b->Args({static_cast<std::int64_t>(kind), threads});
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
BENCHMARK(BM_ModelAlone)->Apply(models_and_threads)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);
BENCHMARK(BM_Pipeline)->Apply(models_and_threads)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);
BENCHMARK(BM_PipelineSteps)->Apply(models_and_threads)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);

BENCHMARK_MAIN();
