#include "core/block_pool.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <limits>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include <sys/mman.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "quelt/core/idle_memory.hpp"
#include "quelt/logging.hpp"

namespace quelt {

namespace {

constexpr std::int64_t kDefaultIdleBytes = std::int64_t{64} << 20;
constexpr std::int64_t kMostIdleBytes = std::numeric_limits<std::int64_t>::max();

// Negative: the default.
std::atomic<std::int64_t> set_limit{-1};

}  // namespace

std::int64_t ml_core::idle_limit_from_text(const char* text) {
    if (text == nullptr || *text == '\0') return kDefaultIdleBytes;
    char* end = nullptr;
    const long long mib = std::strtoll(text, &end, 10);
    if (end == text || *end != '\0' || mib < 0) {
        Logging::logger.log(Logging::kWarning, "QUELT_IDLE_MEMORY_MIB \"{}\" is not a whole number of MiB: 64 is used",
                            text);
        return kDefaultIdleBytes;
    }
    return mib > (kMostIdleBytes >> 20) ? kMostIdleBytes : static_cast<std::int64_t>(mib) << 20;
}

std::int64_t default_idle_memory_limit() {
    static const std::int64_t limit = ml_core::idle_limit_from_text(std::getenv("QUELT_IDLE_MEMORY_MIB"));
    return limit;
}

std::int64_t idle_memory_limit() {
    const std::int64_t limit = set_limit.load(std::memory_order_relaxed);
    return limit >= 0 ? limit : default_idle_memory_limit();
}

namespace ml_core {
namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer checks the bounds of blocks from its own allocator only.
void* map_block(std::size_t bytes) {
    void* block = nullptr;
    if (posix_memalign(&block, kHugePage, bytes) != 0) throw std::bad_alloc();
    return block;
}
void unmap_block(void* block, std::size_t) { std::free(block); }
#else
// Mapped directly, not through malloc: unmapping gives the pages back at once, and malloc's own
// thresholds (which move with the sizes freed) stay those of the program's other allocations.
// `bytes` is a multiple of kHugePage.
void* map_block(std::size_t bytes) {
    const std::size_t span = bytes + kHugePage;
    void* mapped = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(mapped);
    const std::uintptr_t block = (start + kHugePage - 1) & ~(kHugePage - 1);
    if (block > start) (void)munmap(mapped, block - start);
    if (start + span > block + bytes)
        (void)munmap(reinterpret_cast<void*>(block + bytes), start + span - block - bytes);
#if defined(MADV_HUGEPAGE)
    (void)madvise(reinterpret_cast<void*>(block), bytes, MADV_HUGEPAGE);  // only a hint
#endif
    return reinterpret_cast<void*>(block);
}
void unmap_block(void* block, std::size_t bytes) { (void)munmap(block, bytes); }
#endif

using Clock = std::chrono::steady_clock;

// The blocks handed out (by address, with their size) and those released and waiting.
class BlockPool {
public:
    // Never destroyed: tensors and raw memory may be freed during static destruction.
    static BlockPool& instance() {
        static BlockPool* const pool = new BlockPool();
        return *pool;
    }

    // `bytes` is a multiple of kHugePage: the newest idle block of that size, else a new one.
    unsigned char* take(std::size_t bytes) {
        void* block = nullptr;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
                if (it->bytes != bytes) continue;
                block = it->block;
                idle_.erase(std::next(it).base());
                idle_bytes_ -= bytes;
                break;
            }
        }
        if (block == nullptr) block = map_block(bytes);
        const std::lock_guard<std::mutex> lock(mutex_);
        taken_.emplace(block, bytes);
        taken_bytes_ += bytes;
        return static_cast<unsigned char*>(block);
    }

    // False for a block this pool did not hand out.
    bool give(void* block) {
        Blocks dropped;
        bool over = false;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            const auto found = taken_.find(block);
            if (found == taken_.end()) return false;
            const std::size_t bytes = found->second;
            taken_.erase(found);
            taken_bytes_ -= bytes;
            idle_.push_back({block, bytes, Clock::now()});
            idle_bytes_ += bytes;
            dropped = take_expired(Clock::now());
            over = idle_bytes_ > limit();
            if (over) start_trimmer();
        }
        if (over) wake_.notify_one();
        unmap(dropped);
        return true;
    }

    // After a change of the limit or the grace: what has waited long enough goes now, the rest
    // when it has.
    void trim() {
        Blocks dropped;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            dropped = take_expired(Clock::now());
            if (idle_bytes_ > limit()) start_trimmer();
        }
        wake_.notify_one();
        unmap(dropped);
    }

    void release_idle() {
        Blocks dropped;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            dropped.assign(idle_.begin(), idle_.end());
            idle_.clear();
            idle_bytes_ = 0;
        }
        unmap(dropped);
#if defined(__GLIBC__)
        // What the rest of the engine freed (matrices, small tensors, model buffers) lies in
        // malloc's heaps until they are trimmed.
        (void)malloc_trim(0);
#endif
    }

    BlockPoolFigures figures() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return {idle_bytes_, taken_bytes_};
    }

    void set_grace(std::chrono::milliseconds grace) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            grace_ = grace;
        }
        trim();
    }

private:
    struct Idle {
        void* block;
        std::size_t bytes;
        Clock::time_point released;
    };
    using Blocks = std::vector<Idle>;

    static std::size_t limit() {
        const std::int64_t limit = idle_memory_limit();
        return static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(limit), SIZE_MAX));
    }

    static void unmap(const Blocks& blocks) {
        for (const Idle& idle : blocks) unmap_block(idle.block, idle.bytes);
    }

    // Called with mutex_ held: the oldest blocks beyond the limit that have waited the grace.
    Blocks take_expired(Clock::time_point now) {
        Blocks dropped;
        const std::size_t most = limit();
        while (idle_bytes_ > most && idle_.front().released + grace_ <= now) {
            dropped.push_back(idle_.front());
            idle_bytes_ -= idle_.front().bytes;
            idle_.pop_front();
        }
        return dropped;
    }

    // Called with mutex_ held. Without the thread (none could be started), blocks beyond the
    // limit go at the next release.
    void start_trimmer() {
        if (trimmer_started_) return;
        try {
            std::thread(&BlockPool::run_trimmer, this).detach();
            trimmer_started_ = true;
        } catch (const std::system_error&) {
        } catch (const std::bad_alloc&) {
        }
    }

    // Gives back the blocks beyond the limit as their grace runs out; sleeps while there are none.
    void run_trimmer() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            if (idle_bytes_ <= limit()) {
                wake_.wait(lock);
                continue;
            }
            wake_.wait_until(lock, idle_.front().released + grace_);
            Blocks dropped = take_expired(Clock::now());
            if (dropped.empty()) continue;
            lock.unlock();
            unmap(dropped);
            lock.lock();
        }
    }

    std::mutex mutex_;  // guards everything below
    std::condition_variable wake_;
    std::unordered_map<void*, std::size_t> taken_;
    std::deque<Idle> idle_;  // oldest first
    std::size_t idle_bytes_ = 0;
    std::size_t taken_bytes_ = 0;
    std::chrono::milliseconds grace_ = kIdleGrace;
    bool trimmer_started_ = false;
};

}  // namespace

unsigned char* allocate_block(std::size_t n) {
    if (n >= kKeptBlockBytes) return BlockPool::instance().take((n + kHugePage - 1) & ~(kHugePage - 1));
    void* block = std::malloc(std::max<std::size_t>(n, 1));
    if (block == nullptr) throw std::bad_alloc();
    return static_cast<unsigned char*>(block);
}

bool release_pooled_block(void* block) { return block != nullptr && BlockPool::instance().give(block); }

void release_block(void* block) {
    if (block != nullptr && !BlockPool::instance().give(block)) std::free(block);
}

BlockPoolFigures block_pool_figures() { return BlockPool::instance().figures(); }

void release_idle_blocks() { BlockPool::instance().release_idle(); }

void set_idle_grace(std::chrono::milliseconds grace) { BlockPool::instance().set_grace(grace); }

}  // namespace ml_core

void set_idle_memory_limit(std::int64_t bytes) {
    set_limit.store(bytes < 0 ? -1 : bytes, std::memory_order_relaxed);
    ml_core::BlockPool::instance().trim();
}

}  // namespace quelt
