// One builder per operation, overloaded on its parameter message: the node of constructor
// variant `constructor_id`, made from the fields that variant takes. A variant the operation
// does not have gives an empty pointer; a node the message names resolves through `built`
// (an id the map lacks, or a reference written without a node, gives an empty node).
// Generated from the parameter table, one declaration per class.
#pragma once

#include "quelt/core/export.hpp"
#include "quelt/ops/member_conversions.hpp"

namespace model_graph_nodes {
#define QUELT_OP_BEGIN(Class, Rule, ...) class Class;
#define QUELT_OP_BEGIN_EMPTY(Class, Rule) class Class;
#include "quelt/ops/op_table_expand.hpp"
}  // namespace model_graph_nodes

namespace quelt {

#define QUELT_OP_BEGIN(Class, Rule, ...)                                                                  \
    QUELT_API NodePtr node_from_message(const model_graph_nodes::Class& message, const BuiltNodes& built, \
                                        int constructor_id);
#define QUELT_OP_BEGIN_EMPTY(Class, Rule)                                                                 \
    QUELT_API NodePtr node_from_message(const model_graph_nodes::Class& message, const BuiltNodes& built, \
                                        int constructor_id);
#include "quelt/ops/op_table_expand.hpp"

}  // namespace quelt
