// The walk over a graph that reaches each node once, for every folder that walks node graphs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/flat_table.hpp"

namespace quelt {

// Numbers by address for the nodes of one walk.
class NodeIndex {
public:
    // The number of `node`, or `next` (recorded as its number) when it has none yet.
    std::int32_t find_or_add(const void* node, std::int32_t next) { return *numbers_.emplace(key(node), next).first; }

private:
    static std::uint64_t key(const void* node) {
        return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(node));
    }
    FlatTable<std::int32_t> numbers_;
};

// The state of a breadth-first walk: the nodes reached so far, each once, in the order the walk
// first reached them. A caller takes the children of the node at each position in turn (or
// some positions ahead) into the walk with reach(). A walk kept between uses starts again
// without a pass over its storage and allocates nothing once it has grown to the graphs it sees.
template <typename Ptr>
class NodeWalk {
public:
    // Starts again at `root`, which holds a node.
    void start(const Ptr& root) {
        order_.clear();
        seen_.clear();
        reach(root);
    }
    // Takes `node` into the walk when it holds a node not reached yet; true when it did.
    bool reach(const Ptr& node) {
        if (!node || !seen_.insert(static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&*node)))) return false;
        order_.push_back(node);
        return true;
    }
    std::size_t size() const { return order_.size(); }
    const Ptr& operator[](std::size_t position) const { return order_[position]; }
    // Gives back storage beyond room for `nodes` nodes and `table_bytes` of the set of nodes seen.
    void trim(std::size_t nodes, std::size_t table_bytes) {
        if (order_.capacity() > nodes) std::vector<Ptr>().swap(order_);
        if (seen_.bytes() > table_bytes) seen_.release();
    }

private:
    std::vector<Ptr> order_;
    FlatSet seen_;
};

// Visits every node reachable from `root` once, breadth first: the root, then each node in the
// order the walk first reaches it. `children_of(node)` gives a node's children (a vector of the
// same pointer type as `root`); `visit(node, children)` sees each node with that list, repeats
// and empty entries included, before its children are queued. A node shared by several parents
// is visited, and its children asked for, once. Nothing happens for an empty root.
template <typename Ptr, typename ChildrenOf, typename Visit>
void for_each_node_once(const Ptr& root, ChildrenOf&& children_of, Visit&& visit) {
    if (!root) return;
    NodeWalk<Ptr> walk;
    walk.start(root);
    for (std::size_t next = 0; next < walk.size(); ++next) {
        const Ptr node = walk[next];  // not a reference: reaching may move the list
        const auto children = children_of(*node);
        visit(node, children);
        for (const auto& child : children) walk.reach(child);
    }
}

// The same visits depth first: a node, then the sub-graph of its first child, then that of its
// second, ...; a node shared by several parents is visited where the walk first comes to it.
template <typename Ptr, typename ChildrenOf, typename Visit>
void for_each_node_once_depth_first(const Ptr& root, ChildrenOf&& children_of, Visit&& visit) {
    FlatSet seen;
    std::vector<Ptr> pending;  // the back is taken next
    if (root) pending.push_back(root);
    while (!pending.empty()) {
        const Ptr node = std::move(pending.back());
        pending.pop_back();
        if (!seen.insert(static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&*node)))) continue;
        const auto children = children_of(*node);
        visit(node, children);
        for (auto child = children.rbegin(); child != children.rend(); ++child)
            if (*child) pending.push_back(*child);
    }
}

}  // namespace quelt
