// The process-wide result cache: computed values keyed by content hash.
//
// Two writers: a node tagged for caching stores its own result under its node hash, and the
// model server stores all outputs of one model run under the run's request hash as one list.
// At most 32 entries; when full, the entry least recently added or found is dropped.
//
// Values go in and out as copies, so no caller shares an entry object with the cache. A tensor
// copy shares the tensor's data, which is safe because nothing in the engine writes into the
// data of a value once it exists: every tensor kernel, index_put included, returns new data
// (tensor/quelt_tensor.hpp). A tensor that reads a caller's memory in place (a source over
// borrowed memory, or a view of one) goes in as a copy of its own: the caller's memory is only
// promised for the life of the graph over it.
//
// Every operation holds result_cache_mutex for its whole duration. The cache takes no other
// lock, so callers may hold the model server's or the world's mutex around it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <variant>
#include <vector>

#include "tensor/quelt_ivalue.hpp"
#include "quelt/core/hash.hpp"

namespace quelt {
namespace workload_management {

// One cached value (alternative 0, a node's result) or the outputs of one model run in
// output order (alternative 1).
using CacheEntry = std::variant<ml_core::QueltIValue, std::vector<ml_core::QueltIValue>>;

class ResultCache {
public:
    static constexpr std::int16_t kCapacity = 32;

    // Stores a copy of `value` under `hash`, replacing an entry of the same hash. A full cache
    // first drops its oldest entry when `hash` is new. The all-zero hash stands for no content
    // (a node whose input has no known identity): nothing is stored under it.
    void add(CacheEntry value, ml_core::QueltHash hash);
    // A new copy of the entry of `hash`, or empty (always for the all-zero hash); a hit makes
    // the entry the most recent.
    std::shared_ptr<CacheEntry> find(ml_core::QueltHash hash);
    // Drops every entry.
    void clear();
    // Stores `entry` under `hash` in the map; the inner step of add, called with the mutex held.
    void insert(ml_core::QueltHash hash, std::shared_ptr<CacheEntry> entry);
    // Number of entries.
    std::size_t size();

    // Keys from least to most recently added or found; every key of `entries` once.
    std::vector<ml_core::QueltHash> order;
    std::map<ml_core::QueltHash, std::shared_ptr<CacheEntry>> entries;
    std::int16_t capacity = kCapacity;
};

// The one cache and its mutex, both made by the first ResultCacheInitializer.
ResultCache& get_result_cache();
extern std::recursive_mutex& result_cache_mutex;

// Counted initialiser: every translation unit that uses the cache holds one, so the cache
// exists from before the first use to after the last, whatever the order of static
// initialisation. The last one frees every entry without taking the mutex.
class ResultCacheInitializer {
public:
    ResultCacheInitializer();
    ~ResultCacheInitializer();
    ResultCacheInitializer(const ResultCacheInitializer&) = delete;
    ResultCacheInitializer& operator=(const ResultCacheInitializer&) = delete;
};

static ResultCacheInitializer result_cache_initializer_;

}  // namespace workload_management
}  // namespace quelt
