#include "quelt/platform/process.hpp"

#include "quelt/platform/system.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace quelt {
namespace platform {

struct ChildProcess::StartReport {
    std::mutex mutex;
    std::condition_variable signal;
    bool done = false;
    bool started = false;
    std::string error;
};

std::shared_ptr<ChildProcess> ChildProcess::spawn(const Options& options, std::string& error) {
    if (options.arguments.empty() || options.arguments[0].empty()) {
        error = "no executable was given";
        return nullptr;
    }
    std::shared_ptr<ChildProcess> child(new ChildProcess());
    StartReport report;
    ChildProcess* raw = child.get();
    child->guardian_ = std::thread([raw, &options, &report] { raw->guard(options, report); });
    std::unique_lock<std::mutex> lock(report.mutex);
    report.signal.wait(lock, [&] { return report.done; });
    if (!report.started) {
        lock.unlock();
        child->guardian_.join();
        error = report.error;
        return nullptr;
    }
    return child;
}

void ChildProcess::guard(const Options& options, StartReport& report) {
    std::vector<char*> argv;
    for (const auto& argument : options.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    const std::string parent_variable = std::string(kParentPidVariable) + "=" + std::to_string(getpid());
    const std::string parent_prefix = std::string(kParentPidVariable) + "=";
    std::vector<char*> envp;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        if (std::strncmp(*entry, parent_prefix.c_str(), parent_prefix.size()) != 0) envp.push_back(*entry);
    }
    envp.push_back(const_cast<char*>(parent_variable.c_str()));
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (!options.keep_output) posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A process group of its own, so that ending the child ends whatever it started, too.
    posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t signals;
    sigemptyset(&signals);
    posix_spawnattr_setsigmask(&attributes, &signals);
    // Ignored signals survive exec; the child starts with the usual dispositions.
    for (int sig : {SIGPIPE, SIGCHLD, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&signals, sig);
    posix_spawnattr_setsigdefault(&attributes, &signals);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = 0;
    const int result = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    {
        std::lock_guard<std::mutex> lock(report.mutex);
        if (result == 0) {
            pid_ = pid;
            report.started = true;
        } else {
            report.error = error_text(result);
        }
        report.done = true;
        report.signal.notify_all();
    }
    if (result != 0) return;

    // Wait for the end without reaping, so the pid stays ours until it is marked ended.
    siginfo_t info{};
    int waited;
    do {
        waited = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
    } while (waited != 0 && errno == EINTR);
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
    if (waited == 0) {
        // Whatever the child left in its group goes with it.
        kill(-pid, SIGKILL);
        int status = 0;
        if (waitpid(pid, &status, 0) == pid) status_ = status;
    }
    ended_signal_.notify_all();
}

ChildProcess::~ChildProcess() { terminate(); }

bool ChildProcess::running() const {
    std::unique_lock<std::mutex> lock(mutex_);
    if (pid_ <= 0 || ended_) return false;
    // A child that has just ended is not marked yet while the guardian thread wakes up; asked
    // without reaping, the system already knows (unreaped, the pid is still this child's; a caller
    // that ignores SIGCHLD has its children reaped at once, and then the child is gone too).
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0)
        return true;
    // The guardian is about to mark the end and reap: once not running, the status is known.
    ended_signal_.wait_for(lock, std::chrono::seconds(1), [this] { return ended_; });
    return false;
}

std::optional<int> ChildProcess::wait_status() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return status_;
}

void ChildProcess::terminate() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (pid_ > 0 && !ended_) {
            kill(-pid_, SIGKILL);
            kill(pid_, SIGKILL);
        }
    }
    std::lock_guard<std::mutex> join_lock(join_mutex_);
    if (guardian_.joinable() && guardian_.get_id() != std::this_thread::get_id()) guardian_.join();
}

std::optional<unsigned long long> ChildProcess::cpu_ticks() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pid_ <= 0 || ended_) return std::nullopt;
    return process_cpu_ticks(pid_);
}

namespace {

// The objects to remove when the parent ends, as /dev/shm paths, written before the count that
// publishes them: the parent-death signal handler reads them without a lock.
constexpr int kMaxRemovals = 8;
constexpr std::size_t kMaxRemovalPath = 224;
char removal_paths[kMaxRemovals][kMaxRemovalPath];
std::atomic<int> removal_count{0};

void remove_objects_of_parent() {
    const int count = removal_count.load();
    for (int i = 0; i < count; ++i) unlink(removal_paths[i]);
}

// The parent-death signal is one of its own, not SIGTERM: this process was started by one thread
// of its parent, and when that thread ends first as the parent dies, this process is handed to
// another thread of the same parent, so getppid() still names the parent and cannot tell its
// death from another sender's SIGTERM. The thread that starts this process waits for it to end,
// so the signal comes only when the parent ends. A SIGTERM from anyone else keeps its default
// action and leaves the objects, which the parent may still use for the next worker.
int parent_death_signal() { return SIGRTMIN + 2; }

void on_parent_death(int) {
    remove_objects_of_parent();
    ::signal(SIGTERM, SIG_DFL);
    ::raise(SIGTERM);
}

[[noreturn]] void end_as_orphan() {
    remove_objects_of_parent();
    _exit(0);
}

[[noreturn]] void watch_parent(pid_t parent) {
    int fd = -1;
#ifdef SYS_pidfd_open
    fd = static_cast<int>(syscall(SYS_pidfd_open, parent, 0));
#endif
    // Opened while the parent is still ours: the descriptor names that very process.
    if (fd >= 0 && getppid() == parent) {
        pollfd watched{fd, POLLIN, 0};
        while (poll(&watched, 1, -1) < 0 && errno == EINTR) {
        }
        end_as_orphan();
    }
    if (fd >= 0) close(fd);
    while (getppid() == parent) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    end_as_orphan();
}

}  // namespace

bool end_with_parent(std::string& error) {
    pid_t parent = getppid();
    if (const char* given = std::getenv(kParentPidVariable)) {
        const long value = std::strtol(given, nullptr, 10);
        if (value > 1) parent = static_cast<pid_t>(value);
    }
    // A signal that can be handled rather than SIGKILL, so that the objects named by
    // remove_with_parent go too.
    struct sigaction action {};
    action.sa_handler = on_parent_death;
    sigemptyset(&action.sa_mask);
    if (sigaction(parent_death_signal(), &action, nullptr) != 0) {
        error = "cannot handle the parent-death signal: " + last_error_text();
        return false;
    }
    if (prctl(PR_SET_PDEATHSIG, parent_death_signal()) != 0) {
        error = "cannot set the parent-death signal: " + last_error_text();
        return false;
    }
    // The parent may have ended before the signal was armed.
    if (getppid() != parent) {
        remove_objects_of_parent();
        error = "the parent process " + std::to_string(parent) + " has already ended";
        return false;
    }
    std::thread(watch_parent, parent).detach();
    return true;
}

void remove_with_parent(const std::vector<std::string>& names) {
    static std::mutex writers;
    std::lock_guard<std::mutex> lock(writers);
    for (const std::string& name : names) {
        const int index = removal_count.load();
        const std::string path = "/dev/shm" + (name.empty() || name[0] != '/' ? "/" + name : name);
        if (index >= kMaxRemovals || path.size() >= kMaxRemovalPath) continue;
        std::memcpy(removal_paths[index], path.c_str(), path.size() + 1);
        removal_count.store(index + 1);
    }
}

}  // namespace platform
}  // namespace quelt
