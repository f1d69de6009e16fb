// Named process-shared synchronisation objects, each in a small shared memory object of its own.
#pragma once

#include "quelt/platform/shared_memory.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

namespace quelt {
namespace platform {

enum class LockResult {
    acquired,   // the caller owns the mutex
    abandoned,  // the previous owner ended while holding it; the caller owns it, state made consistent
    timed_out,
    failed,
};

// A robust process-shared mutex. Time-outs are measured on the monotonic clock.
class NamedMutex {
public:
    static std::unique_ptr<NamedMutex> create(const std::string& name, std::string& error);
    static std::unique_ptr<NamedMutex> open(const std::string& name, std::string& error);

    // On `failed`, `error` (when given) receives the system's text.
    LockResult lock(std::chrono::milliseconds timeout, std::string* error = nullptr);
    // False when the calling thread does not own the mutex.
    bool unlock();
    const std::string& name() const { return memory_->name(); }

private:
    explicit NamedMutex(std::unique_ptr<SharedMemory> memory) : memory_(std::move(memory)) {}
    std::unique_ptr<SharedMemory> memory_;
};

enum class WaitResult { signalled, timed_out, failed };

// An auto-reset event: `set` lets exactly one wait through (now or later); a wait that lets the
// signal through resets it. Time-outs are measured on the monotonic clock.
class NamedEvent {
public:
    static std::unique_ptr<NamedEvent> create(const std::string& name, std::string& error);
    static std::unique_ptr<NamedEvent> open(const std::string& name, std::string& error);

    bool set();
    WaitResult wait(std::chrono::milliseconds timeout);
    // Drops a signal that nobody has waited for yet; true when there was one.
    bool reset();
    const std::string& name() const { return memory_->name(); }

private:
    explicit NamedEvent(std::unique_ptr<SharedMemory> memory) : memory_(std::move(memory)) {}
    std::unique_ptr<SharedMemory> memory_;
};

// Locks a mutex of this process and returns true, or returns false without it once `timeout`
// (on the monotonic clock) has passed: a wait for a lock that can look at something else now
// and then, and still takes the lock as soon as it is free.
bool lock_within(std::mutex& mutex, std::chrono::milliseconds timeout);
bool lock_within(std::recursive_mutex& mutex, std::chrono::milliseconds timeout);

}  // namespace platform
}  // namespace quelt
