// The TorchScript runner: a module parsed from the payload bytes by libtorch, run through its
// "forward" method.
#pragma once

#include <caffe2/serialize/read_adapter_interface.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "inference/runners/model_runner.hpp"

namespace torch {
namespace jit {
struct Module;
}  // namespace jit
}  // namespace torch

namespace quelt {
namespace ml_core {

// Reads bytes it does not own, for torch::jit::load.
class MemoryReadAdapter64 : public caffe2::serialize::ReadAdapterInterface {
public:
    MemoryReadAdapter64(const void* data, std::uint64_t size) : data_(static_cast<const char*>(data)), size_(size) {}
    size_t size() const override { return static_cast<size_t>(size_); }
    // Copies n bytes from position pos; fewer (possibly none) at the end of the data.
    size_t read(uint64_t pos, void* buf, size_t n, const char* what = "") const override;

private:
    const char* data_;
    std::uint64_t size_;
};

class LibtorchModelRunner : public IModelRunner {
public:
    using IModelRunner::IModelRunner;

    // Parses the module (on the CPU: every device of this library is the CPU), switches it to
    // evaluation mode and converts its floating parameters to the backend's element type.
    void load(std::vector<char> payload, basic_types::Backend backend) override;
    void unload() override;
    // Nothing when `backend` is the one loaded; otherwise unload and set up again.
    void to(basic_types::Backend backend) override;
    // Models with the counter methods "reset_counter", "set_cancel" and "get_counter" run on a
    // second thread when a callback is given. Every other run is on the calling thread, or, while
    // an evaluation that can be cancelled runs on it, on a thread of its own that a cancel stops
    // at its next operator call (InterruptCancelException).
    c10::IValue run(std::vector<QueltIValue> inputs, bool autocast,
                    std::shared_ptr<ProgressCallback> callback) override;
    bool is_loaded() const override { return module != nullptr; }

    // The parsed module; empty while nothing is loaded.
    std::shared_ptr<torch::jit::Module> module;

private:
    c10::IValue run_stoppable(std::vector<QueltIValue> inputs, bool autocast);
};

// One forward pass on the calling thread, without gradient recording. Tensor inputs are moved to
// the backend's device and floating ones converted to its element type; the inputs are then
// checked against the module's forward signature (their number and their kinds). `autocast` runs
// the pass under libtorch's CPU automatic mixed precision (bfloat16, the only type libtorch 1.13
// offers there); bfloat16 tensors of the result come back as 32-bit floats. `model` (the
// record's name) names the model in failure texts; failures are raised as the runner's.
c10::IValue libtorch_forward(std::vector<QueltIValue> inputs, bool autocast, basic_types::Backend backend,
                             std::shared_ptr<torch::jit::Module> module, const std::string& model = "");
// Tensor, string, double, int (as 64-bit), int list, bool, int pair (as a tuple) and none;
// anything else logs "cannot put {} into i value" and "abort" and raises.
std::vector<c10::IValue> to_ivalue_inputs(const std::vector<QueltIValue>& values);
// Sets libtorch's TorchScript fusion strategy: (DYNAMIC, 1), (STATIC, 1).
void setJitOptimizations();

}  // namespace ml_core
}  // namespace quelt
