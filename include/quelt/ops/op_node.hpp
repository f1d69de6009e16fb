// The machinery that turns one parameter table per operation into a node class.
//
// A class writes its parameters once, in the field order of its parameter message:
//
//   QUELT_PARAMS(AddOp, (NodePtr, input), (NodePtr, add_p), (float, add_f), ...)
//
// and derives from OpNode<Class, ClassParams> (QUELT_OP_CLASS), which implements the identity operations
// (hash, equality, child lists, counting, type and operation names, the parameter message)
// by walking that list with the per-kind rules of <quelt/ops/param_kinds.hpp>. Each
// constructor variant is one line,
//
//   QUELT_VARIANT(AddOp, 1, input, add_f)
//
// which declares the constructor (arguments in the order given, types from the table), stores
// the arguments with their has-flags, records the variant id, runs the descriptor rule, and
// declares the factory that rebuilds the same variant from a parameter message.
#pragma once

#include <array>
#include <iterator>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "quelt/core/macro_map.hpp"
#include "quelt/core/node.hpp"
#include "quelt/ops/param_kinds.hpp"
#include "quelt/core/export.hpp"

namespace google {
namespace protobuf {
class Descriptor;
}  // namespace protobuf
}  // namespace google

namespace quelt {

namespace detail {

// What depends only on the class: names, the hash state after mixing the type name, and the
// parameter message's descriptor with one field per parameter.
struct QUELT_API OpClassInfo {
    std::string name;       // "AddOp"
    std::string type_name;  // "class quelt::AddOp"
    ml_core::QueltHash type_name_state;
    const google::protobuf::Message* prototype = nullptr;
    std::vector<const google::protobuf::FieldDescriptor*> fields;
    std::size_t position = 0;  // the class's place in the operation table, op_classes()
};

using FieldCheck = bool (*)(const google::protobuf::FieldDescriptor*);

// Finds model_graph_nodes.<name> and checks it against the parameter list: parameter i at
// field 2i+1 with the right type, its twin "is_<name>_set" at 2i+2, nothing else. A mismatch
// is a clear error naming the class and the field. The class must be in the operation table.
QUELT_API OpClassInfo make_op_class_info(const char* name, const char* const* param_names, const FieldCheck* checks,
                                         std::size_t count);

// A new, empty parameter message of the class.
QUELT_API std::unique_ptr<google::protobuf::Message> new_params_message(const OpClassInfo& info);

// The binary form of `message`. A message of 2 GiB or more cannot be written (protobuf would
// give an empty string, which reads as a valid empty message): refused with "<what> of <n>
// bytes is larger than the 2147483647 bytes a message can hold".
QUELT_API std::string serialize_message(const google::protobuf::Message& message, const std::string& what);
// The same check on a size.
QUELT_API void check_message_size(std::uint64_t bytes, const std::string& what);

// Hashing and destroying walk the node parameters by recursion, one level per node. Past a
// fixed nesting depth on a thread, the rest is done without recursion, so that a chain as deep
// as the graph reader accepts hashes and is destroyed within a thread's stack.
class QUELT_API HashNesting {
public:
    HashNesting();
    ~HashNesting();
    HashNesting(const HashNesting&) = delete;
    HashNesting& operator=(const HashNesting&) = delete;
    bool deep() const;
};
// Hashes every node below `node` whose hash is not cached yet, children before parents, with
// an explicit stack.
QUELT_API void hash_below_without_recursion(BaseNodeOp& node);
// Counts the node destructions nested on this thread while it lives. Within the nesting depth a
// destroyed node drops its children in place; past it, the children are queued (defer) and the
// outermost destruction drops them when it ends.
class QUELT_API ReleaseNesting {
public:
    ReleaseNesting();
    ~ReleaseNesting();
    ReleaseNesting(const ReleaseNesting&) = delete;
    ReleaseNesting& operator=(const ReleaseNesting&) = delete;
    bool deep() const;
    static void defer(std::vector<std::shared_ptr<BaseNodeOp>>& children);
};

template <int Id>
struct VariantTag {};

// Decodes one parameter of a class into `value`, a value of the parameter's kind, from a form of
// the parameter message that only the library reads (`source`).
using ParamDecoder = void (*)(const void* source, const NodeIdResolver& resolve, void* value);

// Reads the parameters of one variant from a parameter message, or through the class's decoders
// (one per parameter) from another form of it.
class QUELT_API ParamReader {
public:
    ParamReader(const OpClassInfo& info, const google::protobuf::Message& message, const NodeIdResolver& resolve)
        : info_(info), message_(&message), resolve_(resolve) {}
    ParamReader(const OpClassInfo& info, const void* source, const ParamDecoder* decoders,
                const NodeIdResolver& resolve)
        : info_(info), source_(source), decoders_(decoders), resolve_(resolve) {}

    template <typename T>
    T read(std::size_t index) const {
        if (decoders_ != nullptr) {
            T value{};
            decoders_[index](source_, resolve_, &value);
            return value;
        }
        return ParamKind<T>::read(*message_, info_.fields[index], resolve_);
    }

private:
    const OpClassInfo& info_;
    const google::protobuf::Message* message_ = nullptr;
    const void* source_ = nullptr;
    const ParamDecoder* decoders_ = nullptr;
    const NodeIdResolver& resolve_;
};

// Appends the binary form of the parameter message of `node`, a node of `info`'s class, written
// field by field; false, with `out` as it was, where the message has to be written through
// reflection instead (or is too large to be written directly).
QUELT_API bool append_params(const OpClassInfo& info, BaseNodeOp& node, std::string& out);

constexpr std::size_t kNoParam = static_cast<std::size_t>(-1);

template <std::size_t N>
constexpr std::size_t param_index(const char* const (&names)[N], std::string_view name) {
    for (std::size_t i = 0; i < N; ++i)
        if (std::string_view(names[i]) == name) return i;
    return kNoParam;
}

// The highest variant id any class uses is 4.
constexpr int kMaxVariants = 8;

template <typename Class, int Id, typename = void>
struct has_own_rebuild : std::false_type {};
template <typename Class, int Id>
struct has_own_rebuild<
    Class, Id, std::void_t<decltype(Class::rebuild_from_message(VariantTag<Id>{}, std::declval<const ParamReader&>()))>>
    : std::true_type {};

template <typename Class, int Id, typename = void>
struct has_variant : std::false_type {};
template <typename Class, int Id>
struct has_variant<Class, Id,
                   std::void_t<decltype(Class::rebuild(VariantTag<Id>{}, std::declval<const ParamReader&>()))>>
    : std::true_type {};

}  // namespace detail

// The rules of the kind of a parameter (a Param<T>, possibly a reference to one).
template <typename P>
using kind_for = ParamKind<typename std::decay_t<P>::value_type>;

// Common part of every operation class. Derived is the class itself, Params its table.
template <typename Derived, typename Params>
class OpNode : public OpNodeBase {
public:
    using params_type = Params;
    static constexpr std::size_t kParamCount = Params::kCount;

    Params params;

    // A moved node keeps the base part (ids, descriptor) as a copy and takes the parameters.
    OpNode(const OpNode&) = default;
    OpNode(OpNode&&) = default;
    OpNode& operator=(const OpNode&) = default;
    OpNode& operator=(OpNode&&) = default;
    ~OpNode() override {
#if QUELT_WITH_EVALUATION
        log_destruction();
#endif
        const detail::ReleaseNesting nesting;
        if (!nesting.deep()) {
            // The children go with the parameters, inside the count.
            each_param([](auto, auto& param) { param.value = typename std::decay_t<decltype(param)>::value_type(); });
            return;
        }
        std::vector<std::shared_ptr<BaseNodeOp>> children;
        each_param([&](auto, auto& param) { kind_for<decltype(param)>::release(param.value, children); });
        if (!children.empty()) detail::ReleaseNesting::defer(children);
    }

    static const detail::OpClassInfo& class_info() {
        static const detail::OpClassInfo info = make_info(std::make_index_sequence<kParamCount>());
        return info;
    }

    // The type name is mixed once per class; each hash starts from that state. A class with
    // several constructor variants mixes the variant next: variants that receive values of the
    // same width (a float and an int, two doubles and two nodes in another order) compute
    // different things. A parameter that does not identify its content (see ParamKind) makes
    // the hash all zero: such a node, and every node above it, is never served from the result
    // cache nor stored there.
    ml_core::QueltHash hash() override {
        if (hash_cached) return cached_hash;
        const detail::HashNesting nesting;
        if (nesting.deep()) detail::hash_below_without_recursion(*this);
        static const bool several_variants = variant_ids().size() > 1;
        ml_core::QueltHash accumulator = class_info().type_name_state;
        if (several_variants) ml_core::mixDataIntoHash(&constructor_id, sizeof constructor_id, accumulator);
        bool identified = true;
        each_param([&](auto, auto& param) {
            if (!param.is_set) return;
            kind_for<decltype(param)>::mix(param.value, accumulator);
            identified = identified && kind_for<decltype(param)>::identifies(param.value);
        });
        cached_hash = identified ? accumulator : ml_core::QueltHash();
        hash_cached = true;
        return cached_hash;
    }

    // Every parameter is written, given or not; the has-flags do not travel. The bytes are
    // written field by field (append_params); a message that cannot be written that way, or
    // that is too large for one, goes through the parameter message (serialize_params_message),
    // which gives the same bytes or the error.
    std::string serialize_params() override {
        std::string bytes;
        append_params(bytes);
        return bytes;
    }

    void append_params(std::string& out) override {
        if (!detail::append_params(class_info(), *this, out)) out += serialize_params_message();
    }

    // The parameter message built through reflection and serialised.
    std::string serialize_params_message() {
        return detail::serialize_message(*params_message(), "parameter message of " + class_info().name);
    }

    std::unique_ptr<google::protobuf::Message> params_message() {
        const detail::OpClassInfo& info = class_info();
        std::unique_ptr<google::protobuf::Message> message = detail::new_params_message(info);
        each_param([&](auto index, auto& param) {
            kind_for<decltype(param)>::write(param.value, *message, info.fields[index]);
        });
        return message;
    }

    std::string get_op_name() override { return class_info().name; }

    // Only this node's has-flags choose the parameters compared; the first difference ends it.
    bool equals(BaseNodeOp* other) override {
        auto* that = dynamic_cast<Derived*>(other);
        if (that == nullptr) return false;
        EqualsWalkGuard guard;
        bool result = true;
        auto theirs = that->params.tie();
        each_param([&](auto index, auto& param) {
            if (param.is_set && result)
                result = kind_for<decltype(param)>::equal(param.value, std::get<decltype(index)::value>(theirs).value);
        });
        return result;
    }

    std::vector<std::shared_ptr<BaseNodeOp>> get_children() override {
        const NodeList nodes = child_nodes();
        return std::vector<std::shared_ptr<BaseNodeOp>>(nodes.begin(), nodes.end());
    }

    void append_children(std::vector<BaseNodeOp*>& out) override {
        each_param([&](auto, auto& param) { kind_for<decltype(param)>::child_pointers(param.value, out); });
    }

#if QUELT_WITH_EVALUATION
    std::vector<std::shared_ptr<NodeOp>> get_eval_children() override { return child_nodes(); }
#endif

    // The has-flag of each parameter, in declaration order.
    std::vector<bool> has_flags() {
        std::vector<bool> flags;
        each_param([&](auto, auto& param) { flags.push_back(param.is_set); });
        return flags;
    }

    // The factory of variant `id` (see QUELT_VARIANT); empty when the class has no such variant.
    static NodePtr rebuild_variant(int id, const detail::ParamReader& reader) {
        return rebuild_variant(id, reader, std::make_integer_sequence<int, detail::kMaxVariants>());
    }
    static std::vector<int> variant_ids() {
        return variant_ids(std::make_integer_sequence<int, detail::kMaxVariants>());
    }

protected:
    explicit OpNode(int constructor) { constructor_id = constructor; }

    // The last step of every constructor: the node takes the evaluation gate of its children.
    void join_children_gates() {
#if QUELT_WITH_EVALUATION
        this->join_gates_of_children();
#endif
    }

    const std::string& type_name_ref() const override { return class_info().type_name; }

    void counted_children(std::vector<BaseNodeOp*>& out) override {
        each_param([&](auto, auto& param) {
            if (param.is_set) kind_for<decltype(param)>::counted(param.value, out);
        });
    }

private:
    template <typename F>
    void each_param(F&& f) {
        auto refs = params.tie();
        each_index(refs, f, std::make_index_sequence<kParamCount>());
    }
    template <typename Tuple, typename F, std::size_t... I>
    static void each_index(Tuple& refs, F& f, std::index_sequence<I...>) {
        (f(std::integral_constant<std::size_t, I>(), std::get<I>(refs)), ...);
    }

    NodeList child_nodes() {
        NodeList nodes;
        each_param([&](auto, auto& param) { kind_for<decltype(param)>::children(param.value, nodes); });
        return nodes;
    }

    template <std::size_t... I>
    static detail::OpClassInfo make_info(std::index_sequence<I...>) {
        using refs_t = decltype(std::declval<Params&>().tie());
        static constexpr detail::FieldCheck checks[kParamCount + 1] = {
            &kind_for<std::tuple_element_t<I, refs_t>>::fits..., nullptr};
        return detail::make_op_class_info(Params::kClassName, Params::names(), checks, kParamCount);
    }

    template <int... Ids>
    static NodePtr rebuild_variant(int id, const detail::ParamReader& reader, std::integer_sequence<int, Ids...>) {
        NodePtr node;
        (void)((id == Ids && (node = rebuild_if<Ids>(reader), true)) || ...);
        return node;
    }
    template <int Id>
    static NodePtr rebuild_if(const detail::ParamReader& reader) {
        if constexpr (detail::has_own_rebuild<Derived, Id>::value)
            return Derived::rebuild_from_message(detail::VariantTag<Id>(), reader);
        else if constexpr (detail::has_variant<Derived, Id>::value)
            return Derived::rebuild(detail::VariantTag<Id>(), reader);
        else
            return nullptr;
    }
    template <int... Ids>
    static std::vector<int> variant_ids(std::integer_sequence<int, Ids...>) {
        std::vector<int> ids;
        ((detail::has_variant<Derived, Ids>::value ? ids.push_back(Ids) : void()), ...);
        return ids;
    }
};

}  // namespace quelt

// ---- the table macros ----

// A parameter entry is (type, name) or (type, name, initial value).
#define QUELT_PARAM_MEMBER(entry) QUELT_PARAM_MEMBER_ entry
#define QUELT_PARAM_MEMBER_(T, name, ...) ::quelt::Param<T> name{__VA_ARGS__};
#define QUELT_PARAM_NAME(entry) QUELT_PARAM_NAME_ entry
#define QUELT_PARAM_NAME_(T, name, ...) #name
#define QUELT_PARAM_REF(entry) QUELT_PARAM_REF_ entry
#define QUELT_PARAM_REF_(T, name, ...) name

// The parameter table of one class, in the field order of its parameter message: the struct
// <Class>Params holding one Param<T> per entry.
#define QUELT_PARAMS(Class, ...)                                                                             \
    struct Class##Params {                                                                                   \
        static constexpr const char* kClassName = #Class;                                                    \
        QUELT_MAP(QUELT_PARAM_MEMBER, QUELT_SEP_NONE, __VA_ARGS__)                                           \
        static constexpr const char* kNames[] = {QUELT_MAP(QUELT_PARAM_NAME, QUELT_SEP_COMMA, __VA_ARGS__)}; \
        static constexpr std::size_t kCount = std::size(kNames);                                             \
        static constexpr const char* const* names() { return kNames; }                                       \
        static constexpr std::size_t index_of(std::string_view name) {                                       \
            return ::quelt::detail::param_index(kNames, name);                                               \
        }                                                                                                    \
        auto tie() { return std::tie(QUELT_MAP(QUELT_PARAM_REF, QUELT_SEP_COMMA, __VA_ARGS__)); }            \
    };

// The table of a class without parameters.
#define QUELT_NO_PARAMS(Class)                                                \
    struct Class##Params {                                                    \
        static constexpr const char* kClassName = #Class;                     \
        static constexpr std::size_t kCount = 0;                              \
        static constexpr const char* const* names() { return nullptr; }       \
        static constexpr std::size_t index_of(std::string_view) { return 0; } \
        auto tie() { return std::tuple<>(); }                                 \
    };

#define QUELT_VARIANT_ARG(name) typename decltype(params_type::name)::value_type name
#define QUELT_VARIANT_STORE(name)              \
    this->params.name.value = std::move(name); \
    this->params.name.is_set = true;
#define QUELT_VARIANT_READ(name) \
    reader.read<typename decltype(params_type::name)::value_type>(params_type::index_of(#name))

// Constructor variant `Id` of `Class`, taking the named parameters in the order given.
#define QUELT_VARIANT(Class, Id, ...)                                                                \
    explicit Class(QUELT_MAP(QUELT_VARIANT_ARG, QUELT_SEP_COMMA, __VA_ARGS__)) : OpNode(Id) {        \
        QUELT_MAP(QUELT_VARIANT_STORE, QUELT_SEP_NONE, __VA_ARGS__)                                  \
        this->infer_output_descriptor();                                                             \
        this->join_children_gates();                                                                 \
    }                                                                                                \
    static std::shared_ptr<Class> rebuild(::quelt::detail::VariantTag<Id>,                           \
                                          const ::quelt::detail::ParamReader& reader) {              \
        return std::make_shared<Class>(QUELT_MAP(QUELT_VARIANT_READ, QUELT_SEP_COMMA, __VA_ARGS__)); \
    }

// A class whose variant `Id` is rebuilt from a parameter message by a function of its own,
// `rebuild_from_message`, instead of through the variant's constructor: a message can carry what
// that constructor would read from a file. The function may make the node with the constructor
// declared here, which sets nothing but the variant id, fill the parameters and their has-flags,
// and end as every constructor does, with infer_output_descriptor and join_children_gates.
#define QUELT_OWN_REBUILD(Class, Id)                                                                \
    static std::shared_ptr<Class> rebuild_from_message(::quelt::detail::VariantTag<Id>,             \
                                                       const ::quelt::detail::ParamReader& reader); \
                                                                                                    \
private:                                                                                            \
    explicit Class(::quelt::detail::VariantTag<Id>) : OpNode(Id) {}                                 \
                                                                                                    \
public:

// The class of a parameter table; its body lists the variants and the descriptor rule.
#define QUELT_OP_CLASS(Class) struct QUELT_API Class final : public ::quelt::OpNode<Class, Class##Params>

// The single variant of a class without parameters.
#define QUELT_EMPTY_VARIANT(Class)                                                                               \
    Class() : OpNode(0) {                                                                                        \
        this->infer_output_descriptor();                                                                         \
        this->join_children_gates();                                                                             \
    }                                                                                                            \
    static std::shared_ptr<Class> rebuild(::quelt::detail::VariantTag<0>, const ::quelt::detail::ParamReader&) { \
        return std::make_shared<Class>();                                                                        \
    }

// The descriptor step of a class: the default rule (inherit the first child's descriptor,
// then check) needs no declaration; a class with a rule of its own declares it here and
// defines it with the descriptor rules; a class without one keeps its descriptor empty.
#define QUELT_OWN_DESCRIPTOR_RULE void infer_output_descriptor() override;
#define QUELT_NO_DESCRIPTOR_RULE \
    void infer_output_descriptor() override {}
