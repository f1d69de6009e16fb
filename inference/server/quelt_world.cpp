// QueltWorld: the scope in which models are loaded. The first world sets up the model server,
// the last tears it down and empties the result cache.
#include <cstdint>
#include <exception>
#include <mutex>

#include "inference/result_cache.hpp"
#include "inference/server/model_server.hpp"
#include "quelt/logging.hpp"
#include "quelt/workload_management/world.hpp"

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
        Logging::logger.log(4, "tearing down the model server failed: {}", error.what());
    }
    try {
        get_result_cache().clear();
    } catch (const std::exception& error) {
        Logging::logger.log(4, "clearing the result cache failed: {}", error.what());
    }
}

QueltWorld& QueltWorld::operator=(const QueltWorld&) { return *this; }

ipc_engine::utils::Manager* QueltWorld::get_ipc_manager() { return nullptr; }

bool QueltWorld::is_ipc_initialized() { return false; }

}  // namespace workload_management
}  // namespace quelt
