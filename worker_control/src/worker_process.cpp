/*
 * Holds at most one worker process in a shared pointer that is read and swapped atomically.
 * Starting ends the previous worker first and publishes the new one only once the spawn has
 * succeeded. Queries load their own reference, so a concurrent replacement cannot destroy the
 * object while they use it.
 */
#include "worker_process.hpp"

#include "quelt/logging.hpp"

namespace quelt {
namespace ipc_engine {
namespace worker_manager {

bool WorkerProcess::start(const std::string& path, const std::vector<std::string>& names, bool show_console) {
    // If the spawn below fails, no worker is left and pid() gives 0.
    terminate();
    platform::ChildProcess::Options options;
    options.arguments.push_back(path);
    options.arguments.insert(options.arguments.end(), names.begin(), names.end());
    options.keep_output = show_console;
    std::string command = path;
    // Joined for the log only; spawn gets separate arguments, so a name containing a space remains
    // one element.
    for (const auto& name : names) command += " " + name;
    Logging::logger.log(Logging::kInfo, "Actual command: {}", command);

    std::string error;
    auto child = platform::ChildProcess::spawn(options, error);
    if (!child) {
        Logging::logger.log(Logging::kError, "Could not create a process with command: {},  because of the error: {}",
                            command, error);
        return false;
    }
    std::atomic_store(&child_, std::move(child));
    return true;
}

std::optional<bool> WorkerProcess::is_alive() const {
    const auto child = std::atomic_load(&child_);
    if (!child) {
        Logging::logger.log(Logging::kError, "Could not query the worker process because of the error: {}",
                            "no worker process was started");
        // This optional holds a value, so testing it without dereferencing gives true.
        return false;
    }
    if (!child->running()) return std::nullopt;
    Logging::logger.log(Logging::kTrace, "The worker process is already running:");
    return true;
}

bool WorkerProcess::terminate() {
    // The exchange gives the pointer to one caller, so overlapping calls cannot both terminate the
    // same child.
    const auto child = std::atomic_exchange(&child_, std::shared_ptr<platform::ChildProcess>());
    if (!child) return true;
    if (child->running()) Logging::logger.log(Logging::kInfo, "Going to terminate process for plugin. ");
    child->terminate();
    return true;
}

std::optional<unsigned long long> WorkerProcess::cpu_ticks() const {
    const auto child = std::atomic_load(&child_);
    if (!child) return std::nullopt;
    return child->cpu_ticks();
}

int WorkerProcess::pid() const {
    const auto child = std::atomic_load(&child_);
    return child ? child->pid() : 0;
}

}  // namespace worker_manager
}  // namespace ipc_engine
}  // namespace quelt
