// The util:: functions of the public interface.
#include <memory>
#include <optional>

#include "inference/server/model_server.hpp"
#include "quelt/core/node.hpp"
#include "quelt/ops/base_op.hpp"
#include "quelt/workload_management/world.hpp"

namespace quelt {
namespace util {

std::optional<ml_core::DeviceEnum> get_accelerator() { return ml_core::DeviceEnum::CPU; }

bool has_cached_value(std::shared_ptr<ops::BaseOp> handle) {
    if (!handle) return false;
    const std::shared_ptr<NodeOp> node = std::dynamic_pointer_cast<NodeOp>(handle->node);
    // The cast gives null both for a handle without a node and for a node that is no NodeOp; the
    // && then answers false before has_cached_value could be called through null.
    return node && node->has_cached_value();
}

void unloadModels() { workload_management::get_model_server().unload_all(); }

}  // namespace util

}  // namespace quelt
