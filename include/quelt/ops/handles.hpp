// The public operation handles: one class per operation of the catalogue
// <quelt/ops/handle_table.def>, each derived from BaseOp and adding nothing to it. A handle's
// constructor turns its input handles into children, builds one node of its operation and
// holds it; the node's output descriptor is computed in that constructor, so a graph that
// cannot work fails there, with the reason logged at error level and ml_core::QueltError
// (a std::exception) raised.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quelt/core/export.hpp"
#include "quelt/ops/base_op.hpp"
#include "quelt/ops/op_node.hpp"
#include "quelt/ops/values.hpp"

namespace quelt {
namespace ops {

// An input of an operation: another handle.
using OpHandle = std::shared_ptr<BaseOp>;
using OpHandleList = std::vector<OpHandle>;
// A colour format that may be left out (CatOp, IndexOp).
using OptionalColor = std::optional<ml_core::ColorFormatEnum>;
using ::quelt::ByteList;
using ::quelt::FetcherPtr;
using ::quelt::IndexList;
using ::quelt::Int64List;
using ::quelt::MemoryPtr;

#define QUELT_HANDLE_PARAM(entry) QUELT_HANDLE_PARAM_ entry
#define QUELT_HANDLE_PARAM_(T, name) T name

#define QUELT_HANDLE_BEGIN(Handle)           \
    class QUELT_API Handle : public BaseOp { \
    public:
#define QUELT_HANDLE(Handle, Build, Node, ...) Handle(QUELT_MAP(QUELT_HANDLE_PARAM, QUELT_SEP_COMMA, __VA_ARGS__));
#define QUELT_HANDLE_NO_ARGS(Handle, Build, Node) Handle();
#define QUELT_HANDLE_END(Handle) \
    }                            \
    ;
#include "quelt/ops/handle_table.def"
#undef QUELT_HANDLE_BEGIN
#undef QUELT_HANDLE
#undef QUELT_HANDLE_NO_ARGS
#undef QUELT_HANDLE_END

}  // namespace ops
}  // namespace quelt
