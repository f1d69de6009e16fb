// The runs of the inference node, the saved-tensor node and the debugging nodes, evaluated
// through the public handles and the graph evaluator, on models exported with
// quelt-export-model.
#include <gtest/gtest.h>

#include <ATen/Context.h>
#include <ATen/TensorOperators.h>
#include <ATen/core/Tensor.h>
#include <ATen/ops/allclose.h>
#include <ATen/ops/from_blob.h>
#include <ATen/ops/rand.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tensor/saved_tensor.hpp"
#include "inference/server/model_server.hpp"
#include "quelt/core/error.hpp"
#include "quelt/evaluation/graph_evaluator.hpp"
#include "quelt/logging.hpp"
#include "quelt/ops/handles.hpp"
#include "quelt/workload_management/world.hpp"
#include "tests/core/refusal.hpp"
#include "tests/inference/server/server_test_support.hpp"
#include "tests/log_level.hpp"

namespace {

using namespace quelt_test;
using quelt::computation_graph::GraphEvaluator;
using quelt::ml_core::ReturnCode;
using quelt::ops::BaseOp;
using quelt::ops::OpHandle;
using quelt::ops::OpHandleList;
using quelt::workload_management::QueltWorld;

// The image as a source handle (the memory block owns a copy of the data).
OpHandle source(const QueltTensor& image) {
    at::Tensor dense = image.tensor.contiguous();
    auto memory = std::make_shared<quelt::RawMemoryObject>(
        dense.data_ptr(), quelt::ml_core::get_data_type(dense), image.color_format, quelt::ml_core::get_sizes(dense),
        image.order, image.value_range, quelt::ml_core::DeviceEnum::CPU, std::nullopt, true);
    return std::make_shared<quelt::ops::FromRawMemoryOp>(memory);
}

// The root's tensor, evaluated; the raw memory is read back as floats in its own sizes.
at::Tensor evaluate(const OpHandle& root) {
    GraphEvaluator evaluator(root);
    const auto [code, memory] = evaluator.evaluateToRawMemory();
    EXPECT_EQ(code, ReturnCode::OK);
    if (!memory) return at::Tensor();
    return at::from_blob(memory->get_data_ptr(), memory->get_memory_sizes(), at::kFloat).clone();
}

class InferenceRuns : public ModelFolder {
protected:
    OpHandle inference(const Exported& model, OpHandleList inputs, basic_types::Backend backend, int index = 0) {
        return std::make_shared<quelt::ops::InferenceOp>(model.record, inputs, args_for(backend), index,
                                                         model.folder.string());
    }
};

// Both runners through the public interface: an image source, the inference handle and the
// evaluator's raw memory.
TEST_F(InferenceRuns, BothRunnersThroughTheEvaluator) {
    QueltWorld world;
    const QueltTensor x = rgb_image(5, 7);
    const Exported ts = export_model(image_record("ts_affine", PayloadKind::TorchScript), torchscript_affine());
    const Exported onnx = export_model(image_record("onnx_affine", PayloadKind::Onnx), onnx_image_affine(), true);
    EXPECT_TRUE(
        at::allclose(evaluate(inference(ts, {source(x)}, basic_types::TORCHSCRIPT_CPU_FP32)), x.tensor * 2 + 1));
    EXPECT_TRUE(at::allclose(evaluate(inference(onnx, {source(x)}, basic_types::ONNX_CPU_FP32)), x.tensor * 2 + 1));
}

// Two outputs of one model run taken by two nodes: the model runs once. A later graph with an
// equal node takes its output from the cache while its queue is built: neither the model nor the
// node's input runs.
TEST_F(InferenceRuns, OneModelRunForEveryOutputAndLaterGraphs) {
    QueltWorld world;
    const Exported model =
        export_model(image_record("two_outputs", PayloadKind::TorchScript, "", 2), torchscript_bytes(R"(
def forward(self, x):
    return x * 2.0 + 1.0, x * 3.0
)"));
    const QueltTensor x = rgb_image(4, 4);
    const OpHandle input = source(x);
    const quelt_test::LogLevel info;  // the lines read here are diagnostics
    quelt::Logging::CaptureLog capture(0);
    const OpHandle first = inference(model, {input}, basic_types::TORCHSCRIPT_CPU_FP32, 0);
    const OpHandle second = inference(model, {input}, basic_types::TORCHSCRIPT_CPU_FP32, 1);
    EXPECT_TRUE(at::allclose(evaluate(std::make_shared<quelt::ops::AddOp>(first, second)), x.tensor * 5 + 1));
    EXPECT_EQ(count_lines(capture, "not cached in model server, compute..."), 1);
    EXPECT_EQ(count_lines(capture, "found entry in model server"), 1);

    capture.clear();
    const OpHandle later = inference(model, {source(x)}, basic_types::TORCHSCRIPT_CPU_FP32, 1);
    EXPECT_TRUE(quelt::util::has_cached_value(later));
    EXPECT_TRUE(at::allclose(evaluate(later), x.tensor * 3));
    EXPECT_EQ(count_lines(capture, "not cached in model server, compute..."), 0);
    EXPECT_EQ(count_lines(capture, "found entry in model server"), 0);
}

// An input that breaks the model's size rules: at the default log level, the standard error holds
// the complete refusal once and nothing else (the rules checked are traced at debug level).
TEST_F(InferenceRuns, ASizeRefusalWritesItsCompleteTextOnceToStandardError) {
    QueltWorld world;
    const std::string rules =
        "input_sizes { min: -1 max: 1 } input_sizes { min: 3 max: 3 } input_sizes { min: 2 max: -1 } "
        "input_sizes { modulo_by: 4 min: -1 max: 64 }";
    const Exported model = export_model(image_record("bounded", PayloadKind::TorchScript, rules), torchscript_affine());
    struct Case {
        const char* name;
        std::int64_t height, width;
        std::string text;
    };
    const Case cases[] = {
        {"above a bound", 4, 68,
         "sizes check failed: input 0 ('x') of model bounded has the sizes [1, 3, 4, 68]: size 68 of dimension 3 is "
         "above 64"},
        {"below a bound", 1, 8,
         "sizes check failed: input 0 ('x') of model bounded has the sizes [1, 3, 1, 8]: size 1 of dimension 2 is "
         "below 2"},
        {"not divisible", 4, 6,
         "sizes check failed: input 0 ('x') of model bounded has the sizes [1, 3, 4, 6]: size 6 of dimension 3 is "
         "not divisible by 4"},
    };
    const quelt_test::LogLevel default_level(spdlog::level::warn);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GraphEvaluator evaluator(
            inference(model, {source(rgb_image(c.height, c.width))}, basic_types::TORCHSCRIPT_CPU_FP32));
        ::testing::internal::CaptureStderr();
        try {
            evaluator.evaluateToRawMemory();
            ADD_FAILURE() << "no refusal";
        } catch (const quelt::ml_core::MessageToUserException& error) {
            EXPECT_EQ(error.what(), c.text);
        }
        const std::string written = ::testing::internal::GetCapturedStderr();
        const std::string line = "[error] " + c.text + "\n";
        EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 1) << written;
        EXPECT_TRUE(written.size() >= line.size() &&
                    written.compare(written.size() - line.size(), line.size(), line) == 0)
            << written;
    }
}

TEST_F(InferenceRuns, WithoutAWorldTheRunFails) {
    const Exported model = export_model(image_record("ts_affine", PayloadKind::TorchScript), torchscript_affine());
    const OpHandle node = inference(model, {source(rgb_image(4, 4))}, basic_types::TORCHSCRIPT_CPU_FP32);
    GraphEvaluator evaluator(node);
    expect_refusal<std::runtime_error>([&] { evaluator.evaluateToRawMemory(); },
                                       "Please add QueltWorld at the beginning of main function.");
}

// The saved tensor reads back as it was written; a file that cannot be written fails the run.
TEST_F(InferenceRuns, SaveToFile) {
    const QueltTensor x = rgb_image(3, 2);
    const quelt::ml_core::QueltHash key(5, 6, 7, 8);
    const std::string file = (folder_ / "saved.bin").string();
    const OpHandle saved = std::make_shared<quelt::ops::SaveToFileOp>(source(x), file, key);
    EXPECT_TRUE(at::allclose(evaluate(saved), x.tensor));
    const quelt::ml_core::SavedTensor back = quelt::ml_core::load_saved_tensor(file, key);
    EXPECT_TRUE(back.tensor.equal(x.tensor));
    EXPECT_EQ(back.order, OrderEnum::BCHW);
    EXPECT_EQ(back.color_format, ColorFormatEnum::RGB);

    write_file(folder_ / "plain", {'x'});
    const OpHandle unwritable =
        std::make_shared<quelt::ops::SaveToFileOp>(source(x), (folder_ / "plain" / "saved.bin").string(), key);
    GraphEvaluator evaluator(unwritable);
    EXPECT_THROW(evaluator.evaluateToRawMemory(), std::exception);
}

// The debugging nodes pass their input on; the value printer logs its label and values at error
// level, so they show whatever level is set, and writes nothing to the standard output; the image
// view skips its window without a display.
TEST_F(InferenceRuns, DebuggingNodesPassTheirInput) {
    const QueltTensor x = rgb_image(3, 3);
    quelt::Logging::CaptureLog capture(0);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(at::allclose(evaluate(std::make_shared<quelt::ops::DebugValueOp>(source(x), "values")), x.tensor));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    std::ostringstream values;
    at::print(values, x.tensor, 80);
    for (const std::string& text : {std::string("values:"), values.str()}) {
        const auto entries = capture.entries();
        const auto line = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.text == text; });
        ASSERT_NE(line, entries.end()) << text;
        EXPECT_EQ(line->level, spdlog::level::err);
    }

    const char* display = std::getenv("DISPLAY");
    const std::string saved_display = display ? display : "";
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    testing::internal::CaptureStdout();
    EXPECT_TRUE(at::allclose(evaluate(std::make_shared<quelt::ops::DebugImageOp>(source(x), "view")), x.tensor));
    const std::string printed = testing::internal::GetCapturedStdout();
    if (!saved_display.empty()) ::setenv("DISPLAY", saved_display.c_str(), 1);
    EXPECT_EQ(printed, "");
    EXPECT_TRUE(capture.contains("[1, 3, 3, 3]\nmin: ", spdlog::level::warn));
    EXPECT_TRUE(capture.contains("no display to show view on, window skipped", spdlog::level::warn));
}

TEST_F(InferenceRuns, SleepWaitsOnlyForPositiveTimes) {
    const QueltTensor x = rgb_image(2, 2);
    for (const int milliseconds : {0, -5, 30}) {
        const auto node = std::make_shared<quelt::SleepAndPassTensor>(
            std::dynamic_pointer_cast<quelt::NodeOp>(source(x)->node), milliseconds);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(at::allclose(evaluate(std::make_shared<BaseOp>(node)), x.tensor));
        const auto waited = std::chrono::steady_clock::now() - start;
        if (milliseconds > 0) {
            EXPECT_GE(waited, std::chrono::milliseconds(milliseconds));
        }
    }
}

// Asks to stop once `after` has passed since it was made.
class CancelAfter : public quelt::ml_core::ProgressCallback {
public:
    explicit CancelAfter(std::chrono::milliseconds after) : deadline_(std::chrono::steady_clock::now() + after) {}
    bool should_cancel() override { return std::chrono::steady_clock::now() >= deadline_; }
    void on_progress() override {}

private:
    std::chrono::steady_clock::time_point deadline_;
};

TEST_F(InferenceRuns, ACancelEndsASleepInsideItsWait) {
    const auto node = std::make_shared<quelt::SleepAndPassTensor>(
        std::dynamic_pointer_cast<quelt::NodeOp>(source(rgb_image(2, 2))->node), std::numeric_limits<int>::max());
    GraphEvaluator evaluator(std::make_shared<BaseOp>(node));
    const auto start = std::chrono::steady_clock::now();
    const auto [code, memory] =
        evaluator.evaluateToRawMemory(std::make_shared<CancelAfter>(std::chrono::milliseconds(100)));
    EXPECT_EQ(code, ReturnCode::CANCELLED);
    EXPECT_FALSE(memory);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
}

// Nothing is saved or unwound: with a QueltWorld alive (whose teardown check would stop a
// process that runs static destructors with "Model server was not properly torn down.") the
// process still ends with exit code 1, after its log line.
TEST(CrashRunDeathTest, EndsTheProcess) {
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    const auto node =
        std::make_shared<quelt::CrashOp>(std::dynamic_pointer_cast<quelt::NodeOp>(source(rgb_image(2, 2))->node));
    EXPECT_EXIT(
        {
            GraphEvaluator evaluator(std::make_shared<BaseOp>(node));
            evaluator.evaluateToRawMemory();
        },
        testing::ExitedWithCode(1), "Crash op is going to crash");
    EXPECT_EXIT(
        {
            static QueltWorld* world = new QueltWorld();  // alive when the process ends
            (void)world;
            GraphEvaluator evaluator(std::make_shared<BaseOp>(node));
            evaluator.evaluateToRawMemory();
        },
        testing::ExitedWithCode(1), "Crash op is going to crash");
}

}  // namespace
