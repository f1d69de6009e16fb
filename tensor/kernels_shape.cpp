// Creation, shape and indexing kernels of the tensor value, and the random seeding.
#include <ATen/core/Tensor.h>
#include <ATen/CPUGeneratorImpl.h>
#include <ATen/ops/arange.h>
#include <ATen/ops/cat.h>
#include <ATen/ops/grid_sampler.h>
#include <ATen/ops/ones.h>
#include <ATen/ops/rand.h>
#include <ATen/ops/zeros.h>
#include <ATen/TensorIndexing.h>

#include <mutex>

#include "tensor/quelt_tensor.hpp"
#include "quelt/core/error.hpp"
#include "quelt/logging.hpp"

namespace quelt {
namespace ml_core {

namespace {

at::TensorOptions options_of(DeviceEnum device, DataTypeEnum type) {
    return at::TensorOptions().dtype(to_torch_dtype(type)).device(cpu_device(device));
}

// Tells cat which order of range and type conversion to use; anything but these three counts as an
// integer type there.
bool is_floating(DataTypeEnum type) {
    return type == DataTypeEnum::FLOAT_32 || type == DataTypeEnum::FLOAT_64 || type == DataTypeEnum::FLOAT_16;
}

}  // namespace

void set_seed_all_devices(std::uint64_t seed) {
    // The engine computes on the CPU only: its default generator is the one to seed.
    auto generator = at::detail::getDefaultCPUGenerator();
    // The handle refers to the process-wide generator, so the seed reaches later draws elsewhere
    // too. The generator does not lock itself, hence the lock around seeding.
    std::lock_guard<std::mutex> lock(generator.mutex());
    generator.set_current_seed(seed);
}

// A negative seed is valid and wraps: -1 becomes 18446744073709551615.
void set_seed(int seed) { set_seed_all_devices(static_cast<std::uint64_t>(static_cast<std::int64_t>(seed))); }

// The end is exclusive and the list gets a batch dimension of one: 2 to 5 gives 2, 3, 4 in shape
// {1, 3}. An end below the begin makes the library throw.
QueltTensor QueltTensor::arange(int begin, int end, DeviceEnum device, DataTypeEnum type) {
    return QueltTensor(at::arange(begin, end, options_of(device, type)).unsqueeze(0), OrderEnum::BC,
                       ColorFormatEnum::ARBITRARY_CHANNELS, ValueRangeEnum::UNKNOWN_VALUE_RANGE);
}

QueltTensor QueltTensor::ones(std::vector<std::int64_t> sizes, OrderEnum order, DeviceEnum device, DataTypeEnum type,
                              ColorFormatEnum color_format) {
    check_sizes(sizes);
    return QueltTensor(at::ones(sizes, options_of(device, type)), order, color_format, ValueRangeEnum::ZERO_TO_ONE);
}

QueltTensor QueltTensor::zeros(std::vector<std::int64_t> sizes, OrderEnum order, DeviceEnum device, DataTypeEnum type,
                               ColorFormatEnum color_format) {
    check_sizes(sizes);
    return QueltTensor(at::zeros(sizes, options_of(device, type)), order, color_format, ValueRangeEnum::ZERO_TO_ONE);
}

QueltTensor QueltTensor::rand(std::vector<std::int64_t> sizes, OrderEnum order, DeviceEnum device, DataTypeEnum type,
                              ColorFormatEnum color_format, int seed) {
    check_sizes(sizes);
    // Restarts the shared generator on each call, so a repeated seed with the same sizes repeats
    // the values.
    set_seed(seed);
    // Values in [0, 1) exist only as floats: other types asked for get FLOAT_32.
    (void)type;
    return QueltTensor(at::rand(sizes, options_of(device, DataTypeEnum::FLOAT_32)), order, color_format,
                       ValueRangeEnum::ZERO_TO_ONE);
}

QueltTensor QueltTensor::from_number(double value, DeviceEnum device) {
    // Any number: its range is not known.
    QueltTensor number =
        ones({1}, OrderEnum::C, device, DataTypeEnum::FLOAT_32, ColorFormatEnum::ARBITRARY_CHANNELS).mul(value);
    // The label that ones gives, ZERO_TO_ONE, would not hold for a value such as 5.
    number.set_value_range(ValueRangeEnum::UNKNOWN_VALUE_RANGE);
    return number;
}

QueltTensor QueltTensor::checkerboard(int width, int height, DeviceEnum device, DataTypeEnum type) {
    // Below 20 the square side m computed further down would be 0, and the repeat counts divide by
    // 2 * m.
    if (height < 20) {
        Logging::logger.log(Logging::kError, "checkerboard height {} is below 20", height);
        raise_logged("checkerboard needs a height of at least 20");
    }
    if (width < 1) {
        Logging::logger.log(Logging::kError, "checkerboard width {} is below 1", width);
        raise_logged("checkerboard needs a width of at least 1");
    }
    // Side of one square, for about twenty rows of squares. Height 1080 gives m = 54 and ten tiles
    // of 108 rows, an exact fit; height 50 gives m = 2 and twelve tiles of 4 rows, 48 in all,
    // which the final resize stretches to 50.
    const std::int64_t m = height / 20;
    const auto options = options_of(device, type);
    const at::Tensor a = at::ones({1, 4, m, m}, options), z = at::zeros({1, 4, m, m}, options);
    // The inner joins run along the width and the outer one along the height, so ones lie at the
    // top left and bottom right. All four channels carry the same pattern, alpha included.
    const at::Tensor tile = at::cat({at::cat({a, z}, 3), at::cat({z, a}, 3)}, 2);
    // A width below one tile still gets one tile, which the resize then narrows.
    const std::int64_t across = std::max<std::int64_t>(1, width / (2 * m));
    const at::Tensor board = tile.repeat({1, 1, 1, across}).repeat({1, 1, height / (2 * m), 1});
    QueltTensor value(board, OrderEnum::BCHW, ColorFormatEnum::ARGB, ValueRangeEnum::ZERO_TO_ONE);
    return value.interpolate2d({height, width}, Interpolation::BILINEAR, false, true);
}

// The first input decides the order, value range and other labels of the result, and dim counts in
// that order. The rest are brought to match it, and must then agree in size on every dimension
// except dim.
QueltTensor QueltTensor::cat(std::vector<QueltTensor> inputs, std::int64_t dim, DeviceEnum device, DataTypeEnum type,
                             std::optional<ColorFormatEnum> color_format, bool convert_range) {
    if (inputs.empty()) raise_logged("cat received empty vec");
    const QueltTensor first = inputs[0].to_type(type).to_device(device);
    std::vector<at::Tensor> tensors{first.tensor};
    for (std::size_t i = 1; i < inputs.size(); ++i) {
        QueltTensor v = inputs[i];
        // An integer target takes the range in floats first, so the values are not cut to
        // whole numbers before they are scaled.
        if (convert_range && !is_floating(type)) {
            v = v.to_value_range(first.value_range).to_type(type).to_device(device);
        } else {
            // With a floating target the type changes first, so the range scaling of a byte input
            // runs on floats. Without convert_range the values are joined as they stand, under the
            // range label of the first.
            v = v.to_type(type).to_device(device);
            if (convert_range) v = v.to_value_range(first.value_range);
        }
        tensors.push_back(v.to_order(first.order).tensor);
    }
    QueltTensor result = first.with(at::cat(tensors, dim));
    if (color_format) result.color_format = *color_format;
    return result;
}

QueltTensor QueltTensor::clone() const { return with(clone_tensor(tensor)); }
// An already contiguous tensor comes back sharing its memory; use clone for a separate copy.
QueltTensor QueltTensor::contiguous() const { return with(tensor.contiguous()); }
QueltTensor QueltTensor::cpu() const { return to_device(DeviceEnum::CPU); }
// Here dim counts in the current order, whereas flip_lr and flip_ud go through HWC to find width
// and height themselves.
QueltTensor QueltTensor::flip(int dim) const { return with(tensor.flip({dim})); }

QueltTensor QueltTensor::flip_lr() const {
    QueltTensor v = to_order(OrderEnum::HWC);
    v.tensor = v.tensor.flip({1});
    return v.to_order(order);
}

QueltTensor QueltTensor::flip_ud() const {
    QueltTensor v = to_order(OrderEnum::HWC);
    v.tensor = v.tensor.flip({0});
    return v.to_order(order);
}

// Shares memory with the source. The new order is taken on trust and must describe dims: {0, 2, 3,
// 1} on BCHW makes BHWC.
QueltTensor QueltTensor::permute(std::vector<std::int64_t> dims, OrderEnum new_order) const {
    QueltTensor result = with(tensor.permute(dims));
    result.order = new_order;
    return result;
}

// Takes one count per dimension, since extra leading counts would add dimensions while the order
// label stays. An edge column of {1, 3, 4, 1} repeated by {1, 1, 1, 5} becomes {1, 3, 4, 5}.
QueltTensor QueltTensor::repeat(std::vector<std::int64_t> sizes, std::optional<ColorFormatEnum> new_color) const {
    QueltTensor result = with(tensor.repeat(sizes));
    if (new_color) result.color_format = *new_color;
    return result;
}

// Shares memory, so the element count must match and the strides must allow the new shape; a
// permuted tensor may need contiguous first, or the library throws.
QueltTensor QueltTensor::view(std::vector<std::int64_t> sizes, OrderEnum new_order, ColorFormatEnum new_color) const {
    QueltTensor result = with(tensor.view(sizes));
    result.order = new_order;
    result.color_format = new_color;
    return result;
}

QueltTensor QueltTensor::expand_one_dim_neighbours(int size) const {
    const at::Tensor offsets = at::arange(-static_cast<std::int64_t>(size), static_cast<std::int64_t>(size) + 1,
                                          at::TensorOptions().dtype(at::kLong).device(cpu_device(get_device(tensor))))
                                   .unsqueeze(0);
    // Broadcasting adds each offset to each value, which needs a last dimension of 1. Shape {2, 1}
    // holding 10 and 20 with size 1 gives 9, 10, 11, 19, 20, 21; overlapping neighbours and
    // negative results are kept.
    QueltTensor list = with(tensor.unsqueeze(0).add(offsets).flatten());
    list.order = OrderEnum::W;  // one list, whatever the input's layout
    return list;
}

QueltTensor QueltTensor::grid_sample(const QueltTensor& input, const QueltTensor& grid) {
    // The sampler reads the grid as batch, rows, columns, then an x, y pair in -1 to 1. Only a CHW
    // grid is rearranged; any other order must already have that shape, and the input must be
    // BCHW.
    const QueltTensor g = grid.order == OrderEnum::CHW ? grid.to_order(OrderEnum::BHWC) : grid;
    const at::Tensor sampled = at::grid_sampler(input.tensor.to(at::kFloat), g.tensor.to(at::kFloat),
                                                /*bilinear*/ 0, /*zeros*/ 0, /*align_corners=*/false);
    // Sampling ran in 32-bit floats for both tensors, so the input's element type is restored
    // here.
    return input.with(sampled).to_type(get_data_type(input.tensor));
}

QueltTensor QueltTensor::index(const std::vector<at::indexing::TensorIndex>& indices,
                               std::optional<ColorFormatEnum> new_color) const {
    // Slices alone give a view on the same memory, while index tensors give a copy. An integer
    // index drops a dimension but the order label stays, so dejitter passes a slice for each of
    // its four.
    QueltTensor result = with(tensor.index(indices));
    if (new_color) result.color_format = *new_color;
    return result;
}

QueltTensor QueltTensor::index_put(const std::vector<at::indexing::TensorIndex>& indices, float value) const {
    // The write below is in place, so it goes to a copy and leaves this value unchanged.
    QueltTensor result = with(clone_tensor(tensor));
    result.tensor.index_put_(indices, value);
    return result;
}

// As with the scalar form, but value must broadcast to the shape that the indices select.
QueltTensor QueltTensor::index_put(const std::vector<at::indexing::TensorIndex>& indices,
                                   const at::Tensor& value) const {
    QueltTensor result = with(clone_tensor(tensor));
    result.tensor.index_put_(indices, value);
    return result;
}

}  // namespace ml_core
}  // namespace quelt
