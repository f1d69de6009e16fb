// The descriptor rules of the filter operations: motion blur along vectors and writing a 3-D
// lookup table; the working memory of the Gaussian blur and the dilation.
#include <algorithm>

#include "ops/descriptor_rules/rule_support.hpp"
#include "ops/size_caps.hpp"
#include "quelt/logging.hpp"

namespace quelt {

using namespace rules;

// The taps (computed through four arrays of their length) and, for a band of rows, the window
// the separable filter keeps: taps + 3 rows, each a row of the image widened by the taps. The
// image keeps its sizes and type (the descriptor is the input's).
std::int64_t GaussianBlurOp::working_bytes() {
    const std::int64_t size = params.size.value;
    const std::int64_t taps = size - size % 2 + 1;
    const std::optional<Sizes> bchw = known_bchw_sizes(descriptor);
    if (taps < 1 || !bchw) return 0;  // a size below 1 is refused by the run
    const std::int64_t row = sum({(*bchw)[3], taps - 1});
    return product({element_bytes_of(descriptor), sum({product({4, taps}), product({taps + 3, row})})});
}

// The last two dimensions are padded by the window (n - 1 more each, the window narrowed to
// twice the side: a wider one covers the whole line) and pooled, one after the other, beside a
// copy of the input in the type the pooling takes: four arrays of about the input's size.
std::int64_t DilateOp::working_bytes() {
    const std::int64_t n = params.size.value < 0 ? -std::int64_t{params.size.value} : params.size.value;
    if (n <= 1 || !is_tensor(descriptor)) return 0;
    const Sizes sizes = get_descriptor_sizes(descriptor);
    if (sizes.size() < 2) return 0;
    std::int64_t planes = 1;
    for (std::size_t i = 0; i + 2 < sizes.size(); ++i) planes = product({planes, sizes[i]});
    const std::int64_t h = sizes[sizes.size() - 2], w = sizes[sizes.size() - 1];
    if (h < 1 || w < 1 || planes < 1) return 0;
    const std::int64_t across = std::min(n, 2 * w - 1), down = std::min(n, 2 * h - 1);
    const DataTypeEnum type = static_cast<DataTypeEnum>(descriptor.meta_tensor().data_type());
    const std::int64_t wide = !is_integral(type) ? element_bytes_of(descriptor)
                              : type == DataTypeEnum::INT_32 || type == DataTypeEnum::INT_64 ? 8
                                                                                             : 4;
    const std::int64_t per_plane = sum({product({h, w + across - 1}), product({h + down - 1, w}), product({2, h, w})});
    return product({wide, planes, per_plane});
}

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
