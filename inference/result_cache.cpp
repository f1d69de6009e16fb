/*
 * Keeps computed results in memory under a content hash and evicts the least recently used one
 * when room is needed. The map holds the values and a separate key list holds their age, oldest
 * first, so adding, finding and clearing must change both under one shared recursive mutex. A hit
 * hands out a fresh copy and moves its key to the young end. Cache and mutex live in counted slots
 * that an initialiser must enter before the first use.
 */
#include "inference/result_cache.hpp"

#include <algorithm>

#include "inference/counted_singleton.hpp"
#include "quelt/core/error.hpp"
#include "quelt/logging.hpp"

namespace quelt {
namespace workload_management {

namespace {

// The one cache and its mutex, made by the first initialiser and destroyed by the last.
CountedSingleton<ResultCache> cache_slot;
CountedSingleton<std::recursive_mutex> mutex_slot;

}  // namespace

// Bound to the slot's own address, so the mutex object must sit at the very start of
// CountedSingleton. The reference may be locked only between the first enter and the last leave.
std::recursive_mutex& result_cache_mutex = reinterpret_cast<std::recursive_mutex&>(mutex_slot);

ResultCache& get_result_cache() { return cache_slot.get(); }

ResultCacheInitializer::ResultCacheInitializer() {
    // The mutex is entered first and left last, so it exists whenever the cache does.
    mutex_slot.enter();
    cache_slot.enter();
}

ResultCacheInitializer::~ResultCacheInitializer() {
    cache_slot.leave();
    mutex_slot.leave();
}

void ResultCache::add(CacheEntry value, ml_core::QueltHash hash) {
    // Beyond turning storing off, this guarantees a capacity of at least 1 below, so a full cache
    // has a front key to evict.
    if (capacity <= 0) return;
    if (hash == ml_core::QueltHash()) {
        Logging::logger.log(Logging::kDebug, "not added: the all-zero hash stands for no content");
        return;
    }
    // An entry outlives the graph it came from: no value in it reads a caller's memory.
    if (auto* single = std::get_if<ml_core::QueltIValue>(&value))
        *single = ml_core::detached_from_borrowed(std::move(*single));
    else
        for (ml_core::QueltIValue& output : std::get<1>(value))
            output = ml_core::detached_from_borrowed(std::move(output));
    // Locked only now, so detaching the value above does not block other threads.
    std::lock_guard<std::recursive_mutex> lock(result_cache_mutex);
    // A key already held is refreshed in place; only a new key makes room.
    if (entries.count(hash) == 0 && order.size() >= static_cast<std::size_t>(capacity)) {
        Logging::logger.log(Logging::kDebug, "cache is full, delete first element");
        // Copied, because erasing the front would invalidate a reference to it.
        const ml_core::QueltHash oldest = order.front();
        order.erase(order.begin());
        if (entries.erase(oldest) == 0) ml_core::raise_logged("entry not in map, should not happen");
    }
    insert(hash, std::make_shared<CacheEntry>(std::move(value)));
    // Moves a refreshed key to the end: with order A, B, C, adding A again gives B, C, A.
    const auto at = std::find(order.begin(), order.end(), hash);
    if (at != order.end()) order.erase(at);
    order.push_back(hash);
    if (order.size() != entries.size()) {
        Logging::logger.log(Logging::kError, "cache sizes problem");
        ml_core::raise_logged("cache sizes problem");
    }
}

// Leaves the key list alone; find searches that list first, so the caller must also append the
// key.
void ResultCache::insert(ml_core::QueltHash hash, std::shared_ptr<CacheEntry> entry) {
    std::lock_guard<std::recursive_mutex> lock(result_cache_mutex);
    // Read before the entry is moved from below.
    const int kind = static_cast<int>(entry->index());
    auto at = entries.find(hash);
    if (at != entries.end()) {
        Logging::logger.log(Logging::kDebug, "entry already in map");
        at->second = std::move(entry);
    } else {
        entries.emplace(hash, std::move(entry));
    }
    if (Logging::logger.logging_at(Logging::kInfo))
        Logging::logger.log(Logging::kInfo, "added {} with type {}", hash.to_hex(32), kind);
}

std::shared_ptr<CacheEntry> ResultCache::find(ml_core::QueltHash hash) {
    std::lock_guard<std::recursive_mutex> lock(result_cache_mutex);
    if (Logging::logger.logging_at(Logging::kTrace))
        Logging::logger.log(Logging::kTrace, "try to find entry {}", hash.to_hex(32));
    const auto at = hash == ml_core::QueltHash() ? order.end() : std::find(order.begin(), order.end(), hash);
    if (at == order.end()) {
        Logging::logger.log(Logging::kInfo, "found no entry for hash in cache server ");
        return nullptr;
    }
    std::shared_ptr<CacheEntry> copy;
    {
        std::lock_guard<std::recursive_mutex> inner(result_cache_mutex);
        const auto entry = entries.find(hash);
        if (entry == entries.end()) {
            Logging::logger.log(Logging::kDebug, "entry not in map, should not happen");
            ml_core::raise_logged("entry not in map, should not happen");
        }
        copy = std::make_shared<CacheEntry>(*entry->second);
    }
    Logging::logger.log(Logging::kInfo, "found entry for hash in cache server with type {}", copy->index());
    // The iterator is still valid, since the list has not changed under the held lock.
    order.erase(at);
    order.push_back(hash);
    return copy;
}

void ResultCache::clear() {
    std::lock_guard<std::recursive_mutex> lock(result_cache_mutex);
    for (auto& [hash, entry] : entries) {
        Logging::logger.log(Logging::kDebug, "{}", static_cast<const void*>(entry.get()));
        entry.reset();
    }
    entries.clear();
    order.clear();
}

std::size_t ResultCache::size() {
    std::lock_guard<std::recursive_mutex> lock(result_cache_mutex);
    return entries.size();
}

}  // namespace workload_management
}  // namespace quelt
