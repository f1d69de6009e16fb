// Runs of the inference node, the node that saves a tensor to a file, and the debugging nodes.
#include <ATen/core/Tensor.h>
#include <ATen/core/Formatting.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include "evaluation/cancellation.hpp"
#include "evaluation/node_evaluation.hpp"
#include "tensor/quelt_ivalue.hpp"
#include "evaluation/runs/run_support.hpp"
#include "tensor/saved_tensor.hpp"
#include "inference/server/model_server.hpp"
#include "quelt/core/error.hpp"
#include "quelt/logging.hpp"
#include "quelt/ops/nodes.hpp"

namespace quelt {

namespace {

using ml_core::QueltIValue;
using ml_core::QueltTensor;
using ml_core::ReturnCode;

using runs::input_tensor;
using runs::input_value;

}  // namespace

NodeOp::RunResult InferenceOp::run() {
    const std::shared_ptr<workload_management::ModelServerImpl> server =
        workload_management::get_model_server().get_impl();
    // The record was decoded when the node was built; it is registered (decoded again) only
    // when the server does not know its key yet.
    InferenceRequest identity = inference_request(*this);
    std::string& key = identity.model_key;
    const ml_core::QueltHash& request = identity.hash;
    if (!server->find_model(key)) {
        const std::optional<std::string> registered = server->register_model_from_bytes(
            params.model_bytes.value, std::filesystem::path(params.payload_folder.value));
        if (registered) key = *registered;
    }
    std::vector<QueltIValue> inputs;
    inputs.reserve(params.inputs.value.size());
    for (const NodePtr& input : params.inputs.value) inputs.push_back(input_value(input));
    std::vector<QueltIValue> outputs;
    try {
        outputs = server->run(key, inputs, params.inference_args.value, request, params.method.value, true);
    } catch (const ml_core::InterruptCancelException&) {
        // The evaluation's cancel stopped the model run (between slices or samples, or inside a
        // pass); nothing of it is cached.
        return {ReturnCode::CANCELLED, QueltIValue(nullptr)};
    }
    const std::int32_t index = params.return_index.value;
    if (index < 0 || static_cast<std::size_t>(index) >= outputs.size())
        ml_core::raise_logged<std::out_of_range>("model output {} asked for, the model gave {}", index, outputs.size());
    return {ReturnCode::OK, outputs[static_cast<std::size_t>(index)]};
}

NodeOp::RunResult SaveToFileOp::run() {
    const QueltTensor value = input_tensor(params.input.value);
    ml_core::SavedTensor saved{value.tensor, value.order, value.color_format, value.value_range};
    ml_core::save_tensor_file(saved, ml_core::get_data_type(value.tensor), params.filename.value, params.hash.value);
    return {ReturnCode::OK, QueltIValue(value)};
}

// Ends the process at once with exit code 1: nothing is saved or unwound, so no static
// destructor runs (with a QueltWorld alive, the teardown check would otherwise abort the
// process). What was written before is flushed first, so the lines before the crash are kept.
NodeOp::RunResult CrashOp::run() {
    Logging::logger.log(Logging::kCritical, "Crash op is going to crash");
    Logging::logger.mainLogger()->flush();
    for (const int slot : {0, 1})
        if (const auto logger = Logging::logger.optionalLogger(slot)) logger->flush();
    std::fflush(nullptr);
    std::_Exit(1);
}

NodeOp::RunResult DebugImageOp::run() {
    const QueltTensor value = input_tensor(params.op.value);
    value.plot(params.string.value, 0);
    return {ReturnCode::OK, QueltIValue(value)};
}

NodeOp::RunResult DebugValueOp::run() {
    const QueltTensor value = input_tensor(params.op.value);
    // The node is there to be seen: its label and values are logged at error level, so they
    // show whatever level is set.
    Logging::logger.log(Logging::kError, "{}:", params.string.value);
    if (Logging::logger.logging_at(Logging::kError)) {
        std::ostringstream values;
        at::print(values, value.tensor.clone(), 80);
        Logging::logger.log(Logging::kError, "{}", values.str());
    }
    return {ReturnCode::OK, QueltIValue(value)};
}

NodeOp::RunResult SleepAndPassTensor::run() {
    const std::int32_t milliseconds = params.milliseconds.value;
    if (milliseconds > 0) {
        // A deadline beyond the clock's range waits until its largest value.
        const auto now = std::chrono::steady_clock::now();
        const auto wait = std::chrono::milliseconds(milliseconds);
        const auto deadline = now > std::chrono::steady_clock::time_point::max() - wait
                                  ? std::chrono::steady_clock::time_point::max()
                                  : now + wait;
        // Waits in short slices, so that a cancel of the evaluation ends even a wait of days at once.
        constexpr auto kSlice = std::chrono::milliseconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            if (ml_core::cancel_requested()) return {ReturnCode::CANCELLED, QueltIValue(nullptr)};
            const auto left = deadline - std::chrono::steady_clock::now();
            std::this_thread::sleep_for(left < kSlice ? left : std::chrono::steady_clock::duration(kSlice));
        }
    }
    return {ReturnCode::OK, input_value(params.input.value)};
}

}  // namespace quelt
