// The handle constructors of the catalogue <quelt/ops/handle_table.def>. Each turns its input
// handles into children and hands them, with its other arguments, to the node constructor
// whose parameter types match; that constructor stores them, records its variant and computes
// the output descriptor. Nothing is checked or caught here: the node constructor's failures
// leave the handle constructor unchanged.
#include "quelt/ops/handles.hpp"

#include <type_traits>
#include <utility>

#include "quelt/ops/nodes.hpp"

namespace quelt {
namespace ops {

namespace {

// An input handle becomes its node (empty when the handle holds none); a list of them a node
// list of the same length and order; every other argument passes unchanged.
template <typename T>
decltype(auto) node_arg(T&& value) {
    using Plain = std::decay_t<T>;
    if constexpr (std::is_same_v<Plain, OpHandle>) {
        return value ? std::dynamic_pointer_cast<OpNodeBase>(value->node) : NodePtr();
    } else if constexpr (std::is_same_v<Plain, OpHandleList>) {
        NodeList nodes;
        nodes.reserve(value.size());
        for (const OpHandle& handle : value) nodes.push_back(node_arg(handle));
        return nodes;
    } else {
        return std::forward<T>(value);
    }
}

// The node is made as a temporary and moved into its own allocation; the temporary's
// destruction writes its trace lines.
template <typename Node, typename... Args>
std::shared_ptr<BaseNodeOp> moved(Args&&... args) {
    Node temporary(node_arg(std::forward<Args>(args))...);
    return std::make_shared<Node>(std::move(temporary));
}

// The node is made directly in its allocation.
template <typename Node, typename... Args>
std::shared_ptr<BaseNodeOp> in_place(Args&&... args) {
    return std::make_shared<Node>(node_arg(std::forward<Args>(args))...);
}

// A given colour selects the variant that takes it, an absent one the variant without it.
template <typename Node, typename A, typename B>
std::shared_ptr<BaseNodeOp> optional_last(A&& a, B&& b, OptionalColor color) {
    if (color) return moved<Node>(std::forward<A>(a), std::forward<B>(b), *color);
    return moved<Node>(std::forward<A>(a), std::forward<B>(b));
}

// Normalising to 0..1 from a given source range.
template <typename Node>
std::shared_ptr<BaseNodeOp> unit_target(OpHandle input, double from_min, double from_max) {
    return moved<Node>(std::move(input), from_min, from_max, 0.0, 1.0);
}

}  // namespace

#define QUELT_HANDLE_PARAM_NAME(entry) QUELT_HANDLE_PARAM_NAME_ entry
#define QUELT_HANDLE_PARAM_NAME_(T, name) std::move(name)

#define QUELT_HANDLE(Handle, Build, Node, ...)                                  \
    Handle::Handle(QUELT_MAP(QUELT_HANDLE_PARAM, QUELT_SEP_COMMA, __VA_ARGS__)) \
        : BaseOp(Build<::quelt::Node>(QUELT_MAP(QUELT_HANDLE_PARAM_NAME, QUELT_SEP_COMMA, __VA_ARGS__))) {}
#define QUELT_HANDLE_NO_ARGS(Handle, Build, Node) \
    Handle::Handle() : BaseOp(Build<::quelt::Node>()) {}
#define QUELT_HANDLE_BEGIN(Handle)
#define QUELT_HANDLE_END(Handle)
#include "quelt/ops/handle_table.def"
#undef QUELT_HANDLE_BEGIN
#undef QUELT_HANDLE
#undef QUELT_HANDLE_NO_ARGS
#undef QUELT_HANDLE_END

}  // namespace ops
}  // namespace quelt
