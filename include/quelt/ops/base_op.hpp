// quelt::ops::BaseOp: the public handle of one graph node. Every handle class derives from
// it and adds nothing, so a handle is exactly its node pointer; copies share the node.
#pragma once

#include <memory>

#include "quelt/core/node.hpp"

namespace quelt {
namespace ops {

class BaseOp {
public:
    BaseOp() = default;
    explicit BaseOp(std::shared_ptr<BaseNodeOp> node) : node(std::move(node)) {}

    std::shared_ptr<BaseNodeOp> node;
};

}  // namespace ops
}  // namespace quelt
