#include "quelt/serialization/graph_io.hpp"

#include <google/protobuf/message.h>

#include <algorithm>
#include <cstddef>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/graph_walk.hpp"
#include "quelt/core/error.hpp"
#include "quelt/ops/base_op.hpp"
#include "quelt/ops/factory.hpp"
#include "quelt/ops/nodes.hpp"
#include "source/computation_graph/schema/graph.pb.h"

namespace quelt {

using ml_core::raise_logged;

namespace {

std::string describe(const BaseNodeOp& node) {
    return fmt::format("node {} ({})", node.node_id, const_cast<BaseNodeOp&>(node).get_op_name());
}

}  // namespace

namespace {

// An int32 as the binary form carries it: sign-extended to 64 bits.
std::uint64_t int32_bits(std::int32_t value) { return static_cast<std::uint64_t>(static_cast<std::int64_t>(value)); }

// The length of a length-delimited field of `size` bytes with a one-byte tag, or 0 when empty.
std::size_t delimited_size(std::size_t size) { return size == 0 ? 0 : 1 + kinds::WireWriter::varint_size(size) + size; }

// The length of a varint field with a one-byte tag, or 0 for the value 0.
std::size_t int32_field_size(std::int32_t value) {
    return value == 0 ? 0 : 1 + kinds::WireWriter::varint_size(int32_bits(value));
}

}  // namespace

// Breadth first from the root, each node once, so a shared sub-graph is written once and the
// entries keep the order of first visits. The bytes are those of the model_graph.Graph message
// with these entries (nodes, then last_node_id; in each entry id, name, serialized_params,
// packed children_ids and used_constructor_id, fields at their zero value left out), written
// straight into the result instead of through a message of messages. The walk holds plain
// pointers: the caller's root keeps the graph alive while it runs.
std::string serialize_graph(const std::shared_ptr<BaseNodeOp>& root) {
    if (!root) raise_logged("cannot write a graph without a root node");
    std::string out;
    kinds::WireWriter writer(out);
    std::string params;
    std::vector<BaseNodeOp*> children;
    // A graph of thousands of nodes would make flat tables large enough to come from fresh
    // pages on every call; hash containers reuse the heap's small blocks.
    std::unordered_map<std::int32_t, const BaseNodeOp*> owners;
    std::unordered_set<const BaseNodeOp*> seen{root.get()};
    std::vector<BaseNodeOp*> work{root.get()};
    for (std::size_t next = 0; next < work.size(); ++next) {
        BaseNodeOp& node = *work[next];
        const auto [owner, added] = owners.emplace(node.node_id, &node);
        if (!added && owner->second != &node)
            raise_logged("graph holds two different nodes with the id {}", node.node_id);
        children.clear();
        node.append_children(children);
        const std::string name = node.get_op_name();
        params.clear();
        node.append_params(params);
        std::size_t children_size = 0;
        for (BaseNodeOp* child : children) {
            if (child == nullptr) raise_logged("graph " + describe(node) + " has a child that holds no node");
            children_size += kinds::WireWriter::varint_size(int32_bits(child->node_id));
            if (seen.insert(child).second) work.push_back(child);
        }
        const std::size_t entry_size = int32_field_size(node.node_id) + delimited_size(name.size()) +
                                       delimited_size(params.size()) + delimited_size(children_size) +
                                       int32_field_size(node.constructor_id);
        out.push_back('\x0a');  // nodes, length-delimited
        writer.varint(entry_size);
        if (node.node_id != 0) {
            out.push_back('\x08');
            writer.varint(int32_bits(node.node_id));
        }
        if (!name.empty()) {
            out.push_back('\x12');
            writer.varint(name.size());
            out += name;
        }
        if (!params.empty()) {
            out.push_back('\x1a');
            writer.varint(params.size());
            out += params;
        }
        if (children_size != 0) {
            out.push_back('\x22');  // packed
            writer.varint(children_size);
            for (const BaseNodeOp* child : children) writer.varint(int32_bits(child->node_id));
        }
        if (node.constructor_id != 0) {
            out.push_back('\x28');
            writer.varint(int32_bits(node.constructor_id));
        }
    }
    if (root->node_id != 0) {
        out.push_back('\x10');  // last_node_id
        writer.varint(int32_bits(root->node_id));
    }
    detail::check_message_size(out.size(), "graph message");
    return out;
}

#if QUELT_WITH_EVALUATION || defined(QUELT_GRAPH_READER)

namespace {

std::string describe(const model_graph::Node& entry) {
    return fmt::format("graph node {} ({})", entry.id(), entry.name());
}

bool same_entry(const model_graph::Node& a, const model_graph::Node& b) {
    return a.name() == b.name() && a.serialized_params() == b.serialized_params() &&
           a.used_constructor_id() == b.used_constructor_id() &&
           std::equal(a.children_ids().begin(), a.children_ids().end(), b.children_ids().begin(),
                      b.children_ids().end());
}

// Builds one entry. `find` gives a node already built under an id, or an empty pointer; a node
// the variant takes must be named, be among the entry's children and be built.
template <typename Find>
NodePtr build_entry(const model_graph::Node& entry, const Find& find) {
    const OpClassEntry* op = find_op_class(entry.name());
    if (op == nullptr) raise_logged("graph node {} names the unknown operation \"{}\"", entry.id(), entry.name());
    if (!op->has_variant(entry.used_constructor_id()))
        raise_logged("{} names the constructor variant {}, which {} does not have", describe(entry),
                     entry.used_constructor_id(), op->name);
    const std::unique_ptr<google::protobuf::Message> params = detail::new_params_message(op->info());
    if (!params->ParseFromString(entry.serialized_params()))
        raise_logged(describe(entry) + " has parameters that do not parse");
    const NodeIdResolver resolve = [&](std::int32_t id, bool names_node) -> NodePtr {
        if (!names_node) raise_logged(describe(entry) + " leaves a node parameter of its variant without a node");
        if (std::find(entry.children_ids().begin(), entry.children_ids().end(), id) == entry.children_ids().end())
            raise_logged("{} names node {}, which is not among its children", describe(entry), id);
        NodePtr node = find(id);
        if (!node) raise_logged("{} names node {}, which is not built", describe(entry), id);
        return node;
    };
    NodePtr node = rebuild_node(entry.name(), entry.used_constructor_id(), *params, resolve);
    node->graph_id = static_cast<std::int64_t>(entry.id());
    return node;
}

}  // namespace

NodePtr node_from_graph_node(const model_graph::Node& node, const BuiltNodes& built) {
    return build_entry(node, [&](std::int32_t id) {
        const auto found = built.find(id);
        return found == built.end() ? NodePtr() : found->second;
    });
}

namespace {

constexpr std::size_t kUnreached = static_cast<std::size_t>(-1);

// The message's entries, one per id: identical repeats are dropped, different ones refused.
struct Entries {
    std::vector<const model_graph::Node*> list;
    std::unordered_map<std::int32_t, std::size_t> index;  // id -> position in list
};

Entries index_entries(const model_graph::Graph& graph) {
    Entries entries;
    for (const model_graph::Node& entry : graph.nodes()) {
        const auto [found, added] = entries.index.emplace(entry.id(), entries.list.size());
        if (added)
            entries.list.push_back(&entry);
        else if (!same_entry(*entries.list[found->second], entry))
            raise_logged("graph message holds two different nodes with the id {}", entry.id());
    }
    return entries;
}

// The entries the root reaches, in the order they are first reached (the root first), each with
// its distinct children given as positions in that order: entry i's are
// children[child_begin[i], child_begin[i + 1]).
struct Reached {
    std::vector<std::size_t> entries;      // positions in Entries::list
    std::vector<std::size_t> child_begin;  // one more than entries
    std::vector<std::size_t> children;     // positions in `entries`
    std::vector<std::size_t> order_of;     // Entries::list position -> position in `entries`
};

Reached reach_from_root(const Entries& entries, std::size_t root) {
    Reached reached;
    reached.order_of.assign(entries.list.size(), kUnreached);
    reached.entries.push_back(root);
    reached.order_of[root] = 0;
    for (std::size_t next = 0; next < reached.entries.size(); ++next) {
        const model_graph::Node& entry = *entries.list[reached.entries[next]];
        const std::size_t begin = reached.children.size();
        reached.child_begin.push_back(begin);
        for (const std::int32_t id : entry.children_ids()) {
            if (id == entry.id()) raise_logged(describe(entry) + " is its own child");
            const auto child = entries.index.find(id);
            if (child == entries.index.end())
                raise_logged("{} names the child {}, which no graph node carries", describe(entry), id);
            if (reached.order_of[child->second] == kUnreached) {
                reached.order_of[child->second] = reached.entries.size();
                reached.entries.push_back(child->second);
            }
            const std::size_t position = reached.order_of[child->second];
            // Children lists are short: a repeat is found among the ones kept so far.
            if (std::find(reached.children.begin() + static_cast<std::ptrdiff_t>(begin), reached.children.end(),
                          position) == reached.children.end())
                reached.children.push_back(position);
        }
        // In the order of the message, which names the entry a cycle is reported at.
        std::sort(reached.children.begin() + static_cast<std::ptrdiff_t>(begin), reached.children.end(),
                  [&](std::size_t a, std::size_t b) { return reached.entries[a] < reached.entries[b]; });
    }
    reached.child_begin.push_back(reached.children.size());
    return reached;
}

// Names an entry on a cycle, given the entries Kahn's order left `waiting`: from any of them,
// following children that are left over too must come back to an entry already seen.
[[noreturn]] void raise_cycle(const Entries& entries, const Reached& reached, const std::vector<std::size_t>& waiting) {
    std::vector<bool> seen(waiting.size(), false);
    std::size_t at = 0;
    while (waiting[at] == 0) ++at;
    while (!seen[at]) {
        seen[at] = true;
        for (std::size_t c = reached.child_begin[at]; c < reached.child_begin[at + 1]; ++c)
            if (waiting[reached.children[c]] != 0) {
                at = reached.children[c];
                break;
            }
    }
    raise_logged(describe(*entries.list[reached.entries[at]]) + " lies on a cycle of children");
}

// Kahn's order over the reached entries: an entry comes once all its distinct children have, so
// each entry and each child link is handled once, and whatever is left when no entry is ready
// lies on or above a cycle. Refuses cycles and chains deeper than kMaxGraphDepth.
std::vector<std::size_t> build_order(const Entries& entries, const Reached& reached) {
    const std::size_t n = reached.entries.size();
    // Each entry's parents, in the same flat form as the children.
    std::vector<std::size_t> parent_begin(n + 1, 0);
    for (const std::size_t child : reached.children) ++parent_begin[child + 1];
    for (std::size_t i = 0; i < n; ++i) parent_begin[i + 1] += parent_begin[i];
    std::vector<std::size_t> parents(reached.children.size());
    {
        std::vector<std::size_t> filled(parent_begin.begin(), parent_begin.end() - 1);
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t c = reached.child_begin[i]; c < reached.child_begin[i + 1]; ++c)
                parents[filled[reached.children[c]]++] = i;
    }
    std::vector<std::size_t> waiting(n);
    std::vector<std::size_t> ready;
    ready.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        waiting[i] = reached.child_begin[i + 1] - reached.child_begin[i];
        if (waiting[i] == 0) ready.push_back(i);
    }
    std::vector<std::int64_t> depth(n, 1);
    for (std::size_t next = 0; next < ready.size(); ++next) {
        const std::size_t i = ready[next];
        for (std::size_t c = reached.child_begin[i]; c < reached.child_begin[i + 1]; ++c)
            depth[i] = std::max(depth[i], depth[reached.children[c]] + 1);
        if (depth[i] > kMaxGraphDepth)
            raise_logged("graph is deeper than {} nodes at {}", kMaxGraphDepth,
                         describe(*entries.list[reached.entries[i]]));
        for (std::size_t p = parent_begin[i]; p < parent_begin[i + 1]; ++p)
            if (--waiting[parents[p]] == 0) ready.push_back(parents[p]);
    }
    if (ready.size() < n) raise_cycle(entries, reached, waiting);
    return ready;
}

}  // namespace

// Only what the root reaches is built, children before parents, each entry once.
NodePtr graph_from_message(std::string bytes) {
    model_graph::Graph graph;
    if (!graph.ParseFromString(bytes)) raise_logged("graph message of {} bytes does not parse", bytes.size());
    if (graph.nodes_size() > kMaxGraphNodes)
        raise_logged("graph message holds {} nodes, more than the {} the reader rebuilds", graph.nodes_size(),
                     kMaxGraphNodes);
    const Entries entries = index_entries(graph);
    const auto root = entries.index.find(graph.last_node_id());
    if (root == entries.index.end())
        raise_logged("graph message has no node with the root id {}", graph.last_node_id());
    const Reached reached = reach_from_root(entries, root->second);
    // Position i of `built` is reached.entries[i].
    std::vector<NodePtr> built(reached.entries.size());
    for (const std::size_t i : build_order(entries, reached)) {
        built[i] = build_entry(*entries.list[reached.entries[i]], [&](std::int32_t id) {
            const auto found = entries.index.find(id);
            if (found == entries.index.end() || reached.order_of[found->second] == kUnreached) return NodePtr();
            return built[reached.order_of[found->second]];
        });
    }
    return built[0];
}

namespace ops {

std::shared_ptr<BaseOp> op_from_serialized_graph(const std::string& bytes) {
    return std::make_shared<BaseOp>(graph_from_message(bytes));
}

}  // namespace ops

#endif

}  // namespace quelt
