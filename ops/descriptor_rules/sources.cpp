// The descriptor rules of the source operations: the nodes without node inputs that bring
// values into a graph (matrices, image files, raw and fetched memory, saved tensors, text,
// numbers, lists, devices and generated tensors), and the fetcher members of the raw memory
// source.
#include <algorithm>

#include <opencv2/core.hpp>
#if QUELT_WITH_EVALUATION
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#endif

#include "core/size_cap.hpp"
#include "ops/descriptor_rules/rule_support.hpp"
#include "records/saved_tensor_file.hpp"
#include "ops/image_file.hpp"
#include "ops/matrix_reading.hpp"
#include "ops/pooled_mat.hpp"
#include "ops/size_caps.hpp"
#include "quelt/logging.hpp"

namespace quelt {

using namespace rules;

namespace {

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

}  // namespace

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

// The byte image of the colour, its clone and the tensor made of it, before the float result.
std::int64_t CVMatFromRGBOp::working_bytes() { return product({3, 3, params.height.value, params.width.value}); }

// Squares of height / 20 pixels: a height below 20 has none.
void CheckerboardOp::infer_output_descriptor() {
    if (params.height.value < 20)
        raise_logged("checkerboard needs a height of at least 20, got {}", params.height.value);
    require_positive(params.width.value, "checkerboard width");
    require_made_type(params.data_type.value, std::nullopt, "checkerboard");
    install(*this, {1, 4, params.height.value, params.width.value}, OrderEnum::BCHW, params.device.value,
            params.data_type.value, ColorFormatEnum::ARGB, ValueRangeEnum::ZERO_TO_ONE);
}

// The board is drawn in squares of height / 20 pixels, one tile repeated across and down
// (about height x max(width, 2 squares) pixels of four channels), then resized to the asked
// size with antialiasing: in floats, through an intermediate of the larger height and width.
std::int64_t CheckerboardOp::working_bytes() {
    const std::int64_t height = params.height.value, width = params.width.value;
    if (height < 20 || width < 1) return 0;  // refused by the descriptor rule
    const std::int64_t square = height / 20;
    const std::int64_t board_width = std::max(width, 2 * square);
    const std::int64_t board = product({4, height, board_width});
    const std::int64_t floats = sum({board, product({4, height, width}), product({4, height, board_width})});
    return sum({product({board, element_bytes(params.data_type.value)}), product({floats, 4})});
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
    if (size > kMaxLutCubeSize) raise_logged("lookup cube size {} is too large, at most {}", size, kMaxLutCubeSize);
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

// The canvas the text is drawn on, its clone and the tensor made of it, each of the result's
// bytes, before the result's own copy.
std::int64_t WriteTextOp::working_bytes() { return product({3, 3, params.height.value, params.width.value}); }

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
// The node keeps its own copy of the pixels, in a block of the pool: the caller's matrix may be
// written later, and the node's hash and its result must both stay those of the pixels it was
// built from. Read as matrix_reading says; a depth it does not read is refused now rather than
// when the graph runs.
void FromCVMatOp::infer_output_descriptor() {
    cv::Mat& mat = params.cv_mat.value;
    const std::optional<MatrixReading> reading = matrix_reading(mat.depth());
    if (!reading)
        raise_logged("a matrix of element depth {} cannot be read; depths CV_8U, CV_16U, CV_16F and CV_32F can",
                     cv::depthToString(mat.depth()));
    const Sizes sizes = image_sizes(mat, "matrix");
    mat = pooled_copy(mat);
    install(*this, sizes, OrderEnum::BCHW, DeviceEnum::CPU, reading->type, ColorFormatEnum::ARBITRARY_CHANNELS,
            reading->range);
}

// Decodes the file now in colour: three channels, turned from OpenCV's blue-green-red into RGB,
// as floats from 0 to 1 (grey images are spread over the three channels, alpha is dropped,
// 16-bit files are read in 8 bits) by read_image_file, which refuses a file whose read would pass
// the size cap before decoding it. The pixels are kept in `mat` for the run. `mat` counts as
// given, so the node's identity is its path and the pixels it read: a file rewritten under the
// same path makes a node of another hash. `color_format` keeps its has-flag false. A node
// rebuilt from a graph message that carries the pixels has them in `mat` already and reads no
// file.
void FromImageFileOp::infer_output_descriptor() {
    const std::string& path = params.path.value;
    if (!params.mat.is_set) {
        params.mat.value = read_image_file(path);
        if (params.mat.value.empty()) raise_logged("cannot read image file \"{}\"", path);
        params.mat.is_set = true;
    }
    params.color_format.value = ColorFormatEnum::RGB;
    install(*this, image_sizes(params.mat.value, "image file \"" + path + "\""), OrderEnum::BCHW, DeviceEnum::CPU,
            DataTypeEnum::FLOAT_32, ColorFormatEnum::RGB, ValueRangeEnum::ZERO_TO_ONE);
}

// A graph written by this engine carries the pixels the writing node read (three-channel floats,
// RGB), and the node is rebuilt from them without opening `path`: the file may be gone, changed
// or something that blocks a reader (a FIFO), and the pixels are what the graph was built on. A
// message without pixels reads the file, as the path constructor does.
std::shared_ptr<FromImageFileOp> FromImageFileOp::rebuild_from_message(detail::VariantTag<0> variant,
                                                                       const detail::ParamReader& reader) {
    std::string path = reader.read<std::string>(FromImageFileOpParams::index_of("path"));
    cv::Mat pixels = reader.read<cv::Mat>(FromImageFileOpParams::index_of("mat"));
    if (pixels.empty()) return std::make_shared<FromImageFileOp>(std::move(path));
    if (pixels.type() != CV_32FC3)
        raise_logged("the pixels of image file \"{}\" in the graph are of type {}, not three-channel 32-bit floats",
                     path, cv::typeToString(pixels.type()));
    if (static_cast<long long>(pixels.total()) > kMaxImagePixels)
        raise_logged("image file \"{}\" has {} x {} pixels, more than the {} an image may have", path, pixels.cols,
                     pixels.rows, kMaxImagePixels);
    std::shared_ptr<FromImageFileOp> node(new FromImageFileOp(variant));
    node->params.path = {std::move(path), true};
    node->params.mat.value = std::move(pixels);
    node->params.mat.is_set = true;
    node->infer_output_descriptor();
    node->join_children_gates();
    return node;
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
    if (params.value_bool.is_set)
        descriptor.set_bool_entry(params.value_bool.value);
    else if (params.value_int.is_set)
        descriptor.set_integer_entry(params.value_int.value);
    else if (params.value_double.is_set)
        descriptor.set_float_entry(static_cast<float>(params.value_double.value));
    else if (params.value_float.is_set)
        descriptor.set_float_entry(params.value_float.value);
}

// ---- members of the fetched-memory source ----

std::string FromRawMemoryFetcherOp::describe_data() { return params.memory_fetcher.value->describe(); }

std::pair<ml_core::ReturnCode, std::shared_ptr<RawMemoryObject>> FromRawMemoryFetcherOp::fetch() {
    return params.memory_fetcher.value->fetch();
}

}  // namespace quelt
