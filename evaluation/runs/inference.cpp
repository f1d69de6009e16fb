// Runs of the inference node, the node that saves a tensor to a file, and the debugging nodes.
#include <ATen/ATen.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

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
    std::string key = model_key_of(*this);
    const ml_core::QueltHash request = inference_request_hash(key, params.inputs.value, params.inference_args.value);
    if (!server->find_model(key)) {
        const std::optional<std::string> registered =
            server->register_model_from_bytes(params.model_bytes.value, std::filesystem::path(params.payload_folder.value));
        if (registered) key = *registered;
    }
    std::vector<QueltIValue> inputs;
    inputs.reserve(params.inputs.value.size());
    for (const NodePtr& input : params.inputs.value) inputs.push_back(input_value(input));
    const std::vector<QueltIValue> outputs =
        server->run(key, inputs, params.inference_args.value, request, params.method.value, true);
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

NodeOp::RunResult CrashOp::run() {
    Logging::logger.log(Logging::kCritical, "Crash op is going to crash");
    Logging::logger.mainLogger()->flush();
    std::exit(1);
}

NodeOp::RunResult DebugImageOp::run() {
    const QueltTensor value = input_tensor(params.op.value);
    value.plot(params.string.value, 0);
    return {ReturnCode::OK, QueltIValue(value)};
}

NodeOp::RunResult DebugValueOp::run() {
    const QueltTensor value = input_tensor(params.op.value);
    // The node is there to be seen: its label and values show at the default level (warning).
    Logging::logger.log(Logging::kWarning, "{}:", params.string.value);
    if (Logging::logger.logging_at(Logging::kWarning)) {
        std::ostringstream values;
        at::print(values, value.tensor.clone(), 80);
        Logging::logger.log(Logging::kWarning, "{}", values.str());
    }
    return {ReturnCode::OK, QueltIValue(value)};
}

NodeOp::RunResult SleepAndPassTensor::run() {
    const std::int32_t milliseconds = params.milliseconds.value;
    if (milliseconds > 0) {
        // A deadline beyond the clock's range waits until its largest value.
        const auto now = std::chrono::steady_clock::now();
        const auto wait = std::chrono::milliseconds(milliseconds);
        const auto deadline =
            now > std::chrono::steady_clock::time_point::max() - wait ? std::chrono::steady_clock::time_point::max() : now + wait;
        std::this_thread::sleep_until(deadline);
    }
    return {ReturnCode::OK, input_value(params.input.value)};
}

}  // namespace quelt
