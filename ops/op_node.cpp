/*
 * Checks operator parameter tables against their generated protobuf messages, serializes messages
 * within the size limit, and lets deep node graphs be hashed and destroyed without overflowing the
 * stack. HashNesting and ReleaseNesting count nesting per thread; once deep() is true, a caller
 * can go on with hash_below_without_recursion or ReleaseNesting::defer, which keep the pending
 * nodes in a heap list instead of stack frames. Queued nodes are destroyed by the outermost
 * ReleaseNesting of the same thread.
 */
#include "quelt/ops/op_node.hpp"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/message.h>

#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "ops/wire_codec.hpp"
#include "quelt/core/error.hpp"

namespace quelt {
namespace detail {

namespace {

[[noreturn]] void table_mismatch(const std::string& class_name, const std::string& what) {
    ml_core::raise_logged("parameter table of {} does not match model_graph_nodes.{}: {}", class_name, class_name,
                          what);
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
        // Parameter i must lie at field 2i + 1 and its is_..._set flag at 2i + 2, so parameter 2
        // uses fields 5 and 6, and 3 parameters need exactly 6 fields. Reordering the parameter
        // names without the message therefore raises here.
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
    info.position = op_class_position(info.name);
    return info;
}

std::unique_ptr<google::protobuf::Message> new_params_message(const OpClassInfo& info) {
    return std::unique_ptr<google::protobuf::Message>(info.prototype->New());
}

// A size of 2147483647 bytes still passes; one more raises.
void check_message_size(std::uint64_t bytes, const std::string& what) {
    constexpr std::uint64_t kLimit = std::numeric_limits<std::int32_t>::max();
    if (bytes > kLimit)
        ml_core::raise_logged("{} of {} bytes is larger than the {} bytes a message can hold", what, bytes, kLimit);
}

namespace {

// Nested hash() calls and node destructions per thread before the rest goes without recursion;
// a few hundred frames of either fit any thread's stack.
constexpr int kRecursionDepth = 200;
thread_local int hash_depth = 0;
thread_local int release_depth = 0;
thread_local std::vector<std::shared_ptr<BaseNodeOp>>* deferred_releases = nullptr;

}  // namespace

HashNesting::HashNesting() { ++hash_depth; }
HashNesting::~HashNesting() { --hash_depth; }
bool HashNesting::deep() const { return hash_depth > kRecursionDepth; }

void hash_below_without_recursion(BaseNodeOp& node) {
    // The hashes below start a fresh count: each of them finds its children cached.
    struct Restore {
        int saved;
        // Done in a destructor so that a hash() that throws does not leave the thread's count
        // reset to 0.
        ~Restore() { hash_depth = saved; }
    } restore{hash_depth};
    hash_depth = 0;
    std::vector<std::pair<std::shared_ptr<BaseNodeOp>, bool>> stack;  // node, children pushed
    const auto push_children = [&stack](BaseNodeOp& parent) {
        for (std::shared_ptr<BaseNodeOp>& child : parent.get_children())
            if (child && !child->hash_cached) stack.emplace_back(std::move(child), false);
    };
    push_children(node);
    while (!stack.empty()) {
        // A node with two parents can be pushed twice before its first visit; the other entry is
        // dropped here once the hash is cached.
        if (stack.back().first->hash_cached) {
            stack.pop_back();
        } else if (!stack.back().second) {
            stack.back().second = true;
            const std::shared_ptr<BaseNodeOp> top = stack.back().first;
            push_children(*top);
        } else {
            // Second visit: the children pushed above this entry have been hashed and popped, so
            // hash() finds them cached. The entry leaves the stack first, and top keeps the node
            // alive through the call.
            const std::shared_ptr<BaseNodeOp> top = std::move(stack.back().first);
            stack.pop_back();
            top->hash();
        }
    }
}

ReleaseNesting::ReleaseNesting() { ++release_depth; }

// The outermost destruction drops what deeper ones queued; each of those runs at depth 2 and
// may queue more, dropped by the same loop.
ReleaseNesting::~ReleaseNesting() {
    if (release_depth == 1 && deferred_releases != nullptr) {
        while (!deferred_releases->empty()) {
            // Taken out of the list before it is released, because the release may push onto the
            // same vector and move its storage.
            std::shared_ptr<BaseNodeOp> next = std::move(deferred_releases->back());
            deferred_releases->pop_back();
            next.reset();
        }
        // Freed while the count is still 1; the null pointer makes the next defer allocate a new
        // list.
        delete deferred_releases;
        deferred_releases = nullptr;
    }
    --release_depth;
}

bool ReleaseNesting::deep() const { return release_depth > kRecursionDepth; }

void ReleaseNesting::defer(std::vector<std::shared_ptr<BaseNodeOp>>& children) {
    if (deferred_releases == nullptr) deferred_releases = new std::vector<std::shared_ptr<BaseNodeOp>>();
    // Takes over the references and leaves children empty, so the caller drops none of them in its
    // own frame.
    for (std::shared_ptr<BaseNodeOp>& child : children) deferred_releases->push_back(std::move(child));
    children.clear();
}

std::string serialize_message(const google::protobuf::Message& message, const std::string& what) {
    check_message_size(message.ByteSizeLong(), what);
    std::string bytes;
    if (!message.SerializeToString(&bytes)) ml_core::raise_logged(what + " could not be written");
    return bytes;
}

}  // namespace detail
}  // namespace quelt
