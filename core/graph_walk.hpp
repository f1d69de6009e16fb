// The walk over a graph that reaches each node once, for every folder that walks node graphs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace quelt {

// Numbers by address for the nodes of one walk: open addressing in one flat table, so that
// reaching a node allocates nothing of its own (a hash set allocates per entry).
class NodeIndex {
public:
    // The number of `node`, or `next` (recorded as its number) when it has none yet.
    std::int32_t find_or_add(const void* node, std::int32_t next) {
        if (2 * (used_ + 1) > buckets_.size()) grow();
        std::size_t at = bucket_of(node);
        while (buckets_[at].node != nullptr) {
            if (buckets_[at].node == node) return buckets_[at].number;
            at = (at + 1) & (buckets_.size() - 1);
        }
        buckets_[at] = Bucket{node, next};
        ++used_;
        return next;
    }
    // True when `node` was not in the index; it is now.
    bool insert(const void* node) {
        const std::size_t before = used_;
        find_or_add(node, 0);
        return used_ != before;
    }

private:
    struct Bucket {
        const void* node = nullptr;
        std::int32_t number = 0;
    };
    std::size_t bucket_of(const void* node) const {
        const std::uint64_t key = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(node)) >> 4;
        return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 32) & (buckets_.size() - 1);
    }
    void grow() {
        std::vector<Bucket> old = std::move(buckets_);
        buckets_.assign(old.empty() ? 64 : 2 * old.size(), Bucket{});
        for (const Bucket& bucket : old) {
            if (bucket.node == nullptr) continue;
            std::size_t at = bucket_of(bucket.node);
            while (buckets_[at].node != nullptr) at = (at + 1) & (buckets_.size() - 1);
            buckets_[at] = bucket;
        }
    }
    std::vector<Bucket> buckets_;
    std::size_t used_ = 0;
};

// Visits every node reachable from `root` once, breadth first: the root, then each node in the
// order the walk first reaches it. `children_of(node)` gives a node's children (a vector of the
// same pointer type as `root`); `visit(node, children)` sees each node with that list, repeats
// and empty entries included, before its children are queued. A node shared by several parents
// is visited, and its children asked for, once. Nothing happens for an empty root.
template <typename Ptr, typename ChildrenOf, typename Visit>
void for_each_node_once(const Ptr& root, ChildrenOf&& children_of, Visit&& visit) {
    if (!root) return;
    NodeIndex seen;
    seen.insert(&*root);
    std::vector<Ptr> work{root};
    for (std::size_t next = 0; next < work.size(); ++next) {
        const Ptr node = work[next];  // not a reference: pushing may move the list
        const auto children = children_of(*node);
        visit(node, children);
        for (const auto& child : children)
            if (child && seen.insert(&*child)) work.push_back(child);
    }
}

}  // namespace quelt
