// The descriptor rules of the layout operations: labels, type and device changes, views,
// repeats, concatenation, indexing and order changes.
#include "ops/descriptor_rules/rule_support.hpp"
#include "quelt/logging.hpp"

namespace quelt {

using namespace rules;

namespace {

// The length of a slice of a dimension of `size` elements, as the tensor library slices: a
// negative bound counts from the end, bounds beyond the dimension end at it, and every step-th
// element from the start is kept. A size decided when the graph runs leaves the length to it.
// The library slices forwards only: a step below 1 is refused.
std::int64_t slice_length(std::int64_t size, const ml_core::Slice& slice) {
    if (slice.step < 1) raise_logged("slice step must be at least 1, got {}", slice.step);
    if (size == -1) return -1;
    const auto bound = [size](std::int64_t at) { return std::clamp<std::int64_t>(at < 0 ? at + size : at, 0, size); };
    const std::int64_t start = bound(slice.start), stop = bound(slice.stop);
    return stop <= start ? 0 : (stop - start - 1) / slice.step + 1;
}

}  // namespace

// Each size is multiplied by its repeat count.
void RepeatOp::infer_output_descriptor() {
    update_descriptor();
    check_descriptor();
    auto* meta = meta_of(descriptor);
    if (meta == nullptr || static_cast<std::size_t>(meta->sizes_size()) != params.sizes.value.size()) return;
    Sizes sizes = get_descriptor_sizes(descriptor);
    for (std::size_t i = 0; i < sizes.size(); ++i)
        if (sizes[i] != -1) sizes[i] *= params.sizes.value[i];
    set_descriptor_sizes(*meta, sizes);
    if (params.color_format.is_set)
        meta->set_color_format(static_cast<basic_types::ColorFormatMessage>(params.color_format.value));
}

// One repeat count per dimension of the input's order.
void RepeatOp::check_descriptor() {
    const int dims = ml_core::expected_dims(static_cast<OrderEnum>(descriptor.meta_tensor().order()));
    Logging::logger.log(Logging::kTrace, "{} {}", ml_core::int_list_text(params.sizes.value), dims);
    if (static_cast<std::size_t>(dims) != params.sizes.value.size()) raise_logged("repeat op sizes error");
}

void ToDeviceOp::infer_output_descriptor() {
    update_descriptor();
    descriptor = get_first_child()->descriptor;
    descriptor.mutable_meta_tensor()->set_device(static_cast<basic_types::Device>(params.device.value));
}

void ToTypeOp::infer_output_descriptor() {
    descriptor = get_first_child()->descriptor;
    descriptor.mutable_meta_tensor()->set_data_type(static_cast<basic_types::DataTypeMessage>(params.data_type.value));
}

void ToValueRangeOp::infer_output_descriptor() {
    descriptor = get_first_child()->descriptor;
    set_value_range(params.range.value);
}

// The new sizes must hold the input's elements, one of them -1 at most (the rest, worked out
// by the run), and the labels must fit them: as many sizes as the order has dimensions, and a
// channel dimension as wide as the colour format has channels. An input whose size is decided
// when the graph runs is counted by the run.
void ViewOp::infer_output_descriptor() {
    descriptor = input_descriptor(params.input.value);
    const Sizes& sizes = params.new_sizes.value;
    const OrderEnum order = params.order.value;
    const ColorFormatEnum color = params.color_format.value;
    const std::string view = "a view with sizes " + ml_core::int_list_text(sizes);
    std::int64_t open = 0, product = 1;
    for (const std::int64_t size : sizes) {
        if (size < -1) raise_logged("{} has a negative size", view);
        if (size == -1)
            ++open;
        else
            product = times(product, size);
    }
    if (open > 1) raise_logged("{} leaves more than one size open", view);
    if (is_tensor(descriptor)) {
        const Sizes input = get_descriptor_sizes(descriptor);
        std::int64_t count = 1;
        for (const std::int64_t size : input) count = size == -1 || count == -1 ? -1 : times(count, size);
        if (count != -1 && (open == 0 ? product != count : product == 0 || count % product != 0))
            raise_logged("{} cannot hold the {} elements of sizes {}", view, count, ml_core::int_list_text(input));
    }
    const auto* order_entry = ml_core::enum_entry<OrderEnum>(order);
    if (order_entry != nullptr && order_entry->expected_dims > 0 &&
        static_cast<std::size_t>(order_entry->expected_dims) != sizes.size())
        raise_logged("{} does not fit order {} of {} dimensions", view, ml_core::enum_name(order),
                     order_entry->expected_dims);
    const int at = channel_position(order);
    const auto* color_entry = ml_core::enum_entry<ColorFormatEnum>(color);
    if (at >= 0 && static_cast<std::size_t>(at) < sizes.size() && sizes[at] != -1 && color_entry != nullptr &&
        color != ColorFormatEnum::ARBITRARY_CHANNELS && color_entry->channels > 0 && sizes[at] != color_entry->channels)
        raise_logged("{} in order {} has {} channels, colour format {} has {}", view, ml_core::enum_name(order),
                     sizes[at], ml_core::enum_name(color), color_entry->channels);
    model_metadata::MetaTensorDescriptorMessage* meta = descriptor.mutable_meta_tensor();
    set_descriptor_sizes(*meta, sizes);
    meta->set_order(static_cast<basic_types::OrderMessage>(params.order.value));
    meta->set_color_format(static_cast<basic_types::ColorFormatMessage>(params.color_format.value));
}

// The channel dimension (where the order has one) takes the target format's channel count; an
// input whose channel count is not its format's is refused. Conversions that compute (colour
// spaces) give floats for integer images. A target equal to the input's format, or
// ARBITRARY_CHANNELS, leaves the input as it is.
void ToColorOp::infer_output_descriptor() {
    descriptor = get_first_child()->descriptor;
    if (!is_tensor(descriptor) || descriptor.meta_tensor().sizes_size() < 2)
        raise_logged("colour conversion needs a tensor input with a channel dimension");
    model_metadata::MetaTensorDescriptorMessage* meta = descriptor.mutable_meta_tensor();
    const ColorFormatEnum from = static_cast<ColorFormatEnum>(meta->color_format());
    const ColorFormatEnum to = params.color_format.value;
    if (to == from || to == ColorFormatEnum::ARBITRARY_CHANNELS) return;
    Sizes sizes = get_descriptor_sizes(descriptor);
    const int at = channel_position(static_cast<OrderEnum>(meta->order()));
    const auto* from_entry = ml_core::enum_entry<ColorFormatEnum>(from);
    // ARBITRARY_CHANNELS holds any number of channels; the run refuses converting it.
    if (at >= 0 && at < static_cast<int>(sizes.size()) && sizes[at] != -1 && from_entry != nullptr &&
        from != ColorFormatEnum::ARBITRARY_CHANNELS && from_entry->channels > 0 && sizes[at] != from_entry->channels)
        raise_logged("colour conversion from " + std::string(ml_core::enum_name(from)) + " to " +
                     std::string(ml_core::enum_name(to)) + " needs " + std::to_string(from_entry->channels) +
                     " channels, got sizes " + ml_core::int_list_text(sizes));
    const auto* to_entry = ml_core::enum_entry<ColorFormatEnum>(to);
    if (at >= 0 && at < static_cast<int>(sizes.size()) && to_entry != nullptr && to_entry->channels > 0) {
        sizes[at] = to_entry->channels;
        set_descriptor_sizes(*meta, sizes);
    }
    using CF = ColorFormatEnum;
    const bool computed = ((from == CF::RGB) && (to == CF::XYZ || to == CF::LAB || to == CF::YCBCR || to == CF::Y)) ||
                          ((from == CF::LAB || from == CF::XYZ) && (to == CF::RGB || to == CF::XYZ || to == CF::LAB));
    if (computed) floats_for_integers(descriptor);
    meta->set_color_format(static_cast<basic_types::ColorFormatMessage>(to));
}

void EnsureOrderOp::infer_output_descriptor() {
    descriptor = get_first_child()->descriptor;
    const bool tensor = is_tensor(descriptor);
    Logging::logger.log(Logging::kInfo, "has meta: {}", tensor);
    if (!tensor) raise_logged("cannot set order on a non-image descriptor");
    const OrderEnum from = static_cast<OrderEnum>(descriptor.meta_tensor().order());
    const Sizes converted = ml_core::convert_sizes_to_order(get_descriptor_sizes(descriptor), from, params.order.value);
    model_metadata::MetaTensorDescriptorMessage* meta = descriptor.mutable_meta_tensor();
    meta->clear_sizes();
    set_descriptor_sizes(*meta, converted);
    meta->set_order(static_cast<basic_types::OrderMessage>(params.order.value));
}

// The leading dimension goes; `dimension` does not take part.
void BracketsIndexOp::infer_output_descriptor() {
    descriptor = input_descriptor(params.input.value);
    if (!is_tensor(descriptor)) {
        Logging::logger.log(Logging::kError, "cannot bracket index {}", descriptor.DebugString());
        raise_logged("cannot bracket index");
    }
    model_metadata::MetaTensorDescriptorMessage* meta = descriptor.mutable_meta_tensor();
    const std::optional<OrderEnum> reduced = ml_core::reduce_order(static_cast<OrderEnum>(meta->order()));
    if (meta->sizes_size() == 0) raise_logged("cannot bracket index a tensor without dimensions");
    meta->set_order(static_cast<basic_types::OrderMessage>(reduced.value()));
    meta->mutable_sizes()->erase(meta->mutable_sizes()->begin());
}

// The sizes at `dimension` add up; the other dimensions are not compared.
void CatOp::infer_output_descriptor() {
    const NodeList& inputs = params.inputs.value;
    if (inputs.empty()) raise_logged("cannot cat empty list");
    for (const NodePtr& input : inputs)
        if (!input) raise_logged("cannot cat an input without a node");
    descriptor = inputs.front()->descriptor;
    const auto kind = descriptor.element_option_case();
    Sizes sizes = get_descriptor_sizes(descriptor);
    const std::size_t at = dimension_at(params.dimension.value, sizes.size(), "cat");
    for (std::size_t i = 1; i < inputs.size(); ++i) {
        const ElementOptionsMessage& other = inputs[i]->descriptor;
        if (other.element_option_case() != kind) {
            Logging::logger.log(Logging::kError, "first: {}", descriptor.DebugString());
            Logging::logger.log(Logging::kError, "current: {}", other.DebugString());
            raise_logged("can only cat elements of same type");
        }
        const Sizes other_sizes = get_descriptor_sizes(other);
        if (at >= other_sizes.size())
            raise_logged("cat dimension {} is outside the {} dimensions of input {}", params.dimension.value,
                         other_sizes.size(), i);
        // A size decided only at run time keeps the sum undecided.
        if (sizes[at] == -1 || other_sizes[at] == -1)
            sizes[at] = -1;
        else
            sizes[at] += other_sizes[at];
    }
    model_metadata::MetaTensorDescriptorMessage* meta = descriptor.mutable_meta_tensor();
    set_descriptor_sizes(*meta, sizes);
    if (params.color_format.is_set)
        meta->set_color_format(static_cast<basic_types::ColorFormatMessage>(params.color_format.value));
}

// Entry i of the indices acts on dimension i. A slice keeps the dimension with the sliced
// length (slice_length), a node index leaves it to the run (-1), and an integer selects one
// element and drops the dimension, as the run does. Dropping the leading dimension reduces the order;
// dropping another leaves an order that no longer names the dimensions (UNKNOWN_ORDER).
void IndexOp::infer_output_descriptor() {
    descriptor = get_first_child()->descriptor;
    const Sizes sizes = get_descriptor_sizes(descriptor);
    const IndexList& indices = params.indices.value;
    if (indices.size() > sizes.size())
        raise_logged("{} indices for a tensor of {} dimensions", indices.size(), sizes.size());
    Sizes result;
    std::vector<std::size_t> dropped;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        const std::int64_t size = sizes[i];
        if (i >= indices.size()) {
            result.push_back(size);
            continue;
        }
        const ml_core::QueltIndex& index = indices[i];
        if (index.is_slice()) {
            result.push_back(slice_length(size, index.slice));
        } else if (index.is_node_op()) {
            result.push_back(-1);
        } else if (index.is_int()) {
            if (size != -1 && (index.integer < -size || index.integer >= size))
                raise_logged("index {} is outside dimension {} of size {}", index.integer, i, size);
            dropped.push_back(i);
        } else {
            raise_logged("index is no slice");
        }
    }
    model_metadata::MetaTensorDescriptorMessage* meta = descriptor.mutable_meta_tensor();
    set_descriptor_sizes(*meta, result);
    if (params.color_format.is_set)
        meta->set_color_format(static_cast<basic_types::ColorFormatMessage>(params.color_format.value));
    meta->set_order(static_cast<basic_types::OrderMessage>(
        ml_core::order_without_dimensions(static_cast<OrderEnum>(meta->order()), dropped)));
}

// All five labels come from the parameters; only the sizes come from the input.
void PrepareForHostCopyOP::infer_output_descriptor() {
    const ElementOptionsMessage& input = get_first_child()->descriptor;
    const Sizes converted = ml_core::convert_sizes_to_order(
        get_descriptor_sizes(input), static_cast<OrderEnum>(input.meta_tensor().order()), params.tensor_order.value);
    install(*this, converted, params.tensor_order.value, params.device.value, params.data_type.value,
            params.color_format.value, params.norm.value);
}

void FlipOp::infer_output_descriptor() {
    update_descriptor();
    if (is_tensor(descriptor))
        dimension_at(params.dim.value, static_cast<std::size_t>(descriptor.meta_tensor().sizes_size()), "flip");
}

// The sampled image has the grid's height and width ({N, H, W, 2} in BHWC or {2, H, W} in CHW).
void GridSampleOp::infer_output_descriptor() {
    update_descriptor();
    const ElementOptionsMessage& grid = input_descriptor(params.grid.value);
    if (!is_tensor(grid)) return;
    const Sizes grid_sizes = get_descriptor_sizes(grid);
    if (grid_sizes.size() < 3) return;
    const std::int64_t height = grid_sizes[1], width = grid_sizes[2];
    change_bchw_sizes(descriptor, [height, width](Sizes& bchw) {
        bchw[2] = height;
        bchw[3] = width;
    });
}

// {n, 1} indices become the n x (2 size + 1) indices around them, as one list.
void ExpandOneDimNeighboursOp::infer_output_descriptor() {
    update_descriptor();
    auto* meta = meta_of(descriptor);
    if (meta == nullptr) return;
    const Sizes sizes = get_descriptor_sizes(descriptor);
    std::int64_t count = 2 * std::int64_t{params.size.value} + 1;
    for (const std::int64_t size : sizes) count = size == -1 || count == -1 ? -1 : count * size;
    set_descriptor_sizes(*meta, {count});
    meta->set_order(static_cast<basic_types::OrderMessage>(OrderEnum::W));
    if (is_integral(type_of(*meta))) set_type(*meta, DataTypeEnum::INT_64);
}

}  // namespace quelt
