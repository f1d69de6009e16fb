// Image operations on large images: each operation evaluated as a node beside the library call
// a user would otherwise write on the same data, and beside a memcpy of the output where the
// operation is mostly moving memory. Compare rows of one run only (the machine may be loaded).
//
// Arguments of every row: the image height (1080 for 1920x1080, 2160 for 3840x2160) and the
// number of threads (1, or 0 for the libraries' own default of one per core); rows with a
// kernel size or mode take it first. The memcpy rows always run on one thread.
//
// An operation's engine row evaluates the node with its input node already holding the input
// (as after an earlier step of a graph), through the evaluator without the copy into raw
// memory; the boundary row (FromCVMatOp -> evaluateToRawMemory) measures that copy.
#include <ATen/core/Tensor.h>
#include <ATen/Parallel.h>
#include <ATen/Context.h>
#include <ATen/ops/empty.h>
#include <ATen/ops/empty_like.h>
#include <ATen/ops/flip.h>
#include <ATen/ops/from_blob.h>
#include <ATen/ops/ones.h>
#include <ATen/ops/rand.h>
#include <ATen/ops/randint.h>
#include <ATen/ops/upsample_bicubic2d.h>
#include <ATen/ops/upsample_bilinear2d.h>
#include <ATen/TensorOperators.h>
#include <benchmark/benchmark.h>

#include <cstring>
#include <map>
#include <memory>
#include <tuple>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "evaluation/graph_evaluator_impl.hpp"
#include "tensor/quelt_ivalue.hpp"
#include "tensor/quelt_tensor.hpp"
#include "bench/row_threads.hpp"
#include "quelt/evaluation/graph_evaluator.hpp"
#include "quelt/logging.hpp"
#include "quelt/ops/nodes.hpp"

namespace {

using quelt_bench::set_threads;

using namespace quelt;
using ml_core::ColorFormatEnum;
using ml_core::DataTypeEnum;
using ml_core::DeviceEnum;
using ml_core::Interpolation;
using ml_core::OrderEnum;
using ml_core::PADDING_MODE;
using ml_core::QueltTensor;
using ml_core::ValueRangeEnum;

std::int64_t width_of(std::int64_t height) { return height * 16 / 9; }

// Random images, made once per kind and size: float BCHW 0..1, RGB or (4 channels) ARGB,
// or bytes BHWC BGR 0..255.
const QueltTensor& float_image(std::int64_t height, std::int64_t channels = 3) {
    static std::map<std::pair<std::int64_t, std::int64_t>, QueltTensor> images;
    auto found = images.find({height, channels});
    if (found == images.end()) {
        at::manual_seed(7);
        const ColorFormatEnum format = channels == 4 ? ColorFormatEnum::ARGB : ColorFormatEnum::RGB;
        found = images
                    .emplace(std::make_pair(height, channels),
                             QueltTensor(at::rand({1, channels, height, width_of(height)}), OrderEnum::BCHW, format,
                                         ValueRangeEnum::ZERO_TO_ONE))
                    .first;
    }
    return found->second;
}

const QueltTensor& byte_image(std::int64_t height) {
    static std::map<std::int64_t, QueltTensor> images;
    auto found = images.find(height);
    if (found == images.end()) {
        at::manual_seed(7);
        found = images
                    .emplace(height, QueltTensor(at::randint(0, 256, {1, height, width_of(height), 3}, at::kByte),
                                                 OrderEnum::BHWC, ColorFormatEnum::BGR, ValueRangeEnum::ZERO_TO_255))
                    .first;
    }
    return found->second;
}

// A plane of a contiguous BCHW tensor as an OpenCV matrix sharing its memory.
cv::Mat plane(const at::Tensor& bchw, std::int64_t channel) {
    const int type = bchw.scalar_type() == at::kByte ? CV_8U : CV_32F;
    auto* base = static_cast<char*>(bchw.data_ptr()) + channel * bchw.size(2) * bchw.size(3) * bchw.element_size();
    return cv::Mat(static_cast<int>(bchw.size(2)), static_cast<int>(bchw.size(3)), type, base);
}

// A contiguous HWC view of a BHWC byte or float image as an OpenCV matrix.
cv::Mat hwc_mat(const at::Tensor& bhwc) {
    const int depth = bhwc.scalar_type() == at::kByte ? CV_8U : CV_32F;
    return cv::Mat(static_cast<int>(bhwc.size(1)), static_cast<int>(bhwc.size(2)),
                   CV_MAKETYPE(depth, static_cast<int>(bhwc.size(3))), bhwc.data_ptr());
}

// The source node of a graph whose result is set before each evaluation, so the evaluator
// runs only the nodes above it.
NodePtr source_node() {
    return std::make_shared<OnesOp>(std::vector<std::int64_t>{1, 3, 8, 8}, OrderEnum::BCHW, DeviceEnum::CPU,
                                    DataTypeEnum::FLOAT_32, ColorFormatEnum::RGB);
}

std::shared_ptr<NodeOp> as_node_op(const NodePtr& node) { return std::dynamic_pointer_cast<NodeOp>(node); }

// Evaluates `root` with `sources[i]` holding `inputs[i]`; returns the root's tensor.
QueltTensor evaluate(const NodePtr& root, const std::vector<NodePtr>& sources, const std::vector<QueltTensor>& inputs) {
    for (std::size_t i = 0; i < sources.size(); ++i)
        as_node_op(sources[i])->result = std::make_shared<ml_core::QueltIValue>(inputs[i]);
    const std::shared_ptr<NodeOp> node = as_node_op(root);
    node->result.reset();
    computation_graph::GraphEvaluatorImpl impl(node, false);
    const computation_graph::EvaluationResult result = impl.evaluate(nullptr);
    node->result.reset();
    return result.value.get_tensor();
}

void bytes_out(benchmark::State& state, const at::Tensor& out) {
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(out.nbytes()));
}

// Runs `body` (returning the output tensor) under the row's thread count, once before the
// timing: rows measure a step repeated on images of one size, as on the frames of a video,
// not the first touch of its memory.
template <typename Body>
void measure(benchmark::State& state, std::int64_t threads, Body body) {
    set_threads(threads);
    at::Tensor out = body();
    for (auto _ : state) {
        out = body();
        benchmark::DoNotOptimize(out.data_ptr());
        benchmark::ClobberMemory();
    }
    if (out.defined()) bytes_out(state, out);
}

void memcpy_of(benchmark::State& state, std::size_t bytes) {
    std::vector<char> from(bytes, 1), to(bytes, 0);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), bytes);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}

// ---- Gaussian blur, kernel size k (args: k, height, threads) ----
// The OpenCV rows of the blur and the dilation write into one output kept over iterations, as
// on the frames of a video (the engine's filters take their results from its block pool): a
// fresh output per call would measure the first touch of its pages, which on a loaded machine
// costs several times the filter and varies from run to run.

void BM_Blur_Engine(benchmark::State& state) {
    const QueltTensor& image = float_image(state.range(1));
    const NodePtr source = source_node();
    const NodePtr blur = std::make_shared<GaussianBlurOp>(source, static_cast<std::int32_t>(state.range(0)));
    measure(state, state.range(2), [&] { return evaluate(blur, {source}, {image}).tensor; });
}

void BM_Blur_OpenCV(benchmark::State& state) {
    const at::Tensor& image = float_image(state.range(1)).tensor;
    const int k = static_cast<int>(state.range(0));
    const at::Tensor out = at::empty_like(image);
    measure(state, state.range(2), [&] {
        for (std::int64_t c = 0; c < image.size(1); ++c) {
            cv::Mat target = plane(out, c);
            cv::GaussianBlur(plane(image, c), target, {k, k}, 0, 0, cv::BORDER_REPLICATE);
        }
        return out;
    });
}

// ---- Dilation, window size n (args: n, height, threads) ----

void BM_Dilate_Engine(benchmark::State& state) {
    const QueltTensor& image = float_image(state.range(1));
    const NodePtr source = source_node();
    const NodePtr dilate = std::make_shared<DilateOp>(source, static_cast<std::int32_t>(state.range(0)));
    measure(state, state.range(2), [&] { return evaluate(dilate, {source}, {image}).tensor; });
}

void BM_Dilate_OpenCV(benchmark::State& state) {
    const at::Tensor& image = float_image(state.range(1)).tensor;
    const int n = static_cast<int>(state.range(0));
    const cv::Mat window = cv::getStructuringElement(cv::MORPH_RECT, {n, n});
    const at::Tensor out = at::empty_like(image);
    measure(state, state.range(2), [&] {
        for (std::int64_t c = 0; c < image.size(1); ++c) {
            cv::Mat target = plane(out, c);
            cv::dilate(plane(image, c), target, window, {-1, -1}, 1, cv::BORDER_REPLICATE);
        }
        return out;
    });
}

// ---- Resize (args: percent of the side, height, threads) ----

std::pair<std::int32_t, std::int32_t> resized(std::int64_t height, std::int64_t percent) {
    return {static_cast<std::int32_t>(height * percent / 100),
            static_cast<std::int32_t>(width_of(height) * percent / 100)};
}

void BM_ResizeBytesBilinear_Engine(benchmark::State& state) {
    const QueltTensor& image = byte_image(state.range(1));
    const auto [h, w] = resized(state.range(1), state.range(0));
    const NodePtr source = source_node();
    const NodePtr resize = std::make_shared<Interpolate2DOp>(source, h, w, Interpolation::BILINEAR, false, false);
    measure(state, state.range(2), [&] { return evaluate(resize, {source}, {image}).tensor; });
}

void BM_ResizeBytesBilinear_OpenCV(benchmark::State& state) {
    const at::Tensor& image = byte_image(state.range(1)).tensor;
    const auto [h, w] = resized(state.range(1), state.range(0));
    measure(state, state.range(2), [&] {
        at::Tensor out = at::empty({1, h, w, 3}, at::kByte);
        cv::Mat target = hwc_mat(out);
        cv::resize(hwc_mat(image), target, {w, h}, 0, 0, cv::INTER_LINEAR);
        return out;
    });
}

// The library call that gives the engine's byte values: libtorch's bilinear resize of the
// image in floats, laid out as the bytes are (converted before the timing; cv::resize rounds
// bytes in fixed point and differs from it by one in some values).
void BM_ResizeBytesBilinear_LibtorchFloat(benchmark::State& state) {
    const at::Tensor floats = byte_image(state.range(1)).tensor.permute({0, 3, 1, 2}).to(at::kFloat);
    const auto [h, w] = resized(state.range(1), state.range(0));
    measure(state, state.range(2), [&] { return at::upsample_bilinear2d(floats, {h, w}, false); });
}

// Float resize, bilinear (mode 2) or bicubic (mode 3) (args: mode, height, threads), to 150 %.
void BM_ResizeFloat_Engine(benchmark::State& state) {
    const QueltTensor& image = float_image(state.range(1));
    const auto [h, w] = resized(state.range(1), 150);
    const NodePtr source = source_node();
    const NodePtr resize =
        std::make_shared<Interpolate2DOp>(source, h, w, static_cast<Interpolation>(state.range(0)), false, false);
    measure(state, state.range(2), [&] { return evaluate(resize, {source}, {image}).tensor; });
}

void BM_ResizeFloat_Libtorch(benchmark::State& state) {
    const at::Tensor& image = float_image(state.range(1)).tensor;
    const auto [h, w] = resized(state.range(1), 150);
    const bool bicubic = state.range(0) == static_cast<std::int64_t>(Interpolation::BICUBIC);
    measure(state, state.range(2), [&] {
        return bicubic ? at::upsample_bicubic2d(image, {h, w}, false) : at::upsample_bilinear2d(image, {h, w}, false);
    });
}

// ---- Byte BGR BHWC -> float RGB BCHW 0..1 (args: height, threads) ----

// The chain built from single conversion nodes, or one PrepareForHostCopyOP (arg 0: 0 or 1).
void BM_ConvertChain_Engine(benchmark::State& state) {
    const QueltTensor& image = byte_image(state.range(1));
    const NodePtr source = source_node();
    NodePtr root;
    if (state.range(0) == 0) {
        root = std::make_shared<EnsureOrderOp>(source, OrderEnum::BCHW);
        root = std::make_shared<ToColorOp>(root, ColorFormatEnum::RGB);
        root = std::make_shared<ToTypeOp>(root, DataTypeEnum::FLOAT_32);
        root = std::make_shared<ToValueRangeOp>(root, ValueRangeEnum::ZERO_TO_ONE);
    } else {
        root = std::make_shared<PrepareForHostCopyOP>(source, DataTypeEnum::FLOAT_32, ColorFormatEnum::RGB,
                                                      OrderEnum::BCHW, ValueRangeEnum::ZERO_TO_ONE, DeviceEnum::CPU);
    }
    measure(state, state.range(2), [&] { return evaluate(root, {source}, {image}).tensor.contiguous(); });
}

void BM_ConvertChain_FusedConvert(benchmark::State& state) {
    const QueltTensor& image = byte_image(state.range(0));
    measure(state, state.range(1), [&] {
        return image.convert(DataTypeEnum::FLOAT_32, ValueRangeEnum::ZERO_TO_ONE, OrderEnum::BCHW, ColorFormatEnum::RGB)
            .tensor;
    });
}

void BM_ConvertChain_Memcpy(benchmark::State& state) {
    memcpy_of(state, static_cast<std::size_t>(state.range(0) * width_of(state.range(0)) * 3 * 4));
}

// ---- A float image in through FromCVMatOp and out to raw memory (args: height, threads) ----

const cv::Mat& float_mat(std::int64_t height) {
    static std::map<std::int64_t, cv::Mat> mats;
    auto found = mats.find(height);
    if (found == mats.end()) {
        cv::Mat mat(static_cast<int>(height), static_cast<int>(width_of(height)), CV_32FC3);
        cv::randu(mat, 0.0f, 1.0f);
        found = mats.emplace(height, mat).first;
    }
    return found->second;
}

// Building the node (which hashes the matrix's content) and evaluating it to raw memory.
void BM_Boundary_Engine(benchmark::State& state) {
    const cv::Mat& mat = float_mat(state.range(0));
    set_threads(state.range(1));
    for (auto _ : state) {
        const auto handle = std::make_shared<ops::BaseOp>(std::make_shared<FromCVMatOp>(mat));
        computation_graph::GraphEvaluator evaluator(handle);
        auto [code, memory] = evaluator.evaluateToRawMemory();
        benchmark::DoNotOptimize(memory.get());
        if (code != ml_core::ReturnCode::OK) state.SkipWithError("evaluation failed");
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(mat.total() * mat.elemSize()));
}

// The HWC matrix copied into a fresh BCHW block.
void BM_Boundary_TransposingCopy(benchmark::State& state) {
    const cv::Mat& mat = float_mat(state.range(0));
    const at::Tensor hwc = at::from_blob(mat.data, {1, mat.rows, mat.cols, 3}, at::kFloat);
    measure(state, state.range(1), [&] { return hwc.permute({0, 3, 1, 2}).contiguous(); });
}

void BM_Boundary_Memcpy(benchmark::State& state) {
    memcpy_of(state, static_cast<std::size_t>(state.range(0) * width_of(state.range(0)) * 3 * 4));
}

// ---- A float image in through FromRawMemoryOp and out to raw memory (args: height, threads) ----

// With a hash the caller gave, and with none (the all-zero hash): then the node's hash, asked for
// the result's metadata, reads the block's bytes for their content hash.
void raw_memory_boundary(benchmark::State& state, bool hashed) {
    const cv::Mat& mat = float_mat(state.range(0));
    const std::vector<std::int64_t> sizes{1, 3, mat.rows, mat.cols};
    const ml_core::QueltHash given = hashed ? ml_core::QueltHash("the caller's frame") : ml_core::QueltHash();
    const RawMemoryMetadata metadata(OrderEnum::BCHW, DataTypeEnum::FLOAT_32, ColorFormatEnum::RGB,
                                     ValueRangeEnum::ZERO_TO_ONE, sizes, given, DeviceEnum::CPU);
    set_threads(state.range(1));
    for (auto _ : state) {
        const auto memory = std::make_shared<RawMemoryObject>(mat.data, metadata, false);
        const auto handle = std::make_shared<ops::BaseOp>(std::make_shared<FromRawMemoryOp>(memory));
        computation_graph::GraphEvaluator evaluator(handle);
        auto [code, result] = evaluator.evaluateToRawMemory();
        benchmark::DoNotOptimize(result.get());
        if (code != ml_core::ReturnCode::OK) state.SkipWithError("evaluation failed");
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(mat.total() * mat.elemSize()));
}

void BM_BoundaryRawMemory_EngineHashGiven(benchmark::State& state) { raw_memory_boundary(state, true); }
void BM_BoundaryRawMemory_EngineContentHashed(benchmark::State& state) { raw_memory_boundary(state, false); }

// ---- Flip, pad, alpha compositing on float BCHW (args: height, threads) ----

void BM_Flip_Engine(benchmark::State& state) {
    const QueltTensor& image = float_image(state.range(0));
    const NodePtr source = source_node();
    const NodePtr flip = std::make_shared<FlipOp>(source, 3);
    measure(state, state.range(1), [&] { return evaluate(flip, {source}, {image}).tensor.contiguous(); });
}

void BM_Flip_Libtorch(benchmark::State& state) {
    const at::Tensor& image = float_image(state.range(0)).tensor;
    measure(state, state.range(1), [&] { return at::flip(image, {3}); });
}

constexpr std::int64_t kPad = 32;

void BM_Pad_Engine(benchmark::State& state) {
    const QueltTensor& image = float_image(state.range(0));
    const NodePtr source = source_node();
    const NodePtr pad =
        std::make_shared<PadOp>(source, std::vector<std::int64_t>{kPad, kPad, kPad, kPad}, PADDING_MODE::REPLICATE);
    measure(state, state.range(1), [&] { return evaluate(pad, {source}, {image}).tensor.contiguous(); });
}

void BM_Pad_OpenCV(benchmark::State& state) {
    const at::Tensor& image = float_image(state.range(0)).tensor;
    measure(state, state.range(1), [&] {
        at::Tensor out = at::empty({1, 3, image.size(2) + 2 * kPad, image.size(3) + 2 * kPad});
        for (std::int64_t c = 0; c < 3; ++c) {
            cv::Mat target = plane(out, c);
            cv::copyMakeBorder(plane(image, c), target, kPad, kPad, kPad, kPad, cv::BORDER_REPLICATE);
        }
        return out;
    });
}

void BM_AlphaOver_Engine(benchmark::State& state) {
    const QueltTensor& canvas = float_image(state.range(0));
    const QueltTensor& over = float_image(state.range(0), 4);
    const NodePtr canvas_node = source_node(), over_node = source_node();
    const NodePtr alpha_over = std::make_shared<AlphaOverOp>(canvas_node, over_node);
    measure(state, state.range(1), [&] {
        return evaluate(alpha_over, {canvas_node, over_node}, {canvas, over}).tensor.contiguous();
    });
}

void BM_AlphaOver_Libtorch(benchmark::State& state) {
    const at::Tensor& canvas = float_image(state.range(0)).tensor;
    const at::Tensor& over = float_image(state.range(0), 4).tensor;
    measure(state, state.range(1), [&] {
        const at::Tensor alpha = over.slice(1, 0, 1);
        return canvas * (1 - alpha) + over.slice(1, 1, 4) * alpha;
    });
}

void BM_Image_Memcpy(benchmark::State& state) {
    memcpy_of(state, static_cast<std::size_t>(state.range(0) * width_of(state.range(0)) * 3 * 4));
}

// ---- The evaluator's fixed cost per node: 100 additions on a 1x3x8x8 tensor ----
// (args: log level 2 = info or 3 = warning)

void BM_PerNode_Engine(benchmark::State& state) {
    set_threads(1);
    NodePtr root = source_node();
    const NodePtr source = root;
    for (int i = 0; i < 100; ++i) root = std::make_shared<AddOp>(root, 1.0);
    const QueltTensor ones(at::ones({1, 3, 8, 8}), OrderEnum::BCHW, ColorFormatEnum::RGB, ValueRangeEnum::ZERO_TO_ONE);
    Logging::logger.setLoggingLevel(static_cast<spdlog::level::level_enum>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(evaluate(root, {source}, {ones}).tensor.data_ptr());
    Logging::logger.setLoggingLevel(spdlog::level::warn);
    state.counters["us_per_node"] = benchmark::Counter(static_cast<double>(state.iterations()) * 100,
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_PerNode_Libtorch(benchmark::State& state) {
    set_threads(1);
    const at::Tensor ones = at::ones({1, 3, 8, 8});
    for (auto _ : state) {
        at::Tensor t = ones;
        for (int i = 0; i < 100; ++i) t = t.add(1.0, 1);
        benchmark::DoNotOptimize(t.data_ptr());
    }
    state.counters["us_per_node"] = benchmark::Counter(static_cast<double>(state.iterations()) * 100,
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Heights and thread counts of the image rows.
void images(benchmark::internal::Benchmark* b) { b->ArgsProduct({{1080, 2160}, {1, 0}}); }
template <std::int64_t... Values>
void first_arg(benchmark::internal::Benchmark* b) {
    b->ArgsProduct({{Values...}, {1080, 2160}, {1, 0}});
}

}  // namespace

#define QUELT_IMAGE_ROW(name, apply) BENCHMARK(name)->Apply(apply)->Unit(benchmark::kMillisecond)->UseRealTime()

QUELT_IMAGE_ROW(BM_Blur_Engine, (first_arg<5, 15, 31>));
QUELT_IMAGE_ROW(BM_Blur_OpenCV, (first_arg<5, 15, 31>));
QUELT_IMAGE_ROW(BM_Dilate_Engine, (first_arg<5, 15>));
QUELT_IMAGE_ROW(BM_Dilate_OpenCV, (first_arg<5, 15>));
QUELT_IMAGE_ROW(BM_ResizeBytesBilinear_Engine, (first_arg<50, 150>));
QUELT_IMAGE_ROW(BM_ResizeBytesBilinear_OpenCV, (first_arg<50, 150>));
QUELT_IMAGE_ROW(BM_ResizeBytesBilinear_LibtorchFloat, (first_arg<50, 150>));
QUELT_IMAGE_ROW(BM_ResizeFloat_Engine, (first_arg<2, 3>));
QUELT_IMAGE_ROW(BM_ResizeFloat_Libtorch, (first_arg<2, 3>));
QUELT_IMAGE_ROW(BM_ConvertChain_Engine, (first_arg<0, 1>));
QUELT_IMAGE_ROW(BM_ConvertChain_FusedConvert, images);
QUELT_IMAGE_ROW(BM_ConvertChain_Memcpy, [](benchmark::internal::Benchmark* b) { b->Arg(1080)->Arg(2160); });
QUELT_IMAGE_ROW(BM_Boundary_Engine, images);
QUELT_IMAGE_ROW(BM_Boundary_TransposingCopy, images);
QUELT_IMAGE_ROW(BM_Boundary_Memcpy, [](benchmark::internal::Benchmark* b) { b->Arg(1080)->Arg(2160); });
QUELT_IMAGE_ROW(BM_BoundaryRawMemory_EngineHashGiven, images);
QUELT_IMAGE_ROW(BM_BoundaryRawMemory_EngineContentHashed, images);
QUELT_IMAGE_ROW(BM_Flip_Engine, images);
QUELT_IMAGE_ROW(BM_Flip_Libtorch, images);
QUELT_IMAGE_ROW(BM_Pad_Engine, images);
QUELT_IMAGE_ROW(BM_Pad_OpenCV, images);
QUELT_IMAGE_ROW(BM_AlphaOver_Engine, images);
QUELT_IMAGE_ROW(BM_AlphaOver_Libtorch, images);
QUELT_IMAGE_ROW(BM_Image_Memcpy, [](benchmark::internal::Benchmark* b) { b->Arg(1080)->Arg(2160); });
BENCHMARK(BM_PerNode_Engine)->Arg(2)->Arg(3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PerNode_Libtorch)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
