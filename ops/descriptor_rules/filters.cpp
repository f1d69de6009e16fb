// The descriptor rules of the filter operations: motion blur along vectors and writing a 3-D
// lookup table.
#include "ops/descriptor_rules/rule_support.hpp"
#include "ops/size_caps.hpp"
#include "quelt/logging.hpp"

namespace quelt {

using namespace rules;

// The samples are bounded: each one is a pass over the whole image.
void VectorBlurForward::infer_output_descriptor() {
    require_positive(params.samples.value, "vector blur samples");
    if (params.samples.value > kMaxVectorBlurSamples)
        raise_logged("vector blur samples must be at most " + std::to_string(kMaxVectorBlurSamples) + ", got " +
                     std::to_string(params.samples.value));
    update_descriptor();
}

// The table is written to the file; the node's value is none. The input must be a table of
// `size`, RGB (or unnamed channels): an image as LutCubeOp lays it out (3 channels, `size` rows
// and `size`^2 columns, one image) in any order that names height, width and channels, which
// the run reads in BHWC; or, in UNKNOWN_ORDER, 3 * size^3 values stored channel last. Sizes
// decided when the graph runs are checked by the run.
void SaveLUTCubeOp::infer_output_descriptor() {
    const ElementOptionsMessage& input = input_descriptor(params.input.value);
    const std::int64_t size = params.size.value;
    require_positive(size, "lookup cube size");
    if (size > kMaxLutCubeSize) raise_logged("lookup cube size {} is too large, at most {}", size, kMaxLutCubeSize);
    if (!is_tensor(input)) raise_logged("a lookup table to save must be a tensor");
    const auto& meta = input.meta_tensor();
    const OrderEnum order = static_cast<OrderEnum>(meta.order());
    const ColorFormatEnum color = static_cast<ColorFormatEnum>(meta.color_format());
    if (color != ColorFormatEnum::RGB && color != ColorFormatEnum::ARBITRARY_CHANNELS)
        raise_logged("a lookup table to save must be RGB, got {}", ml_core::enum_name(color));
    const Sizes sizes = get_descriptor_sizes(input);
    std::int64_t count = 1;
    for (const std::int64_t extent : sizes) count = extent == -1 || count == -1 ? -1 : times(count, extent);
    const auto fits = [](std::int64_t extent, std::int64_t wanted) { return extent == -1 || extent == wanted; };
    if (order == OrderEnum::UNKNOWN_ORDER) {
        if (!fits(count, 3 * size * size * size))
            raise_logged("a lookup table of size {} stored channel last must hold {} values, got sizes {}", size,
                         3 * size * size * size, ml_core::int_list_text(sizes));
        descriptor.mutable_none();
        return;
    }
    const auto* entry = ml_core::enum_entry<OrderEnum>(order);
    const int channels = channel_position(order);
    if (entry == nullptr || !entry->sizes_conversion || entry->height_index < 0 || entry->width_index < 0 ||
        channels < 0 || static_cast<int>(sizes.size()) != entry->expected_dims)
        raise_logged(
            "a lookup table to save must be an image with height, width and channels, got order {} with "
            "sizes {}",
            ml_core::enum_name(order), ml_core::int_list_text(sizes));
    if (!fits(sizes[static_cast<std::size_t>(channels)], 3) ||
        !fits(sizes[static_cast<std::size_t>(entry->height_index)], size) ||
        !fits(sizes[static_cast<std::size_t>(entry->width_index)], size * size) || !fits(count, 3 * size * size * size))
        raise_logged(
            "a lookup table of size {} must be one image of 3 channels, {} rows and {} columns, got {} "
            "sizes {}",
            size, size, size * size, ml_core::enum_name(order), ml_core::int_list_text(sizes));
    descriptor.mutable_none();
}

}  // namespace quelt
