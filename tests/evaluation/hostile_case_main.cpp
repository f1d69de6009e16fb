// hostile_case: runs rows of hostile_cases(), each in a child process of its own under an
// address-space limit, and measures its peak memory. The libraries are loaded once, here; each
// row's child is forked from this process before anything has run, so it starts as a fresh
// program would after loading them, and the limit and the peak are its own.
//
// Usage: hostile_case <address-space limit in bytes> <seconds before a row is killed>
// Reads one request a line from standard input, "<row name>\t<row folder>", and answers each with
// the child's lines, "code <n>", "seconds <evaluation time>", "cap <size cap in force>" and one
// "error <text>" line per error logged (none of them when the child died or was killed), then
// "peak <KiB>" and "row done".
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include "quelt/core/error.hpp"
#include "quelt/core/size_cap.hpp"
#include "quelt/evaluation/graph_evaluator.hpp"
#include "quelt/logging.hpp"
#include "quelt/workload_management/world.hpp"
#include "tests/evaluation/hostile_cases.hpp"

namespace {

// Asks to stop once `after` has passed since the evaluation began.
class CancelLater : public quelt::ml_core::ProgressCallback {
public:
    explicit CancelLater(std::chrono::milliseconds after) : deadline_(std::chrono::steady_clock::now() + after) {}
    bool should_cancel() override { return std::chrono::steady_clock::now() >= deadline_; }
    void on_progress() override {}

private:
    std::chrono::steady_clock::time_point deadline_;
};

// In the row's child: evaluates the row and prints its outcome.
void run_row(const hostile::HostileCase& row, const hostile::Path& folder) {
    quelt::workload_management::QueltWorld world;
    quelt::Logging::CaptureLog capture;
    const auto start = std::chrono::steady_clock::now();
    int code = -1;
    try {
        quelt::computation_graph::GraphEvaluator evaluator(row.graph(folder));
        std::shared_ptr<quelt::ml_core::ProgressCallback> callback;
        if (row.cancel_after_ms > 0)
            callback = std::make_shared<CancelLater>(std::chrono::milliseconds(row.cancel_after_ms));
        const auto result = evaluator.evaluateToRawMemory(callback);
        code = static_cast<int>(result.first);
    } catch (const std::exception& error) {
        code = static_cast<int>(quelt::ml_core::ReturnCode::ERROR);
        if (!quelt::ml_core::is_logged(error)) std::cout << "error " << error.what() << "\n";
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::cout << "code " << code << "\nseconds " << seconds << "\ncap " << quelt::result_size_cap() << "\n";
    for (const auto& entry : capture.entries())
        if (entry.level >= spdlog::level::err) std::cout << "error " << entry.text << "\n";
    std::cout.flush();
}

// A fork copies only the calling thread: one that held a lock would leave it held in the child.
std::size_t thread_count() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
    return count;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: hostile_case <address-space limit in bytes> <seconds before a row is killed>\n";
        return 2;
    }
    const rlim_t limit_bytes = std::strtoull(argv[1], nullptr, 10);
    const auto timeout = std::chrono::seconds(std::atol(argv[2]));
    const std::vector<hostile::HostileCase> rows = hostile::hostile_cases();
    for (std::string request; std::getline(std::cin, request);) {
        const auto tab = request.find('\t');
        const std::string name = request.substr(0, tab);
        const hostile::Path folder = tab == std::string::npos ? std::string() : request.substr(tab + 1);
        const hostile::HostileCase* row = nullptr;
        for (const hostile::HostileCase& candidate : rows)
            if (candidate.name == name) row = &candidate;
        if (row == nullptr) {
            std::cerr << "hostile_case: no row named \"" << name << "\"\n";
            return 2;
        }
        if (const std::size_t threads = thread_count(); threads != 1) {
            std::cerr << "hostile_case: " << threads << " threads before the fork, 1 expected\n";
            return 2;
        }
        std::cout.flush();
        const pid_t pid = fork();
        if (pid < 0) {
            std::cerr << "hostile_case: fork failed\n";
            return 2;
        }
        if (pid == 0) {
            const rlimit limit{limit_bytes, limit_bytes};
            setrlimit(RLIMIT_AS, &limit);
            run_row(*row, folder);
            _exit(0);
        }
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        int status = 0;
        rusage usage{};
        while (wait4(pid, &status, WNOHANG, &usage) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid, SIGKILL);
                wait4(pid, &status, 0, &usage);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::cout << "peak " << usage.ru_maxrss << "\nrow done" << std::endl;
    }
    return 0;
}
