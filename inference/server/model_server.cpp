/*
 * Keeps a process-wide table of exported models and answers requests for their outputs, from the
 * result cache when the request hash is known and otherwise by running the model. Callers reach
 * the live server through get_impl, whose shared pointer keeps it alive even if tear_down drops it
 * meanwhile. Registration returns the key by which a later run finds the model. A run holds the
 * server lock from the cache lookup to the storing of its outputs, so an identical request that
 * waits behind it can be served from the stored entry. Unloading drops loaded payloads but leaves
 * the models registered, and their next pass loads them again.
 */
#include "inference/server/model_server.hpp"

#include <atomic>
#include <cstdio>
#include <new>
#include <stdexcept>
#include <type_traits>

#include "core/cancellation.hpp"
#include "inference/counted_singleton.hpp"
#include "inference/result_cache.hpp"
#include "inference/runners/model_runner.hpp"
#include "quelt/core/error.hpp"
#include "quelt/core/raw_memory.hpp"
#include "quelt/logging.hpp"
#include "quelt/ops/base_op.hpp"
#include "quelt/ops/nodes.hpp"

namespace quelt {
namespace workload_management {

const char* const kNoWorldText = "Please add QueltWorld at the beginning of main function.";
const char* const kInsufficientMemoryText =
    "Running of the ai model failed. This is probably due to insufficient amount of RAM or VRAM.";

namespace {

// The server slot and its mutex, made by the first ModelServerInitializer and destroyed by the
// last.
CountedSingleton<ModelServer> server_slot;
CountedSingleton<std::recursive_mutex> server_mutex_slot;

using ml_core::InferenceArgsCollection;
using ml_core::QueltIValue;
using ml_core::QueltModel;

}  // namespace

// Both references are bound to the slots' own storage, so the casts rely on the held object
// beginning at the slot's address. They can be formed before anything is constructed there, but
// may be used only between the first enter and the last leave.
ModelServer& model_server_object = reinterpret_cast<ModelServer&>(server_slot);
std::recursive_mutex& model_server_mutex = reinterpret_cast<std::recursive_mutex&>(server_mutex_slot);

ModelServerInitializer::ModelServerInitializer() {
    server_slot.enter();
    server_mutex_slot.enter();
}

ModelServerInitializer::~ModelServerInitializer() {
    // The check has to come before leave, because the last leave destroys the object that has_impl
    // reads. With three initialisers alive, the first two destructors only give up their share and
    // the third looks for a remaining server.
    if (server_slot.last() && model_server_object.has_impl()) {
        // A QueltWorld is still alive while the library goes away: its models would be torn
        // down after the libraries they run on. Nothing may be raised here; the process ends.
        Logging::logger.log(Logging::kError, "Model server was not properly torn down.");
        std::fputs("Model server was not properly torn down.\n", stderr);
        std::terminate();
    }
    server_slot.leave();
    server_mutex_slot.leave();
}

ModelServer& get_model_server() { return model_server_object; }

// A run that fetched the previous server goes on using it through its own pointer; later get_impl
// calls see the new one, whose map starts empty.
void ModelServer::init() { std::atomic_store(&impl_, std::make_shared<ModelServerImpl>()); }

void ModelServer::tear_down() {
    Logging::logger.log(Logging::kInfo, "tear down model server");
    // The local pointer keeps the server alive through the unloading, whatever happens to impl_
    // meanwhile. With no server set there is nothing to unload, so tearing down twice is allowed.
    const std::shared_ptr<ModelServerImpl> impl = std::atomic_load(&impl_);
    if (impl) impl->unload_all();
    std::atomic_store(&impl_, std::shared_ptr<ModelServerImpl>());
}

std::shared_ptr<ModelServerImpl> ModelServer::get_impl() {
    std::shared_ptr<ModelServerImpl> impl = std::atomic_load(&impl_);
    if (!impl) ml_core::raise_logged<std::runtime_error>(kNoWorldText);
    return impl;
}

void ModelServer::unload_all() { get_impl()->unload_all(); }

bool ModelServer::has_impl() { return std::atomic_load(&impl_) != nullptr; }

// ---- registry ----

std::unique_lock<std::recursive_mutex> ModelServerImpl::lock_server(const char* waiting, const std::string& model) {
    // The lock is built without locking so that the wait can end on a cancel, which a plain lock()
    // could not do. The mutex is recursive: a thread that already holds it gets through at once
    // instead of blocking on itself.
    std::unique_lock<std::recursive_mutex> lock(model_server_mutex, std::defer_lock);
    if (!ml_core::lock_unless_cancelled(lock)) {
        Logging::logger.log(Logging::kInfo, "{} {} cancelled while it waited for the model server", waiting, model);
        throw ml_core::InterruptCancelException();
    }
    return lock;
}

std::shared_ptr<QueltModel> ModelServerImpl::find_model(const std::string& key) {
    std::lock_guard<std::mutex> lock(models_mutex_);
    const auto found = models_.find(key);
    if (found == models_.end()) {
        Logging::logger.log(Logging::kDebug, "model {} not found", key);
        return nullptr;
    }
    return found->second;
}

std::optional<std::string> ModelServerImpl::register_model(std::optional<std::shared_ptr<QueltModel>> model) {
    if (!model || !*model) {
        Logging::logger.log(Logging::kError, "could not register model");
        return std::nullopt;
    }
    if ((*model)->get_name().empty()) {
        Logging::logger.log(Logging::kError, "cannot register model with empty identifier");
        return std::nullopt;
    }
    const std::string key = (*model)->get_key();
    // The server lock comes before the map lock, the same order a run follows when it calls
    // find_model or unload_all; taking them the other way round could deadlock. The key is
    // returned for a duplicate too, since the model already present answers to it.
    const std::unique_lock<std::recursive_mutex> server_lock = lock_server("registration of", (*model)->get_name());
    std::lock_guard<std::mutex> lock(models_mutex_);
    if (models_.count(key) != 0) {
        Logging::logger.log(Logging::kInfo, "tried to register a model that is already present");
    } else {
        Logging::logger.log(Logging::kInfo, "register {}", (*model)->get_name());
        models_.emplace(key, *model);
        Logging::logger.log(Logging::kInfo, "registered {}", (*model)->get_name());
    }
    return key;
}

std::optional<std::string> ModelServerImpl::register_model_from_bytes(std::vector<char> record_bytes,
                                                                      std::filesystem::path payload_folder) {
    std::optional<std::shared_ptr<QueltModel>> model =
        QueltModel::create(std::move(record_bytes), std::move(payload_folder));
    if (!model) {
        Logging::logger.log(Logging::kError, "internal error: wrong model format");
        return std::nullopt;
    }
    return register_model(std::move(model));
}

std::vector<std::string> ModelServerImpl::model_keys() {
    std::lock_guard<std::mutex> lock(models_mutex_);
    std::vector<std::string> keys;
    for (const auto& entry : models_) keys.push_back(entry.first);
    return keys;
}

void ModelServerImpl::unload_all() {
    // The models are taken out under the map's lock and unloaded outside it: each unload waits
    // for a forward pass of its model that is running.
    std::vector<std::shared_ptr<QueltModel>> models;
    {
        std::lock_guard<std::mutex> lock(models_mutex_);
        for (const auto& entry : models_) models.push_back(entry.second);
    }
    for (const auto& model : models) model->unload();
}

// ---- runs ----

bool may_be_resource_failure(const std::exception& failure) {
    if (dynamic_cast<const ml_core::ModelRunFailure*>(&failure) != nullptr) return true;
    return ml_core::is_out_of_memory(failure);
}

std::vector<QueltIValue> ModelServerImpl::run_inference(const std::shared_ptr<QueltModel>& model,
                                                        std::vector<QueltIValue> inputs,
                                                        const InferenceArgsCollection& args,
                                                        const std::string& method) {
    // Modes 1 and 2 read an optional block of arguments, so each is tested before it is
    // dereferenced; mode 0 needs neither. A mode such as 3 reaches the default branch and raises.
    switch (args.mode) {
        case 0: return model->forward(std::move(inputs), args);
        case 1:
            if (!args.multi_args)
                ml_core::raise_logged("multisampled inference (mode 1) needs its multisample arguments");
            return model->run_multisampling(std::move(inputs), args, *args.multi_args);
        case 2:
            if (!args.sliced_args) ml_core::raise_logged("sliced inference (mode 2) needs its slicing arguments");
            return model->run_sliced(std::move(inputs), args, *args.sliced_args);
        default:
            Logging::logger.log(Logging::kDebug, "mode not supported");
            ml_core::raise_logged("mode not supported");
    }
}

std::vector<QueltIValue> ModelServerImpl::run(const std::string& key, const std::vector<QueltIValue>& inputs,
                                              const InferenceArgsCollection& args,
                                              const ml_core::QueltHash& request_hash, const std::string& method,
                                              bool store) {
    const std::unique_lock<std::recursive_mutex> server_lock = lock_server("run of", key);
    Logging::logger.log(Logging::kDebug, "run {}", key);
    ResultCache& cache = get_result_cache();
    // The cache is asked before the registry, so a stored result is returned even when no model is
    // registered under the key. An entry of another kind than a list raises instead of being
    // recomputed. The shared pointer keeps the entry alive while its outputs are copied.
    if (const std::shared_ptr<CacheEntry> entry = cache.find(request_hash)) {
        Logging::logger.log(Logging::kInfo, "found entry in model server");
        if (const auto* outputs = std::get_if<std::vector<QueltIValue>>(entry.get())) return *outputs;
        ml_core::raise_logged("cache contains invalid entry, we expected a vector");
    }
    Logging::logger.log(Logging::kInfo, "not cached in model server, compute...");
    const std::shared_ptr<QueltModel> model = find_model(key);
    if (!model) ml_core::raise_logged("model not found");
    // Reached only on a cache miss. A non-zero setting unloads every model, this one included, and
    // leaves the result cache alone. The model pointer stays usable, because each forward pass
    // goes through setup_runner, which loads the payload again.
    if (args.inference_args.gpu_mem_opti != 0) {
        Logging::logger.log(Logging::kInfo, "cache clear");
        unload_all();
    }

    // A failure that can come from lack of memory gets one more try after the cache and every
    // model are dropped; any other failure is the model's own and is raised as it is.
    std::vector<QueltIValue> outputs;
    for (int attempt = 1;; ++attempt) {
        // The first callback gives true for success and the second gives false to ask for another
        // try. A shortage on attempt 1 thus leads to attempt 2; a shortage there raises from the
        // callback, so there is no attempt 3.
        const bool ran = ml_core::on_model_failure(
            [&] {
                // The inputs are copied for each attempt, because run_inference moves its own list
                // onward and a retry needs them intact.
                outputs = run_inference(model, inputs, args, method);
                return true;
            },
            [&](const std::exception& failure) {
                // The bare throw passes on the original exception with its full type. It is valid
                // only while that exception is being handled, so this callback must be called from
                // inside a catch block.
                if (!may_be_resource_failure(failure)) throw;
                if (attempt == 1) {
                    Logging::logger.log(Logging::kError, "inference failed on first try...");
                    if (!ml_core::is_logged(failure)) Logging::logger.log(Logging::kError, "{}", failure.what());
                    // Cached outputs and loaded payloads both occupy memory, so both are released
                    // before the second attempt. The price is that other models load again on
                    // their next use and earlier results are computed anew.
                    cache.clear();
                    unload_all();
                    return false;
                }
                Logging::logger.log(Logging::kError, "failed on second attempt too...");
                if (!ml_core::is_logged(failure)) Logging::logger.log(Logging::kError, "{}", failure.what());
                ml_core::raise_for_user(kInsufficientMemoryText);
            });
        if (ran) break;
    }
    // Storing waits until the loop has ended, so a failed run leaves no entry behind. The entry
    // gets its own copy of the list, and the caller receives the other.
    if (store) cache.add(CacheEntry(outputs), request_hash);
    return outputs;
}

}  // namespace workload_management

namespace ml_core {

std::shared_ptr<QueltTensor> tensor_from_raw_memory_object(std::shared_ptr<RawMemoryObject> memory) {
    if (!memory) raise_logged("no raw memory object to make a tensor of");
    // The parameter holds the block until the tensor is built, so the data pointer stays valid
    // while it is read.
    return std::make_shared<QueltTensor>(tensor_from_memory(
        memory->get_data_ptr(), memory->get_memory_sizes(), memory->get_order(), memory->get_device(),
        memory->get_type(), memory->get_color_format(), memory->get_value_range()));
}

}  // namespace ml_core
}  // namespace quelt
