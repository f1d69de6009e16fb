// Whether an ONNX session's threads spin while they wait for the next operator, chosen from how
// busy the CPUs are as the session runs (not a public header; no libtorch).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace quelt {
namespace ml_core {

// How long the calling thread has waited for a CPU while it was ready to run, since it started:
// the kernel's scheduler statistics for the thread. None where the kernel does not keep them.
std::optional<std::chrono::nanoseconds> thread_cpu_wait();

// Spinning threads pick up each operator's work at once; sleeping ones wait to be woken, which on
// a graph of hundreds of small operators adds up (PP-OCRv4's text detector on four CPUs it had to
// itself: 49-52 ms a frame spinning, 72-74 ms sleeping). When other work wants the same CPUs,
// spinning threads hold CPUs it needs and wait for CPUs themselves, and sleeping ones win. The
// runs tell the two apart: the share of a run the running thread spent ready but waiting for a
// CPU stays near zero on CPUs the program has to itself and is large when they are shared.
//
// A session starts spinning, as onnxruntime's own default does. After kBusyRuns runs in a row
// that waited more than kBusyShare of their time, it is made again with sleeping threads; after
// kQuietRuns in a row that waited less than kQuietShare, and no sooner than kRemakeAfter since the
// last change, it is made spinning again. So a load that comes and goes costs at most one
// session build per kRemakeAfter.
class SpinChoice {
public:
    static constexpr double kBusyShare = 0.2;
    static constexpr double kQuietShare = 0.05;
    static constexpr int kBusyRuns = 3;
    static constexpr int kQuietRuns = 10;
    static constexpr std::chrono::seconds kRemakeAfter{30};

    using Clock = std::chrono::steady_clock;

    // Whether the session should spin: what it was made with until a change is due.
    bool spinning() const { return spinning_ != change_due_; }
    // Whether the session should be made again with the other setting.
    bool change_due() const { return change_due_; }
    // A session was made with `spinning` at `now`.
    void made(bool spinning, Clock::time_point now);
    // A run took `took` and its thread waited `waited` of it for a CPU, ending at `now`.
    void ran(std::chrono::nanoseconds waited, std::chrono::nanoseconds took, Clock::time_point now);
    // The session cannot be made again (its payload is gone): it stays as it is.
    void keep() { fixed_ = true, change_due_ = false; }

private:
    bool spinning_ = true;
    bool change_due_ = false;
    bool fixed_ = false;
    int busy_runs_ = 0;
    int quiet_runs_ = 0;
    std::optional<Clock::time_point> changed_;
};

}  // namespace ml_core
}  // namespace quelt
