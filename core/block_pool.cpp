#include "core/block_pool.hpp"

#include <cstdlib>
#include <deque>
#include <iterator>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include <sys/mman.h>

namespace quelt {
namespace ml_core {

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

class BlockPool {
public:
    // Never destroyed: blocks may be given back during static destruction.
    static BlockPool& instance() {
        static BlockPool* pool = new BlockPool();
        return *pool;
    }

    void* take(std::size_t bytes) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
                if (it->first != bytes) continue;
                void* block = it->second;
                idle_.erase(std::next(it).base());
                idle_bytes_ -= bytes;
                return block;
            }
        }
        void* block = std::aligned_alloc(kHugePage, bytes);
        if (block == nullptr) throw std::bad_alloc();
#if defined(MADV_HUGEPAGE)
        (void)madvise(block, bytes, MADV_HUGEPAGE);  // only a hint
#endif
        return block;
    }

    void give(void* block, std::size_t bytes) {
        std::vector<void*> dropped;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            idle_.emplace_back(bytes, block);
            idle_bytes_ += bytes;
            while (idle_bytes_ > kPooledIdleBytes) {
                dropped.push_back(idle_.front().second);
                idle_bytes_ -= idle_.front().first;
                idle_.pop_front();
            }
        }
        for (void* b : dropped) std::free(b);
    }

private:
    std::mutex mutex_;
    std::deque<std::pair<std::size_t, void*>> idle_;  // oldest first
    std::size_t idle_bytes_ = 0;
};

}  // namespace

std::size_t pooled_block_size(std::size_t bytes) {
    if (bytes > ~std::size_t{0} - kHugePage) throw std::bad_alloc();
    return (bytes + kHugePage - 1) & ~(kHugePage - 1);
}

void* take_pooled_block(std::size_t size) { return BlockPool::instance().take(size); }

void give_pooled_block(void* block, std::size_t size) { BlockPool::instance().give(block, size); }

}  // namespace ml_core
}  // namespace quelt
