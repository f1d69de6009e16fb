// The 91 operation node classes, each made from its block of the parameter table
// <quelt/ops/op_table.def> with the machinery of <quelt/ops/op_node.hpp>.
//
// For a class C the table gives the struct CParams (one Param<T> per parameter, in message
// field order) and the class C, which derives OpNode<C, CParams> and has one constructor per
// variant. Hash, equality, child lists, counting, type and operation names, the parameter
// message and the rebuilding factories all come from these tables.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "quelt/ops/op_node.hpp"

namespace quelt {

// The parameter structs.
#define QUELT_OP_BEGIN(Class, Rule, ...) QUELT_PARAMS(Class, __VA_ARGS__)
#define QUELT_OP_BEGIN_EMPTY(Class, Rule) QUELT_NO_PARAMS(Class)
#include "quelt/ops/op_table_expand.hpp"

// The classes.
#define QUELT_RULE_DEFAULT
#define QUELT_RULE_OWN QUELT_OWN_DESCRIPTOR_RULE
// A rule of the class plus its own check after an inherited descriptor.
#define QUELT_RULE_OWN_CHECKED QUELT_OWN_DESCRIPTOR_RULE void check_descriptor() override;
#define QUELT_RULE_NONE QUELT_NO_DESCRIPTOR_RULE
// In the engine build every class declares its run; the runs are defined in evaluation/runs/.
#if QUELT_WITH_EVALUATION
#define QUELT_RUN_DECL RunResult run() override;
#else
#define QUELT_RUN_DECL
#endif
#define QUELT_OP_BEGIN(Class, Rule, ...) \
    QUELT_OP_CLASS(Class) {              \
        QUELT_RULE_##Rule QUELT_RUN_DECL
#define QUELT_OP_BEGIN_EMPTY(Class, Rule) \
    QUELT_OP_CLASS(Class) {               \
        QUELT_RULE_##Rule QUELT_RUN_DECL
#define QUELT_OP_VARIANT(Class, Id, ...) QUELT_VARIANT(Class, Id, __VA_ARGS__)
#define QUELT_OP_EMPTY_VARIANT(Class) QUELT_EMPTY_VARIANT(Class)
// A node over a memory fetcher describes and fetches through it.
#define QUELT_OP_FETCHER(Class)                 \
    bool is_fetcher() override { return true; } \
    std::string describe_data() override;       \
    std::pair<ml_core::ReturnCode, std::shared_ptr<RawMemoryObject>> fetch() override;
// An inference node looks its model run up by request hash (evaluation/node_evaluation.cpp).
#if QUELT_WITH_EVALUATION
#define QUELT_OP_REQUEST_CACHE(Class) \
    void load_from_cache() override;  \
    std::shared_ptr<ml_core::QueltIValue> lookup_cache() override;
#endif
#if QUELT_WITH_EVALUATION
#define QUELT_OP_OWN_REBUILD(Class, Id) QUELT_OWN_REBUILD(Class, Id)
#endif
// Working memory that grows with the parameters, derived beside the descriptor rule.
#define QUELT_OP_WORKING_MEMORY(Class) std::int64_t working_bytes() override;
#define QUELT_OP_END(Class) \
    }                       \
    ;
#include "quelt/ops/op_table_expand.hpp"
#undef QUELT_RULE_DEFAULT
#undef QUELT_RULE_OWN
#undef QUELT_RULE_OWN_CHECKED
#undef QUELT_RULE_NONE
#undef QUELT_RUN_DECL

}  // namespace quelt
