/*
 * Builds an operator node from its typed protobuf message. The table include expands to one
 * node_from_message overload per table entry, and each hands its class information and
 * rebuild_variant to build, which wraps the message in a ParamReader that looks up node ids among
 * the nodes built so far.
 */
#include "quelt/ops/node_builders.hpp"

#include "quelt/ops/nodes.hpp"
#include "source/computation_graph/schema/slim/generated/all_proto.pb.h"

namespace quelt {

namespace {

NodePtr build(const detail::OpClassInfo& info, NodePtr (*rebuild)(int, const detail::ParamReader&),
              const google::protobuf::Message& message, const BuiltNodes& built, int constructor_id) {
    const NodeIdResolver resolve = [&built](std::int32_t id, bool names_node) -> NodePtr {
        if (!names_node) return nullptr;
        // An id that is not in the map gives a null node, so children have to be built before
        // their parents.
        const auto found = built.find(id);
        return found == built.end() ? nullptr : found->second;
    };
    return rebuild(constructor_id, detail::ParamReader(info, message, resolve));
}

}  // namespace

#define QUELT_OP_BUILDER(Class)                                                                                       \
    NodePtr node_from_message(const model_graph_nodes::Class& message, const BuiltNodes& built, int constructor_id) { \
        return build(Class::class_info(), &Class::rebuild_variant, message, built, constructor_id);                   \
    }
#define QUELT_OP_BEGIN(Class, Rule, ...) QUELT_OP_BUILDER(Class)
#define QUELT_OP_BEGIN_EMPTY(Class, Rule) QUELT_OP_BUILDER(Class)
#include "quelt/ops/op_table_expand.hpp"
#undef QUELT_OP_BUILDER

}  // namespace quelt
