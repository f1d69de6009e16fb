// Progress and cancellation of an evaluation, and the bounds of a slice index.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <tuple>
#include "quelt/core/export.hpp"

namespace quelt {
namespace ml_core {

// The caller's hook: asked before every node whether to stop, told after every node how far
// the evaluation has come. The counts may be set and read from several threads at once: a
// reader always sees a (done, total) pair that one call stored together.
class QUELT_API ProgressCallback {
public:
    // True asks the evaluation to stop.
    virtual bool should_cancel() = 0;
    // The counts were updated; read them with get_nodes_processed.
    virtual void on_progress() = 0;

    ProgressCallback() = default;
    // Copying copies the counts only; an assigned-to object keeps its own class.
    ProgressCallback(const ProgressCallback& other) : counts_(other.counts_.load()) {}
    ProgressCallback& operator=(const ProgressCallback& other) {
        counts_.store(other.counts_.load());
        return *this;
    }
    virtual ~ProgressCallback() = default;

    // Stores the counts, then calls on_progress once; always returns true.
    bool set_nodes_processed(int done, int total);
    // (nodes done, nodes total) as last stored; (0, 0) before the first call.
    std::tuple<int, int> get_nodes_processed() const;

private:
    // Both counts in one word, so a pair is stored and read as a whole.
    std::atomic<std::uint64_t> counts_{0};
};

// Never stops and ignores progress.
class QUELT_API EmptyCallback : public ProgressCallback {
public:
    bool should_cancel() override { return false; }
    void on_progress() override {}
};

// One start/stop/step range along a dimension; absent bounds are resolved at construction:
// step 1; start 0 (2147483647 for a negative step); stop 2147483647 (-2147483648 for a
// negative step). No value is validated; a step of 0 is kept.
struct QUELT_API Slice {
    std::int64_t start;
    std::int64_t stop;
    std::int64_t step;

    Slice(std::optional<std::int64_t> start = std::nullopt, std::optional<std::int64_t> stop = std::nullopt,
          std::optional<std::int64_t> step = std::nullopt);

    bool operator==(const Slice& other) const {
        return start == other.start && stop == other.stop && step == other.step;
    }
    bool operator!=(const Slice& other) const { return !(*this == other); }
};

}  // namespace ml_core
}  // namespace quelt
