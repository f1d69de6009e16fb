// QueltTensor: the engine's tensor value, a libtorch tensor with three labels that say how
// to read it (order of the dimensions, colour format, value range), and the conversions
// and kernels that operation runs are built from.
//
// Every member returns a new value and leaves its input's data alone, index_put included:
// a value's tensor data is never written once the value exists, so node results can be shared
// by several parents and by the result cache without copies. A result keeps its input's labels unless its
// comment says otherwise. The element type and the device are never labels; they are read
// from the tensor. The engine computes on the CPU: every DeviceEnum maps to the CPU.
//
// Failures are logged at error level with their text and raised (QueltError, or
// std::invalid_argument where the text names it); failures of libtorch propagate as they are.
#pragma once

#include <ATen/core/Tensor.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <memory>
#include <vector>

#include "tensor/tensor_params.hpp"
#include "quelt/core/enums.hpp"

// Declared only: <ATen/TensorIndexing.h> brings in every libtorch operation, which most
// includers of this header never call. Sources that build indices include it themselves.
namespace at::indexing {
struct TensorIndex;
}  // namespace at::indexing

namespace quelt {
namespace ml_core {

class QueltTensor {
public:
    at::Tensor tensor;
    OrderEnum order = OrderEnum::UNKNOWN_ORDER;
    ColorFormatEnum color_format = ColorFormatEnum::ARBITRARY_CHANNELS;
    ValueRangeEnum value_range = ValueRangeEnum::UNKNOWN_VALUE_RANGE;

    // An empty value (undefined tensor).
    QueltTensor() = default;
    // assign() with the arguments: checks the dimension count against the order.
    QueltTensor(at::Tensor tensor, OrderEnum order, ColorFormatEnum color_format, ValueRangeEnum value_range);

    // Replaces handle and labels; unless the order is UNKNOWN_ORDER the tensor must have
    // expected_dims(order) dimensions ("sizes (...) don't match order <name>").
    void assign(at::Tensor tensor, OrderEnum order, ColorFormatEnum color_format, ValueRangeEnum value_range);

    // Index along the first dimension (negative counts from the end); order becomes
    // reduce_order of the old one.
    QueltTensor select(std::int32_t index) const;
    // Element-wise sum with broadcasting and type promotion; the left operand's labels.
    QueltTensor operator+(const QueltTensor& other) const;
    void set_value_range(ValueRangeEnum range) { value_range = range; }

    // Height / width at the order's position ("not implemented in getheight" and friends).
    std::int64_t get_height() const;
    std::int64_t get_width() const;
    // Channel dimension's size for BCHW, CHW, HWC, BHWC, C, BC, BWHC; 1 for BHW; other
    // orders: std::invalid_argument "order not implemented in get nchannels".
    std::int64_t get_n_channels() const;

    // ---- order, range, colour format, type, device ----

    // Rearranges the dimensions into `target` through the BTCHW intermediate (views only).
    // Same order or UNKNOWN_ORDER: the input unchanged.
    QueltTensor to_order(OrderEnum target) const;

    // Rescales from the value range label into `target`, computing in FLOAT_32 and returning
    // the input's element type (integer types truncate toward zero, saturated at the type's
    // limits). An UNKNOWN_VALUE_RANGE input comes back unchanged.
    QueltTensor to_value_range(ValueRangeEnum target) const;
    // Per-channel ImageNet standardisation of a ZERO_TO_ONE image in RGB, BGR or ARGB, and back.
    QueltTensor normalize_imagenet() const;
    QueltTensor from_imagenet() const;
    // (x - mean) / std per channel (x * std + mean when inverse) on the first three channels
    // of a BCHW value; the result has those three channels only.
    QueltTensor normalize_per_channel(const std::array<double, 3>& means, const std::array<double, 3>& stds,
                                      bool inverse) const;

    // Reorders, selects, adds or repeats channels, or converts colour spaces; the order and
    // value range of the input are restored at the end. Integer images are converted in
    // floating point where a step works in ZERO_TO_ONE, and get their type back last.
    QueltTensor to_color_format(ColorFormatEnum target, const LAB_NORMS& norms = kDefaultLabNorms) const;

    // The element type `type` ("target type not implemented" for FLOAT_32_16, FLOAT_16).
    QueltTensor to_type(DataTypeEnum type) const;
    // Moves to the device that cpu_device gives: always the CPU.
    QueltTensor to_device(DeviceEnum device) const;

    // The conversion chain of a model input: element type, value range, order, colour format
    // (to_type, to_value_range, to_order, to_color_format). The type comes first when it is a
    // floating type and last otherwise, so a range step never works on truncated values.
    // Byte images in BHWC/HWC, BGR/RGB, ZERO_TO_255 going to FLOAT_32 BCHW RGB/BGR in
    // ZERO_TO_ONE take one fused pass that gives the same values; the result is contiguous.
    QueltTensor convert(DataTypeEnum type, ValueRangeEnum range, OrderEnum order, ColorFormatEnum color_format,
                        const LAB_NORMS& norms = kDefaultLabNorms) const;
    // What a caller copies out: FLOAT_32 in ZERO_TO_ONE, then the colour format (default Lab
    // norms), the range, the order, the element type, contiguous, on the device. Refused: SHORT
    // on MPS ("mps backend cannot hold short type").
    QueltTensor prepare_for_host_copy(DataTypeEnum type, ColorFormatEnum color_format, OrderEnum order,
                                      ValueRangeEnum range, DeviceEnum device) const;

    // ---- colour spaces (input channels 0..2; result in the input's order) ----
    QueltTensor rgb_to_xyz() const;
    QueltTensor xyz_to_rgb() const;
    QueltTensor xyz_to_lab() const;
    QueltTensor lab_to_xyz() const;
    QueltTensor rgb_to_lab(const LAB_NORMS& norms) const;
    QueltTensor lab_to_rgb(const LAB_NORMS& norms) const;
    QueltTensor rgb_to_ycbcr() const;

    // ---- element-wise and reductions (labels kept unless noted) ----
    QueltTensor abs() const;
    QueltTensor add(const at::Tensor& other) const;
    QueltTensor add(double v) const;
    QueltTensor sub(const at::Tensor& other) const;
    QueltTensor sub(double v) const;
    QueltTensor mul(const QueltTensor& other) const;
    QueltTensor mul(double v) const;
    QueltTensor div(const at::Tensor& other) const;
    QueltTensor div(double v) const;
    QueltTensor fmod(double v) const;
    QueltTensor pow(double exponent) const;
    QueltTensor sin() const;
    QueltTensor one_minus() const;
    QueltTensor clamp(double min, double max) const;
    // Comparisons give booleans labelled ARBITRARY_CHANNELS.
    QueltTensor ge(double v) const;
    QueltTensor gt(double v) const;
    QueltTensor le(double v) const;
    // Full reductions give a 0-dimensional tensor that keeps the input's labels.
    QueltTensor mean() const;
    QueltTensor max() const;
    QueltTensor min() const;
    QueltTensor sum(std::vector<std::int64_t> dims, bool keepdim) const;
    // input / (2-norm over dimension 1, kept).
    QueltTensor norm() const;
    // (input - from_min) / (from_max - from_min) * (to_max - to_min) + to_min.
    QueltTensor norm_pred(const at::Tensor& from_min, const at::Tensor& from_max, const at::Tensor& to_min,
                          const at::Tensor& to_max) const;
    // Premultiplied ARGB (BCHW) back to straight colour; 0 where alpha <= 0.
    QueltTensor unpremul() const;
    static QueltTensor max_in_tensors(const QueltTensor& a, const at::Tensor& b);

    // ---- creation, shape and indexing ----
    static QueltTensor arange(int begin, int end, DeviceEnum device, DataTypeEnum type);
    // Opaque white and transparent black squares of side height / 20, resized to height x width.
    // Refused: height below 20, width below 1.
    static QueltTensor checkerboard(int width, int height, DeviceEnum device, DataTypeEnum type);
    static QueltTensor ones(std::vector<std::int64_t> sizes, OrderEnum order, DeviceEnum device, DataTypeEnum type,
                            ColorFormatEnum color_format);
    static QueltTensor zeros(std::vector<std::int64_t> sizes, OrderEnum order, DeviceEnum device, DataTypeEnum type,
                             ColorFormatEnum color_format);
    static QueltTensor rand(std::vector<std::int64_t> sizes, OrderEnum order, DeviceEnum device, DataTypeEnum type,
                            ColorFormatEnum color_format, int seed);
    static QueltTensor from_number(double value, DeviceEnum device);
    // Concatenates along dim after converting every input to `type` and `device`, and the
    // further ones to the first one's order (and range when convert_range). Range is applied
    // before an integer target type, so nothing is truncated on the way.
    static QueltTensor cat(std::vector<QueltTensor> inputs, std::int64_t dim, DeviceEnum device, DataTypeEnum type,
                           std::optional<ColorFormatEnum> color_format, bool convert_range);
    // A deep copy, contiguous (row-major) in its own order.
    QueltTensor clone() const;
    QueltTensor contiguous() const;
    QueltTensor cpu() const;
    QueltTensor flip(int dim) const;
    QueltTensor flip_lr() const;
    QueltTensor flip_ud() const;
    QueltTensor permute(std::vector<std::int64_t> dims, OrderEnum new_order) const;
    QueltTensor repeat(std::vector<std::int64_t> sizes, std::optional<ColorFormatEnum> color_format) const;
    QueltTensor view(std::vector<std::int64_t> sizes, OrderEnum new_order, ColorFormatEnum new_color_format) const;
    QueltTensor expand_one_dim_neighbours(int size) const;
    static QueltTensor grid_sample(const QueltTensor& input, const QueltTensor& grid);
    QueltTensor index(const std::vector<at::indexing::TensorIndex>& indices,
                      std::optional<ColorFormatEnum> color_format) const;
    // Writes into a copy of the data: the input, which other parents or the result cache may
    // hold, is left as it was.
    QueltTensor index_put(const std::vector<at::indexing::TensorIndex>& indices, float value) const;
    QueltTensor index_put(const std::vector<at::indexing::TensorIndex>& indices, const at::Tensor& value) const;

    // ---- resizing, padding, borders, jitter (in BCHW; result in the input's order) ----
    // Byte and other integer images resize bilinearly, bicubically and by area in float and
    // are rounded back (saturated) to their type. Nearest and bilinear resizes (and antialiased
    // ones of bytes) of float and byte images go in bands of rows and call `between_bands` (when set) between them: it
    // may throw to stop the resize.
    QueltTensor interpolate2d(std::vector<std::int64_t> sizes, Interpolation interpolation, bool align_corners,
                              bool antialias, const std::function<void()>& between_bands = {}) const;
    QueltTensor interpolate(float factor, Interpolation interpolation, bool align_corners, bool antialias,
                            const std::function<void()>& between_bands = {}) const;
    // sizes in the library's order: left, right, top, bottom, ...; "pad mode not implemented".
    QueltTensor pad(std::vector<std::int64_t> sizes, int mode) const;
    // Refused: a width below 0 or beyond the side ("extension width out of range").
    QueltTensor extend_mirror(int direction, int width) const;
    QueltTensor extend_repeat(int direction, int width) const;
    // Refused: number below 1 ("number must be positive").
    QueltTensor make_div_by_number(int number) const;
    QueltTensor jitter(int rand_0, int rand_1, int max_extension, int padding_mode, bool keep_size,
                       int interpolation) const;
    QueltTensor dejitter(int rand_0, int rand_1, int max_extension) const;

    // ---- blurs and smoothing (blur.cpp) ----
    // Separable Gaussian blur of a BCHW image with `size` taps per direction (odd), edges
    // replicated; sigma follows the size. Refused: a size below 1 or even.
    QueltTensor gaussian_blur(int size) const;
    // Gaussian smoothing (sigma 1, `width` taps spanning +-3 sigma) of each of the two channels
    // of an {a, b, 2} sequence along a; the length is kept. Refused: a width below 1.
    QueltTensor smooth1d_two_channels(int width) const;

    // ---- debugging view (plot.cpp) ----
    // Logs the sizes, smallest and largest element (warning level) and shows each batch
    // element (in BCHW) in a window named `name`, waiting `delay` milliseconds for a key
    // (0: until one is pressed). A value that is not a four-dimensional image only logs; with
    // no display the windows are skipped with a warning.
    void plot(const std::string& name, int delay = 0) const;

private:
    // A copy of the labels around another tensor (no dimension check).
    QueltTensor with(at::Tensor t) const;
};

// ---- free functions ----

// Blurs and smoothing (blur.cpp).
// `size` / 2 * 2 + 1 Gaussian taps exp(-x^2 / (2 sigma^2)) for x = -size/2 .. size/2, summing to 1.
at::Tensor make_gaussian_kernel(int size, float sigma, c10::Device device, c10::ScalarType type);
// `width` weights spanning +-3 sigma, summing to 1 (width 1: [1]; width 2: [0.5, 0.5]).
std::vector<double> gaussian_weights_1d(int width, double sigma);

std::vector<std::int64_t> get_sizes(const at::Tensor& tensor);
// A deep copy, contiguous in row-major order.
at::Tensor clone_tensor(const at::Tensor& tensor);
DataTypeEnum get_data_type(const at::Tensor& tensor);
DeviceEnum get_device(const at::Tensor& tensor);
c10::ScalarType to_torch_dtype(DataTypeEnum type);
DataTypeEnum from_torch_dtype(c10::ScalarType type);
c10::Device cpu_device(DeviceEnum device);
DeviceEnum to_device_enum(const c10::Device& device);

// Copies the caller's dense row-major memory into a new value.
QueltTensor tensor_from_memory(const void* data, std::vector<std::int64_t> sizes, OrderEnum order, DeviceEnum device,
                               DataTypeEnum type, ColorFormatEnum color_format, ValueRangeEnum value_range);
// A value that reads the caller's dense row-major memory where it lies, without a copy. `keeper`
// is held until the last tensor over the memory (views included) is freed, and the memory must
// stay alive and unchanged while it is held. Nothing in the engine writes into a value's data,
// so the memory is only read. Such a value stays within the graph over the memory: a value that
// leaves it (into the result cache) goes as a copy (detached_from_borrowed, tensor/quelt_ivalue.hpp).
QueltTensor tensor_over_memory(const void* data, std::vector<std::int64_t> sizes, OrderEnum order, DeviceEnum device,
                               DataTypeEnum type, ColorFormatEnum color_format, ValueRangeEnum value_range,
                               std::shared_ptr<const void> keeper);
// True when `t` reads memory that tensor_over_memory wrapped (it or a view of it).
bool reads_borrowed_memory(const at::Tensor& t);

// BCHW value whose three channels are R, G, B (from RGB, BGR or ARGB).
QueltTensor pre_imagenet_conversion(const QueltTensor& input, ColorFormatEnum color_format);
// Back into the input's colour layout and order; ARGB takes the alpha of `unconverted`.
QueltTensor post_imagenet_conversion(const QueltTensor& value, ColorFormatEnum color_format, OrderEnum order,
                                     const QueltTensor& unconverted);
at::Tensor normalize_channel(const at::Tensor& channel, double mean, double std, bool inverse);

// Fails on a negative size ("size cannot be negative").
void check_sizes(const std::vector<std::int64_t>& sizes);
void set_seed(int seed);
void set_seed_all_devices(std::uint64_t seed);

// The statistics lines of plot, logged at warning level: "[sizes]", "min: ...", "max: ...".
void print_tensor_stats(at::Tensor tensor);
// One BCHW image of 1, 3 or 4 channels in a window (other channel counts only log).
void display_tensor(QueltTensor value, std::string name, int delay = 0);

}  // namespace ml_core
}  // namespace quelt
