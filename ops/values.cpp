#include "quelt/ops/values.hpp"

#include <initializer_list>

#include "quelt/core/error.hpp"

namespace quelt {
namespace ml_core {

namespace {

// A fresh accumulator over the four bytes of each setting, mixed into `result` as a hash.
void mix_settings(std::initializer_list<std::int32_t> settings, QueltHash& result,
                  const std::vector<basic_types::Backend>* backends = nullptr) {
    QueltHash group(0, 0, 0, 0);
    if (backends != nullptr)
        for (const basic_types::Backend backend : *backends) {
            const std::int32_t code = backend;
            mixDataIntoHash(&code, sizeof code, group);
        }
    for (const std::int32_t value : settings) mixDataIntoHash(&value, sizeof value, group);
    group.mix_into_hash(result);
}

}  // namespace

QueltHash InferenceArgsCollection::get_hash() const {
    QueltHash result(0, 0, 0, 0);
    const ModelInferenceArgs& m = inference_args;
    mix_settings({m.use_half, m.seed, m.run_threaded, m.plot_inputs, m.gpu_mem_opti, m.empty_cache_after_inference,
                  m.experimental_torchscript_autocast, mode},
                 result, &m.backends);
    if (multi_args) {
        const MultisampleInferenceArgs& a = *multi_args;
        mix_settings({a.parallel, a.samples, a.jitter_interpolation, a.jitter_keep_size, a.max_extension,
                      a.padding_mode, a.result_to_input_num, a.result_to_input_denum, a.allow_mirroring},
                     result);
    }
    if (sliced_args) {
        const SlicedInferenceArgs& a = *sliced_args;
        mix_settings({a.parallel, a.slices, a.overlap, a.result_to_input_num, a.result_to_input_denum}, result);
    }
    return result;
}

bool InferenceArgsCollection::operator==(const InferenceArgsCollection& other) const {
    const ModelInferenceArgs& m = inference_args;
    const ModelInferenceArgs& o = other.inference_args;
    if (m.backends != o.backends) return false;
    if (m.use_half != o.use_half || m.seed != o.seed || m.run_threaded != o.run_threaded ||
        m.plot_inputs != o.plot_inputs || m.gpu_mem_opti != o.gpu_mem_opti ||
        m.empty_cache_after_inference != o.empty_cache_after_inference || mode != other.mode)
        return false;
    const MultisampleInferenceArgs ma = multi_args.value_or(MultisampleInferenceArgs());
    const MultisampleInferenceArgs mb = other.multi_args.value_or(MultisampleInferenceArgs());
    if (ma.parallel != mb.parallel || ma.samples != mb.samples || ma.jitter_interpolation != mb.jitter_interpolation ||
        ma.jitter_keep_size != mb.jitter_keep_size || ma.max_extension != mb.max_extension ||
        ma.padding_mode != mb.padding_mode || ma.result_to_input_num != mb.result_to_input_num ||
        ma.result_to_input_denum != mb.result_to_input_denum)
        return false;
    const SlicedInferenceArgs sa = sliced_args.value_or(SlicedInferenceArgs());
    const SlicedInferenceArgs sb = other.sliced_args.value_or(SlicedInferenceArgs());
    return sa.parallel == sb.parallel && sa.slices == sb.slices && sa.overlap == sb.overlap &&
           sa.result_to_input_num == sb.result_to_input_num && sa.result_to_input_denum == sb.result_to_input_denum;
}

QueltIndex QueltIndex::from_int(std::int64_t value) {
    QueltIndex index;
    index.integer = value;
    index.type = QueltIndexKind::INT;
    return index;
}

QueltIndex QueltIndex::from_slice(Slice value) {
    QueltIndex index;
    index.slice = value;
    index.type = QueltIndexKind::SLICE;
    return index;
}

QueltIndex QueltIndex::from_node(std::shared_ptr<ops::BaseOp> handle) {
    QueltIndex index;
    index.node = std::move(handle);
    index.type = QueltIndexKind::NODEOP;
    return index;
}

bool QueltIndex::operator==(const QueltIndex& other) const {
    if (type != other.type) return false;
    switch (type) {
        case QueltIndexKind::INT: return integer == other.integer;
        case QueltIndexKind::NONE: return true;
        case QueltIndexKind::SLICE: return slice == other.slice;
        case QueltIndexKind::NODEOP: return false;
    }
    raise_logged("not implemented");
}

}  // namespace ml_core

std::shared_ptr<model_metadata::MetaTensorDescriptorMessage> make_meta_tensor_descriptor(
    const std::vector<std::int64_t>& sizes, ml_core::OrderEnum order, ml_core::DeviceEnum device,
    ml_core::DataTypeEnum data_type, ml_core::ColorFormatEnum color_format, ml_core::ValueRangeEnum value_range) {
    auto meta = std::make_shared<model_metadata::MetaTensorDescriptorMessage>();
    for (const std::int64_t size : sizes) meta->add_sizes()->set_size(descriptor_size(size));
    meta->set_data_type(static_cast<basic_types::DataTypeMessage>(data_type));
    basic_types::TensorNormalizationMessage normalization;
    normalization.set_norm(static_cast<basic_types::NormalizationEnumMessage>(value_range));
    normalization.set_allow_overflow(false);
    meta->mutable_normalization()->CopyFrom(normalization);
    meta->set_order(static_cast<basic_types::OrderMessage>(order));
    meta->set_color_format(static_cast<basic_types::ColorFormatMessage>(color_format));
    meta->set_device(static_cast<basic_types::Device>(device));
    return meta;
}

google::protobuf::RepeatedPtrField<basic_types::TensorDimensionDescriptorMessage> make_dimension_descriptors(
    std::vector<std::int64_t> sizes) {
    google::protobuf::RepeatedPtrField<basic_types::TensorDimensionDescriptorMessage> dimensions;
    for (const std::int64_t size : sizes) dimensions.Add()->set_size(descriptor_size(size));
    return dimensions;
}

void install_meta_tensor(BaseNodeOp& node, const model_metadata::MetaTensorDescriptorMessage& meta) {
    node.descriptor.mutable_meta_tensor()->CopyFrom(meta);
}

}  // namespace quelt
