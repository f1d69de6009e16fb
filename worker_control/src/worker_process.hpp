// The worker process: started with the names of the shared objects, asked whether it runs,
// terminated.
#pragma once

#include "quelt/platform/process.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quelt {
namespace ipc_engine {
namespace worker_manager {

class WorkerProcess {
public:
    // Starts `path` with the names as its arguments, in a process group of its own, as a child
    // that ends when this process ends. With `show_console` clear its standard output is dropped.
    bool start(const std::string& path, const std::vector<std::string>& names, bool show_console);
    // True while the worker runs; no value once it has ended; false when none was started.
    std::optional<bool> is_alive() const;
    // Ends the worker and reaps it. Always true.
    bool terminate();
    // The worker's CPU time in clock ticks while it runs.
    std::optional<unsigned long long> cpu_ticks() const;
    // The worker's pid, 0 when none was started.
    int pid() const;

private:
    // Read by threads that take no lock (is_worker_alive), replaced under the Interface lock.
    std::shared_ptr<platform::ChildProcess> child_;
};

}  // namespace worker_manager
}  // namespace ipc_engine
}  // namespace quelt
