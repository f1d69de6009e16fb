// The ONNX runner: a session of onnxruntime made from the payload bytes, on onnxruntime's CPU
// execution provider. The DirectML backends (ONNX_DML_FP32, ONNX_DML_FP16) ask for DirectML
// through the platform layer, which serves them with the CPU provider. A session computes on
// libtorch's intra-op thread count as it is when the session is made, which the engine fits to
// the CPUs the process may use unless the caller chose it (tensor/compute_threads.hpp); its
// threads spin while those CPUs are free and sleep while other work wants them (SpinChoice).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "inference/runners/model_runner.hpp"
#include "inference/runners/spin_choice.hpp"

namespace Ort {
struct RunOptions;
struct Session;
struct Value;
}  // namespace Ort

namespace quelt {
namespace ml_core {

class ONNXModelRunner : public IModelRunner {
public:
    using IModelRunner::IModelRunner;
    // Not copied: the name lists point into the runner's own ports.
    ONNXModelRunner(const ONNXModelRunner&) = delete;
    ONNXModelRunner& operator=(const ONNXModelRunner&) = delete;

    // Makes the session (the process-wide environment on first use). Raises (raise_load_failure)
    // when the bytes are no model onnxruntime can run (logged "catched {}") or the DirectML
    // provider cannot be added ("Failed to add DML backend"); the runner is then unloaded. The
    // recorded backend becomes ONNX_CPU_FP32 whatever the argument (`to` records the real one).
    void load(std::vector<char> payload, basic_types::Backend backend) override;
    void unload() override;
    // Records the backend, loading the payload again unless the session was made for it.
    void to(basic_types::Backend backend) override;
    // One input per model input, in the model's order, each a tensor of the model input's
    // element type (floating tensors are converted between float, float16 and double). Gives a
    // list of tensors in the model's output order, each of the output's own element type: float,
    // float16, double, uint8, int16, int32, int64 or bool; other outputs are refused. The flag
    // and the callback are not used.
    c10::IValue run(std::vector<QueltIValue> inputs, bool autocast,
                    std::shared_ptr<ProgressCallback> callback) override;
    bool is_loaded() const override { return session != nullptr; }
    bool draws_from_engine_generator() const override { return false; }

    // The session; empty while nothing is loaded.
    std::shared_ptr<Ort::Session> session;
    // Whether the session's threads spin while they wait, from how busy the CPUs were in its
    // runs: a run after a change is due makes the session again first.
    SpinChoice spin_choice;

    // What the session declares of one input or output.
    struct Port {
        std::string name;
        int element_type = 0;  // ONNXTensorElementDataType; 0 when not a tensor
    };
    const std::vector<Port>& model_inputs() const { return inputs_; }
    const std::vector<Port>& model_outputs() const { return outputs_; }

private:
    // The inputs as onnxruntime reads them in place (`values`), over the tensors in `held`, which
    // keep them alive; refuses inputs of another kind or element type than the model's.
    void bind_inputs(const std::vector<QueltIValue>& inputs, std::vector<at::Tensor>& held,
                     std::vector<Ort::Value>& values) const;
    // Runs the session into outputs made beforehand where the run before had inputs of the same
    // shapes; when those outputs do not fit (output shapes that follow the input values), runs
    // it the plain way, from then on.
    void run_in_place_or_plain(std::vector<Ort::Value>& values, std::vector<at::Tensor>& outputs,
                               bool shapes_as_last_run);
    // Runs the session; with `in_place` onnxruntime writes into `outputs`, made beforehand with the
    // shapes of the last run, otherwise they are copied out of onnxruntime's memory.
    void run_session(std::vector<Ort::Value>& inputs, std::vector<at::Tensor>& outputs, bool in_place);
    // Makes the session again from the payload, its threads spinning as spin_choice says. The
    // running session stays when the payload cannot be read again or the build fails (the choice
    // is then kept as it is) and when a cancel abandons the build.
    void remake_session();

    std::vector<Port> inputs_;
    std::vector<Port> outputs_;
    // The ports' names as onnxruntime takes them (pointing into inputs_ and outputs_).
    std::vector<const char*> input_names_;
    std::vector<const char*> output_names_;
    // The input and output shapes of the last run: a run on inputs of the same shapes has its
    // outputs made beforehand, so that onnxruntime writes them in place (no copy). Models whose
    // output shapes depend on the input values turn this off.
    std::vector<std::vector<int64_t>> last_input_shapes_;
    std::vector<std::vector<int64_t>> last_output_shapes_;
    bool outputs_in_place_ = true;
    // The outputs of the next run in place, made as a run ends (with that run's output shapes):
    // the work then falls after a run instead of just before the next one, where it would
    // delay it. Used by the next run in place on the same shapes, dropped otherwise.
    struct PreparedOutputs;
    std::shared_ptr<PreparedOutputs> next_outputs_;
    void prepare_next_outputs();
    // The options of the runs, made with the session: those in place log nothing below fatal.
    std::shared_ptr<Ort::RunOptions> plain_run_;
    std::shared_ptr<Ort::RunOptions> quiet_run_;
    // The backend the session was made for.
    std::optional<basic_types::Backend> loaded_for_;
};

}  // namespace ml_core
}  // namespace quelt
