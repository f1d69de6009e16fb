// The scope of the engine's process-wide services.
//
// A program creates a QueltWorld at the start of its main function and keeps it while it
// evaluates graphs. The first live QueltWorld sets up the model server that inference nodes run
// their models through; the last one to go unloads every model, drops the server, empties
// the result cache and gives the memory kept idle for reuse back to the system
// (<quelt/core/idle_memory.hpp>). Running a model without a live QueltWorld fails with "Please add
// QueltWorld at the beginning of main function.". QueltWorld objects may be nested, copied and
// made on any thread; each counts once.
#pragma once

#include <memory>
#include <optional>

#include "quelt/core/enums.hpp"
#include "quelt/core/export.hpp"

namespace quelt {
namespace ipc_engine {
namespace utils {
class Manager;
}  // namespace utils
}  // namespace ipc_engine

namespace ops {
class BaseOp;
}  // namespace ops

namespace workload_management {

class QUELT_API QueltWorld {
public:
    QueltWorld();
    // A copy is one more live scope.
    QueltWorld(const QueltWorld& other);
    ~QueltWorld();
    // Nothing to copy: a QueltWorld has no state of its own.
    QueltWorld& operator=(const QueltWorld& other);

    // The worker manager of the slim library; null here (the engine evaluates in process).
    static ipc_engine::utils::Manager* get_ipc_manager();
    // False here.
    static bool is_ipc_initialized();
};

}  // namespace workload_management

namespace util {

// The device models run on: always the CPU in this library.
QUELT_API std::optional<ml_core::DeviceEnum> get_accelerator();
// Whether the result cache holds the value of the handle's node (a tagged node's own result,
// or the output of an equal model run for an inference node).
QUELT_API bool has_cached_value(std::shared_ptr<ops::BaseOp> handle);
// Unloads every model of the model server; they stay registered and load again on their next
// run. Without a live QueltWorld it fails with "Please add QueltWorld at the beginning of main
// function.".
QUELT_API void unloadModels();

}  // namespace util
}  // namespace quelt
