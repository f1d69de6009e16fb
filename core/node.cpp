#include "quelt/core/node.hpp"

#include <atomic>
#include <limits>
#include <string>
#include <vector>

#include <google/protobuf/unknown_field_set.h>

#include "core/evaluation_gate.hpp"
#include "core/graph_walk.hpp"
#include "quelt/core/error.hpp"
#include "quelt/logging.hpp"

namespace quelt {

namespace {

std::atomic<std::int32_t> next_node_id{0};

[[noreturn]] void no_children() { ml_core::raise_logged("No children."); }

// A meta tensor descriptor is a meta tensor, its normalization and one message per dimension,
// each allocated on its own: copying one for every node built and freeing it for every node
// destroyed was most of what a node cost. Destroyed nodes leave their descriptors here, with
// the parts allocated, for the nodes built next on the same thread.
constexpr std::size_t kKeptDescriptors = 2048;

thread_local bool kept_descriptors_gone = false;

struct KeptDescriptors {
    std::vector<model_metadata::ElementOptionsMessage> messages;
    ~KeptDescriptors() { kept_descriptors_gone = true; }
};
thread_local KeptDescriptors kept_descriptors;

// What copy_descriptor needs to know of the descriptor messages, looked up once.
struct DescriptorMessages {
    // The messages have the fields that copy_descriptor sets, and no others.
    bool field_by_field = false;
    const google::protobuf::Reflection* element = nullptr;
    const google::protobuf::Reflection* meta = nullptr;
    const google::protobuf::Reflection* normalization = nullptr;
    const google::protobuf::Reflection* dimension = nullptr;
};

const DescriptorMessages& descriptor_messages() {
    static const DescriptorMessages messages = [] {
        DescriptorMessages m;
        m.field_by_field = model_metadata::MetaTensorDescriptorMessage::descriptor()->field_count() == 6 &&
                           basic_types::TensorNormalizationMessage::descriptor()->field_count() == 2 &&
                           basic_types::TensorDimensionDescriptorMessage::descriptor()->field_count() == 1;
        m.element = model_metadata::ElementOptionsMessage::GetReflection();
        m.meta = model_metadata::MetaTensorDescriptorMessage::GetReflection();
        m.normalization = basic_types::TensorNormalizationMessage::GetReflection();
        m.dimension = basic_types::TensorDimensionDescriptorMessage::GetReflection();
        return m;
    }();
    return messages;
}

// A meta tensor descriptor without unknown fields: setting its known fields sets all of it.
bool plain_meta_tensor(const model_metadata::ElementOptionsMessage& descriptor) {
    const DescriptorMessages& m = descriptor_messages();
    if (!descriptor.has_meta_tensor() || !m.element->GetUnknownFields(descriptor).empty()) return false;
    const model_metadata::MetaTensorDescriptorMessage& meta = descriptor.meta_tensor();
    if (!m.meta->GetUnknownFields(meta).empty()) return false;
    if (meta.has_normalization() && !m.normalization->GetUnknownFields(meta.normalization()).empty()) return false;
    for (const basic_types::TensorDimensionDescriptorMessage& dimension : meta.sizes())
        if (!m.dimension->GetUnknownFields(dimension).empty()) return false;
    return true;
}

// The meta tensor of `to`, to be written field by field: a descriptor left by a destroyed node
// when `to` is empty (a kept descriptor is plain, see keep_descriptor); `to` cleared first when
// it is of another kind or has unknown fields.
model_metadata::MetaTensorDescriptorMessage& reused_meta_tensor(model_metadata::ElementOptionsMessage& to) {
    if (to.element_option_case() == model_metadata::ElementOptionsMessage::ELEMENT_OPTION_NOT_SET &&
        !kept_descriptors_gone && !kept_descriptors.messages.empty()) {
        to.Swap(&kept_descriptors.messages.back());
        kept_descriptors.messages.pop_back();
    } else if (!plain_meta_tensor(to)) {
        to.Clear();
    }
    return *to.mutable_meta_tensor();
}

void keep_descriptor(model_metadata::ElementOptionsMessage& descriptor) {
    if (kept_descriptors_gone) return;
    std::vector<model_metadata::ElementOptionsMessage>& kept = kept_descriptors.messages;
    if (kept.size() >= kKeptDescriptors || !plain_meta_tensor(descriptor)) return;
    if (kept.capacity() == 0) kept.reserve(kKeptDescriptors);
    kept.emplace_back().Swap(&descriptor);
}

}  // namespace

BaseNodeOp::BaseNodeOp() : node_id(next_node_id.fetch_add(1)) {}

BaseNodeOp::~BaseNodeOp() { keep_descriptor(descriptor); }

void copy_descriptor(model_metadata::ElementOptionsMessage& to, const model_metadata::ElementOptionsMessage& from) {
    if (&to == &from) return;
    if (!descriptor_messages().field_by_field || !plain_meta_tensor(from)) {
        to = from;
        return;
    }
    const model_metadata::MetaTensorDescriptorMessage& source = from.meta_tensor();
    model_metadata::MetaTensorDescriptorMessage& meta = reused_meta_tensor(to);
    meta.set_data_type(source.data_type());
    meta.set_order(source.order());
    meta.set_color_format(source.color_format());
    meta.set_device(source.device());
    if (source.has_normalization()) {
        basic_types::TensorNormalizationMessage& normalization = *meta.mutable_normalization();
        normalization.set_norm(source.normalization().norm());
        normalization.set_allow_overflow(source.normalization().allow_overflow());
    } else {
        meta.clear_normalization();
    }
    google::protobuf::RepeatedPtrField<basic_types::TensorDimensionDescriptorMessage>& sizes = *meta.mutable_sizes();
    const int count = source.sizes_size();
    while (sizes.size() > count) sizes.RemoveLast();  // kept allocated for a later Add
    for (int i = 0; i < count; ++i)
        (i < sizes.size() ? sizes.Mutable(i) : sizes.Add())->set_size(source.sizes(i).size());
}

void set_meta_tensor_descriptor(model_metadata::ElementOptionsMessage& to, const std::vector<std::int64_t>& sizes,
                                basic_types::OrderMessage order, basic_types::Device device,
                                basic_types::DataTypeMessage data_type, basic_types::ColorFormatMessage color_format,
                                basic_types::NormalizationEnumMessage value_range) {
    for (const std::int64_t size : sizes) descriptor_size(size);  // refused before anything changes
    if (!descriptor_messages().field_by_field) to.Clear();
    model_metadata::MetaTensorDescriptorMessage& meta =
        descriptor_messages().field_by_field ? reused_meta_tensor(to) : *to.mutable_meta_tensor();
    meta.set_data_type(data_type);
    meta.set_order(order);
    meta.set_color_format(color_format);
    meta.set_device(device);
    basic_types::TensorNormalizationMessage& normalization = *meta.mutable_normalization();
    normalization.set_norm(value_range);
    normalization.set_allow_overflow(false);
    google::protobuf::RepeatedPtrField<basic_types::TensorDimensionDescriptorMessage>& dimensions =
        *meta.mutable_sizes();
    const int count = static_cast<int>(sizes.size());
    while (dimensions.size() > count) dimensions.RemoveLast();
    for (int i = 0; i < count; ++i)
        (i < dimensions.size() ? dimensions.Mutable(i) : dimensions.Add())->set_size(descriptor_size(sizes[i]));
}

ml_core::QueltHash BaseNodeOp::hash() { return ml_core::QueltHash(); }
std::string BaseNodeOp::serialize_params() { return {}; }
std::string BaseNodeOp::get_op_name() { return {}; }
bool BaseNodeOp::is_fetcher() { return false; }
bool BaseNodeOp::equals(BaseNodeOp* other) { return other != nullptr && get_type_name() == other->get_type_name(); }
void BaseNodeOp::check_descriptor() {}
std::string BaseNodeOp::describe_data() { return {}; }
std::int64_t BaseNodeOp::working_bytes() { return 0; }

void BaseNodeOp::counted_children(std::vector<BaseNodeOp*>&) {}

// A node shared by several parents is counted once, and every count starts afresh: the set of
// nodes reached belongs to this walk, not to the nodes.
void BaseNodeOp::count_nodes(int& counter) {
    int reached = 0;
    for_each_node_once(
        this,
        [](BaseNodeOp& node) {
            std::vector<BaseNodeOp*> children;
            node.counted_children(children);
            return children;
        },
        [&reached](BaseNodeOp* node, const std::vector<BaseNodeOp*>&) {
            node->visited = true;
            ++reached;
        });
    counter += reached;
}

std::pair<ml_core::ReturnCode, std::shared_ptr<RawMemoryObject>> BaseNodeOp::fetch() {
    return {ml_core::ReturnCode::OK, nullptr};
}

void BaseNodeOp::update_descriptor() {
    inherit_descriptor();
    check_descriptor();
}

// The first child found through append_children: every node made copies its descriptor, and
// asking get_first_child for it would build two lists of shared pointers each time.
void BaseNodeOp::inherit_descriptor() {
    thread_local std::vector<BaseNodeOp*> children;
    children.clear();
    append_children(children);
    if (children.empty() || children.front() == nullptr) no_children();
    copy_descriptor(descriptor, children.front()->descriptor);
}

std::vector<std::shared_ptr<BaseNodeOp>> BaseNodeOp::get_children() { return {}; }
void BaseNodeOp::append_children(std::vector<BaseNodeOp*>& out) {
    for (const std::shared_ptr<BaseNodeOp>& child : get_children()) out.push_back(child.get());
}
void BaseNodeOp::append_params(std::string& out) { out += serialize_params(); }
std::vector<std::shared_ptr<BaseNodeOp>> BaseNodeOp::get_extra_children() { return {}; }
std::vector<std::int64_t> BaseNodeOp::get_sizes() { return get_descriptor_sizes(descriptor); }
void BaseNodeOp::infer_output_descriptor() { update_descriptor(); }

// An empty first entry (a node list can hold one) counts as no child: there is no
// descriptor to inherit from it.
std::shared_ptr<BaseNodeOp> BaseNodeOp::get_first_child() {
    std::vector<std::shared_ptr<BaseNodeOp>> children = get_children();
    if (children.empty() || !children.front()) no_children();
    return children.front();
}

const std::string& BaseNodeOp::type_name_ref() const {
    static const std::string name = "class quelt::BaseNodeOp";
    return name;
}

std::string BaseNodeOp::get_type_name() const { return type_name_ref(); }

basic_types::TensorNormalizationMessage& BaseNodeOp::set_value_range(ml_core::ValueRangeEnum range) {
    model_metadata::MetaTensorDescriptorMessage* meta = descriptor.mutable_meta_tensor();
    basic_types::TensorNormalizationMessage* normalization = meta->mutable_normalization();
    normalization->set_norm(static_cast<basic_types::NormalizationEnumMessage>(range));
    return *normalization;
}

ml_core::ColorFormatEnum BaseNodeOp::get_color_format() const {
    return static_cast<ml_core::ColorFormatEnum>(descriptor.meta_tensor().color_format());
}
ml_core::DataTypeEnum BaseNodeOp::get_type() const {
    return static_cast<ml_core::DataTypeEnum>(descriptor.meta_tensor().data_type());
}
ml_core::DeviceEnum BaseNodeOp::get_device() const {
    return static_cast<ml_core::DeviceEnum>(descriptor.meta_tensor().device());
}
ml_core::OrderEnum BaseNodeOp::get_order() const {
    return static_cast<ml_core::OrderEnum>(descriptor.meta_tensor().order());
}
int BaseNodeOp::get_height() { return static_cast<int>(ml_core::get_height_from_sizes(get_sizes(), get_order())); }
int BaseNodeOp::get_width() { return static_cast<int>(ml_core::get_width_from_sizes(get_sizes(), get_order())); }

#if QUELT_WITH_EVALUATION
std::vector<std::shared_ptr<NodeOp>> NodeOp::get_eval_children() { return {}; }
std::vector<std::shared_ptr<NodeOp>> NodeOp::get_extra_eval_children() { return {}; }

bool NodeOp::equals_logged(NodeOp* other) {
    Logging::logger.log(Logging::kTrace, "my {}", get_type_name());
    Logging::logger.log(Logging::kTrace, "other {}", other->get_type_name());
    return equals(other);
}

void NodeOp::log_destruction() const {
    if (!Logging::logger.logging_at(Logging::kTrace)) return;
    const std::string name = get_name_with_id();
    Logging::logger.log(Logging::kTrace, "deleted eval result {}", name);
    Logging::logger.log(Logging::kTrace, "deleted {}", name);
}

void NodeOp::join_gates(const std::vector<std::shared_ptr<NodeOp>>& children) {
    evaluation_gate = EvaluationGate::join(children);
}

// Every node built runs this: the children are read as plain pointers into a list kept by the
// thread, not copied into a list of shared pointers.
void NodeOp::join_gates_of_children() {
    thread_local std::vector<BaseNodeOp*> children;
    children.clear();
    append_children(children);
    evaluation_gate = EvaluationGate::join(children);
}

std::string NodeOp::get_name_with_id() const { return get_type_name() + " " + std::to_string(node_id); }

const std::string& NodeOp::type_name_ref() const {
    static const std::string name = "class quelt::NodeOp";
    return name;
}
#endif

std::int32_t descriptor_size(std::int64_t size) {
    if (size < std::numeric_limits<std::int32_t>::min() || size > std::numeric_limits<std::int32_t>::max())
        ml_core::raise_logged("tensor size {} does not fit a tensor descriptor", size);
    return static_cast<std::int32_t>(size);
}

google::protobuf::RepeatedPtrField<basic_types::TensorDimensionDescriptorMessage> make_dimension_descriptors(
    std::vector<std::int64_t> sizes) {
    google::protobuf::RepeatedPtrField<basic_types::TensorDimensionDescriptorMessage> dimensions;
    for (const std::int64_t size : sizes) dimensions.Add()->set_size(descriptor_size(size));
    return dimensions;
}

void set_descriptor_sizes(model_metadata::MetaTensorDescriptorMessage& message, std::vector<std::int64_t> sizes) {
    for (const std::int64_t size : sizes) descriptor_size(size);
    message.clear_sizes();
    for (const std::int64_t size : sizes) {
        message.add_sizes()->set_size(descriptor_size(size));
        Logging::logger.log(Logging::kInfo, "added size {}", size);
    }
}

std::vector<std::int64_t> get_descriptor_sizes(model_metadata::ElementOptionsMessage descriptor) {
    if (descriptor.element_option_case() != model_metadata::ElementOptionsMessage::kMetaTensor) {
        Logging::logger.log(Logging::kError, "cannot get sizes from descriptor: {}", descriptor.DebugString());
        ml_core::raise_logged("error getting sizes");
    }
    std::vector<std::int64_t> sizes;
    sizes.reserve(static_cast<std::size_t>(descriptor.meta_tensor().sizes_size()));
    for (const auto& dimension : descriptor.meta_tensor().sizes()) sizes.push_back(dimension.size());
    return sizes;
}

}  // namespace quelt
