// The descriptor steps of the operation classes that have a rule of their own, and the other
// per-class members that are not identity operations.
//
// Every rule runs as the last step of its node's constructor and reads only the node's own
// parameters and the finished descriptors of its children, so a graph that cannot work fails
// while it is built: the reason is logged at error level and QueltError leaves the
// constructor. Rules that derive from an input copy its descriptor and change fields in place;
// rules of value sources install a complete descriptor.
#include <algorithm>
#include <cstring>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#if QUELT_WITH_EVALUATION
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#endif

#include "records/model_binding.hpp"
#include "records/saved_tensor_file.hpp"
#include "quelt/core/error.hpp"
#include "quelt/logging.hpp"
#include "ops/image_file.hpp"
#include "ops/matrix_reading.hpp"
#include "ops/size_caps.hpp"
#include "quelt/ops/nodes.hpp"

namespace quelt {

namespace {

using ml_core::ColorFormatEnum;
using ml_core::DataTypeEnum;
using ml_core::DeviceEnum;
using ml_core::OrderEnum;
using ml_core::raise_logged;
using ml_core::ValueRangeEnum;
using model_metadata::ElementOptionsMessage;
using Sizes = std::vector<std::int64_t>;

bool is_tensor(const ElementOptionsMessage& descriptor) {
    return descriptor.element_option_case() == ElementOptionsMessage::kMetaTensor;
}

// The descriptor of an input that a rule names itself (not through the child list): an input
// without a node has none, which fails like a node without children.
const ElementOptionsMessage& input_descriptor(const NodePtr& input) {
    if (!input) raise_logged("No children.");
    return input->descriptor;
}

void install(BaseNodeOp& node, const Sizes& sizes, OrderEnum order, DeviceEnum device, DataTypeEnum type,
             ColorFormatEnum color, ValueRangeEnum range) {
    install_meta_tensor(node, *make_meta_tensor_descriptor(sizes, order, device, type, color, range));
}

// Sizes, divisors and counts that come from the caller: zero or less would divide by zero or
// make an image without pixels when the graph runs.
void require_positive(std::int64_t value, const std::string& what) {
    if (value < 1) raise_logged("{} must be at least 1, got {}", what, value);
}

void require_positive_sizes(const Sizes& sizes, const std::string& what) {
    for (const std::int64_t size : sizes)
        if (size < 1) raise_logged("{} must all be at least 1, got {}", what, size);
}

// The element types a source can make: those the tensor library holds and raw memory can hand
// out (not FLOAT_32_16, FLOAT_16 or COMPLEX_64), less one the source's kernel cannot fill.
void require_made_type(DataTypeEnum type, std::optional<DataTypeEnum> unsupported, const char* source) {
    switch (type) {
        case DataTypeEnum::INT_32:
        case DataTypeEnum::FLOAT_32:
        case DataTypeEnum::QUELT_BYTE:
        case DataTypeEnum::QUELT_BOOL:
        case DataTypeEnum::SHORT:
        case DataTypeEnum::INT_64:
        case DataTypeEnum::FLOAT_64:
            if (type != unsupported) return;
            break;
        default: break;
    }
    raise_logged("{} cannot make a tensor of type {}", source, ml_core::enum_name(type));
}

// dimension_index for `dims` dimensions.
std::size_t dimension_at(std::int64_t dimension, std::size_t dims, const std::string& what) {
    return static_cast<std::size_t>(ml_core::dimension_index(dimension, static_cast<std::int64_t>(dims), what));
}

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

#if QUELT_WITH_EVALUATION  // the image sources are engine only
// Sizes {1, channels, rows, cols} of a two-dimensional matrix with pixels.
Sizes image_sizes(const cv::Mat& mat, const std::string& what) {
    if (mat.dims > 2) raise_logged("{} must be two-dimensional, got {} dimensions", what, mat.dims);
    if (mat.empty()) raise_logged("{} has no pixels", what);
    return {1, mat.channels(), mat.rows, mat.cols};
}
#endif

// The value sources whose sizes, order and device are parameters and whose type and colour
// are fixed (OnesOp, RandOp).
void install_filled(BaseNodeOp& node, const Sizes& sizes, OrderEnum order, DeviceEnum device, DataTypeEnum type,
                    ColorFormatEnum color) {
    require_positive_sizes(sizes, "tensor sizes");
    install(node, sizes, order, device, type, color, ValueRangeEnum::ZERO_TO_ONE);
}

// Sizes, order, type, colour and range of a raw memory block, on the given device.
void install_memory(BaseNodeOp& node, const RawMemoryMetadata& meta, DeviceEnum device) {
    require_made_type(meta.get_type(), std::nullopt, "raw memory");
    install(node, meta.get_memory_sizes(), meta.get_order(), device, meta.get_type(), meta.get_color_format(),
            meta.get_value_range());
}

bool is_integral(DataTypeEnum type) {
    switch (type) {
        case DataTypeEnum::INT_32:
        case DataTypeEnum::QUELT_BYTE:
        case DataTypeEnum::QUELT_BOOL:
        case DataTypeEnum::SHORT:
        case DataTypeEnum::INT_64: return true;
        default: return false;
    }
}

model_metadata::MetaTensorDescriptorMessage* meta_of(ElementOptionsMessage& descriptor) {
    return is_tensor(descriptor) ? descriptor.mutable_meta_tensor() : nullptr;
}

DataTypeEnum type_of(const model_metadata::MetaTensorDescriptorMessage& meta) {
    return static_cast<DataTypeEnum>(meta.data_type());
}

void set_type(model_metadata::MetaTensorDescriptorMessage& meta, DataTypeEnum type) {
    meta.set_data_type(static_cast<basic_types::DataTypeMessage>(type));
}

// Runs that compute in floating point give FLOAT_32 for integer inputs and keep other types.
void floats_for_integers(ElementOptionsMessage& descriptor) {
    if (auto* meta = meta_of(descriptor); meta && is_integral(type_of(*meta))) set_type(*meta, DataTypeEnum::FLOAT_32);
}

// The position of the channel dimension in an order that spells its letters, -1 without one.
int channel_position(OrderEnum order) {
    const auto* entry = ml_core::enum_entry<OrderEnum>(order);
    if (entry == nullptr || !entry->sizes_conversion) return -1;
    const char* c = std::strchr(entry->name, 'C');
    return c == nullptr ? -1 : static_cast<int>(c - entry->name);
}

// Sizes written as the image's BCHW sizes would change: the order's sizes are converted to
// BCHW, changed there, and converted back. Orders without height and width are left alone.
template <typename Change>
void change_bchw_sizes(ElementOptionsMessage& descriptor, Change change) {
    auto* meta = meta_of(descriptor);
    if (meta == nullptr) return;
    const OrderEnum order = static_cast<OrderEnum>(meta->order());
    const auto* entry = ml_core::enum_entry<OrderEnum>(order);
    if (entry == nullptr || !entry->sizes_conversion || entry->height_index < 0 || entry->width_index < 0) return;
    const Sizes sizes = get_descriptor_sizes(descriptor);
    if (static_cast<int>(sizes.size()) != entry->expected_dims) return;
    Sizes bchw = ml_core::convert_sizes_to_order(sizes, order, OrderEnum::BCHW);
    change(bchw);
    set_descriptor_sizes(*meta, ml_core::convert_sizes_to_order(bchw, OrderEnum::BCHW, order));
}

void set_tensor_type(ElementOptionsMessage& descriptor, DataTypeEnum type) {
    if (auto* meta = meta_of(descriptor)) set_type(*meta, type);
}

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

// An element count, saturating instead of overflowing (sizes are checked elsewhere).
std::int64_t times(std::int64_t a, std::int64_t b) {
    std::int64_t product;
    return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<std::int64_t>::max() : product;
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

// "[1, 3, 4, 4]": sizes in error texts.
std::string sizes_text(const Sizes& sizes) {
    std::string text = "[";
    for (std::size_t i = 0; i < sizes.size(); ++i) text += (i ? ", " : "") + std::to_string(sizes[i]);
    return text + "]";
}

}  // namespace

// ---- value sources ----

// Bounds in reverse order would make a row of negative length, values outside a narrow type
// would wrap: refused. The length is taken
// in 64 bits; one beyond 32 bits is refused by the descriptor instead of wrapping.
void ArangeOp::infer_output_descriptor() {
    if (params.range_end.value < params.range_begin.value)
        raise_logged("arange end {} lies before its begin {}", params.range_end.value, params.range_begin.value);
    require_made_type(params.data_type.value, DataTypeEnum::QUELT_BOOL, "arange");
    // Narrow integer types would wrap values they cannot hold.
    const auto fit = [this](std::int64_t lowest, std::int64_t highest) {
        const std::int64_t first = params.range_begin.value, last = std::int64_t{params.range_end.value} - 1;
        if (last >= first && (first < lowest || last > highest))
            raise_logged("arange from {} to {} does not fit {} ({} to {})", params.range_begin.value,
                         params.range_end.value, ml_core::enum_name(params.data_type.value), lowest, highest);
    };
    if (params.data_type.value == DataTypeEnum::QUELT_BYTE) fit(0, 255);
    if (params.data_type.value == DataTypeEnum::SHORT) fit(-32768, 32767);
    const std::int64_t length = std::int64_t{params.range_end.value} - params.range_begin.value;
    install(*this, {1, length}, OrderEnum::BC, params.device.value, params.data_type.value,
            ColorFormatEnum::ARBITRARY_CHANNELS, ValueRangeEnum::UNKNOWN_VALUE_RANGE);
}

void CVMatFromRGBOp::infer_output_descriptor() {
    require_positive(params.width.value, "image width");
    require_positive(params.height.value, "image height");
    install(*this, {1, 3, params.height.value, params.width.value}, OrderEnum::BCHW, DeviceEnum::CPU,
            DataTypeEnum::FLOAT_32, ColorFormatEnum::RGB, ValueRangeEnum::ZERO_TO_255);
}

// Squares of height / 20 pixels: a height below 20 has none.
void CheckerboardOp::infer_output_descriptor() {
    if (params.height.value < 20)
        raise_logged("checkerboard needs a height of at least 20, got {}", params.height.value);
    require_positive(params.width.value, "checkerboard width");
    require_made_type(params.data_type.value, std::nullopt, "checkerboard");
    install(*this, {1, 4, params.height.value, params.width.value}, OrderEnum::BCHW, params.device.value,
            params.data_type.value, ColorFormatEnum::ARGB, ValueRangeEnum::ZERO_TO_ONE);
}

void FromNumberOp::infer_output_descriptor() {
    install(*this, {1}, OrderEnum::C, params.device.value, DataTypeEnum::FLOAT_32, ColorFormatEnum::ARBITRARY_CHANNELS,
            ValueRangeEnum::UNKNOWN_VALUE_RANGE);
}

void FromRawMemoryFetcherOp::infer_output_descriptor() {
    Logging::logger.log(Logging::kTrace, "inconv from raw memory device {}", static_cast<int>(params.device.value));
    if (!params.memory_fetcher.value) raise_logged("no memory fetcher given");
    const std::shared_ptr<RawMemoryMetadata> meta = params.memory_fetcher.value->get_meta_data();
    if (!meta) raise_logged("the memory fetcher gave no metadata");
    install_memory(*this, *meta, params.device.value);
}

void FromRawMemoryOp::infer_output_descriptor() {
    if (!params.memory_object.value) raise_logged("no memory object given");
    install_memory(*this, params.memory_object.value->get_meta_data(), DeviceEnum::CPU);
}

// Reads the saved tensor message now, so a missing or damaged file fails while the graph is
// built. The node's hash is the saved tensor's hash, never mixed from its type and parameters.
void FromSavedFileOp::infer_output_descriptor() {
    basic_types::QueltTensor saved;
    try {
        saved = ml_core::read_tensor_file(params.file_name.value, params.hash.value);
    } catch (const std::bad_optional_access&) {
        raise_logged("cannot read saved tensor file \"{}\"", params.file_name.value);
    }
    const Sizes sizes(saved.sizes().begin(), saved.sizes().end());
    install(*this, sizes, static_cast<OrderEnum>(saved.order()), DeviceEnum::CPU,
            static_cast<DataTypeEnum>(saved.data_type()), static_cast<ColorFormatEnum>(saved.color_format()),
            static_cast<ValueRangeEnum>(saved.value_range()));
    cached_hash = params.hash.value;
    hash_cached = true;
}

void LutCubeOp::infer_output_descriptor() {
    const std::int64_t size = params.size.value;
    require_positive(size, "lookup cube size");
    if (size > kMaxLutCubeSize)
        raise_logged("lookup cube size {} is too large, at most {}", size, kMaxLutCubeSize);
    install(*this, {1, 3, size, size * size}, OrderEnum::BCHW, DeviceEnum::CPU, DataTypeEnum::FLOAT_32,
            ColorFormatEnum::RGB, ValueRangeEnum::UNKNOWN_VALUE_RANGE);
}

void OnesOp::infer_output_descriptor() {
    require_made_type(params.dtype.value, std::nullopt, "ones");
    install_filled(*this, params.tensor.value, params.tensor_order.value, params.device.value, params.dtype.value,
                   params.color_format.value);
}
// Random values lie in [0, 1): they are drawn as floats whatever type is asked for.
void RandOp::infer_output_descriptor() {
    install_filled(*this, params.sizes.value, params.order.value, params.device.value, DataTypeEnum::FLOAT_32,
                   params.color_format.value);
}

void WriteTextOp::infer_output_descriptor() {
    require_positive(params.width.value, "text image width");
    require_positive(params.height.value, "text image height");
    install(*this, {1, 3, params.height.value, params.width.value}, OrderEnum::BCHW, DeviceEnum::CPU,
            DataTypeEnum::QUELT_BYTE, ColorFormatEnum::RGB, ValueRangeEnum::ZERO_TO_255);
}

void ZerosOp::infer_output_descriptor() {
    require_positive_sizes(params.sizes.value, "tensor sizes");
    require_made_type(params.data_type.value, std::nullopt, "zeros");
    install(*this, params.sizes.value, params.order.value, params.device.value, params.data_type.value,
            params.color_format.value, ValueRangeEnum::ZERO_TO_ONE);
}

#if QUELT_WITH_EVALUATION  // the image sources are engine only
// The node keeps its own copy of the pixels: the caller's matrix may be written later, and the
// node's hash and its result must both stay those of the pixels it was built from. Read as
// matrix_reading says; a depth it does not read is refused now rather than when the graph runs.
void FromCVMatOp::infer_output_descriptor() {
    cv::Mat& mat = params.cv_mat.value;
    const std::optional<MatrixReading> reading = matrix_reading(mat.depth());
    if (!reading)
        raise_logged("a matrix of element depth {} cannot be read; depths CV_8U, CV_16U, CV_16F and CV_32F can",
                     cv::depthToString(mat.depth()));
    mat = mat.clone();
    install(*this, image_sizes(mat, "matrix"), OrderEnum::BCHW, DeviceEnum::CPU, reading->type,
            ColorFormatEnum::ARBITRARY_CHANNELS, reading->range);
}

// Decodes the file now in colour: three channels, turned from OpenCV's blue-green-red into RGB,
// as floats from 0 to 1 (grey images are spread over the three channels, alpha is dropped,
// 16-bit files are read in 8 bits). The pixels are kept in `mat` for the run. `mat` counts as
// given, so the node's identity is its path and the pixels it read: a file rewritten under the
// same path makes a node of another hash. `color_format` keeps its has-flag false.
void FromImageFileOp::infer_output_descriptor() {
    const std::string& path = params.path.value;
    const cv::Mat read = read_image_file(path);
    if (read.empty()) raise_logged("cannot read image file \"{}\"", path);
    if (static_cast<long long>(read.total()) > kMaxImagePixels)
        raise_logged("image file \"{}\" has {} x {} pixels, more than the {} an image may have", path, read.cols,
                     read.rows, kMaxImagePixels);
    cv::Mat converted;
    read.convertTo(converted, CV_32F, 1.0 / 255.0);
    cv::cvtColor(converted, params.mat.value, cv::COLOR_BGR2RGB);
    params.color_format.value = ColorFormatEnum::RGB;
    params.mat.is_set = true;
    install(*this, image_sizes(params.mat.value, "image file \"" + path + "\""), OrderEnum::BCHW, DeviceEnum::CPU,
            DataTypeEnum::FLOAT_32, ColorFormatEnum::RGB, ValueRangeEnum::ZERO_TO_ONE);
}
#endif

// ---- plain values ----

void FromIntOp::infer_output_descriptor() { descriptor.set_integer_entry(params.val.value); }
void FromTextOp::infer_output_descriptor() { descriptor.set_text(params.text.value); }
void FromDeviceOp::infer_output_descriptor() {
    descriptor.set_device(static_cast<basic_types::Device>(params.device.value));
}
void NoneOp::infer_output_descriptor() { descriptor.mutable_none(); }
// The kind only: the integers stay with the node.
void FromIntListOp::infer_output_descriptor() { descriptor.mutable_int_list_entry(); }

// The first value given wins, in the order bool, int, double, float.
void FromSimpleValueOp::infer_output_descriptor() {
    if (params.value_bool.is_set) descriptor.set_bool_entry(params.value_bool.value);
    else if (params.value_int.is_set) descriptor.set_integer_entry(params.value_int.value);
    else if (params.value_double.is_set) descriptor.set_float_entry(static_cast<float>(params.value_double.value));
    else if (params.value_float.is_set) descriptor.set_float_entry(params.value_float.value);
}

// ---- transforming operations ----

void AddOp::infer_output_descriptor() {
    update_descriptor();
    if (params.add_p.is_set) with_node_operand(descriptor, params.add_p.value, "AddOp");
    else if (params.add_f.is_set || params.add_d.is_set) floats_for_integers(descriptor);
    else if (params.add_i.is_set) after_integer_operand(descriptor);
    if (params.norm.is_set) set_value_range(params.norm.value);
}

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
    const std::string view = "a view with sizes " + sizes_text(sizes);
    std::int64_t open = 0, product = 1;
    for (const std::int64_t size : sizes) {
        if (size < -1) raise_logged("{} has a negative size", view);
        if (size == -1) ++open;
        else product = times(product, size);
    }
    if (open > 1) raise_logged("{} leaves more than one size open", view);
    if (is_tensor(descriptor)) {
        const Sizes input = get_descriptor_sizes(descriptor);
        std::int64_t count = 1;
        for (const std::int64_t size : input) count = size == -1 || count == -1 ? -1 : times(count, size);
        if (count != -1 && (open == 0 ? product != count : product == 0 || count % product != 0))
            raise_logged("{} cannot hold the {} elements of sizes {}", view, count, sizes_text(input));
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
                     " channels, got sizes " + sizes_text(sizes));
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
            raise_logged("cat dimension {} is outside the {} dimensions of input {}", params.dimension.value, other_sizes.size(), i);
        // A size decided only at run time keeps the sum undecided.
        if (sizes[at] == -1 || other_sizes[at] == -1) sizes[at] = -1;
        else sizes[at] += other_sizes[at];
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

// Reads the height and width positions of the input's order; they must exist in its sizes.
namespace {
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
}  // namespace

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

// Mapped to 0..1 unless a target range other than exactly 0.0 to 1.0 is given.
void NormPredOp::infer_output_descriptor() {
    descriptor = get_first_child()->descriptor;
    const NormPredOpParams& p = params;
    const bool any = p.from_min_d.is_set || p.from_max_d.is_set || p.to_min_d.is_set || p.to_max_d.is_set ||
                     p.from_min_n.is_set || p.from_max_n.is_set || p.to_min_n.is_set || p.to_max_n.is_set;
    const bool unit_target = p.to_min_d.is_set && p.to_max_d.is_set && p.to_min_d.value == 0.0 && p.to_max_d.value == 1.0;
    if (!any || unit_target) set_value_range(ValueRangeEnum::ZERO_TO_ONE);
    floats_for_integers(descriptor);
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

// All five labels come from the parameters; only the sizes come from the input.
void PrepareForHostCopyOP::infer_output_descriptor() {
    const ElementOptionsMessage& input = get_first_child()->descriptor;
    const Sizes converted = ml_core::convert_sizes_to_order(
        get_descriptor_sizes(input), static_cast<OrderEnum>(input.meta_tensor().order()), params.tensor_order.value);
    install(*this, converted, params.tensor_order.value, params.device.value, params.data_type.value,
            params.color_format.value, params.norm.value);
}

// ---- checks of operations that keep their input's descriptor ----

void DrawPointsOp::infer_output_descriptor() {
    require_positive(params.downscale.value, "point map downscale");
    update_descriptor();
}

// The samples are bounded: each one is a pass over the whole image.
void VectorBlurForward::infer_output_descriptor() {
    require_positive(params.samples.value, "vector blur samples");
    if (params.samples.value > kMaxVectorBlurSamples)
        raise_logged("vector blur samples must be at most " + std::to_string(kMaxVectorBlurSamples) + ", got " +
                     std::to_string(params.samples.value));
    update_descriptor();
}

void FlipOp::infer_output_descriptor() {
    update_descriptor();
    if (is_tensor(descriptor))
        dimension_at(params.dim.value, static_cast<std::size_t>(descriptor.meta_tensor().sizes_size()), "flip");
}

// The summed dimensions become 1 (keepdim) or go; integer sums are 64-bit.
void SumOp::infer_output_descriptor() {
    update_descriptor();
    auto* meta = meta_of(descriptor);
    if (meta == nullptr) return;
    Sizes sizes = get_descriptor_sizes(descriptor);
    std::vector<std::size_t> summed;
    for (const std::int64_t dimension : params.sizes.value) summed.push_back(dimension_at(dimension, sizes.size(), "sum"));
    std::sort(summed.begin(), summed.end());
    summed.erase(std::unique(summed.begin(), summed.end()), summed.end());
    if (params.keepdim.value) {
        for (const std::size_t at : summed) sizes[at] = 1;
    } else {
        for (auto at = summed.rbegin(); at != summed.rend(); ++at) sizes.erase(sizes.begin() + static_cast<std::ptrdiff_t>(*at));
        meta->set_order(static_cast<basic_types::OrderMessage>(
            ml_core::order_without_dimensions(static_cast<OrderEnum>(meta->order()), summed)));
    }
    set_descriptor_sizes(*meta, sizes);
    if (is_integral(type_of(*meta))) set_type(*meta, DataTypeEnum::INT_64);
}

// ---- element-wise runs that compute in floating point ----

// The tensor library subtracts no flags from tensors or tensors from flags: refused.
void SubOp::infer_output_descriptor() {
    update_descriptor();
    if (params.sub_p.is_set && is_tensor(input_descriptor(params.sub_p.value))) {
        const auto* meta = meta_of(descriptor);
        const auto& operand = params.sub_p.value->descriptor.meta_tensor();
        if ((meta != nullptr && type_of(*meta) == DataTypeEnum::QUELT_BOOL) || type_of(operand) == DataTypeEnum::QUELT_BOOL)
            raise_logged("SubOp cannot subtract tensors of flags (QUELT_BOOL): convert them to numbers first");
    }
    if (params.sub_p.is_set) with_node_operand(descriptor, params.sub_p.value, "SubOp");
    else if (params.sub_f.is_set || params.sub_d.is_set) floats_for_integers(descriptor);
    else if (params.sub_i.is_set) after_integer_operand(descriptor);
}

void MulOp::infer_output_descriptor() {
    update_descriptor();
    if (params.b.is_set) with_node_operand(descriptor, params.b.value, "MulOp");
    else floats_for_integers(descriptor);
}

// Division is true division: integers give floats.
void DivOp::infer_output_descriptor() {
    update_descriptor();
    floats_for_integers(descriptor);
    if (params.divisor_p.is_set) with_node_operand(descriptor, params.divisor_p.value, "DivOp");
}

void FModOp::infer_output_descriptor() { update_descriptor(); floats_for_integers(descriptor); }
void PowOp::infer_output_descriptor() { update_descriptor(); floats_for_integers(descriptor); }
void SinOp::infer_output_descriptor() { update_descriptor(); floats_for_integers(descriptor); }
void OneMinusOp::infer_output_descriptor() { update_descriptor(); floats_for_integers(descriptor); }
void ClampOp::infer_output_descriptor() { update_descriptor(); floats_for_integers(descriptor); }
void UnpremulOp::infer_output_descriptor() { update_descriptor(); floats_for_integers(descriptor); }
void AlphaOverOp::infer_output_descriptor() { update_descriptor(); floats_for_integers(descriptor); }

// Masks of 0 and 1 in FLOAT_32, without a colour.
namespace {
void describe_mask(ElementOptionsMessage& descriptor) {
    auto* meta = meta_of(descriptor);
    if (meta == nullptr) return;
    set_type(*meta, DataTypeEnum::FLOAT_32);
    meta->set_color_format(static_cast<basic_types::ColorFormatMessage>(ColorFormatEnum::ARBITRARY_CHANNELS));
    meta->mutable_normalization()->set_norm(static_cast<basic_types::NormalizationEnumMessage>(ValueRangeEnum::ZERO_TO_ONE));
}

// A full reduction: one value without dimensions.
void describe_reduction(ElementOptionsMessage& descriptor) {
    auto* meta = meta_of(descriptor);
    if (meta == nullptr) return;
    meta->clear_sizes();
    meta->set_order(static_cast<basic_types::OrderMessage>(OrderEnum::NO_DIMS));
}
}  // namespace

void GEOp::infer_output_descriptor() { update_descriptor(); describe_mask(descriptor); }
void LEOp::infer_output_descriptor() { update_descriptor(); describe_mask(descriptor); }
void MaxOp::infer_output_descriptor() { update_descriptor(); describe_reduction(descriptor); }
void MinOp::infer_output_descriptor() { update_descriptor(); describe_reduction(descriptor); }
void MeanOp::infer_output_descriptor() { update_descriptor(); describe_reduction(descriptor); }

void NormalizeImagenetOp::infer_output_descriptor() {
    update_descriptor();
    if (is_tensor(descriptor)) set_value_range(ValueRangeEnum::IMAGENET);
}

// The image passed on is the input in FLOAT_32.
void SaveImageOp::infer_output_descriptor() { update_descriptor(); set_tensor_type(descriptor, DataTypeEnum::FLOAT_32); }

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
                         3 * size * size * size, sizes_text(sizes));
        descriptor.mutable_none();
        return;
    }
    const auto* entry = ml_core::enum_entry<OrderEnum>(order);
    const int channels = channel_position(order);
    if (entry == nullptr || !entry->sizes_conversion || entry->height_index < 0 || entry->width_index < 0 ||
        channels < 0 || static_cast<int>(sizes.size()) != entry->expected_dims)
        raise_logged("a lookup table to save must be an image with height, width and channels, got order {} with "
                     "sizes {}", ml_core::enum_name(order), sizes_text(sizes));
    if (!fits(sizes[static_cast<std::size_t>(channels)], 3) ||
        !fits(sizes[static_cast<std::size_t>(entry->height_index)], size) ||
        !fits(sizes[static_cast<std::size_t>(entry->width_index)], size * size) || !fits(count, 3 * size * size * size))
        raise_logged("a lookup table of size {} must be one image of 3 channels, {} rows and {} columns, got {} "
                     "sizes {}", size, size, size * size, ml_core::enum_name(order), sizes_text(sizes));
    descriptor.mutable_none();
}

// ---- runs whose sizes follow from their parameters ----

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

// Two stacked lists of the kept point pairs: {2, kept, 2}, the count known when the graph runs.
void RemoveBorderPointsOp::infer_output_descriptor() {
    const ElementOptionsMessage& points = input_descriptor(params.input_0.value);
    const auto device = is_tensor(points) ? static_cast<DeviceEnum>(points.meta_tensor().device()) : DeviceEnum::CPU;
    const auto type = is_tensor(points) ? type_of(points.meta_tensor()) : DataTypeEnum::FLOAT_32;
    install(*this, {2, -1, 2}, OrderEnum::HWC, device, type, ColorFormatEnum::ARBITRARY_CHANNELS,
            ValueRangeEnum::UNKNOWN_VALUE_RANGE);
}

// The corner indices of each triangle: {triangles, 3} integers.
void TriangulatePointsOp::infer_output_descriptor() {
    const ElementOptionsMessage& points = input_descriptor(params.points.value);
    const auto device = is_tensor(points) ? static_cast<DeviceEnum>(points.meta_tensor().device()) : DeviceEnum::CPU;
    install(*this, {-1, 3}, OrderEnum::BC, device, DataTypeEnum::INT_32, ColorFormatEnum::ARBITRARY_CHANNELS,
            ValueRangeEnum::UNKNOWN_VALUE_RANGE);
}

// Binds the node to its model record: the record's name becomes model_ident (its has-flag stays
// clear: the caller does not give it) and the chosen output's descriptor, with sizes from the
// record's rules and the actual inputs, becomes the node's. An input without a node is refused.
void InferenceOp::infer_output_descriptor() {
    std::vector<ml_core::BindingInput> inputs;
    inputs.reserve(params.inputs.value.size());
    for (const NodePtr& input : params.inputs.value) {
        if (!input) raise_logged("an inference input holds no node");
        ml_core::BindingInput bound{input->descriptor, std::nullopt};
        if (const auto* int_source = dynamic_cast<const FromIntOp*>(input.get()))
            bound.int_source_value = int_source->params.val.value;
        inputs.push_back(std::move(bound));
    }
    ml_core::ModelBinding binding = ml_core::bind_model_record(
        params.model_bytes.value, params.return_index.value, params.inference_args.value.inference_args.backends, inputs);
    params.model_ident.value = std::move(binding.model_ident);
    descriptor = std::move(binding.descriptor);
}

std::string FromRawMemoryFetcherOp::describe_data() { return params.memory_fetcher.value->describe(); }

std::pair<ml_core::ReturnCode, std::shared_ptr<RawMemoryObject>> FromRawMemoryFetcherOp::fetch() {
    return params.memory_fetcher.value->fetch();
}

}  // namespace quelt
