// The model server: the process-wide registry and runner of exported models, alive while a
// QueltWorld is (include/quelt/workload_management/world.hpp).
//
// An inference node registers the model it carries and asks the server for the model's
// outputs; the server serves them from the result cache or runs the model (whole, multisampled
// or sliced) and stores all outputs of the run as one list under the run's request hash.
//
// Locks, always taken in this order: world_count_mutex (QueltWorld set-up and tear-down),
// model_server_mutex (held for every registration and the whole of every run, so all model
// runs of the process are serialised), a model's own mutex, result_cache_mutex. The registry's
// map has a small mutex of its own, held only while the map is read or changed, so unloading
// from another thread never waits for a whole run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tensor/quelt_ivalue.hpp"
#include "inference/server/quelt_model.hpp"
#include "inference/server/request_hash.hpp"
#include "quelt/core/hash.hpp"
#include "quelt/core/raw_memory.hpp"
#include "quelt/logging.hpp"
#include "quelt/ops/values.hpp"
#include "quelt/workload_management/world.hpp"

namespace quelt {
namespace workload_management {

// The text of every use of the model server without a live QueltWorld.
extern const char* const kNoWorldText;
// The text a resource failure that survived the retry is reported with.
extern const char* const kInsufficientMemoryText;

class ModelServerImpl {
public:
    // The model registered under `key`; empty (logged at debug "model {} not found") when none is.
    std::shared_ptr<ml_core::QueltModel> find_model(const std::string& key);
    // Registers the model under its key unless one is registered there already (that one
    // stays). Returns the key; none for no model. Waits for a run under way (lock_server).
    std::optional<std::string> register_model(std::optional<std::shared_ptr<ml_core::QueltModel>> model);
    // register_model of the model made from the record bytes; none ("internal error: wrong model
    // format") when they do not decode.
    std::optional<std::string> register_model_from_bytes(std::vector<char> record_bytes,
                                                         std::filesystem::path payload_folder);

    // The outputs of one model run, from the result cache under `request_hash` or by running the
    // model registered under `key`; with `store`, a run's outputs go into the cache as one list.
    // A failure that can be a lack of memory (see may_be_resource_failure) empties the cache,
    // unloads every model and runs once more; a second such failure is reported as
    // MessageToUserException kInsufficientMemoryText. Every other failure is raised as itself,
    // without retrying and without touching the cache. Runs one at a time (lock_server); a
    // cancel seen while the run waits for another raises InterruptCancelException.
    std::vector<ml_core::QueltIValue> run(const std::string& key, const std::vector<ml_core::QueltIValue>& inputs,
                                          const ml_core::InferenceArgsCollection& args,
                                          const ml_core::QueltHash& request_hash, const std::string& method,
                                          bool store);
    // One run by the arguments' mode (0 whole, 1 multisampled, 2 sliced), without cache or retry.
    static std::vector<ml_core::QueltIValue> run_inference(const std::shared_ptr<ml_core::QueltModel>& model,
                                                           std::vector<ml_core::QueltIValue> inputs,
                                                           const ml_core::InferenceArgsCollection& args,
                                                           const std::string& method);
    // Unloads every registered model (in key order); they stay registered.
    void unload_all();
    // The keys of the registered models, in order.
    std::vector<std::string> model_keys();

private:
    // model_server_mutex, held by a registration and by a whole run (a session's build
    // included). The wait for it ends when the evaluation on this thread is cancelled
    // (InterruptCancelException; `waiting` and `model` name the wait in the log).
    static std::unique_lock<std::recursive_mutex> lock_server(const char* waiting, const std::string& model);

    std::mutex models_mutex_;
    std::map<std::string, std::shared_ptr<ml_core::QueltModel>> models_;
};

class ModelServer {
public:
    // A new, empty server, replacing any previous one.
    void init();
    // Logs "tear down model server", unloads every model and drops the server.
    void tear_down();
    // The server; without one (no live QueltWorld) std::runtime_error kNoWorldText.
    std::shared_ptr<ModelServerImpl> get_impl();
    // unload_all of the server; without one std::runtime_error kNoWorldText.
    void unload_all();
    bool has_impl();

private:
    // Read and replaced atomically: a run may hold the server while the last QueltWorld drops it.
    std::shared_ptr<ModelServerImpl> impl_;
};

ModelServer& get_model_server();
extern ModelServer& model_server_object;
extern std::recursive_mutex& model_server_mutex;
extern std::mutex world_count_mutex;

// Counted initialiser: every translation unit that uses the server holds one, so the server
// slot exists from before the first use to after the last. The last one stops the process with
// "Model server was not properly torn down." when a server is still set (a QueltWorld that was
// never destroyed).
class ModelServerInitializer {
public:
    ModelServerInitializer();
    ~ModelServerInitializer();
    ModelServerInitializer(const ModelServerInitializer&) = delete;
    ModelServerInitializer& operator=(const ModelServerInitializer&) = delete;
};

static ModelServerInitializer model_server_initializer_;

// Whether a failure of a model run can be a lack of memory, which freeing memory and running
// again may cure: std::bad_alloc and library failures whose text says that allocating failed,
// and a runner that gave no result (ModelRunFailure: the runners report a run that ran out of
// memory that way and raise every other failure of the model as itself). Everything else (a
// record or input that does not fit, a payload that does not load, an unknown mode, a failure
// meant for the user) fails the same way again and is not retried.
bool may_be_resource_failure(const std::exception& failure);

}  // namespace workload_management

namespace ml_core {

// The tensor value of a raw memory block (a copy of its data, with its labels).
std::shared_ptr<QueltTensor> tensor_from_raw_memory_object(std::shared_ptr<RawMemoryObject> memory);

}  // namespace ml_core
}  // namespace quelt
