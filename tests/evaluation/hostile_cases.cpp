// The rows of the hostile-input table and the inputs they write (see hostile_cases.hpp).
#include "tests/evaluation/hostile_cases.hpp"

#include <ATen/Context.h>
#include <ATen/TensorOperators.h>
#include <ATen/core/Tensor.h>
#include <ATen/ops/ones.h>
#include <ATen/ops/rand.h>
#include <opencv2/imgcodecs.hpp>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "records/model_files.hpp"
#include "tensor/quelt_tensor.hpp"
#include "quelt/evaluation/graph_evaluator.hpp"
#include "quelt/ops/handles.hpp"
#include "quelt/ops/nodes.hpp"
#include "quelt/serialization/graph_io.hpp"
#include "source/computation_graph/schema/graph.pb.h"
#include "source/computation_graph/schema/slim/generated/all_proto.pb.h"
#include "tests/test_models.hpp"

namespace hostile {

// Reads the whole file as raw bytes. A file that cannot be opened gives an empty vector rather
// than an error, so a row whose files were not written first shows up later, as an empty record or
// graph.
inline std::vector<char> read_bytes(const Path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

// Appends the most significant byte first, the order PNG uses for its integers and zlib for its
// closing check, whatever the byte order of the machine. For 16384 (0x4000) the bytes are 00 00 40
// 00.
inline void append_u32_be(std::vector<char>& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xff));
}

// Appends one chunk as length, type, data and CRC. The length counts the data alone, while the CRC
// covers type and data, so `start` is taken after the length is written. It is an index and not a
// pointer because the inserts may move the vector's storage. `type` must have at least four
// characters, as exactly four are copied.
inline void append_png_chunk(std::vector<char>& png, const char* type, const std::vector<char>& data) {
    append_u32_be(png, static_cast<std::uint32_t>(data.size()));
    const std::size_t start = png.size();
    png.insert(png.end(), type, type + 4);
    png.insert(png.end(), data.begin(), data.end());
    const auto crc =
        crc32(0, reinterpret_cast<const Bytef*>(png.data() + start), static_cast<uInt>(png.size() - start));
    append_u32_be(png, static_cast<std::uint32_t>(crc));
}

// The PNG pixel forms the bombs below are written in.
struct PngForm {
    char depth;        // bits a sample
    char colour_type;  // 0 grey, 6 RGBA
    // Bytes of one whole pixel over all its channels, which must agree with the two fields above:
    // four channels of 16 bits make 8, one channel of 8 bits makes 1. It does not go into the
    // header; it sets the row length, and with it how many zeros are compressed.
    int pixel_bytes;
};
constexpr PngForm kRgba16{16, 6, 8};
constexpr PngForm kGrey8{8, 0, 1};

// A complete PNG of `side` x `side` pixels of the given form, all zero: a file of a thousandth of
// the side * side * pixel_bytes bytes it decodes to. After a full flush the compressor starts
// afresh, so every block of zeros compresses to the same bytes: the stream is one block
// compressed once and repeated, then the rest, and the Adler-32 of that many zeros.
inline std::vector<char> png_bomb(std::uint32_t side, PngForm form = kRgba16) {
    std::vector<char> png = {'\x89', 'P', 'N', 'G', '\r', '\n', '\x1a', '\n'};
    std::vector<char> header;
    append_u32_be(header, side);
    append_u32_be(header, side);
    header.insert(header.end(), {form.depth, form.colour_type, 0, 0, 0});  // deflate, no filter, no interlace
    append_png_chunk(png, "IHDR", header);
    // A filter byte per row.
    const std::uint64_t total = std::uint64_t{side} * (1 + std::uint64_t{side} * form.pixel_bytes);
    // Serves as the input of every compress call, so no call may ask for more than these 4 MiB.
    // The block size also decides the split: 16384 x 16384 RGBA16 has 2147500032 bytes with its
    // filter bytes, which is 512 blocks and 16384 bytes over.
    const std::vector<unsigned char> zeros(std::size_t{1} << 22, 0);
    std::vector<unsigned char> out(std::size_t{1} << 22);
    z_stream stream{};
    // A wrapped stream would end in a checksum of only the bytes that went through the compressor,
    // and the repeated blocks never do. The raw form leaves that check to be computed for the full
    // count below.
    deflateInit2(&stream, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);  // raw: header and check written here
    // Compresses `n` zeros and returns what they add to the stream. The output buffer is drained
    // until a pass leaves room in it, which is how deflate shows that it has taken the input and
    // finished the flush. The compressor's state carries over between calls, so they must be made
    // in stream order, with the Z_FINISH call last. The const_cast only fits zlib's pointer type;
    // deflate does not write to its input.
    const auto compress = [&](std::size_t n, int flush) {
        std::vector<char> bytes;
        stream.next_in = const_cast<unsigned char*>(zeros.data());
        stream.avail_in = static_cast<uInt>(n);
        do {
            stream.next_out = out.data();
            stream.avail_out = static_cast<uInt>(out.size());
            deflate(&stream, flush);
            bytes.insert(bytes.end(), out.data(), out.data() + (out.size() - stream.avail_out));
        } while (stream.avail_out == 0);
        return bytes;
    };
    // The two-byte zlib header that the raw compressor leaves out. It opens the IDAT data, and the
    // Adler-32 appended after the last block closes it.
    std::vector<char> compressed = {'\x78', '\xda'};
    const std::uint64_t blocks = total / zeros.size();
    // The first two blocks are compressed; the rest are copies once those two came out alike.
    std::vector<char> first;
    // Stays false unless the second block equals the first. If they differ, each block is
    // compressed on its own, which is slower but still gives a valid stream.
    bool repeats = false;
    for (std::uint64_t i = 0; i < blocks; ++i) {
        // Copies may follow each other because a full flush ends on a byte boundary and later data
        // does not refer back past it. With 512 blocks, two are compressed and 510 are copied.
        if (i >= 2 && repeats) {
            compressed.insert(compressed.end(), first.begin(), first.end());
            continue;
        }
        const std::vector<char> block = compress(zeros.size(), Z_FULL_FLUSH);
        if (i == 0) first = block;
        if (i == 1) repeats = block == first;
        compressed.insert(compressed.end(), block.begin(), block.end());
    }
    // Z_FINISH writes the final-block mark that a decoder needs to see the end of the stream, so
    // this call is made even when the remainder is 0. For the 11584 x 11584 grey form it covers
    // 4177216 bytes after 31 whole blocks.
    const std::vector<char> last = compress(static_cast<std::size_t>(total % zeros.size()), Z_FINISH);
    compressed.insert(compressed.end(), last.begin(), last.end());
    deflateEnd(&stream);
    // Adler-32 of zeros: the sum stays 1, the sum of sums is the count.
    append_u32_be(compressed, static_cast<std::uint32_t>(((total % 65521) << 16) | 1));
    append_png_chunk(png, "IDAT", compressed);
    append_png_chunk(png, "IEND", {});
    return png;
}

// A 640 x 480 JPEG of a smooth picture, cut after `keep` of its bytes (0: whole).
inline std::vector<char> jpeg_cut(std::size_t keep) {
    cv::Mat image(480, 640, CV_8UC3);
    for (int y = 0; y < image.rows; ++y)
        for (int x = 0; x < image.cols; ++x) image.at<cv::Vec3b>(y, x) = cv::Vec3b(x % 256, y % 256, (x + y) % 256);
    std::vector<unsigned char> encoded;
    cv::imencode(".jpg", image, encoded);
    // A cut at or past the end leaves the file whole, as 0 does. The truncated JPEG row passes
    // half the length of the whole file, so the end-of-image marker is lost along with half of the
    // data.
    if (keep != 0 && keep < encoded.size()) encoded.resize(keep);
    return std::vector<char>(encoded.begin(), encoded.end());
}

// A float RGB image of the given size as a source node (the node owns a copy).
inline OpHandle float_image(std::int64_t height, std::int64_t width) {
    // The random values lie from 0 up to but not including 1, which is what makes the ZERO_TO_ONE
    // range declared below true.
    at::Tensor image = at::rand({1, 3, height, width});
    // The pointer leads into a tensor that is released when this function returns, which is why
    // the node needs its own copy.
    auto memory = std::make_shared<quelt::RawMemoryObject>(
        image.data_ptr(), quelt::ml_core::DataTypeEnum::FLOAT_32, quelt::ml_core::ColorFormatEnum::RGB,
        quelt::ml_core::get_sizes(image), quelt::ml_core::OrderEnum::BCHW, quelt::ml_core::ValueRangeEnum::ZERO_TO_ONE,
        quelt::ml_core::DeviceEnum::CPU, std::nullopt, true);
    return std::make_shared<quelt::ops::FromRawMemoryOp>(memory);
}

// Wraps a bare graph node as an operation handle, for nodes such as the sleep that a row builds
// directly. It is the counterpart of node_of.
inline OpHandle handle(const std::shared_ptr<quelt::NodeOp>& node) {
    return std::make_shared<quelt::ops::BaseOp>(node);
}

// Takes the graph node out of a handle so that it can be the input of another bare node. The
// result is null when the handle's node is not a NodeOp; `op` itself must not be null.
inline std::shared_ptr<quelt::NodeOp> node_of(const OpHandle& op) {
    return std::dynamic_pointer_cast<quelt::NodeOp>(op->node);
}

// An image model's record: one BCHW float RGB input, one output whose sizes are the fixed
// `output_sizes`, the ONNX CPU backend, the payload in <name>_payload.bin.
inline std::string fixed_output_record(const std::string& name, const std::vector<int>& output_sizes) {
    // Builds the record as protobuf text. `name` is pasted between quotes without escaping, so it
    // must hold no quote or backslash. The payload's file name is given without the .bin ending.
    std::string text = "name: \"" + name +
                       "\"\nbackends: ONNX_CPU_FP32\n"
                       "onnx_payload { id: \"ABCDEFGHIJKLMNOPQRSTUVWXYZ012345\" payload { filename: \"" +
                       name +
                       "_payload\" } }\n"
                       "inputs { content { meta_tensor { order: BCHW data_type: FLOAT_32 color_format: RGB "
                       "normalization { norm: ZERO_TO_ONE } } } ";
    for (int i = 0; i < 4; ++i) text += "input_sizes { min: -1 max: -1 } ";
    text +=
        "}\noutputs { content { meta_tensor { order: BCHW data_type: FLOAT_32 color_format: ARBITRARY_CHANNELS "
        "normalization { norm: UNKNOWN_VALUE_RANGE } } } ";
    // One entry per dimension in BCHW order. This is the promise that the model's real output is
    // compared with, so {1, 1, 64, 64} fits onnx_crop(1, 64, 64) but not onnx_crop(3, 5, 7).
    for (const int size : output_sizes) text += "output_sizes { output_fixed_size: " + std::to_string(size) + " } ";
    return text + "}\n";
}

// y = x[:, :channels, :height, :width] as ONNX.
inline std::vector<char> onnx_crop(std::int64_t channels, std::int64_t height, std::int64_t width) {
    auto model = quelt_test::onnx_model({{"x", onnx::TensorProto::FLOAT, {-1, -1, -1, -1}}},
                                        {{"y", onnx::TensorProto::FLOAT, {-1, -1, -1, -1}}});
    // Stores the values in the model as a one-dimensional INT64 constant. Slice takes its bounds
    // as input tensors, not attributes, so they have to exist as named initializers before the
    // node can refer to them.
    auto add_ints = [&](const std::string& name, std::vector<std::int64_t> values) {
        auto* init = model.mutable_graph()->add_initializer();
        init->set_name(name);
        init->set_data_type(onnx::TensorProto::INT64);
        init->add_dims(static_cast<std::int64_t>(values.size()));
        for (const auto v : values) init->add_int64_data(v);
    };
    add_ints("starts", {0, 0, 0, 0});
    // With no axes or steps given, Slice applies the bounds to the dimensions in order with step
    // 1. For onnx_crop(3, 5, 7) the ends are {1, 3, 5, 7}, so a [1, 3, 64, 64] input comes out as
    // [1, 3, 5, 7]. An end past the input's size is clamped to it.
    add_ints("ends", {1, channels, height, width});
    quelt_test::add_node(model, "Slice", {"x", "starts", "ends"}, {"y"});
    return quelt_test::serialized(model);
}

// y = x[:, :1, :64, :64] * w with w a 64 x 64 weight of ones: a model whose payload is mostly
// weights, so that damage to it changes numbers rather than the model's structure.
inline std::vector<char> onnx_weighted_crop() {
    auto model = quelt_test::onnx_model({{"x", onnx::TensorProto::FLOAT, {-1, -1, -1, -1}}},
                                        {{"y", onnx::TensorProto::FLOAT, {-1, -1, -1, -1}}});
    for (const auto& [name, values] :
         {std::pair<const char*, std::vector<std::int64_t>>{"starts", {0, 0, 0, 0}}, {"ends", {1, 1, 64, 64}}}) {
        auto* init = model.mutable_graph()->add_initializer();
        init->set_name(name);
        init->set_data_type(onnx::TensorProto::INT64);
        init->add_dims(4);
        for (const auto v : values) init->add_int64_data(v);
    }
    // 64 x 64 floats are 16384 bytes, which makes up the bulk of the file and puts its middle
    // inside the weights. Being all ones, they leave the cropped values unchanged while the
    // payload is intact.
    quelt_test::add_float_initializer(model, "w", at::ones({1, 1, 64, 64}));
    quelt_test::add_node(model, "Slice", {"x", "starts", "ends"}, {"cut"});
    quelt_test::add_node(model, "Mul", {"cut", "w"}, {"y"});
    return quelt_test::serialized(model);
}

// The record file rewritten without any payload digest: a record exported before digests were
// written.
inline void strip_digest(const Path& record_path) {
    model_metadata::ExportedModel record;
    // A record that does not parse leaves the file as it was, and nothing is reported.
    if (!quelt::ml_core::parse_exported_model(read_bytes(record_path), record)) return;
    for (auto* section :
         {record.mutable_onnx_payload()->mutable_payload(), record.mutable_torchscript_model()->mutable_payload()}) {
        // Looking the field up by name at run time lets this compile, and skip the section, when
        // the message type has no sha256 field.
        const auto* field = section->GetDescriptor()->FindFieldByName("sha256");
        if (field != nullptr) section->GetReflection()->ClearField(section, field);
    }
    if (!record.has_torchscript_model() || record.torchscript_model().ByteSizeLong() == 0)
        record.clear_torchscript_model();
    std::string text = record.SerializeAsString();
    std::vector<char> bytes(text.begin(), text.end());
    quelt::ml_core::encode_model_record(bytes);
    write_bytes(record_path, bytes);
}

// Builds an inference node from the record and hands over the models folder, where the payload
// file lies. The row's write step must have exported the model under `name` before this runs. The
// backend is the one that fixed_output_record declares.
inline OpHandle inference(const Path& folder, const std::string& name, const OpHandle& input) {
    quelt::ml_core::InferenceArgsCollection args;
    args.inference_args.backends = {basic_types::ONNX_CPU_FP32};
    const Path models = folder / "models";
    return std::make_shared<quelt::ops::InferenceOp>(read_bytes(models / (name + ".model")),
                                                     quelt::ops::OpHandleList{input}, args, 0, models.string());
}

// The record of `name` (output [1,1,64,64], the first channel of its input) with the payload of
// another model (the input cut to [1,3,5,7]) under its payload file's name.
inline void swap_payload(const Path& folder, const Exporter& export_model, const std::string& name) {
    export_model(fixed_output_record(name, {1, 1, 64, 64}), onnx_crop(1, 64, 64));
    export_model(fixed_output_record("other_model", {1, 3, 5, 7}), onnx_crop(3, 5, 7));
    // Only the payload file is replaced; the record of `name` keeps its declared sizes and its
    // digest. Both exports must come first, and overwriting must be allowed because the first
    // export has already created the target.
    std::filesystem::copy_file(folder / "models" / "other_model_payload.bin",
                               folder / "models" / (name + "_payload.bin"),
                               std::filesystem::copy_options::overwrite_existing);
}

// The graph message of an image file node over a PNG at `folder`/picture.png, with or without
// the pixels the node read, written to `folder`/graph.bin; the PNG is then replaced by a FIFO
// that nothing writes to, so that a reader that opens it waits for good.
inline void image_graph_over_fifo(const Path& folder, bool with_pixels) {
    const Path picture = folder / "picture.png";
    cv::Mat pixels(48, 64, CV_8UC3, cv::Scalar(10, 120, 250));
    cv::imwrite(picture.string(), pixels);
    // The node must be built and serialized while the path still names a real PNG, since its
    // pixels are read from there.
    const auto node = std::make_shared<quelt::FromImageFileOp>(picture.string());
    model_graph::Graph graph;
    graph.ParseFromString(quelt::serialize_graph(node));
    if (!with_pixels) {
        // The node's parameters are a serialized message inside the graph message, so they are
        // parsed, changed and stored back as bytes. Only the pixels are cleared; the path stays,
        // and it is then the one source left for the image.
        model_graph_nodes::FromImageFileOp params;
        params.ParseFromString(graph.nodes(0).serialized_params());
        params.clear_mat();
        graph.mutable_nodes(0)->set_serialized_params(params.SerializeAsString());
    }
    const std::string bytes = graph.SerializeAsString();
    write_bytes(folder / "graph.bin", std::vector<char>(bytes.begin(), bytes.end()));
    // mkfifo fails if the path already exists, so the PNG has to be removed first.
    std::filesystem::remove(picture);
    mkfifo(picture.c_str(), 0600);
}

// Rebuilds the graph from the file that image_graph_over_fifo left in the folder. It serves as the
// graph step of both FIFO rows, so the FIFO is already in place when it runs.
inline OpHandle read_graph(const Path& folder) {
    const std::vector<char> bytes = read_bytes(folder / "graph.bin");
    return quelt::ops::op_from_serialized_graph(std::string(bytes.begin(), bytes.end()));
}

// Each row holds a name, a step that writes its input files (null if it needs none), a step that
// builds its graph, the expected return code and error text, and optionally a delay in
// milliseconds before cancelling. Nothing is written or built until a row's steps are called. The
// runner finds rows by name and keeps the last match, so names must be unique, and its requests
// are tab-separated lines, so they must hold no tab or line break. {folder} and {cap} mark the
// parts of a message that depend on the run.
std::vector<HostileCase> hostile_cases() {
    std::vector<HostileCase> cases;
    cases.push_back(
        {"damaged payload",
         [](const Path& folder, const Exporter& export_model) {
             export_model(fixed_output_record("damaged_model", {1, 1, 64, 64}), onnx_weighted_crop());
             const Path payload = folder / "models" / "damaged_model_payload.bin";
             std::vector<char> bytes = read_bytes(payload);
             // 64 bytes in the middle of the wrapped model (amid the weights), inverted.
             for (std::size_t i = bytes.size() / 2; i < bytes.size() / 2 + 64 && i < bytes.size(); ++i)
                 bytes[i] = static_cast<char>(~bytes[i]);
             // The record was written at export and is not touched, so it still holds the digest
             // of the undamaged bytes. The length stays the same, so size alone would not show the
             // damage.
             write_bytes(payload, bytes);
         },
         [](const Path& folder) { return inference(folder, "damaged_model", float_image(64, 64)); }, ReturnCode::ERROR,
         "Model damaged_model on backend ONNX_CPU_FP32: the payload file \"{folder}/models/damaged_model_payload.bin\" "
         "does not match the SHA-256 digest in its record (onnx_payload.payload.sha256); it is damaged "
         "or was replaced."});
    // Here the payload is a well-formed model in its own right, so it is the digest that tells it
    // from the right one.
    cases.push_back(
        {"another model's payload",
         [](const Path& folder, const Exporter& export_model) { swap_payload(folder, export_model, "swapped_model"); },
         [](const Path& folder) { return inference(folder, "swapped_model", float_image(64, 64)); }, ReturnCode::ERROR,
         "Model swapped_model on backend ONNX_CPU_FP32: the payload file \"{folder}/models/swapped_model_payload.bin\" "
         "does not match the SHA-256 digest in its record (onnx_payload.payload.sha256); it is damaged "
         "or was replaced."});
    // Without a digest the wrong payload loads and runs, and the mismatch is found in its output:
    // the 64 x 64 input is cropped to [1, 3, 5, 7] where the record promises [1, 1, 64, 64].
    cases.push_back({"another model's payload, record without digest",
                     [](const Path& folder, const Exporter& export_model) {
                         swap_payload(folder, export_model, "old_model");
                         // This must follow swap_payload, whose export writes the record that is
                         // rewritten here.
                         strip_digest(folder / "models" / "old_model.model");
                     },
                     [](const Path& folder) { return inference(folder, "old_model", float_image(64, 64)); },
                     ReturnCode::ERROR,
                     "output 0 ('y') of model old_model has sizes [1, 3, 5, 7], its record declares [1, 1, 64, 64]"});
    // The counterpart of the row above: a missing digest is no error by itself, so a record
    // without one must still run with its own payload.
    cases.push_back({"record without digest, its own payload (legitimate)",
                     [](const Path& folder, const Exporter& export_model) {
                         export_model(fixed_output_record("plain_model", {1, 1, 64, 64}), onnx_crop(1, 64, 64));
                         strip_digest(folder / "models" / "plain_model.model");
                     },
                     [](const Path& folder) { return inference(folder, "plain_model", float_image(64, 64)); },
                     ReturnCode::OK, ""});
    // 16384 x 16384 is 268435456 pixels, twice the limit named in the message. Decoded at 8 bytes
    // a pixel they would take 2 GiB.
    cases.push_back({"PNG header of 16384 x 16384 RGBA16",
                     [](const Path& folder, const Exporter&) { write_bytes(folder / "bomb.png", png_bomb(16384)); },
                     [](const Path& folder) {
                         return std::make_shared<quelt::ops::FromImageFileOp>((folder / "bomb.png").string());
                     },
                     ReturnCode::ERROR,
                     "image file \"{folder}/bomb.png\" has 16384 x 16384 pixels, more than the 134217728 an image "
                     "may have"});
    // Under the pixel cap, its read (decoded colour bytes and their float copy, 2 GB) above the
    // size cap: refused from the header, before any pixel is decoded.
    cases.push_back(
        {"PNG of 11584 x 11584 grey, 130 KB",
         [](const Path& folder, const Exporter&) { write_bytes(folder / "grey_bomb.png", png_bomb(11584, kGrey8)); },
         [](const Path& folder) {
             // The side is chosen to pass one limit and fail the other: 11584 x 11584 is 134189056
             // pixels, just under 134217728. The grey file is counted as three channels, so 3
             // bytes a pixel give 402567168 and 12 bytes a pixel of floats give 1610268672.
             return std::make_shared<quelt::ops::FromImageFileOp>((folder / "grey_bomb.png").string());
         },
         ReturnCode::ERROR,
         "FromImageFileOp needs 2012835840 bytes to read image file \"{folder}/grey_bomb.png\" of 11584 x "
         "11584 pixels, more than the size cap of {cap} bytes: 402567168 for the decoded pixels, "
         "1610268672 for their float copy"});
    cases.push_back(
        {"truncated JPEG",
         [](const Path& folder, const Exporter&) { write_bytes(folder / "cut.jpg", jpeg_cut(jpeg_cut(0).size() / 2)); },
         [](const Path& folder) {
             return std::make_shared<quelt::ops::FromImageFileOp>((folder / "cut.jpg").string());
         },
         ReturnCode::ERROR,
         "image file \"{folder}/cut.jpg\" is truncated or damaged: its JPEG data ends before the end-of-image "
         "marker"});
    // INT_MAX milliseconds is nearly 25 days, so the row can end in time only if the sleep itself
    // notices the request to stop. Cancelling is not an error, hence the empty text.
    cases.push_back({"sleep of INT_MAX ms, cancelled after 200 ms", nullptr,
                     [](const Path&) {
                         return handle(
                             std::make_shared<quelt::SleepAndPassTensor>(node_of(float_image(2, 2)), INT_MAX));
                     },
                     ReturnCode::CANCELLED, "", 200});
    // Guards against limits that are too strict: the result takes 3 x 2160 x 3840 x 4 = 99532800
    // bytes, and ordinary work of that size must still succeed.
    cases.push_back({"4K float resize (legitimate)", nullptr,
                     [](const Path&) {
                         return std::make_shared<quelt::ops::Interpolate2DOp>(
                             float_image(1080, 1920), 2160, 3840, quelt::ml_core::Interpolation::BICUBIC, false, false);
                     },
                     ReturnCode::OK, ""});
    cases.push_back(
        {"4K blur (legitimate)", nullptr,
         [](const Path&) { return std::make_shared<quelt::ops::GaussianBlurOp>(float_image(2160, 3840), 31); },
         ReturnCode::OK, ""});
    // The graph carries its pixels, so the path need not be opened. Opening it would block until
    // the runner kills the row, and no code would be printed.
    cases.push_back({"graph of an image file node whose path names a FIFO",
                     [](const Path& folder, const Exporter&) { image_graph_over_fifo(folder, true); }, read_graph,
                     ReturnCode::OK, ""});
    // With the pixels gone the path has to be used, and the expected refusal depends on the file's
    // type being checked before it is opened for reading.
    cases.push_back({"graph without pixels whose image path names a FIFO",
                     [](const Path& folder, const Exporter&) { image_graph_over_fifo(folder, false); }, read_graph,
                     ReturnCode::ERROR, "image file \"{folder}/picture.png\" is not a regular file"});
    // Sizes taken from operation parameters, refused before anything is allocated.
    using quelt::ml_core::ColorFormatEnum;
    using quelt::ml_core::DataTypeEnum;
    using quelt::ml_core::DeviceEnum;
    using quelt::ml_core::OrderEnum;
    using Sizes = std::vector<std::int64_t>;
    // Adds a row that needs no files and must fail with `error`. The builder is captured by value
    // because the row outlives this call; `cases` is captured by reference, which holds only while
    // hostile_cases is running.
    const auto sized = [&cases](const std::string& name, std::function<OpHandle()> graph, const std::string& error) {
        cases.push_back({name, nullptr, [graph](const Path&) { return graph(); }, ReturnCode::ERROR, error});
    };
    sized(
        "Interpolate2DOp to 16384 x 16384 float",
        [] {
            return std::make_shared<quelt::ops::Interpolate2DOp>(float_image(64, 64), 16384, 16384,
                                                                 quelt::ml_core::Interpolation::BICUBIC, false, false);
        },
        "Interpolate2DOp needs 6442450944 bytes, more than the size cap of {cap} bytes: "
        "3221225472 for its result [1, 3, 16384, 16384] FLOAT_32, 3221225472 for the copy handed out");
    // 32768 x 32768 x 4 is 4294967296, exactly 2^32, a size that would wrap to 0 in 32-bit
    // arithmetic.
    sized(
        "OnesOp at 32768 x 32768",
        [] {
            return std::make_shared<quelt::ops::OnesOp>(Sizes{1, 1, 32768, 32768}, OrderEnum::BCHW, DeviceEnum::CPU,
                                                        DataTypeEnum::FLOAT_32, ColorFormatEnum::R);
        },
        "OnesOp needs 8589934592 bytes, more than the size cap of {cap} bytes: "
        "4294967296 for its result [1, 1, 32768, 32768] FLOAT_32, 4294967296 for the copy handed out");
    // The image is tiny and the blur size alone drives the cost: 4 x 10^18 of the working memory
    // equals a 10^9 x 10^9 table of floats. The total stays below the signed 64-bit maximum of
    // about 9.2 x 10^18, so it can be reported exactly.
    sized(
        "GaussianBlurOp of size 10^9",
        [] { return std::make_shared<quelt::ops::GaussianBlurOp>(float_image(64, 64), 1000000000); },
        "GaussianBlurOp needs 4000000288000099344 bytes, more than the size cap of {cap} bytes: 49152 for "
        "its result [1, 3, 64, 64] FLOAT_32, 4000000288000001040 of working memory, 49152 for the copy handed out");
    // Each side grows to 64 + 50000 + 50000 = 100064, and three channels of floats at that size
    // take 120153649152 bytes.
    sized(
        "PadOp to 100064 x 100064",
        [] {
            return std::make_shared<quelt::ops::PadOp>(float_image(64, 64), Sizes{50000, 50000, 50000, 50000},
                                                       quelt::ml_core::PADDING_MODE::REPLICATE);
        },
        "PadOp needs 240307298304 bytes, more than the size cap of {cap} bytes: 120153649152 "
        "for its result [1, 3, 100064, 100064] FLOAT_32, 120153649152 for the copy handed out");
    sized(
        "ZerosOp at 3 x 40000 x 40000",
        [] {
            return std::make_shared<quelt::ops::ZerosOp>(Sizes{1, 3, 40000, 40000}, OrderEnum::BCHW, DeviceEnum::CPU,
                                                         DataTypeEnum::FLOAT_32, ColorFormatEnum::RGB);
        },
        "ZerosOp needs 38400000000 bytes, more than the size cap of {cap} bytes: "
        "19200000000 for its result [1, 3, 40000, 40000] FLOAT_32, 19200000000 for the copy handed out");
    sized(
        "RandOp at 3 x 50000 x 50000",
        [] {
            return std::make_shared<quelt::ops::RandOp>(Sizes{1, 3, 50000, 50000}, OrderEnum::BCHW, DeviceEnum::CPU,
                                                        DataTypeEnum::FLOAT_32, ColorFormatEnum::RGB, 7);
        },
        "RandOp needs 60000000000 bytes, more than the size cap of {cap} bytes: "
        "30000000000 for its result [1, 3, 50000, 50000] FLOAT_32, 30000000000 for the copy handed out");
    // The repeats multiply the input's sizes, so 64 x 1000 gives 64000 a side from a small image.
    sized(
        "RepeatOp to 64000 x 64000",
        [] {
            return std::make_shared<quelt::ops::RepeatOp>(float_image(64, 64), Sizes{1, 1, 1000, 1000},
                                                          ColorFormatEnum::RGB);
        },
        "RepeatOp needs 98304000000 bytes, more than the size cap of {cap} bytes: "
        "49152000000 for its result [1, 3, 64000, 64000] FLOAT_32, 49152000000 for the copy handed out");
    // The result has four channels, so 4 x 100000 x 100000 x 4 bytes is 160000000000, and the
    // working memory counted is four times that.
    sized(
        "CheckerboardOp at 100000 x 100000",
        [] {
            return std::make_shared<quelt::ops::CheckerboardOp>(100000, 100000, DeviceEnum::CPU,
                                                                DataTypeEnum::FLOAT_32);
        },
        "CheckerboardOp needs 960000000000 bytes, more than the size cap of {cap} bytes: 160000000000 for its "
        "result [1, 4, 100000, 100000] FLOAT_32, 640000000000 of working memory, 160000000000 for the copy handed out");
    sized(
        "CVMatFromRGBOp at 50000 x 50000",
        [] { return std::make_shared<quelt::ops::CVMatFromRGBOp>(50000, 50000, 10, 20, 30); },
        "CVMatFromRGBOp needs 82500000000 bytes, more than the size cap of {cap} bytes: 30000000000 for its "
        "result [1, 3, 50000, 50000] FLOAT_32, 22500000000 of working memory, 30000000000 for the copy handed out");
    // The result is in bytes, not floats, so its three channels take 3 x 100000 x 100000 =
    // 30000000000, and the working memory is three times as much.
    sized(
        "WriteTextOp at 100000 x 100000",
        [] { return std::make_shared<quelt::ops::WriteTextOp>("hello", 100000, 100000); },
        "WriteTextOp needs 150000000000 bytes, more than the size cap of {cap} bytes: 30000000000 for its "
        "result [1, 3, 100000, 100000] QUELT_BYTE, 90000000000 of working memory, 30000000000 for the copy handed out");
    return cases;
}

}  // namespace hostile
