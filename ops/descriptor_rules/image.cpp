// The descriptor rules of the image operations: resizing, padding, extending, jitter,
// colour mapping, compositing and saving; the working memory of resizing, padding and drawing
// keypoints.
#include <algorithm>

#include "core/size_cap.hpp"
#include "ops/descriptor_rules/rule_support.hpp"
#include "quelt/logging.hpp"

namespace quelt {

using namespace rules;

namespace {

void set_tensor_type(ElementOptionsMessage& descriptor, DataTypeEnum type) {
    if (auto* meta = meta_of(descriptor)) set_type(*meta, type);
}

// Reads the height and width positions of the input's order; they must exist in its sizes.
struct PlaneSlots {
    std::size_t height;
    std::size_t width;
};
PlaneSlots plane_slots(const ElementOptionsMessage& descriptor) {
    const OrderEnum order = static_cast<OrderEnum>(descriptor.meta_tensor().order());
    const int height = ml_core::height_index(order);
    const int width = ml_core::width_index(order);
    const int dims = descriptor.meta_tensor().sizes_size();
    if (height >= dims || width >= dims)
        raise_logged("the input has {} sizes, too few for its order {}", dims, ml_core::enum_name(order));
    return {static_cast<std::size_t>(height), static_cast<std::size_t>(width)};
}

// A resize from `input` to `output`: element types the library resizes only by nearest
// neighbour (all but floats, and bytes by nearest) go through float (double for 32- and 64-bit
// integers) copies of the input and the result; an antialiased resize passes through an
// intermediate of one side resized and the other not.
std::int64_t resize_working_bytes(const ElementOptionsMessage& input, const ElementOptionsMessage& output,
                                  ml_core::Interpolation interpolation, bool antialias) {
    const std::optional<Sizes> from = known_bchw_sizes(input), to = known_bchw_sizes(output);
    if (!from || !to) return 0;
    const DataTypeEnum type = static_cast<DataTypeEnum>(input.meta_tensor().data_type());
    const bool floating =
        type == DataTypeEnum::FLOAT_32 || type == DataTypeEnum::FLOAT_64 || type == DataTypeEnum::FLOAT_16;
    const bool native =
        floating || (type == DataTypeEnum::QUELT_BYTE && interpolation == ml_core::Interpolation::NEAREST);
    const std::int64_t wide = floating                                                       ? element_bytes(type)
                              : type == DataTypeEnum::INT_32 || type == DataTypeEnum::INT_64 ? 8
                                                                                             : 4;
    const std::int64_t planes = product({(*from)[0], (*from)[1]});
    std::int64_t elements = native ? 0 : sum({known_elements(input), known_elements(output)});
    const bool smooth =
        interpolation == ml_core::Interpolation::BILINEAR || interpolation == ml_core::Interpolation::BICUBIC;
    if (antialias && smooth)
        elements = sum(
            {elements, product({planes, std::max(product({(*from)[2], (*to)[3]}), product({(*to)[2], (*from)[3]}))})});
    return product({elements, wide});
}

}  // namespace

std::int64_t Interpolate2DOp::working_bytes() {
    if (!params.input.value) return 0;
    return resize_working_bytes(params.input.value->descriptor, descriptor, params.interpolation.value,
                                params.antialias.value);
}

std::int64_t InterpolateOp::working_bytes() {
    if (!params.input.value) return 0;
    return resize_working_bytes(params.input.value->descriptor, descriptor, params.interpolation.value,
                                params.antialias.value);
}

// Integer images are replicated or reflected through float (double for 32- and 64-bit
// integers) copies of the input and the result when the padding is not done row by row.
std::int64_t PadOp::working_bytes() {
    if (!params.input.value || params.pad_mode.value == ml_core::PADDING_MODE::ZEROS) return 0;
    const ElementOptionsMessage& input = params.input.value->descriptor;
    if (!is_tensor(input) || !is_integral(static_cast<DataTypeEnum>(input.meta_tensor().data_type()))) return 0;
    const DataTypeEnum type = static_cast<DataTypeEnum>(input.meta_tensor().data_type());
    const std::int64_t wide = type == DataTypeEnum::INT_32 || type == DataTypeEnum::INT_64 ? 8 : 4;
    return product({sum({known_elements(input), known_elements(descriptor)}), wide});
}

// The image is resized by `upscale` in floats, turned into a matrix, drawn on, turned back
// and resized down: four arrays of the upscaled image's size.
std::int64_t DrawKeypointsOp::working_bytes() {
    const std::optional<Sizes> bchw = known_bchw_sizes(descriptor);
    const std::int64_t upscale = params.upscale.value;
    if (!bchw || upscale < 1) return 0;
    return product({4, 4, (*bchw)[0], (*bchw)[1], (*bchw)[2], upscale, (*bchw)[3], upscale});
}

void Interpolate2DOp::infer_output_descriptor() {
    descriptor = get_first_child()->descriptor;
    if (!is_tensor(descriptor)) raise_logged("cannot set order in interpolate");
    require_positive(params.height.value, "interpolation height");
    require_positive(params.width.value, "interpolation width");
    const PlaneSlots slots = plane_slots(descriptor);
    model_metadata::MetaTensorDescriptorMessage* meta = descriptor.mutable_meta_tensor();
    meta->mutable_sizes(static_cast<int>(slots.height))->set_size(params.height.value);
    meta->mutable_sizes(static_cast<int>(slots.width))->set_size(params.width.value);
}

// Height and width grow to the next multiple of `number`.
void MakeDivByNumberOp::infer_output_descriptor() {
    descriptor = get_first_child()->descriptor;
    if (!is_tensor(descriptor)) raise_logged("cannot set order in interpolate");
    const std::int32_t number = params.number.value;
    require_positive(number, "number to make sizes divisible by");
    const PlaneSlots slots = plane_slots(descriptor);
    model_metadata::MetaTensorDescriptorMessage* meta = descriptor.mutable_meta_tensor();
    const auto grow = [number](std::int64_t size) {
        const std::int64_t remainder = size % number;
        return remainder != 0 ? size + number - remainder : size;
    };
    const std::int64_t height = grow(meta->sizes(static_cast<int>(slots.height)).size());
    const std::int64_t width = grow(meta->sizes(static_cast<int>(slots.width)).size());
    meta->mutable_sizes(static_cast<int>(slots.height))->set_size(descriptor_size(height));
    meta->mutable_sizes(static_cast<int>(slots.width))->set_size(descriptor_size(width));
    Logging::logger.log(Logging::kTrace, "set size to {} {}", width, height);
}

// Pairs of the pad list pad the dimensions from the last one backwards.
// The run pads images in BCHW whatever their order, so the pairs pad width, height, channels
// and batch in that order; other tensors are padded from their last dimension backwards.
void PadOp::infer_output_descriptor() {
    descriptor = get_first_child()->descriptor;
    const Sizes sizes = get_descriptor_sizes(descriptor);
    const Sizes& pads = params.sizes.value;
    if (pads.size() % 2 != 0 || pads.size() / 2 > sizes.size()) raise_logged("invalid sizes for pad");
    const auto pad = [&pads](Sizes& padded) {
        for (std::size_t i = 0; i < pads.size() / 2 && i < padded.size(); ++i) {
            std::int64_t& size = padded[padded.size() - 1 - i];
            // Pad values beyond 32 bits are refused, not narrowed; the sum is taken in 64 bits.
            if (size != -1) size += std::int64_t{descriptor_size(pads[2 * i])} + descriptor_size(pads[2 * i + 1]);
        }
    };
    const auto* entry = ml_core::enum_entry<OrderEnum>(static_cast<OrderEnum>(descriptor.meta_tensor().order()));
    if (entry != nullptr && entry->sizes_conversion && entry->height_index >= 0 && entry->width_index >= 0) {
        change_bchw_sizes(descriptor, pad);
        return;
    }
    Sizes padded = sizes;
    pad(padded);
    set_descriptor_sizes(*descriptor.mutable_meta_tensor(), padded);
}

void PasteIntoCanvasOP::infer_output_descriptor() {
    inherit_descriptor();
    if (!is_tensor(descriptor)) raise_logged("picop: input needs to be bchw tensor");
    require_positive(params.canvas_width.value, "canvas width");
    require_positive(params.canvas_height.value, "canvas height");
    const Sizes sizes = get_descriptor_sizes(descriptor);
    const std::int64_t channels = sizes.size() == 4 ? sizes[1] : -1;
    *descriptor.mutable_meta_tensor()->mutable_sizes() =
        make_dimension_descriptors({1, channels, params.canvas_height.value, params.canvas_width.value});
}
void AlphaOverOp::infer_output_descriptor() {
    update_descriptor();
    floats_for_integers(descriptor);
}

// The image passed on is the input in FLOAT_32.
void SaveImageOp::infer_output_descriptor() {
    update_descriptor();
    set_tensor_type(descriptor, DataTypeEnum::FLOAT_32);
}

// Height and width times the factor, truncated as the resize computes them in float.
void InterpolateOp::infer_output_descriptor() {
    update_descriptor();
    const float factor = static_cast<float>(params.fac.value);
    // A factor that gives no usable side is refused when the graph runs; the side is left to it.
    change_bchw_sizes(descriptor, [factor](Sizes& bchw) {
        for (std::size_t at : {std::size_t{2}, std::size_t{3}}) {
            if (bchw[at] == -1) continue;
            const float scaled = static_cast<float>(bchw[at]) * factor;
            bchw[at] = scaled >= 1.0f && scaled < 2147483648.0f ? static_cast<std::int64_t>(scaled) : -1;
        }
    });
}

// Directions 0 and 2 (left, right) widen the image, 1 and 3 (top, bottom) heighten it.
namespace {
void describe_extension(ElementOptionsMessage& descriptor, std::int32_t direction, std::int32_t width) {
    if (direction < 0 || direction > 3 || width < 0) return;
    const std::size_t at = direction % 2 == 0 ? 3 : 2;
    change_bchw_sizes(descriptor, [at, width](Sizes& bchw) {
        if (bchw[at] != -1) bchw[at] += width;
    });
}
}  // namespace

void ExtendMirrorOp::infer_output_descriptor() {
    update_descriptor();
    describe_extension(descriptor, params.direction.value, params.width.value);
}

void ExtendRepeatOp::infer_output_descriptor() {
    update_descriptor();
    describe_extension(descriptor, params.direction.value, params.width.value);
}

// Height and width grow by max_extension unless the size is kept.
void JitterOp::infer_output_descriptor() {
    update_descriptor();
    if (params.keep_size.value) return;
    const std::int64_t extension = params.max_extension.value;
    change_bchw_sizes(descriptor, [extension](Sizes& bchw) {
        for (std::size_t at : {std::size_t{2}, std::size_t{3}})
            if (bchw[at] != -1) bchw[at] += extension;
    });
}

// Height and width shrink by max_extension: what jitter added is cut off.
void DejitterOp::infer_output_descriptor() {
    update_descriptor();
    const std::int64_t extension = params.max_extension.value;
    change_bchw_sizes(descriptor, [extension](Sizes& bchw) {
        for (std::size_t at : {std::size_t{2}, std::size_t{3}})
            if (bchw[at] != -1) bchw[at] -= extension;
    });
}

// One colour-mapped image in RGB.
void ColorizeOp::infer_output_descriptor() {
    update_descriptor();
    auto* meta = meta_of(descriptor);
    if (meta == nullptr) return;
    const int at = channel_position(static_cast<OrderEnum>(meta->order()));
    Sizes sizes = get_descriptor_sizes(descriptor);
    if (at >= 0 && at < static_cast<int>(sizes.size())) {
        sizes[at] = 3;
        set_descriptor_sizes(*meta, sizes);
    }
    meta->set_color_format(static_cast<basic_types::ColorFormatMessage>(ColorFormatEnum::RGB));
}

}  // namespace quelt
