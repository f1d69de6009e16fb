// The walk over a graph that reaches each node once, for every folder that walks node graphs.
#pragma once

#include <cstddef>
#include <unordered_set>
#include <utility>
#include <vector>

namespace quelt {

// Visits every node reachable from `root` once, breadth first: the root, then each node in the
// order the walk first reaches it. `children_of(node)` gives a node's children (a vector of the
// same pointer type as `root`); `visit(node, children)` sees each node with that list, repeats
// and empty entries included, before its children are queued. A node shared by several parents
// is visited, and its children asked for, once. Nothing happens for an empty root.
template <typename Ptr, typename ChildrenOf, typename Visit>
void for_each_node_once(const Ptr& root, ChildrenOf&& children_of, Visit&& visit) {
    if (!root) return;
    std::unordered_set<const void*> seen{&*root};
    std::vector<Ptr> work{root};
    for (std::size_t next = 0; next < work.size(); ++next) {
        const Ptr node = work[next];  // not a reference: pushing may move the list
        const auto children = children_of(*node);
        visit(node, children);
        for (const auto& child : children)
            if (child && seen.insert(&*child).second) work.push_back(child);
    }
}

}  // namespace quelt
