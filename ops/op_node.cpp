#include "quelt/ops/op_node.hpp"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/message.h>

#include <limits>

#include <fmt/format.h>

#include "quelt/core/error.hpp"

namespace quelt {
namespace detail {

namespace {

[[noreturn]] void table_mismatch(const std::string& class_name, const std::string& what) {
    ml_core::raise_logged("parameter table of {} does not match model_graph_nodes.{}: {}", class_name, class_name, what);
}

}  // namespace

OpClassInfo make_op_class_info(const char* name, const char* const* param_names, const FieldCheck* checks,
                               std::size_t count) {
    OpClassInfo info;
    info.name = name;
    info.type_name = "class quelt::" + info.name;
    ml_core::QueltHash::mix_string_into_hash(info.type_name_state, info.type_name);

    const google::protobuf::Descriptor* descriptor =
        google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName("model_graph_nodes." + info.name);
    if (descriptor == nullptr) table_mismatch(info.name, "the message does not exist");
    if (static_cast<std::size_t>(descriptor->field_count()) != 2 * count)
        table_mismatch(info.name, fmt::format("{} fields for {} parameters", descriptor->field_count(), count));
    for (std::size_t i = 0; i < count; ++i) {
        const std::string param = param_names[i];
        const google::protobuf::FieldDescriptor* field = descriptor->FindFieldByNumber(static_cast<int>(2 * i + 1));
        const google::protobuf::FieldDescriptor* twin = descriptor->FindFieldByNumber(static_cast<int>(2 * i + 2));
        if (field == nullptr || field->name() != param)
            table_mismatch(info.name, fmt::format("field {} is not {}", 2 * i + 1, param));
        if (twin == nullptr || twin->name() != "is_" + param + "_set")
            table_mismatch(info.name, fmt::format("field {} is not is_{}_set", 2 * i + 2, param));
        if (!checks[i](field)) table_mismatch(info.name, "field " + param + " cannot hold the parameter's kind");
        info.fields.push_back(field);
    }
    info.prototype = google::protobuf::MessageFactory::generated_factory()->GetPrototype(descriptor);
    if (info.prototype == nullptr) table_mismatch(info.name, "the message has no generated class");
    return info;
}

std::unique_ptr<google::protobuf::Message> new_params_message(const OpClassInfo& info) {
    return std::unique_ptr<google::protobuf::Message>(info.prototype->New());
}

void check_message_size(std::uint64_t bytes, const std::string& what) {
    constexpr std::uint64_t kLimit = std::numeric_limits<std::int32_t>::max();
    if (bytes > kLimit)
        ml_core::raise_logged(fmt::format("{} of {} bytes is larger than the {} bytes a message can hold", what, bytes, kLimit));
}

std::string serialize_message(const google::protobuf::Message& message, const std::string& what) {
    check_message_size(message.ByteSizeLong(), what);
    std::string bytes;
    if (!message.SerializeToString(&bytes)) ml_core::raise_logged(what + " could not be written");
    return bytes;
}

}  // namespace detail
}  // namespace quelt
