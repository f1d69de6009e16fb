// A whole graph as one model_graph.Graph message: the writer (both libraries) and the reader
// (the engine library, which rebuilds and evaluates the graphs the slim library sends).
//
// The writer lists every node reachable from the root once, breadth first from the root, each
// entry with its id, operation name, parameter message, children and constructor variant.
// The reader rebuilds the nodes the root reaches, children before parents, with the same node
// constructors the handles use, and refuses anything that would rebuild a different graph:
// bytes that do not parse, unknown operations or variants, parameters that do not parse,
// children or named nodes that are not in the graph, cycles, two different entries with one
// id, graphs deeper than kMaxGraphDepth and messages of more than kMaxGraphNodes entries.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "quelt/core/node.hpp"
#include "quelt/ops/member_conversions.hpp"

namespace model_graph {
class Node;
}  // namespace model_graph

namespace quelt {

// The longest chain of nodes (root to leaf, both counted) that the reader rebuilds. Hashing
// and destroying a graph of this depth stays within a thread's stack.
constexpr std::int64_t kMaxGraphDepth = 100000;

// The most node entries a graph message may hold, checked before any node is rebuilt: ten times
// the deepest chain, while graphs in use hold hundreds; it bounds what a message of up to a
// gigabyte of tiny entries makes the reader allocate.
constexpr std::int64_t kMaxGraphNodes = 1000000;

// The binary form of the graph below `root`: one entry per distinct node, in the order a
// breadth-first walk from the root first reaches them; children_ids lists each entry's
// children in get_children order, repeats included. Refuses an empty root, a child or node
// list entry that holds no node, two distinct nodes with one id and a message of 2 GiB or
// more; failures of the nodes' parameter writers pass through.
std::string serialize_graph(const std::shared_ptr<BaseNodeOp>& root);

// The reader is part of the engine; QUELT_GRAPH_READER also compiles it on the plain nodes,
// for the reader's fuzz target.
#if QUELT_WITH_EVALUATION || defined(QUELT_GRAPH_READER)

// Rebuilds the graph written by serialize_graph and returns its root. Only what the root
// reaches is built, each entry once, in O(entries + children). Identical entries with one id
// are read as one. Every refusal names the entry; errors of the node constructors pass
// through unchanged.
NodePtr graph_from_message(std::string bytes);

// One node from its entry: the operation by name, the variant by used_constructor_id, the
// parameters from serialized_params. Every node the variant takes must be named by the entry's
// children_ids and be in `built`; graph_id becomes the entry's id. `built` is not changed.
NodePtr node_from_graph_node(const model_graph::Node& node, const BuiltNodes& built);

namespace ops {
class BaseOp;
// graph_from_message wrapped into a handle.
std::shared_ptr<BaseOp> op_from_serialized_graph(const std::string& bytes);
}  // namespace ops

#endif

}  // namespace quelt
