// Each operation class's way into the binary form of its parameter message, made from the
// parameter table: one ClassCodec per class, found by the class's place in the operation table.
#include "ops/wire_codec.hpp"

#include <google/protobuf/message.h>

#include <tuple>
#include <utility>

#include "quelt/core/error.hpp"
#include "quelt/ops/factory.hpp"
#include "quelt/ops/nodes.hpp"

namespace quelt {

namespace {

// The largest parameter message written field by field; a larger one goes through the message
// and its size check.
constexpr std::size_t kLargestDirectMessage = std::size_t{1} << 30;

kinds::WireField wire_field(const google::protobuf::FieldDescriptor* field, std::size_t index) {
    return kinds::WireField{
        field, index, field->number(), field->type(), field->message_type(), field->is_repeated(), field->is_packed()};
}

// The per-kind rules applied to each parameter of Class in turn.
template <typename Class>
struct ClassWire {
    using Refs = decltype(std::declval<typename Class::params_type&>().tie());
    template <std::size_t I>
    using Value = typename std::decay_t<std::tuple_element_t<I, Refs>>::value_type;
    static constexpr std::size_t kCount = Class::kParamCount;

    // Stops at the first parameter that cannot be written directly.
    template <std::size_t... I>
    static bool encode_each(Refs refs, const kinds::ClassCodec& codec, kinds::WireWriter& out,
                            std::index_sequence<I...>) {
        (void)refs;
        (void)codec;
        (void)out;
        return (WireKind<Value<I>>::encode(std::get<I>(refs).value, out, codec.fields[I]) && ...);
    }
    static bool encode(BaseNodeOp& node, const kinds::ClassCodec& codec, kinds::WireWriter& out) {
        return encode_each(static_cast<Class&>(node).params.tie(), codec, out, std::make_index_sequence<kCount>());
    }

    template <std::size_t... I>
    static bool ready_each(const kinds::WireFields& wire, const kinds::ClassCodec& codec, std::index_sequence<I...>) {
        (void)wire;
        (void)codec;
        return (WireKind<Value<I>>::wire_ready(wire, codec.fields[I]) && ...);
    }
    static bool ready(const kinds::WireFields& wire, const kinds::ClassCodec& codec) {
        return ready_each(wire, codec, std::make_index_sequence<kCount>());
    }

    template <std::size_t I>
    static void decode(const void* source, const NodeIdResolver& resolve, void* value) {
        const auto& from = *static_cast<const kinds::DecodeSource*>(source);
        *static_cast<Value<I>*>(value) =
            WireKind<Value<I>>::decode(from.wire, from.codec.fields[I], *from.codec.info->prototype, resolve);
    }
    template <std::size_t... I>
    static const detail::ParamDecoder* decoders(std::index_sequence<I...>) {
        static constexpr detail::ParamDecoder table[kCount + 1] = {&decode<I>..., nullptr};
        return table;
    }

    static kinds::ClassCodec make() {
        const detail::OpClassInfo& info = Class::class_info();
        kinds::ClassCodec codec{&info, {}, {}, &encode, &ready, decoders(std::make_index_sequence<kCount>())};
        for (std::size_t i = 0; i < info.fields.size(); ++i) {
            codec.fields.push_back(wire_field(info.fields[i], i));
            const auto number = static_cast<std::size_t>(info.fields[i]->number());
            if (codec.param_of.size() <= number) codec.param_of.resize(number + 1, -1);
            codec.param_of[number] = static_cast<std::int32_t>(i);
        }
        return codec;
    }
    static const kinds::ClassCodec& codec() {
        static const kinds::ClassCodec made = make();
        return made;
    }
};

using CodecOf = const kinds::ClassCodec& (*)();

// In the order of op_classes(): both expand the same table.
const std::vector<CodecOf>& class_codecs() {
#define QUELT_OP_CODEC(Class) &ClassWire<Class>::codec,
#define QUELT_OP_BEGIN(Class, Rule, ...) QUELT_OP_CODEC(Class)
#define QUELT_OP_BEGIN_EMPTY(Class, Rule) QUELT_OP_CODEC(Class)
    static const std::vector<CodecOf> codecs = {
#include "quelt/ops/op_table_expand.hpp"
    };
#undef QUELT_OP_CODEC
    return codecs;
}

}  // namespace

namespace kinds {

// A program that makes nodes has its own copy of each class's information (the class templates
// are instantiated there too): the codec is the library's, found by the class's place and
// checked by its parameter message.
const ClassCodec& codec_of(const detail::OpClassInfo& info) {
    const std::vector<CodecOf>& codecs = class_codecs();
    const ClassCodec* codec = info.position < codecs.size() ? &codecs[info.position]() : nullptr;
    if (codec == nullptr || codec->info->prototype != info.prototype)
        ml_core::raise_logged("operation table holds no codec for {}", info.name);
    return *codec;
}

bool scan_params(const OpClassEntry& op, std::string_view bytes, WireFields& wire) {
    const ClassCodec& codec = codec_of(op.info());
    return wire.scan(bytes.data(), bytes.size(), codec) && codec.ready(wire, codec);
}

NodePtr rebuild_scanned(const OpClassEntry& op, int constructor_id, const WireFields& wire,
                        const NodeIdResolver& resolve) {
    const ClassCodec& codec = codec_of(op.info());
    const DecodeSource source{wire, codec};
    return op.rebuild(constructor_id, detail::ParamReader(*codec.info, &source, codec.decoders, resolve));
}

}  // namespace kinds

namespace detail {

bool append_params(const OpClassInfo& info, BaseNodeOp& node, std::string& out) {
    const std::size_t start = out.size();
    const kinds::ClassCodec& codec = kinds::codec_of(info);
    kinds::WireWriter writer(out);
    if (codec.encode(node, codec, writer) && out.size() - start <= kLargestDirectMessage) return true;
    out.resize(start);
    return false;
}

std::size_t op_class_position(std::string_view name) {
    const OpClassEntry* entry = find_op_class(name);
    if (entry == nullptr) ml_core::raise_logged("operation {} is not in the operation table", name);
    return static_cast<std::size_t>(entry - op_classes().data());
}

}  // namespace detail
}  // namespace quelt
