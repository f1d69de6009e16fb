#include "quelt/platform/sync.hpp"

#include "quelt/platform/system.hpp"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <new>

#if defined(__SANITIZE_THREAD__)
#define QUELT_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QUELT_TSAN 1
#endif
#endif

#ifdef QUELT_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace quelt {
namespace platform {

namespace {

// Written last by the creator, so an opener never uses a half-made object.
constexpr std::uint32_t kMutexMagic = 0x71756d78;  // "qumx"
constexpr std::uint32_t kEventMagic = 0x71756576;  // "quev"

struct MutexBlock {
    std::uint32_t magic;
    pthread_mutex_t mutex;
};

struct EventBlock {
    std::uint32_t magic;
    std::uint32_t state;  // 1: signalled
};

template <typename Block>
Block* block_of(const std::unique_ptr<SharedMemory>& memory) {
    return static_cast<Block*>(memory->data());
}

template <typename Block>
std::unique_ptr<SharedMemory> open_block(const std::string& name, std::uint32_t magic, std::string& error) {
    auto memory = SharedMemory::open(name, sizeof(Block), error);
    if (!memory) return nullptr;
    if (__atomic_load_n(&block_of<Block>(memory)->magic, __ATOMIC_ACQUIRE) != magic) {
        error = "the shared object is not of the expected kind";
        return nullptr;
    }
    return memory;
}

// The moment `timeout` from now on `clock`.
timespec deadline_on(clockid_t clock, std::chrono::milliseconds timeout) {
    timespec now{};
    clock_gettime(clock, &now);
    const long long ms = timeout.count() < 0 ? 0 : timeout.count();
    timespec deadline{};
    deadline.tv_sec = now.tv_sec + static_cast<time_t>(ms / 1000);
    deadline.tv_nsec = now.tv_nsec + static_cast<long>((ms % 1000) * 1000000);
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    return deadline;
}

timespec monotonic_deadline(std::chrono::milliseconds timeout) { return deadline_on(CLOCK_MONOTONIC, timeout); }

// pthread_mutex_clocklock on the monotonic clock; 0 once the mutex is locked.
int timed_lock(pthread_mutex_t* mutex, std::chrono::milliseconds timeout) {
#ifdef QUELT_TSAN
    // ThreadSanitizer does not intercept pthread_mutex_clocklock, so it would never see this
    // lock and would report the unlock. Its build waits on the wall clock instead (only a clock
    // change during the wait differs).
    const timespec deadline = deadline_on(CLOCK_REALTIME, timeout);
    return pthread_mutex_timedlock(mutex, &deadline);
#else
    const timespec deadline = monotonic_deadline(timeout);
    return pthread_mutex_clocklock(mutex, CLOCK_MONOTONIC, &deadline);
#endif
}

long futex(std::uint32_t* word, int op, std::uint32_t value, const timespec* timeout, std::uint32_t mask) {
    return syscall(SYS_futex, word, op, value, timeout, nullptr, mask);
}

}  // namespace

std::unique_ptr<NamedMutex> NamedMutex::create(const std::string& name, std::string& error) {
    auto memory = SharedMemory::create(name, sizeof(MutexBlock), error);
    if (!memory) return nullptr;
    MutexBlock* block = block_of<MutexBlock>(memory);
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    int result = pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
    if (result == 0) result = pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
    if (result == 0) result = pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ERRORCHECK);
    if (result == 0) result = pthread_mutex_init(&block->mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
    if (result != 0) {
        error = error_text(result);
        return nullptr;
    }
    __atomic_store_n(&block->magic, kMutexMagic, __ATOMIC_RELEASE);
    return std::unique_ptr<NamedMutex>(new NamedMutex(std::move(memory)));
}

std::unique_ptr<NamedMutex> NamedMutex::open(const std::string& name, std::string& error) {
    auto memory = open_block<MutexBlock>(name, kMutexMagic, error);
    if (!memory) return nullptr;
    return std::unique_ptr<NamedMutex>(new NamedMutex(std::move(memory)));
}

LockResult NamedMutex::lock(std::chrono::milliseconds timeout, std::string* error) {
    pthread_mutex_t* mutex = &block_of<MutexBlock>(memory_)->mutex;
    const int result = timed_lock(mutex, timeout);
    switch (result) {
        case 0: return LockResult::acquired;
        case EOWNERDEAD:
            // The owner died holding it: this thread owns it now; mark it usable again.
            pthread_mutex_consistent(mutex);
#ifdef QUELT_TSAN
            // ThreadSanitizer's pthread_mutex_timedlock records a lock only when it returns 0,
            // so it is told here that this thread holds the mutex (else the unlock is reported).
            __tsan_mutex_pre_lock(mutex, __tsan_mutex_try_lock);
            __tsan_mutex_post_lock(mutex, __tsan_mutex_try_lock, 0);
#endif
            return LockResult::abandoned;
        case ETIMEDOUT: return LockResult::timed_out;
        default:
            if (error) *error = error_text(result);
            return LockResult::failed;
    }
}

bool NamedMutex::unlock() {
    pthread_mutex_t* mutex = &block_of<MutexBlock>(memory_)->mutex;
    // A robust mutex's lock word holds its owner's thread id (the kernel's robust-futex protocol,
    // which also clears it when the owner dies). A thread that does not own the mutex is refused
    // here, without handing pthread an unlock it would have to reject.
    const auto word = static_cast<std::uint32_t>(__atomic_load_n(&mutex->__data.__lock, __ATOMIC_RELAXED));
    if ((word & FUTEX_TID_MASK) != static_cast<std::uint32_t>(gettid())) return false;
    return pthread_mutex_unlock(mutex) == 0;
}

std::unique_ptr<NamedEvent> NamedEvent::create(const std::string& name, std::string& error) {
    auto memory = SharedMemory::create(name, sizeof(EventBlock), error);
    if (!memory) return nullptr;
    EventBlock* block = block_of<EventBlock>(memory);
    __atomic_store_n(&block->state, 0u, __ATOMIC_RELAXED);
    __atomic_store_n(&block->magic, kEventMagic, __ATOMIC_RELEASE);
    return std::unique_ptr<NamedEvent>(new NamedEvent(std::move(memory)));
}

std::unique_ptr<NamedEvent> NamedEvent::open(const std::string& name, std::string& error) {
    auto memory = open_block<EventBlock>(name, kEventMagic, error);
    if (!memory) return nullptr;
    return std::unique_ptr<NamedEvent>(new NamedEvent(std::move(memory)));
}

bool NamedEvent::set() {
    std::uint32_t* state = &block_of<EventBlock>(memory_)->state;
    __atomic_store_n(state, 1u, __ATOMIC_RELEASE);
    // Shared (not private) futex: the waiter is in another process.
    return futex(state, FUTEX_WAKE, 1, nullptr, 0) >= 0;
}

bool NamedEvent::reset() {
    std::uint32_t* state = &block_of<EventBlock>(memory_)->state;
    return __atomic_exchange_n(state, 0u, __ATOMIC_ACQ_REL) == 1u;
}

WaitResult NamedEvent::wait(std::chrono::milliseconds timeout) {
    std::uint32_t* state = &block_of<EventBlock>(memory_)->state;
    const timespec deadline = monotonic_deadline(timeout);
    for (;;) {
        std::uint32_t expected = 1;
        if (__atomic_compare_exchange_n(state, &expected, 0u, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
            return WaitResult::signalled;
        }
        // FUTEX_WAIT_BITSET takes an absolute time-out on the monotonic clock.
        const long result = futex(state, FUTEX_WAIT_BITSET, 0, &deadline, FUTEX_BITSET_MATCH_ANY);
        if (result != 0) {
            if (errno == ETIMEDOUT) {
                expected = 1;
                return __atomic_compare_exchange_n(state, &expected, 0u, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)
                           ? WaitResult::signalled
                           : WaitResult::timed_out;
            }
            if (errno != EAGAIN && errno != EINTR) return WaitResult::failed;
        }
    }
}

bool lock_within(std::mutex& mutex, std::chrono::milliseconds timeout) {
    return timed_lock(mutex.native_handle(), timeout) == 0;
}

bool lock_within(std::recursive_mutex& mutex, std::chrono::milliseconds timeout) {
    return timed_lock(mutex.native_handle(), timeout) == 0;
}

}  // namespace platform
}  // namespace quelt
