/*
 * Keeps a table with one entry per operation class, holding its name and function pointers, so
 * that code with only a name or a base node reference can reach class-specific behaviour.
 * Rebuilding a node finds the entry by name, checks the parameter message against the class's
 * prototype, then runs the entry's rebuild function. The overload taking serialized bytes makes a
 * message first and hands it to the other one. Unknown names, mismatched messages and unknown
 * variants raise an error.
 */
#include "quelt/ops/factory.hpp"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <algorithm>

#include "quelt/core/error.hpp"

namespace quelt {

namespace {

template <typename Class>
std::vector<bool> flags_of(BaseNodeOp& node) {
    auto* typed = dynamic_cast<Class*>(&node);
    if (typed == nullptr) ml_core::raise_logged("{} is not a {}", node.get_type_name(), Class::class_info().type_name);
    return typed->has_flags();
}

template <typename Class>
bool has_variant_of(int id) {
    // Each Class has its own list, filled on the first call and reused afterwards.
    static const std::vector<int> ids = Class::variant_ids();
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

template <typename Class>
std::string params_message_of(BaseNodeOp& node) {
    auto* typed = dynamic_cast<Class*>(&node);
    if (typed == nullptr) ml_core::raise_logged("{} is not a {}", node.get_type_name(), Class::class_info().type_name);
    return typed->serialize_params_message();
}

}  // namespace

const std::vector<OpClassEntry>& op_classes() {
// The stringized class name is the lookup key, so renaming a class changes the name that finds it.
#define QUELT_OP_ENTRY(Class)                                                                                        \
    OpClassEntry{                                                                                                    \
        #Class,           &Class::rebuild_variant,  &Class::class_info, &Class::variant_ids, &has_variant_of<Class>, \
        &flags_of<Class>, &params_message_of<Class>},
#define QUELT_OP_BEGIN(Class, Rule, ...) QUELT_OP_ENTRY(Class)
#define QUELT_OP_BEGIN_EMPTY(Class, Rule) QUELT_OP_ENTRY(Class)
    static const std::vector<OpClassEntry> entries = {
#include "quelt/ops/op_table_expand.hpp"
    };
#undef QUELT_OP_ENTRY
    return entries;
}

const OpClassEntry* find_op_class(std::string_view name) {
    const std::vector<OpClassEntry>& entries = op_classes();
    // The binary search needs the entries in ascending byte order of their names.
    const auto found =
        std::lower_bound(entries.begin(), entries.end(), name,
                         [](const OpClassEntry& entry, std::string_view key) { return entry.name < key; });
    // The search stops at the first name not less than the key: with entries A and C, key B lands
    // on C, so equality is checked before returning.
    return found != entries.end() && found->name == name ? &*found : nullptr;
}

NodePtr rebuild_node(std::string_view name, int constructor_id, const google::protobuf::Message& params,
                     const NodeIdResolver& resolve) {
    const OpClassEntry* entry = find_op_class(name);
    if (entry == nullptr) ml_core::raise_logged("unknown operation \"{}\"", name);
    const detail::OpClassInfo& info = entry->info();
    // Descriptors are compared by address, so a message with identical fields but another
    // descriptor is refused.
    if (params.GetDescriptor() != info.prototype->GetDescriptor())
        ml_core::raise_logged("operation {} cannot be built from a {} message", info.name,
                              params.GetDescriptor()->full_name());
    NodePtr node = entry->rebuild(constructor_id, detail::ParamReader(info, params, resolve));
    if (!node) ml_core::raise_logged("operation {} has no constructor variant {}", info.name, constructor_id);
    return node;
}

NodePtr rebuild_node(std::string_view name, int constructor_id, const std::string& serialized_params,
                     const NodeIdResolver& resolve) {
    const OpClassEntry* entry = find_op_class(name);
    if (entry == nullptr) ml_core::raise_logged("unknown operation \"{}\"", name);
    // Serialized protobuf bytes don't name their message type, so the class must be found before
    // they can be parsed.
    const std::unique_ptr<google::protobuf::Message> params = detail::new_params_message(entry->info());
    params->ParseFromString(serialized_params);
    return rebuild_node(name, constructor_id, *params, resolve);
}

}  // namespace quelt
