// A cancel asked while one long node runs ends the evaluation with CANCELLED soon after: each
// kind of long kernel (blurs and dilations in bands, the motion blur's samples, ONNX and
// TorchScript passes, sliced runs, resizes in planes and bands, library calls abandoned on a
// cancel: smoothing, triangulation, alignment, an ONNX session's building; a lookup table's
// writing) in one table. Every node here runs for far longer than the bound when it is not
// cancelled; the measured times go to the test's properties. After a cancel, an evaluation of
// the same kind (which waits for an abandoned call to end) gives the values of the direct call.
// A run that waits for another run (its session's build, its pass) sees its cancel while it
// waits. A program that returns while a call it abandoned still runs ends at once and cleanly
// (each kind of call the engine abandons, in a child process).
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <ATen/Context.h>
#include <ATen/TensorOperators.h>
#include <ATen/core/Tensor.h>
#include <ATen/ops/adaptive_avg_pool2d.h>
#include <ATen/ops/equal.h>
#include <ATen/ops/from_blob.h>
#include <ATen/ops/rand.h>
#include <ATen/ops/randint.h>
#include <ATen/ops/upsample_bicubic2d.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/cancellation.hpp"
#include "evaluation/alignment.hpp"
#include "evaluation/triangulation.hpp"
#include "inference/server/model_server.hpp"
#include "inference/server/quelt_model.hpp"
#include "quelt/evaluation/graph_evaluator.hpp"
#include "quelt/ops/handles.hpp"
#include "quelt/workload_management/world.hpp"
#include "tests/inference/server/server_test_support.hpp"

namespace {

using namespace quelt_test;
using quelt::computation_graph::GraphEvaluator;
using quelt::ml_core::ReturnCode;
using quelt::ops::OpHandle;
using quelt::ops::OpHandleList;
using Clock = std::chrono::steady_clock;

// Asks to stop `delay` after the first node (the source) is done, and keeps the moment.
class CancelAfterSource : public quelt::ml_core::ProgressCallback {
public:
    explicit CancelAfterSource(std::chrono::milliseconds delay) : delay_(delay) {}
    bool should_cancel() override { return requested_ && Clock::now() >= *requested_; }
    void on_progress() override {
        if (!requested_) requested_ = Clock::now() + delay_;
    }
    std::optional<Clock::time_point> requested() const { return requested_; }

private:
    std::chrono::milliseconds delay_;
    std::optional<Clock::time_point> requested_;
};

OpHandle source(const at::Tensor& image, quelt::ml_core::ColorFormatEnum format) {
    const at::Tensor dense = image.contiguous();
    auto memory = std::make_shared<quelt::RawMemoryObject>(
        dense.data_ptr(), quelt::ml_core::get_data_type(dense), format, quelt::ml_core::get_sizes(dense),
        OrderEnum::BCHW, ValueRangeEnum::UNKNOWN_VALUE_RANGE, quelt::ml_core::DeviceEnum::CPU, std::nullopt, true);
    return std::make_shared<quelt::ops::FromRawMemoryOp>(memory);
}

OpHandle image(std::int64_t height, std::int64_t width, int seed) {
    at::manual_seed(seed);
    return source(at::rand({1, 3, height, width}), ColorFormatEnum::RGB);
}

// A tensor of other sizes in `order`.
OpHandle values(const at::Tensor& tensor, OrderEnum order) {
    const at::Tensor dense = tensor.contiguous();
    auto memory = std::make_shared<quelt::RawMemoryObject>(
        dense.data_ptr(), quelt::ml_core::get_data_type(dense), ColorFormatEnum::ARBITRARY_CHANNELS,
        quelt::ml_core::get_sizes(dense), order, ValueRangeEnum::UNKNOWN_VALUE_RANGE, quelt::ml_core::DeviceEnum::CPU,
        std::nullopt, true);
    return std::make_shared<quelt::ops::FromRawMemoryOp>(memory);
}

// Smoothing has no public handle: its node under a plain one.
OpHandle smoothing(const OpHandle& sequence, int width) {
    return std::make_shared<quelt::ops::BaseOp>(
        std::make_shared<quelt::Smooth1D2ChannelsOp>(std::dynamic_pointer_cast<quelt::NodeOp>(sequence->node), width));
}

OpHandle resize(const OpHandle& input, std::int32_t height, std::int32_t width, quelt::ml_core::Interpolation mode) {
    return std::make_shared<quelt::ops::Interpolate2DOp>(input, height, width, mode, false, false);
}

// The evaluated result of `graph`, with a callback that never cancels (so that long calls run as
// they do when a cancel can reach them), as a tensor of `type`.
at::Tensor evaluated(const OpHandle& graph, at::ScalarType type = at::kFloat) {
    GraphEvaluator evaluator(graph);
    const auto [code, memory] = evaluator.evaluateToRawMemory(std::make_shared<quelt::ml_core::EmptyCallback>());
    EXPECT_EQ(code, ReturnCode::OK);
    if (!memory) return at::Tensor();
    return at::from_blob(memory->get_data_ptr(), memory->get_memory_sizes(), at::TensorOptions().dtype(type)).clone();
}

std::string text_of(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The convolutions of the chains and loops below: a run of a second or more at 512 x 512, and an
// ONNX session build of a second or more, so that each outlasts the cancel.
constexpr int kChainLength = 1500;
const std::string kChain = std::to_string(kChainLength) + " convolutions";

// ONNX: a chain of `count` 3x3 convolutions of eight channels between two of three.
std::vector<char> onnx_convolution_chain(int count) {
    auto model = onnx_model({{"image", onnx::TensorProto::FLOAT, {1, 3, -1, -1}}},
                            {{"out", onnx::TensorProto::FLOAT, {1, 3, -1, -1}}});
    at::manual_seed(5);
    add_float_initializer(model, "first", at::rand({8, 3, 3, 3}) * 0.1);
    add_float_initializer(model, "middle", at::rand({8, 8, 3, 3}) * 0.03);
    add_float_initializer(model, "last", at::rand({3, 8, 3, 3}) * 0.05);
    auto conv = [&](const std::string& in, const std::string& weight, const std::string& out) {
        auto* node = add_node(model, "Conv", {in, weight}, {out});
        add_int_attribute(node, "pads", {1, 1, 1, 1});
        add_int_attribute(node, "kernel_shape", {3, 3});
    };
    conv("image", "first", "c0");
    for (int i = 0; i < count; ++i) conv("c" + std::to_string(i), "middle", "c" + std::to_string(i + 1));
    conv("c" + std::to_string(count), "last", "out");
    return serialized(model);
}

// TorchScript: `count` 3x3 convolutions of eight channels in a loop.
std::vector<char> torchscript_convolution_loop(int count) {
    at::manual_seed(5);
    return torchscript_bytes(R"(
def forward(self, x):
    y = torch.conv2d(x, self.first, None, [1, 1], [1, 1])
    for i in range()" + std::to_string(count) +
                                 R"():
        y = torch.conv2d(y, self.middle, None, [1, 1], [1, 1])
    return torch.conv2d(y, self.last, None, [1, 1], [1, 1])
)",
                             {{"first", at::rand({8, 3, 3, 3}) * 0.1},
                              {"middle", at::rand({8, 8, 3, 3}) * 0.03},
                              {"last", at::rand({3, 8, 3, 3}) * 0.05}});
}

// TorchScript: one batched matrix product of about 10^11 multiply-adds, a single operator.
std::vector<char> torchscript_one_long_operator() {
    return torchscript_bytes(R"(
def forward(self, x):
    a = torch.ones([6, 2560, 2560]) * x.mean()
    return x + torch.bmm(a, a).sum() * 0.0
)");
}

class LongNodeCancel : public ModelFolder {
protected:
    OpHandle inference(const Exported& model, const OpHandle& input, basic_types::Backend backend,
                       std::optional<int> slices = std::nullopt) {
        quelt::ml_core::InferenceArgsCollection args = args_for(backend);
        if (slices) {
            args.mode = 2;
            args.sliced_args.emplace();
            args.sliced_args->slices = *slices;
            args.sliced_args->overlap = 8;
        }
        return std::make_shared<quelt::ops::InferenceOp>(model.record, OpHandleList{input}, args, 0,
                                                         model.folder.string());
    }
};

struct LongNode {
    std::string name;
    std::function<OpHandle()> graph;
    // On the time from the request to the evaluation's return.
    std::chrono::milliseconds bound = std::chrono::seconds(5);
    // Evaluates a node of the same kind right after the cancel and checks its result.
    std::function<void()> next = {};
};

TEST_F(LongNodeCancel, EachKindOfLongNodeStopsSoonAfterTheRequest) {
    const quelt::workload_management::QueltWorld world;
    const Exported onnx_chain =
        export_model(image_record("onnx_chain", PayloadKind::Onnx), onnx_convolution_chain(kChainLength));
    const Exported torch_loop =
        export_model(image_record("torch_loop", PayloadKind::TorchScript), torchscript_convolution_loop(kChainLength));
    const Exported torch_long =
        export_model(image_record("torch_long", PayloadKind::TorchScript), torchscript_one_long_operator());
    // Never run before its row: its first run builds its session. The same exported files in a
    // folder of their own are another model to the server (its key holds the payload folder), so
    // the chain is exported (and its session built by the export tool) once.
    const std::filesystem::path unbuilt_folder = folder_ / "unbuilt";
    std::filesystem::create_directories(unbuilt_folder);
    for (const auto& entry : std::filesystem::directory_iterator(onnx_chain.folder))
        if (entry.path().filename().string().rfind("onnx_chain", 0) == 0)
            std::filesystem::copy_file(entry.path(), unbuilt_folder / entry.path().filename());
    const Exported onnx_unbuilt{onnx_chain.record, unbuilt_folder};
    const std::filesystem::path table_file = folder_ / "table.cube";
    using quelt::ml_core::Interpolation;
    using std::chrono::seconds;
    // A short run of a model gives its result; the first loads it (building an ONNX session of
    // thousands of nodes takes seconds, which no cancel interrupts), so the rows time the runs.
    // Another seed gives an input the result cache does not hold, so that the model runs; another
    // size takes the runner's other way of running (its outputs not made beforehand).
    const auto short_run = [&](const Exported& model, basic_types::Backend backend, int seed = 9,
                               std::int64_t size = 8) {
        GraphEvaluator evaluator(inference(model, image(size, size, seed), backend));
        const auto [code, memory] = evaluator.evaluateToRawMemory(std::make_shared<quelt::ml_core::EmptyCallback>());
        EXPECT_EQ(code, ReturnCode::OK);
        ASSERT_TRUE(memory);
        EXPECT_EQ(memory->get_memory_sizes(), (std::vector<std::int64_t>{1, 3, size, size}));
    };
    short_run(onnx_chain, basic_types::ONNX_CPU_FP32);
    short_run(torch_loop, basic_types::TORCHSCRIPT_CPU_FP32);
    const std::vector<LongNode> cases = {
        {"Gaussian blur of 4001 taps at 3840 x 2160",
         [] { return std::make_shared<quelt::ops::GaussianBlurOp>(image(2160, 3840, 1), 4001); }},
        {"dilation by 4001 at 3840 x 2160",
         [] { return std::make_shared<quelt::ops::DilateOp>(image(2160, 3840, 2), 4001); }},
        {"erosion of 32-bit integers by 2001 (pooling) at 1920 x 1080",
         [] {
             at::manual_seed(3);
             return std::make_shared<quelt::ops::DilateOp>(
                 source(at::randint(0, 1000, {1, 3, 1080, 1920}, at::kInt), ColorFormatEnum::RGB), -2001);
         }},
        {"vector blur of 1024 samples at 3840 x 2160",
         [] {
             at::manual_seed(4);
             return std::make_shared<quelt::ops::VectorBlurForward>(
                 image(2160, 3840, 4),
                 source(at::rand({1, 2, 2160, 3840}) * 40 - 20, ColorFormatEnum::ARBITRARY_CHANNELS), 1024, 1, 1.0,
                 0.5);
         }},
        {"ONNX chain of " + kChain + " at 512 x 512",
         [&] { return inference(onnx_chain, image(512, 512, 5), basic_types::ONNX_CPU_FP32); }, seconds(5),
         [&] {
             short_run(onnx_chain, basic_types::ONNX_CPU_FP32, 18, 16);
             short_run(onnx_chain, basic_types::ONNX_CPU_FP32, 18);
         }},
        {"TorchScript loop of " + kChain + " at 512 x 512",
         [&] { return inference(torch_loop, image(512, 512, 6), basic_types::TORCHSCRIPT_CPU_FP32); }},
        {"TorchScript loop in 4 slices at 1024 x 512",
         [&] { return inference(torch_loop, image(1024, 512, 7), basic_types::TORCHSCRIPT_CPU_FP32, 4); }},
        {"TorchScript pass inside one long operator",
         [&] { return inference(torch_long, image(16, 16, 8), basic_types::TORCHSCRIPT_CPU_FP32); }},
        {"bicubic resize of 3840 x 2160 to 15360 x 8640 (in planes)",
         [] { return resize(image(2160, 3840, 10), 8640, 15360, Interpolation::BICUBIC); }, seconds(1),
         [] {
             at::manual_seed(20);
             const at::Tensor x = at::rand({1, 3, 540, 960});
             EXPECT_TRUE(
                 at::equal(evaluated(resize(source(x, ColorFormatEnum::RGB), 2160, 3840, Interpolation::BICUBIC)),
                           at::upsample_bicubic2d(x, {2160, 3840}, false)));
         }},
        {"area resize of 3840 x 2160 to 15360 x 8640 (in bands of rows)",
         [] { return resize(image(2160, 3840, 11), 8640, 15360, Interpolation::AREA); }, seconds(1),
         [] {
             at::manual_seed(21);
             const at::Tensor x = at::rand({1, 3, 540, 960});
             EXPECT_TRUE(at::equal(evaluated(resize(source(x, ColorFormatEnum::RGB), 2160, 3840, Interpolation::AREA)),
                                   at::adaptive_avg_pool2d(x, {2160, 3840})));
         }},
        {"area resize of 1920 x 1080 to 7681 x 4321 (windows that never repeat)",
         [] { return resize(image(1080, 1920, 12), 4321, 7681, Interpolation::AREA); }, seconds(1),
         [] {
             at::manual_seed(22);
             const at::Tensor x = at::rand({1, 3, 540, 960});
             EXPECT_TRUE(at::equal(evaluated(resize(source(x, ColorFormatEnum::RGB), 2161, 3841, Interpolation::AREA)),
                                   at::adaptive_avg_pool2d(x, {2161, 3841})));
         }},
        {"smoothing of 131072 pairs over 4001 taps",
         [] {
             at::manual_seed(13);
             return smoothing(values(at::rand({131072, 1, 2}), OrderEnum::CHW), 4001);
         },
         seconds(1),
         [] {
             at::manual_seed(23);
             const at::Tensor x = at::rand({16384, 1, 2});
             const QueltTensor direct = QueltTensor(x, OrderEnum::CHW, ColorFormatEnum::ARBITRARY_CHANNELS,
                                                    ValueRangeEnum::UNKNOWN_VALUE_RANGE)
                                            .smooth1d_two_channels(4097);
             EXPECT_TRUE(at::equal(evaluated(smoothing(values(x, OrderEnum::CHW), 4097)), direct.tensor));
         }},
        {"triangulation of 200000 points",
         [] {
             at::manual_seed(14);
             return std::make_shared<quelt::ops::TriangulatePointsOp>(
                 values(at::rand({200000, 2}) * 1000, OrderEnum::BC));
         },
         seconds(1),
         [] {
             at::manual_seed(24);
             const at::Tensor points = at::rand({40000, 2}) * 1000;
             const QueltTensor direct = quelt::ml_core::triangulate_points(QueltTensor(
                 points, OrderEnum::BC, ColorFormatEnum::ARBITRARY_CHANNELS, ValueRangeEnum::UNKNOWN_VALUE_RANGE));
             EXPECT_TRUE(at::equal(
                 evaluated(std::make_shared<quelt::ops::TriangulatePointsOp>(values(points, OrderEnum::BC)), at::kInt),
                 direct.tensor));
         }},
        {"alignment of two 1920 x 1080 images by 20000 features",
         [] {
             return std::make_shared<quelt::ops::AlignImagesOp>(image(1080, 1920, 15), image(1080, 1920, 16), 0.5f,
                                                                20000, 4);
         },
         seconds(1),
         [] {
             at::manual_seed(25);
             const at::Tensor a = at::rand({1, 3, 600, 600}), b = at::rand({1, 3, 600, 600});
             const auto image_of = [](const at::Tensor& t) {
                 return QueltTensor(t, OrderEnum::BCHW, ColorFormatEnum::RGB, ValueRangeEnum::UNKNOWN_VALUE_RANGE);
             };
             const QueltTensor direct = quelt::ml_core::align_images(image_of(a), image_of(b), 0.5f, 500, 4);
             EXPECT_TRUE(at::equal(evaluated(std::make_shared<quelt::ops::AlignImagesOp>(
                                       source(a, ColorFormatEnum::RGB), source(b, ColorFormatEnum::RGB), 0.5f, 500, 4)),
                                   direct.tensor));
         }},
        {"writing a lookup table of 256 entries a side",
         [&] {
             return std::make_shared<quelt::ops::SaveLUTCubeOp>(std::make_shared<quelt::ops::LutCubeOp>(256),
                                                                table_file.string(), 256);
         },
         seconds(1),
         [&] {
             // The cancelled writing left no partial table.
             EXPECT_FALSE(std::filesystem::exists(table_file));
             GraphEvaluator evaluator(std::make_shared<quelt::ops::SaveLUTCubeOp>(
                 std::make_shared<quelt::ops::LutCubeOp>(2), table_file.string(), 2));
             evaluator.evaluateToRawMemory(std::make_shared<quelt::ml_core::EmptyCallback>());
             EXPECT_EQ(text_of(table_file),
                       "TITLE \"Generated LUT\"\nLUT_3D_SIZE 2\nDOMAIN_MIN 0.0 0.0 0.0\nDOMAIN_MAX 1.0 1.0 1.0\n"
                       "0 0 0\n1 0 0\n0 1 0\n1 1 0\n0 0 1\n1 0 1\n0 1 1\n1 1 1\n");
         }},
        {"building the ONNX session of a chain of " + kChain,
         [&] { return inference(onnx_unbuilt, image(8, 8, 17), basic_types::ONNX_CPU_FP32); }, seconds(1),
         [&] { short_run(onnx_unbuilt, basic_types::ONNX_CPU_FP32); }},
    };
    for (const LongNode& c : cases) {
        SCOPED_TRACE(c.name);
        GraphEvaluator evaluator(c.graph());
        auto cancel = std::make_shared<CancelAfterSource>(std::chrono::milliseconds(300));
        const auto [code, memory] = evaluator.evaluateToRawMemory(cancel);
        const auto ended = Clock::now();
        EXPECT_EQ(code, ReturnCode::CANCELLED);
        EXPECT_FALSE(memory);
        ASSERT_TRUE(cancel->requested());
        const auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(ended - *cancel->requested());
        RecordProperty(c.name, std::to_string(latency.count()) + " ms");
        EXPECT_LT(latency, c.bound);
        if (c.next) c.next();
    }
    // The models stay usable after the cancels (the long operator's pass, still ending on its
    // own, is waited for when the world unloads its model).
    short_run(onnx_chain, basic_types::ONNX_CPU_FP32);
    short_run(torch_loop, basic_types::TORCHSCRIPT_CPU_FP32);
}

// Asks to stop once released, and at the latest 5 s after it was made (so that a run that waits
// for its lock in vain fails the test in seconds).
class Release : public quelt::ml_core::ProgressCallback {
public:
    bool should_cancel() override { return released.load() || Clock::now() >= latest_; }
    void on_progress() override {}
    std::atomic<bool> released{false};

private:
    Clock::time_point latest_ = Clock::now() + std::chrono::seconds(5);
};

// A run that waits for the model server, held by another thread's run (a session's build, a
// pass), or for its model, held by a pass run beside the server, sees its cancel while it waits:
// CANCELLED soon after the request, while the other run still goes on. The passes of the other
// runs are long and are released (cancelled) once the waiting run has returned.
TEST_F(LongNodeCancel, ACancelIsSeenWhileTheRunWaitsForAnotherRun) {
    const quelt::workload_management::QueltWorld world;
    const Exported tiny = export_model(image_record("tiny", PayloadKind::Onnx), onnx_image_affine());
    const Exported onnx_chain =
        export_model(image_record("onnx_chain", PayloadKind::Onnx), onnx_convolution_chain(kChainLength));
    const Exported torch_loop =
        export_model(image_record("torch_loop", PayloadKind::TorchScript), torchscript_convolution_loop(kChainLength));
    const auto evaluate = [](const OpHandle& graph, std::shared_ptr<quelt::ml_core::ProgressCallback> callback) {
        GraphEvaluator evaluator(graph);
        return evaluator.evaluateToRawMemory(std::move(callback)).first;
    };
    const auto uncancelled = std::make_shared<quelt::ml_core::EmptyCallback>();
    const auto torch_pass = [&](const std::shared_ptr<Release>& release) {
        return evaluate(inference(torch_loop, image(256, 256, 33), basic_types::TORCHSCRIPT_CPU_FP32), release);
    };
    // The model's own pass, not through the server: it holds the model's lock alone.
    const auto torch_pass_beside_the_server = [&](const std::shared_ptr<Release>& release) {
        auto server = quelt::workload_management::get_model_server().get_impl();
        const auto model = server->find_model(*server->register_model_from_bytes(torch_loop.record, torch_loop.folder));
        const quelt::ml_core::CancelScope scope(release.get());
        try {
            model->forward({QueltIValue(rgb_image(256, 256, 31))}, args_for(basic_types::TORCHSCRIPT_CPU_FP32));
        } catch (const quelt::ml_core::InterruptCancelException&) {
            return ReturnCode::CANCELLED;
        }
        return ReturnCode::OK;
    };
    struct Waiting {
        std::string name;
        // The other thread's run, which holds a lock for seconds (until released, for a pass).
        std::function<ReturnCode(const std::shared_ptr<Release>&)> other;
        // The run that waits, cancelled 50 ms after its input is made.
        std::function<OpHandle()> waiting;
    };
    const std::vector<Waiting> cases = {
        // The tiny model is not registered yet: its registration waits.
        {"another model's session build, while the model registers",
         [&](const std::shared_ptr<Release>&) {
             return evaluate(inference(onnx_chain, image(8, 8, 30), basic_types::ONNX_CPU_FP32), uncancelled);
         },
         [&] { return inference(tiny, image(8, 8, 32), basic_types::ONNX_CPU_FP32); }},
        {"another model's pass", torch_pass,
         [&] { return inference(tiny, image(8, 8, 34), basic_types::ONNX_CPU_FP32); }},
        {"a pass of the same model beside the server", torch_pass_beside_the_server,
         [&] { return inference(torch_loop, image(8, 8, 35), basic_types::TORCHSCRIPT_CPU_FP32); }},
    };
    for (const Waiting& c : cases) {
        SCOPED_TRACE(c.name);
        auto release = std::make_shared<Release>();
        std::future<ReturnCode> other = std::async(std::launch::async, c.other, release);
        // Time for the other run to take the lock.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        auto cancel = std::make_shared<CancelAfterSource>(std::chrono::milliseconds(50));
        const ReturnCode code = evaluate(c.waiting(), cancel);
        const auto ended = Clock::now();
        const bool other_running = other.wait_for(std::chrono::milliseconds(0)) == std::future_status::timeout;
        release->released = true;
        EXPECT_EQ(code, ReturnCode::CANCELLED);
        ASSERT_TRUE(cancel->requested());
        const auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(ended - *cancel->requested());
        RecordProperty(c.name, std::to_string(latency.count()) + " ms");
        EXPECT_LT(latency.count(), 1000);
        EXPECT_TRUE(other_running) << "the other run ended before the cancel was seen";
        EXPECT_NE(other.get(), ReturnCode::ERROR);
        // The cancelled run's model runs as before.
        EXPECT_EQ(evaluate(c.waiting(), uncancelled), ReturnCode::OK);
    }
}

// How a child process ended, and its output.
struct ChildEnd {
    std::string output;
    int wait_status = 0;
    Clock::time_point ended;  // when it had been reaped
};

ChildEnd run_child(const std::vector<std::string>& arguments) {
    ChildEnd end;
    int pipe_ends[2];
    if (pipe(pipe_ends) != 0) return end;
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls until exec: the test process has threads.
        dup2(pipe_ends[1], 1);
        dup2(pipe_ends[1], 2);
        close(pipe_ends[0]);
        close(pipe_ends[1]);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(pipe_ends[1]);
    char buffer[4096];
    ssize_t n;
    while ((n = read(pipe_ends[0], buffer, sizeof buffer)) > 0) end.output.append(buffer, static_cast<std::size_t>(n));
    close(pipe_ends[0]);
    waitpid(pid, &end.wait_status, 0);
    end.ended = Clock::now();
    return end;
}

// The moment the child printed as "returned <steady clock count>", if it did.
std::optional<Clock::time_point> returned_at(const std::string& output) {
    const auto at = output.find("returned ");
    if (at == std::string::npos) return std::nullopt;
    return Clock::time_point(std::chrono::nanoseconds(std::stoll(output.substr(at + 9))));
}

// The program (cancel_exit_case) evaluates a node whose call it abandons on a cancel and returns
// from main while the call still runs inside libtorch, oneDNN or onnxruntime: it exits with its
// own status 0, without a fault, and soon: the wait for the abandoned call is bounded (kExitWait,
// half a second) and the teardown of its world waits for nothing abandoned. Each kind of call the
// engine abandons: library kernels, a model run inside one long operator, a session's build.
TEST_F(LongNodeCancel, AProgramThatReturnsBesideAnAbandonedCallEndsAtOnceAndCleanly) {
    const Exported torch_long =
        export_model(image_record("torch_long", PayloadKind::TorchScript), torchscript_one_long_operator());
    const Exported onnx_chain =
        export_model(image_record("onnx_chain", PayloadKind::Onnx), onnx_convolution_chain(kChainLength));
    const auto record_of = [](const Exported& model, const std::string& name) {
        return std::vector<std::string>{"model", (model.folder / (name + ".model")).string(), model.folder.string()};
    };
    struct Case {
        std::string name;
        std::vector<std::string> arguments;
        int evaluations;
    };
    const std::vector<Case> cases = {
        {"smoothing of 1,000,000 pairs over 401 taps", {"smoothing"}, 1},
        {"bicubic resize of 3840 x 2160 to 15360 x 8640", {"bicubic"}, 1},
        {"the smoothing and the bicubic resize in one program", {"smoothing+bicubic"}, 2},
        {"a TorchScript pass inside one long operator", record_of(torch_long, "torch_long"), 1},
        {"the build of an ONNX session of " + kChain, record_of(onnx_chain, "onnx_chain"), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> arguments{CANCEL_EXIT_CASE_PROGRAM};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const ChildEnd end = run_child(arguments);
        EXPECT_TRUE(WIFEXITED(end.wait_status) && WEXITSTATUS(end.wait_status) == 0)
            << "wait status " << end.wait_status << "\n"
            << end.output;
        std::string codes;
        for (int i = 0; i < c.evaluations; ++i) codes += "code 2\n";
        EXPECT_EQ(end.output.substr(0, codes.size()), codes) << end.output;
        if (const std::optional<Clock::time_point> returned = returned_at(end.output)) {
            const auto exit_time = std::chrono::duration_cast<std::chrono::milliseconds>(end.ended - *returned);
            RecordProperty(c.name, std::to_string(exit_time.count()) + " ms");
            EXPECT_LT(exit_time.count(), 1500);
        } else {
            ADD_FAILURE() << "no return line\n" << end.output;
        }
    }
}

}  // namespace
