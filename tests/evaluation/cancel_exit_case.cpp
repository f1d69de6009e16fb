// cancel_exit_case: evaluates one long node, cancels the evaluation while the node's call runs
// (so that the call is left to end on its own), and returns from main as a program does: the
// test (cancel_exit_test.cpp) checks that the process then ends at once and cleanly.
//
// Usage: cancel_exit_case <case> [<model record> <payload folder>]
// Cases: "smoothing" (1,000,000 pairs over 401 taps), "bicubic" (a bicubic resize of 3840 x 2160
// to 15360 x 8640), "smoothing+bicubic" (both in turn), "model" (a model run inside one long
// operator, or the build of a model's session: the record and folder given).
// Prints "code <n>" (the evaluations' return codes, one line each) and, last, "returned <n>":
// the steady clock's count in nanoseconds as the last evaluation returned, before the program's
// world and the process end.
#include <ATen/Context.h>
#include <ATen/ops/rand.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "quelt/evaluation/graph_evaluator.hpp"
#include "quelt/ops/handles.hpp"
#include "quelt/ops/nodes.hpp"
#include "quelt/workload_management/world.hpp"
#include "tensor/quelt_tensor.hpp"

namespace {

using quelt::ops::OpHandle;
using Clock = std::chrono::steady_clock;

// Asks to stop from `after` its making on.
class CancelAfter : public quelt::ml_core::ProgressCallback {
public:
    explicit CancelAfter(std::chrono::milliseconds after) : at_(Clock::now() + after) {}
    bool should_cancel() override { return Clock::now() >= at_; }
    void on_progress() override {}

private:
    Clock::time_point at_;
};

OpHandle source(const at::Tensor& values, quelt::ml_core::OrderEnum order, quelt::ml_core::ColorFormatEnum format) {
    const at::Tensor dense = values.contiguous();
    auto memory = std::make_shared<quelt::RawMemoryObject>(
        dense.data_ptr(), quelt::ml_core::get_data_type(dense), format, quelt::ml_core::get_sizes(dense), order,
        quelt::ml_core::ValueRangeEnum::UNKNOWN_VALUE_RANGE, quelt::ml_core::DeviceEnum::CPU, std::nullopt, true);
    return std::make_shared<quelt::ops::FromRawMemoryOp>(memory);
}

OpHandle smoothing() {
    at::manual_seed(1);
    const OpHandle pairs = source(at::rand({1000000, 1, 2}), quelt::ml_core::OrderEnum::CHW,
                                  quelt::ml_core::ColorFormatEnum::ARBITRARY_CHANNELS);
    return std::make_shared<quelt::ops::BaseOp>(
        std::make_shared<quelt::Smooth1D2ChannelsOp>(std::dynamic_pointer_cast<quelt::NodeOp>(pairs->node), 401));
}

OpHandle bicubic() {
    at::manual_seed(2);
    const OpHandle image =
        source(at::rand({1, 3, 2160, 3840}), quelt::ml_core::OrderEnum::BCHW, quelt::ml_core::ColorFormatEnum::RGB);
    return std::make_shared<quelt::ops::Interpolate2DOp>(image, 8640, 15360, quelt::ml_core::Interpolation::BICUBIC,
                                                         false, false);
}

OpHandle model(const std::string& record_path, const std::string& folder) {
    std::ifstream in(record_path, std::ios::binary);
    const std::vector<char> record((std::istreambuf_iterator<char>(in)), {});
    quelt::ml_core::InferenceArgsCollection args;
    args.inference_args.backends = {basic_types::TORCHSCRIPT_CPU_FP32, basic_types::ONNX_CPU_FP32};
    at::manual_seed(3);
    const OpHandle image =
        source(at::rand({1, 3, 16, 16}), quelt::ml_core::OrderEnum::BCHW, quelt::ml_core::ColorFormatEnum::RGB);
    return std::make_shared<quelt::ops::InferenceOp>(record, quelt::ops::OpHandleList{image}, args, 0, folder);
}

// Evaluates `graph`, cancelled 300 ms after the evaluation starts, and prints its code.
void evaluate_cancelled(const OpHandle& graph) {
    quelt::computation_graph::GraphEvaluator evaluator(graph);
    const auto result = evaluator.evaluateToRawMemory(std::make_shared<CancelAfter>(std::chrono::milliseconds(300)));
    std::printf("code %d\n", static_cast<int>(result.first));
}

}  // namespace

int main(int argc, char** argv) {
    const std::string which = argc > 1 ? argv[1] : "";
    {
        const quelt::workload_management::QueltWorld world;
        if (which == "smoothing" || which == "smoothing+bicubic") evaluate_cancelled(smoothing());
        if (which == "bicubic" || which == "smoothing+bicubic") evaluate_cancelled(bicubic());
        if (which == "model" && argc > 3) evaluate_cancelled(model(argv[2], argv[3]));
        const auto returned = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch());
        std::printf("returned %lld\n", static_cast<long long>(returned.count()));
        std::fflush(stdout);
    }
    return 0;
}
