// quelt::ops::BaseOp: the public handle of one graph node. Every handle class derives from
// it and adds nothing, so a handle is exactly its node pointer; copies share the node.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quelt/core/node.hpp"
#include "quelt/core/export.hpp"

namespace quelt {
namespace ops {

class QUELT_API BaseOp {
public:
    BaseOp() = default;
    explicit BaseOp(std::shared_ptr<BaseNodeOp> node) : node(std::move(node)) {}

    // Copying and moving both share the other handle's node: a moved-from handle keeps its node.
    BaseOp(const BaseOp& other) = default;
    BaseOp(BaseOp&& other) noexcept : node(other.node) {}
    BaseOp& operator=(const BaseOp& other) = default;
    BaseOp& operator=(BaseOp&& other) noexcept {
        node = other.node;
        return *this;
    }
    ~BaseOp() = default;

    // What the node will produce, from its output descriptor. get_sizes, get_height and
    // get_width fail on a node that does not produce a tensor.
    ml_core::ColorFormatEnum get_color_format();
    ml_core::DeviceEnum get_device();
    ml_core::OrderEnum get_order();
    ml_core::DataTypeEnum get_type();
    std::vector<std::int64_t> get_sizes();
    int get_height();
    int get_width();

    // The number of distinct nodes of the graph below and including this node.
    int get_n_nodes();
    // The node's content hash (computed once, then kept in the node); all zero when an input
    // below has no known identity (memory without a hash whose bytes cannot be read, a fetcher
    // without a hash), and such a node is never answered from the result cache.
    ml_core::QueltHash hash();
    // Stores the hash in the node without marking it computed.
    void set_hash(ml_core::QueltHash hash);
    // Whether evaluation looks the node's result up in the result cache and stores it there.
    void tag_for_caching(bool use);
    // Logs the node's type name and output descriptor at trace level ("{}: {}").
    void print_types();

    std::shared_ptr<BaseNodeOp> node;
};

}  // namespace ops
}  // namespace quelt
