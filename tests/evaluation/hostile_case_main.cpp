// hostile_case: runs one row of hostile_cases() in a process of its own, so that the test can
// hold it under an address-space limit and measure its peak memory.
//
// Usage: hostile_case <row name> <row folder>
// Prints "code <n>", "seconds <evaluation time>", "cap <size cap in force>" and one "error <text>"
// line per error logged.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "quelt/core/error.hpp"
#include "quelt/core/size_cap.hpp"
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

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: hostile_case <row name> <row folder>\n";
        return 2;
    }
    const std::string name = argv[1];
    const hostile::Path folder = argv[2];
    for (const hostile::HostileCase& row : hostile::hostile_cases()) {
        if (row.name != name) continue;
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
        return 0;
    }
    std::cerr << "hostile_case: no row named \"" << name << "\"\n";
    return 2;
}
