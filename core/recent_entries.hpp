// A few entries kept under a lock, the oldest replaced once all slots are taken: the memos that
// spare an inference node's every frame work it did for the frame before (a record read, a
// model key, a record's hash mix). A caller matches its whole key on every look-up, so an entry
// never stands for other data (not a public header).
#pragma once

#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

namespace quelt {

// Byte keys larger than this (a model record with its payload inline) are not kept: a memo
// would hold a second copy of them for the rest of the process.
constexpr std::size_t kLargestKeptBytes = 64 * 1024;

template <typename Entry, std::size_t kSlots = 8>
class RecentEntries {
public:
    // Calls `read` with the first entry that `matches` and gives true; false when none does.
    // Both run under the lock.
    template <typename Matches, typename Read>
    bool find(Matches&& matches, Read&& read) const {
        const std::lock_guard<std::mutex> lock(mutex_);
        for (const Entry& entry : entries_)
            if (matches(entry)) {
                read(entry);
                return true;
            }
        return false;
    }

    void keep(Entry entry) {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (entries_.size() < kSlots)
            entries_.push_back(std::move(entry));
        else
            entries_[next_++ % kSlots] = std::move(entry);
    }

private:
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
    std::size_t next_ = 0;
};

}  // namespace quelt
