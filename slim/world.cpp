// The slim library's QueltWorld: instead of a model server it guards the worker process. The
// first remote evaluation inside a live scope loads the worker-control library from this
// library's folder and starts the worker through it; the end of the last scope lets it go.
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>

#include "core/block_pool.hpp"
#include "quelt/core/error.hpp"
#include "quelt/logging.hpp"
#include "quelt/platform/module.hpp"
#include "quelt/workload_management/world.hpp"
#include "slim/manager.hpp"

namespace quelt {
namespace ipc_engine {
namespace utils {

namespace {

constexpr const char* kWorkerControlFile = "libworker_control_1_0_0.so";
constexpr const char* kWorkerFile = "ipc_worker_0_9_96";

}  // namespace

Manager::Manager() = default;
Manager::~Manager() = default;

template <typename F>
F Manager::function(const char* name) {
    if (!module_) {
        Logging::logger.log(Logging::kError, "the worker-control library is not loaded; {} cannot be called", name);
        return nullptr;
    }
    std::string error;
    const F found = module_->function<F>(name, error);
    if (found == nullptr) Logging::logger.log(Logging::kError, "{}", error);
    return found;
}

bool Manager::load_worker_manager(const std::string& worker_path, bool show_console) {
    if (!module_) {
        const std::string folder = module_folder();
        std::string error;
        // Never unloaded: its heartbeat thread and its worker may outlive any one user.
        module_ = platform::Module::load(folder, kWorkerControlFile, true, error);
        if (!module_) {
            Logging::logger.log(Logging::kError,
                                "Error loading dynamic library from path: {}. Because of the error:  {}",
                                folder + "/" + kWorkerControlFile, error);
            Logging::logger.log(Logging::kError, "Error loading worker manager: {}", error);
            return false;
        }
    }
    const auto start = function<bool (*)(const char*, bool)>("start_worker");
    return start != nullptr && start(worker_path.c_str(), show_console);
}

void Manager::cancel_job() {
    if (const auto cancel = function<void (*)()>("cancel_job")) cancel();
}

bool Manager::forget_worker() {
    const auto forget = function<bool (*)()>("forget_worker");
    return forget != nullptr && forget();
}

bool Manager::get_progress(std::uint64_t* processed, std::uint64_t* total) {
    const auto get = function<bool (*)(std::uint64_t*, std::uint64_t*)>("get_progress");
    return get != nullptr && get(processed, total);
}

bool Manager::raw_remote_call(const void* request, std::size_t size, void (*reply)(char*), bool (*unused)()) {
    const auto call = function<bool (*)(const void*, std::size_t, void (*)(char*), bool (*)())>("raw_remote_call");
    return call != nullptr && call(request, size, reply, unused);
}

std::string module_folder() {
    const std::string folder = platform::module_folder_of(reinterpret_cast<const void*>(&module_folder));
    if (folder.empty())
        ml_core::raise_logged<std::runtime_error>(
            "GetModuleHandleEx failed: the file of the library that holds the slim engine cannot be found");
    return folder;
}

}  // namespace utils
}  // namespace ipc_engine

namespace workload_management {

namespace {

// The process-wide state of the scopes, under one mutex.
struct World {
    std::mutex mutex;
    std::int64_t scopes = 0;
    bool ipc_initialized = false;
    ipc_engine::utils::Manager manager;
};

World& world() {
    // Never destroyed: scopes and evaluators in static objects may outlive this library's statics.
    static World* const instance = new World();
    return *instance;
}

// Starts the worker beside this library. Under the world mutex.
void init_ipc_worker(World& state) {
    const std::string worker = ipc_engine::utils::module_folder() + "/" + ipc_engine::utils::kWorkerFile;
    const char* console = std::getenv("QUELT_AI_IPC_SHOW_CONSOLE");
    const bool show_console = console != nullptr && std::string(console) == "1";
    if (!state.manager.load_worker_manager(worker, show_console))
        ml_core::raise_logged<std::runtime_error>(
            "Failed to initialize IPC! The worker {} was not started (the log says why).", worker);
}

}  // namespace

QueltWorld::QueltWorld() {
    World& state = world();
    std::lock_guard<std::mutex> lock(state.mutex);
    ++state.scopes;
}

QueltWorld::QueltWorld(const QueltWorld&) : QueltWorld() {}

QueltWorld& QueltWorld::operator=(const QueltWorld&) { return *this; }

QueltWorld::~QueltWorld() {
    World& state = world();
    bool last = false;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        last = --state.scopes == 0;
        if (last && state.ipc_initialized) {
            state.manager.forget_worker();
            state.ipc_initialized = false;
        }
    }
    if (!last) return;
    ipc::release_request_buffer();
    ml_core::release_idle_blocks();
}

ipc_engine::utils::Manager* QueltWorld::get_ipc_manager() {
    World& state = world();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.scopes <= 0)
        ml_core::raise_logged<std::runtime_error>("Please add QueltWorld to the scope before using IpcEngine!");
    if (!state.ipc_initialized) {
        init_ipc_worker(state);
        state.ipc_initialized = true;
    }
    return &state.manager;
}

bool QueltWorld::is_ipc_initialized() {
    World& state = world();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.ipc_initialized;
}

}  // namespace workload_management

namespace util {

// Models run in the worker, on the CPU.
std::optional<ml_core::DeviceEnum> get_accelerator() { return ml_core::DeviceEnum::CPU; }

// The result cache lives in the worker; nothing is cached in this process.
bool has_cached_value(std::shared_ptr<ops::BaseOp>) { return false; }

// Models are loaded in the worker only; there is nothing to unload here.
void unloadModels() {}

}  // namespace util
}  // namespace quelt
