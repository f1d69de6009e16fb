// The descriptor rules of the element-wise arithmetic, comparisons, reductions and value
// normalisations: the element type each one gives, as the tensor library promotes it.
#include "ops/descriptor_rules/rule_support.hpp"
#include "quelt/logging.hpp"

namespace quelt {

using namespace rules;

namespace {

// Integer widths in the order the tensor library promotes them.
int integer_rank(DataTypeEnum type) {
    switch (type) {
        case DataTypeEnum::QUELT_BOOL: return 0;
        case DataTypeEnum::QUELT_BYTE: return 1;
        case DataTypeEnum::SHORT: return 2;
        case DataTypeEnum::INT_32: return 3;
        default: return 4;
    }
}

// The element type of an element-wise operation with a tensor operand, as the tensor library
// promotes it: a floating operand wins over integers, the wider type over the narrower.
void promote_with(ElementOptionsMessage& descriptor, const NodePtr& operand) {
    auto* meta = meta_of(descriptor);
    if (meta == nullptr || !operand || !is_tensor(operand->descriptor)) return;
    const DataTypeEnum a = type_of(*meta);
    const DataTypeEnum b = type_of(operand->descriptor.meta_tensor());
    if (a == b) return;
    if (is_integral(a) != is_integral(b)) {
        set_type(*meta, is_integral(a) ? b : a);
    } else if (is_integral(a)) {
        set_type(*meta, integer_rank(a) >= integer_rank(b) ? a : b);
    } else if (b == DataTypeEnum::FLOAT_64) {
        set_type(*meta, b);
    }
}

// An integer operand keeps floating tensors floating; integer tensors compute in whole numbers
// of at least 32 bits (INT_64 stays INT_64), so bytes do not wrap around.
void after_integer_operand(ElementOptionsMessage& descriptor) {
    auto* meta = meta_of(descriptor);
    if (meta != nullptr && is_integral(type_of(*meta)) && type_of(*meta) != DataTypeEnum::INT_64)
        set_type(*meta, DataTypeEnum::INT_32);
}

// The element type of an element-wise operation whose second operand is a node: a tensor is
// promoted with (promote_with), an integer or a number acts as the scalar variants do. A value
// of another kind (text, a list, a flag, ...) cannot be computed with: refused.
void with_node_operand(ElementOptionsMessage& descriptor, const NodePtr& operand, const std::string& op) {
    const ElementOptionsMessage& given = input_descriptor(operand);
    switch (given.element_option_case()) {
        case ElementOptionsMessage::kMetaTensor: promote_with(descriptor, operand); return;
        case ElementOptionsMessage::kIntegerEntry: after_integer_operand(descriptor); return;
        case ElementOptionsMessage::kFloatEntry: floats_for_integers(descriptor); return;
        case ElementOptionsMessage::ELEMENT_OPTION_NOT_SET: return;  // stated by no rule; the run decides
        default: break;
    }
    raise_logged("{} takes a tensor or a number as its second operand, not {}", op,
                 ElementOptionsMessage::descriptor()->FindFieldByNumber(given.element_option_case())->name());
}

}  // namespace

void AddOp::infer_output_descriptor() {
    update_descriptor();
    if (params.add_p.is_set)
        with_node_operand(descriptor, params.add_p.value, "AddOp");
    else if (params.add_f.is_set || params.add_d.is_set)
        floats_for_integers(descriptor);
    else if (params.add_i.is_set)
        after_integer_operand(descriptor);
    if (params.norm.is_set) set_value_range(params.norm.value);
}

// Mapped to 0..1 unless a target range other than exactly 0.0 to 1.0 is given.
void NormPredOp::infer_output_descriptor() {
    descriptor = get_first_child()->descriptor;
    const NormPredOpParams& p = params;
    const bool any = p.from_min_d.is_set || p.from_max_d.is_set || p.to_min_d.is_set || p.to_max_d.is_set ||
                     p.from_min_n.is_set || p.from_max_n.is_set || p.to_min_n.is_set || p.to_max_n.is_set;
    const bool unit_target =
        p.to_min_d.is_set && p.to_max_d.is_set && p.to_min_d.value == 0.0 && p.to_max_d.value == 1.0;
    if (!any || unit_target) set_value_range(ValueRangeEnum::ZERO_TO_ONE);
    floats_for_integers(descriptor);
}

// The summed dimensions become 1 (keepdim) or go; integer sums are 64-bit.
void SumOp::infer_output_descriptor() {
    update_descriptor();
    auto* meta = meta_of(descriptor);
    if (meta == nullptr) return;
    Sizes sizes = get_descriptor_sizes(descriptor);
    std::vector<std::size_t> summed;
    for (const std::int64_t dimension : params.sizes.value)
        summed.push_back(dimension_at(dimension, sizes.size(), "sum"));
    std::sort(summed.begin(), summed.end());
    summed.erase(std::unique(summed.begin(), summed.end()), summed.end());
    if (params.keepdim.value) {
        for (const std::size_t at : summed) sizes[at] = 1;
    } else {
        for (auto at = summed.rbegin(); at != summed.rend(); ++at)
            sizes.erase(sizes.begin() + static_cast<std::ptrdiff_t>(*at));
        meta->set_order(static_cast<basic_types::OrderMessage>(
            ml_core::order_without_dimensions(static_cast<OrderEnum>(meta->order()), summed)));
    }
    set_descriptor_sizes(*meta, sizes);
    if (is_integral(type_of(*meta))) set_type(*meta, DataTypeEnum::INT_64);
}

// The tensor library subtracts no flags from tensors or tensors from flags: refused.
void SubOp::infer_output_descriptor() {
    update_descriptor();
    if (params.sub_p.is_set && is_tensor(input_descriptor(params.sub_p.value))) {
        const auto* meta = meta_of(descriptor);
        const auto& operand = params.sub_p.value->descriptor.meta_tensor();
        if ((meta != nullptr && type_of(*meta) == DataTypeEnum::QUELT_BOOL) ||
            type_of(operand) == DataTypeEnum::QUELT_BOOL)
            raise_logged("SubOp cannot subtract tensors of flags (QUELT_BOOL): convert them to numbers first");
    }
    if (params.sub_p.is_set)
        with_node_operand(descriptor, params.sub_p.value, "SubOp");
    else if (params.sub_f.is_set || params.sub_d.is_set)
        floats_for_integers(descriptor);
    else if (params.sub_i.is_set)
        after_integer_operand(descriptor);
}

void MulOp::infer_output_descriptor() {
    update_descriptor();
    if (params.b.is_set)
        with_node_operand(descriptor, params.b.value, "MulOp");
    else
        floats_for_integers(descriptor);
}

// Division is true division: integers give floats.
void DivOp::infer_output_descriptor() {
    update_descriptor();
    floats_for_integers(descriptor);
    if (params.divisor_p.is_set) with_node_operand(descriptor, params.divisor_p.value, "DivOp");
}

void FModOp::infer_output_descriptor() {
    update_descriptor();
    floats_for_integers(descriptor);
}
void PowOp::infer_output_descriptor() {
    update_descriptor();
    floats_for_integers(descriptor);
}
void SinOp::infer_output_descriptor() {
    update_descriptor();
    floats_for_integers(descriptor);
}
void OneMinusOp::infer_output_descriptor() {
    update_descriptor();
    floats_for_integers(descriptor);
}
void ClampOp::infer_output_descriptor() {
    update_descriptor();
    floats_for_integers(descriptor);
}
void UnpremulOp::infer_output_descriptor() {
    update_descriptor();
    floats_for_integers(descriptor);
}

// Masks of 0 and 1 in FLOAT_32, without a colour.
namespace {
void describe_mask(ElementOptionsMessage& descriptor) {
    auto* meta = meta_of(descriptor);
    if (meta == nullptr) return;
    set_type(*meta, DataTypeEnum::FLOAT_32);
    meta->set_color_format(static_cast<basic_types::ColorFormatMessage>(ColorFormatEnum::ARBITRARY_CHANNELS));
    meta->mutable_normalization()->set_norm(
        static_cast<basic_types::NormalizationEnumMessage>(ValueRangeEnum::ZERO_TO_ONE));
}

// A full reduction: one value without dimensions.
void describe_reduction(ElementOptionsMessage& descriptor) {
    auto* meta = meta_of(descriptor);
    if (meta == nullptr) return;
    meta->clear_sizes();
    meta->set_order(static_cast<basic_types::OrderMessage>(OrderEnum::NO_DIMS));
}
}  // namespace

void GEOp::infer_output_descriptor() {
    update_descriptor();
    describe_mask(descriptor);
}
void LEOp::infer_output_descriptor() {
    update_descriptor();
    describe_mask(descriptor);
}
void MaxOp::infer_output_descriptor() {
    update_descriptor();
    describe_reduction(descriptor);
}
void MinOp::infer_output_descriptor() {
    update_descriptor();
    describe_reduction(descriptor);
}
void MeanOp::infer_output_descriptor() {
    update_descriptor();
    describe_reduction(descriptor);
}

void NormalizeImagenetOp::infer_output_descriptor() {
    update_descriptor();
    if (is_tensor(descriptor)) set_value_range(ValueRangeEnum::IMAGENET);
}

}  // namespace quelt
