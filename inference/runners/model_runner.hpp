// The model runner interface: one model payload loaded on one backend, run on inputs that the
// model at run time has already converted to what its record declares.
//
// A runner does not read files: it gets its payload from the provider that the model hands it
// (the inline payload of the record, or the payload file beside it). Runners take no lock of
// their own; the model's mutex serialises every call.
//
// A runner reports every failure one way: it raises, after its text is logged at error level.
//  - a missing payload (setup): MessageToUserException "Model file / payload was not found. ...";
//  - a payload that does not load: QueltError "model runner could not be loaded", after the
//    cause is logged; the runner is then unloaded;
//  - inputs that the model does not take (their number, their kind, their element type), outputs
//    that the engine cannot read, and any other failure of the model itself that would fail the
//    same way again: MessageToUserException with a text that names the model and the input or
//    output. Running again cannot help, so it is not retried;
//  - a run that fails for lack of memory: ModelRunFailure "<model> gave no result", after the
//    library's text and "cannot deal with this return type" (the model server's retry frees
//    memory and tries once more).
#pragma once

#include <ATen/core/ivalue.h>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ai-schemas/basic_types.pb.h"
#include "ai-schemas/model_metadata.pb.h"
#include "quelt/core/error.hpp"
#include "tensor/quelt_ivalue.hpp"
#include "quelt/core/progress.hpp"

namespace quelt {
namespace ml_core {

// Gives the payload bytes, or none when there are none.
using PayloadProvider = std::function<std::optional<std::vector<char>>()>;

// The text of the missing-payload failure.
extern const char* const kPayloadNotFoundText;

// A forward pass that gave no result. The runners report a run that failed for lack of memory
// this way (every other failure of a model is raised as itself), so the model server treats it
// as a resource failure that freeing memory may cure.
class ModelRunFailure : public QueltError {
public:
    using QueltError::QueltError;
};

// Raises the failure of a payload that does not load (its cause is logged already).
[[noreturn]] void raise_load_failure();
// Raises ModelRunFailure for a run of `model` (the record's name) that ran out of memory, after
// logging the library's text.
[[noreturn]] void raise_out_of_memory(const std::string& model, const std::string& text);

// Made with std::make_shared of a concrete runner and held as std::shared_ptr<IModelRunner>
// (the control block destroys the concrete object; the destructor here is not public).
class IModelRunner {
public:
    // The backend the runner last loaded for; `to` compares against it.
    basic_types::Backend backend = basic_types::TORCHSCRIPT_CUDA_FP32;
    PayloadProvider payload_provider;
    // A copy of the model's record.
    model_metadata::ExportedModel record;

    IModelRunner(PayloadProvider provider, model_metadata::ExportedModel model_record)
        : payload_provider(std::move(provider)), record(std::move(model_record)) {}

    // Parses the payload for the backend; one that does not load raises (raise_load_failure)
    // and leaves the runner unloaded. Backend values outside the table raise through the
    // backend helpers.
    virtual void load(std::vector<char> payload, basic_types::Backend backend) = 0;
    // Drops the loaded payload.
    virtual void unload() = 0;
    // Makes the runner serve `backend`, loading the payload again when needed (a payload that
    // does not load raises, and the runner keeps its former backend, unloaded).
    virtual void to(basic_types::Backend backend) = 0;
    // Runs the model on the inputs (exactly the model's inputs, in its order). The result is the
    // model's raw output: a tensor, a tuple or a list; see the top of this file for failures.
    virtual c10::IValue run(std::vector<QueltIValue> inputs, bool autocast,
                            std::shared_ptr<ProgressCallback> callback) = 0;
    // Whether a payload is loaded.
    virtual bool is_loaded() const = 0;
    // Whether a run may draw from the engine's random generator (onnxruntime never does).
    virtual bool draws_from_engine_generator() const { return true; }

    // Fetches the payload through the provider and loads it for the backend. No payload:
    // MessageToUserException with kPayloadNotFoundText (logged). An empty provider raises
    // std::bad_function_call.
    void setup(basic_types::Backend backend);

    // The record's name, for texts.
    const std::string& model_name() const { return record.name(); }

protected:
    IModelRunner(const IModelRunner&) = default;
    IModelRunner& operator=(const IModelRunner&) = default;
    ~IModelRunner() = default;
};

// Runs `call`, handing a failure of the model or its library to `on_failure` (which raises, or
// gives what the call would have): any std::exception but the caller's own message
// (MessageToUserException) and a cancel (InterruptCancelException), which pass as they are.
template <typename Call, typename OnFailure>
auto on_model_failure(Call&& call, OnFailure&& on_failure) -> decltype(call()) {
    try {
        return call();
    } catch (const MessageToUserException&) {
        throw;
    } catch (const InterruptCancelException&) {
        throw;
    } catch (const std::exception& failure) {
        return on_failure(failure);
    }
}

// "model <name>" for texts, or "the model" when the name is empty.
std::string model_label(const std::string& name);
// A short name of a node value's kind for texts meant for the user ("tensor", "int", "text to
// tokenize", ...).
std::string value_kind_name(const QueltIValue& value);
// The text of a library failure (libtorch's without its backtrace).
std::string failure_text(const std::exception& e);
// Whether a failure says that memory ran out (std::bad_alloc, or a library text about allocating).
bool is_out_of_memory(const std::exception& e);

}  // namespace ml_core
}  // namespace quelt
