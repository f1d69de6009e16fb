// Cancellation inside one node's run. The evaluator checks the caller's cancel request between
// nodes; a kernel that can run for long (many samples over an image) also asks while it works,
// through the callback of the evaluation running on its thread.
#pragma once

#include "quelt/core/progress.hpp"

namespace quelt {
namespace ml_core {

// Thrown by a kernel that stops because the caller asked; its run reports CANCELLED.
struct EvaluationCancelled {};

namespace detail {
inline thread_local ProgressCallback* current_callback = nullptr;
}

// Makes `callback` the one kernels on this thread ask, for the life of the object.
class CancelScope {
public:
    explicit CancelScope(ProgressCallback* callback) : previous_(detail::current_callback) {
        detail::current_callback = callback;
    }
    ~CancelScope() { detail::current_callback = previous_; }
    CancelScope(const CancelScope&) = delete;
    CancelScope& operator=(const CancelScope&) = delete;

private:
    ProgressCallback* previous_;
};

// True when the evaluation running on this thread has been asked to stop.
inline bool cancel_requested() {
    return detail::current_callback != nullptr && detail::current_callback->should_cancel();
}

}  // namespace ml_core
}  // namespace quelt
