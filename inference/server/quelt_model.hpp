// One exported model at run time: its decoded record, the folder its payload file may lie in,
// and a runner that holds the payload loaded on one backend. A forward pass chooses the
// backend, loads the payload when needed, converts and checks the inputs by the record, runs the
// runner and maps its output back to node values by the record.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ai-schemas/basic_types.pb.h"
#include "ai-schemas/model_metadata.pb.h"
#include "inference/server/request_hash.hpp"
#include "inference/server/sampled_inference.hpp"
#include "tensor/quelt_ivalue.hpp"
#include "quelt/core/error.hpp"
#include "quelt/core/hash.hpp"
#include "quelt/ops/values.hpp"

namespace quelt {
namespace ml_core {

class IModelRunner;
using PayloadProvider = std::function<std::optional<std::vector<char>>()>;

// The backend a run with these arguments uses: select_backend (records/model_backends.hpp) with
// the arguments' preference list.
basic_types::Backend select_backend(const InferenceArgsCollection& args, const model_metadata::ExportedModel& record);

class QueltModel {
public:
    // The model of a record, unloaded; none when the bytes do not decode into a record.
    static std::optional<std::shared_ptr<QueltModel>> create(std::vector<char> record_bytes,
                                                             std::filesystem::path payload_folder);
    ~QueltModel();
    QueltModel(const QueltModel&) = delete;
    QueltModel& operator=(const QueltModel&) = delete;

    // One forward pass: the outputs in the order of the record's output descriptors.
    std::vector<QueltIValue> forward(std::vector<QueltIValue> inputs, const InferenceArgsCollection& args);
    // Multisampled and sliced runs, each pass a forward pass (inference/server/sampled_inference.hpp).
    std::vector<QueltIValue> run_multisampling(std::vector<QueltIValue> inputs, const InferenceArgsCollection& args,
                                               const MultisampleInferenceArgs& m);
    std::vector<QueltIValue> run_sliced(std::vector<QueltIValue> inputs, const InferenceArgsCollection& args,
                                        const SlicedInferenceArgs& s);

    // Loads the payload on `backend` unless it is loaded there already. A payload that does not
    // load leaves the model unloaded ("model runner could not be loaded").
    void setup_runner(basic_types::Backend backend);
    // Drops the loaded payload; the next forward pass loads it again.
    void unload();

    // The record's name.
    std::string get_name() const { return record_.name(); }
    // The server's key (model_key).
    const std::string& get_key() const { return key_; }
    const model_metadata::ExportedModel& get_record() const { return record_; }
    bool is_loaded();
    basic_types::Backend get_backend();
    // The runner of the loaded payload; empty while none is loaded. Its runs take the model's
    // lock only through forward, so a caller that runs it directly keeps it to one thread.
    std::shared_ptr<IModelRunner> loaded_runner();

    // The payload bytes of each section, decoded: inline bytes of the record or the payload file
    // "<filename>.bin" in the payload folder, both unwrapped with the section's id as key (its
    // first 32 bytes, zero-filled when shorter). None when missing or when they do not decode.
    std::optional<std::vector<char>> get_torchscript_payload();
    std::optional<std::vector<char>> get_onnx_payload();

private:
    QueltModel(model_metadata::ExportedModel record, std::filesystem::path payload_folder, std::string key);
    // The payloads with why they are missing ("the payload file \"...\" does not exist", ...);
    // `damaged` is set when the bytes are there but do not match the record's digest.
    std::optional<std::vector<char>> torchscript_payload(std::string& problem, bool& damaged);
    std::optional<std::vector<char>> onnx_payload(std::string& problem, bool& damaged);
    // The runner's provider: the payload, or MessageToUserException with the payload-not-found
    // text followed by the model, the backend and why.
    PayloadProvider payload_provider(basic_types::Backend backend, bool onnx);
    // The record's size rule for the height of each input, where it has one.
    std::vector<std::optional<SliceHeightRule>> height_rules() const;
    std::vector<QueltIValue> forward_locked(std::vector<QueltIValue> inputs, const InferenceArgsCollection& args);
    // The model's lock for a run, held by another thread's run or unloading for as long as they
    // take: a cancel of the evaluation on this thread ends the wait (InterruptCancelException).
    std::unique_lock<std::recursive_mutex> lock_for_run();

    std::shared_ptr<IModelRunner> runner_;
    basic_types::Backend backend_ = basic_types::TORCHSCRIPT_CUDA_FP32;
    bool loaded_ = false;
    model_metadata::ExportedModel record_;
    std::filesystem::path payload_folder_;
    std::string key_;
    std::recursive_mutex model_mutex_;
};

}  // namespace ml_core
}  // namespace quelt
