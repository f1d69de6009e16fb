// Rebuilding nodes from their parameter messages: one factory per class and constructor
// variant, reached by the operation name.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "quelt/ops/nodes.hpp"
#include "quelt/core/export.hpp"

namespace quelt {

// One operation class as the factories know it.
struct QUELT_API OpClassEntry {
    const char* name;
    NodePtr (*rebuild)(int constructor_id, const detail::ParamReader& reader);
    const detail::OpClassInfo& (*info)();
    std::vector<int> (*variant_ids)();
    // Whether the class has the constructor variant `id`.
    bool (*has_variant)(int id);
    // The has-flags of a node of this class, in parameter order.
    std::vector<bool> (*has_flags)(BaseNodeOp& node);
    // The node's parameter message built through reflection and serialised: the plain form of
    // serialize_params, which writes the same bytes field by field.
    std::string (*params_message)(BaseNodeOp& node);
};

// The 91 classes in name order.
QUELT_API const std::vector<OpClassEntry>& op_classes();
// The class of an operation name (exact, case-sensitive); null when there is none.
QUELT_API const OpClassEntry* find_op_class(std::string_view name);

// Builds a node of the named operation through its constructor variant `constructor_id`,
// taking from `params` (a model_graph_nodes message of that operation) exactly the parameters
// that the variant receives; node ids are resolved with `resolve`. The node runs its
// constructor as any other: same has-flags, variant id and descriptor step. Raises for an
// unknown name ("unknown operation \"X\""), a variant the class does not have ("operation X
// has no constructor variant N") and a message of another type.
QUELT_API NodePtr rebuild_node(std::string_view name, int constructor_id, const google::protobuf::Message& params,
                               const NodeIdResolver& resolve);
// The same from the serialised message; bytes that do not parse give the fields read so far,
// the others at their defaults.
QUELT_API NodePtr rebuild_node(std::string_view name, int constructor_id, const std::string& serialized_params,
                               const NodeIdResolver& resolve);

}  // namespace quelt
