// The hash table of the tree for 64-bit keys (node addresses, node ids, symbol pairs): open
// addressing in one flat block, so that adding a key allocates nothing of its own (a hash map
// allocates per entry).
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace quelt {

// Keys are placed by Fibonacci hashing (the key times 2^64 / golden ratio, top bits), which
// spreads keys that differ only in their low or high bits, such as aligned addresses and dense
// ids, and found by linear probing; the table is at most half full. Keys are never erased one by
// one: clear() forgets them all at once by starting a new generation, without touching the
// block, so a table kept between uses clears nothing and allocates nothing once it has grown.
template <typename Value>
class FlatTable {
public:
    // The value under `key`, or null.
    const Value* find(std::uint64_t key) const {
        if (slots_.empty()) return nullptr;
        const Slot& slot = slots_[probe(key)];
        return slot.generation == generation_ ? &slot.value : nullptr;
    }
    Value* find(std::uint64_t key) { return const_cast<Value*>(std::as_const(*this).find(key)); }

    // The value under `key`, after storing `value` there when there was none; true when stored.
    std::pair<Value*, bool> emplace(std::uint64_t key, const Value& value) {
        if (2 * (used_ + 1) > slots_.size()) grow(used_ + 1);
        Slot& slot = slots_[probe(key)];
        if (slot.generation == generation_) return {&slot.value, false};
        slot = Slot{key, generation_, value};
        ++used_;
        return {&slot.value, true};
    }
    // Stores `value` under `key`, replacing what was there.
    void assign(std::uint64_t key, const Value& value) {
        const auto [stored, added] = emplace(key, value);
        if (!added) *stored = value;
    }
    // True when `key` was not in the table; it is now.
    bool insert(std::uint64_t key) { return emplace(key, Value{}).second; }

    // Room for `count` keys without growing.
    void reserve(std::size_t count) {
        if (2 * count > slots_.size()) grow(count);
    }
    // Forgets every key.
    void clear() {
        used_ = 0;
        if (++generation_ != 0) return;
        for (Slot& slot : slots_) slot.generation = 0;  // the generations wrapped
        generation_ = 1;
    }
    std::size_t size() const { return used_; }
    std::size_t bytes() const { return slots_.capacity() * sizeof(Slot); }
    // Forgets every key and gives the block back.
    void release() {
        std::vector<Slot>().swap(slots_);
        used_ = 0;
    }

private:
    struct Slot {
        std::uint64_t key = 0;
        std::uint32_t generation = 0;  // the table's generation when the key was stored; else empty
        Value value{};
    };

    // The slot of `key`, or the empty slot where it would go.
    std::size_t probe(std::uint64_t key) const {
        const std::size_t mask = slots_.size() - 1;
        std::size_t at = static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_);
        while (slots_[at].generation == generation_ && slots_[at].key != key) at = (at + 1) & mask;
        return at;
    }
    // A power of two at least twice `count`, holding the keys stored so far.
    void grow(std::size_t count) {
        std::size_t capacity = slots_.empty() ? 64 : slots_.size();
        while (capacity < 2 * count) capacity *= 2;
        std::vector<Slot> old = std::move(slots_);
        const std::uint32_t old_generation = generation_;
        slots_.assign(capacity, Slot{});
        shift_ = 64 - __builtin_ctzll(capacity);
        generation_ = 1;
        for (Slot& slot : old)
            if (slot.generation == old_generation) slots_[probe(slot.key)] = Slot{slot.key, 1, std::move(slot.value)};
    }

    std::vector<Slot> slots_;
    std::size_t used_ = 0;
    std::uint32_t generation_ = 1;
    int shift_ = 64;
};

// A set of 64-bit keys.
struct NoValue {};
using FlatSet = FlatTable<NoValue>;

}  // namespace quelt
