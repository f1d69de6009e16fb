// The slim library's binding to the worker-control library, which it loads from its own folder
// at the first remote evaluation and keeps loaded for the life of the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace quelt {
namespace platform {
class Module;
}  // namespace platform

namespace ipc_engine {
namespace utils {

class Manager {
public:
    Manager();
    ~Manager();

    // Loads the worker-control library (once) and starts the worker `worker_path` through it. False,
    // with the reason logged, when the library cannot be loaded or the worker does not start.
    bool load_worker_manager(const std::string& worker_path, bool show_console);
    // The worker-control exports. Before the library is loaded, or for an export it lacks, the call
    // fails (false) with the reason logged.
    void cancel_job();
    bool forget_worker();
    bool get_progress(std::uint64_t* processed, std::uint64_t* total);
    bool raw_remote_call(const void* request, std::size_t size, void (*reply)(char*), bool (*unused)());

private:
    template <typename F>
    F function(const char* name);
    std::unique_ptr<platform::Module> module_;
};

// The folder of the slim library ("GetModuleHandleEx failed" when it cannot be found).
std::string module_folder();

}  // namespace utils
}  // namespace ipc_engine

namespace ipc {

// Frees the buffer the remote evaluations keep for their requests (after any evaluation under way).
void release_request_buffer();

}  // namespace ipc
}  // namespace quelt
