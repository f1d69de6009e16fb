// What <quelt/workload_management/world.hpp> declares: QueltWorld, the scope in which models
// are loaded (the first world sets up the model server, the last tears it down, empties the
// result cache and gives the block pool's idle blocks back to the system), and the util::
// functions (util::has_cached_value asks the node's cache lookup, which
// evaluation/node_evaluation.cpp defines, and lives there).
#include "quelt/workload_management/world.hpp"

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>

#include "core/block_pool.hpp"
#include "inference/result_cache.hpp"
#include "inference/server/model_server.hpp"
#include "quelt/logging.hpp"

namespace quelt {
namespace workload_management {

namespace {

// Live QueltWorld objects; guarded by world_count_mutex.
std::int64_t world_count = 0;

}  // namespace

std::mutex world_count_mutex;

QueltWorld::QueltWorld() {
    std::lock_guard<std::mutex> lock(world_count_mutex);
    if (world_count++ == 0) model_server_object.init();
}

QueltWorld::QueltWorld(const QueltWorld&) : QueltWorld() {}

QueltWorld::~QueltWorld() {
    std::lock_guard<std::mutex> lock(world_count_mutex);
    if (--world_count != 0) return;
    // The last scope: nothing may leave a destructor, and the server must go in any case.
    try {
        model_server_object.tear_down();
    } catch (const std::exception& error) {
        if (!ml_core::is_logged(error))
            Logging::logger.log(Logging::kError, "tearing down the model server failed: {}", error.what());
    }
    try {
        get_result_cache().clear();
    } catch (const std::exception& error) {
        if (!ml_core::is_logged(error))
            Logging::logger.log(Logging::kError, "clearing the result cache failed: {}", error.what());
    }
    // The blocks the models and the cache held are idle now; a program that goes on without the
    // engine gets their memory back.
    ml_core::release_idle_blocks();
}

QueltWorld& QueltWorld::operator=(const QueltWorld&) { return *this; }

ipc_engine::utils::Manager* QueltWorld::get_ipc_manager() { return nullptr; }

bool QueltWorld::is_ipc_initialized() { return false; }

}  // namespace workload_management

namespace util {

std::optional<ml_core::DeviceEnum> get_accelerator() { return ml_core::DeviceEnum::CPU; }

void unloadModels() { workload_management::get_model_server().unload_all(); }

}  // namespace util
}  // namespace quelt
