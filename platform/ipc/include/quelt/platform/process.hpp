// Child processes that cannot outlive their parent, and the child's side of that promise.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quelt {
namespace platform {

// The environment variable through which a child learns its parent's pid (see end_with_parent).
constexpr const char* kParentPidVariable = "QUELT_PARENT_PID";

// A child process started with posix_spawn into a process group of its own.
//
// A guardian thread starts the child and then waits for its end; it is the only one that reaps
// the child, and it marks the child ended before reaping it. So while `running()` is true the pid
// cannot have been reused, and signals sent under the object's lock reach the right process.
// The guardian thread lives exactly as long as the child, which makes it a safe anchor for the
// child's parent-death signal (that signal follows the thread that started the child).
class ChildProcess {
public:
    struct Options {
        std::vector<std::string> arguments;  // arguments[0] is the executable's path
        bool keep_output = true;             // false: the child's standard output goes to /dev/null
    };
    // Null with `error` set when the process could not be started (missing file, a folder, a
    // file that is not executable, ...). The child's environment is the caller's plus
    // kParentPidVariable.
    static std::shared_ptr<ChildProcess> spawn(const Options& options, std::string& error);

    ~ChildProcess();  // terminates and reaps
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    int pid() const { return pid_; }
    // False from the moment the process has ended, also before the guardian thread has seen it.
    bool running() const;
    // The exit status (as waitpid reports it) once the process has ended.
    std::optional<int> wait_status() const;
    // Kills the process group and waits until the child is reaped (no zombie remains).
    void terminate();
    // User plus system CPU time of the running child, in clock ticks; none once it has ended.
    std::optional<unsigned long long> cpu_ticks() const;

private:
    ChildProcess() = default;
    struct StartReport;
    void guard(const Options& options, StartReport& report);

    int pid_ = 0;
    mutable std::mutex mutex_;
    mutable std::condition_variable ended_signal_;
    bool ended_ = false;
    std::optional<int> status_;
    std::mutex join_mutex_;
    std::thread guardian_;
};

// For a child process: makes it end when its parent ends (a parent-death signal plus a watchdog
// thread that watches the parent process). The parent is taken from kParentPidVariable, or the
// current parent when it is not set. False (with `error`) when the parent has already ended;
// the objects named by remove_with_parent are removed then, too.
bool end_with_parent(std::string& error);

// For a child process that calls end_with_parent: the shared objects (names as given to
// SharedMemory) it removes when it ends because its parent ended, so that a parent killed
// before it could remove them leaves nothing behind. Best called before end_with_parent. Up to
// 8 names of up to 200 characters; later calls add to the list.
void remove_with_parent(const std::vector<std::string>& names);

}  // namespace platform
}  // namespace quelt
