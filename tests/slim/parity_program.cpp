// Evaluates a table of graphs and writes each result into a folder: "<name>.meta" (code, order,
// data type, colour format, value range, device, sizes, hash) and "<name>.bin" (the bytes).
// Built twice from this one source: against the engine library, where the graphs run in this
// process, and against the slim library, where they run in the worker process. The two
// libraries cannot share one process; the parity test compares the two folders.
//
// Graphs that the size cap refuses write "<name>.error" with the refusal's text instead.
//
//   usage: <program> <output folder> [case name]
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "quelt/logging.hpp"
#include "quelt/quelt.hpp"

namespace {

namespace ml_core = quelt::ml_core;
namespace ops = quelt::ops;
using ml_core::ColorFormatEnum;
using ml_core::DataTypeEnum;
using ml_core::DeviceEnum;
using ml_core::OrderEnum;
using ml_core::ValueRangeEnum;
using ops::OpHandle;
using Result = std::pair<ml_core::ReturnCode, std::shared_ptr<quelt::RawMemoryObject>>;

// Deterministic bytes: the same in both programs.
std::vector<std::uint8_t> pattern_bytes(std::size_t count, std::uint32_t seed) {
    std::vector<std::uint8_t> bytes(count);
    std::uint32_t x = seed * 2654435761u + 12345u;
    for (auto& b : bytes) {
        // Unsigned arithmetic wraps modulo 2^32, which makes the sequence the same on every
        // platform. The top byte is taken because the low bits of such a generator repeat after
        // short periods. With seed 0, x starts at 12345, becomes 87628868 after one step, and the
        // first byte is 87628868 >> 24 = 5.
        x = x * 1664525u + 1013904223u;
        b = static_cast<std::uint8_t>(x >> 24);
    }
    return bytes;
}

std::shared_ptr<quelt::RawMemoryObject> byte_image(int height, int width, std::uint32_t seed) {
    // The count must equal the product of the sizes given below, 1 * height * width * 3. The
    // vector ends with this function while the returned object lives on, so the object must not
    // depend on this buffer afterwards.
    std::vector<std::uint8_t> bytes = pattern_bytes(static_cast<std::size_t>(height) * width * 3, seed);
    return std::make_shared<quelt::RawMemoryObject>(bytes.data(), DataTypeEnum::QUELT_BYTE, ColorFormatEnum::RGB,
                                                    std::vector<std::int64_t>{1, height, width, 3}, OrderEnum::BHWC,
                                                    ValueRangeEnum::ZERO_TO_255, DeviceEnum::CPU, std::nullopt, true);
}

// Draws the same bytes as byte_image for equal arguments but lays them out plane by plane (BCHW)
// instead of pixel by pixel, so the two are different pictures, not one picture in two formats.
std::shared_ptr<quelt::RawMemoryObject> float_image(int height, int width, std::uint32_t seed) {
    const std::vector<std::uint8_t> bytes = pattern_bytes(static_cast<std::size_t>(height) * width * 3, seed);
    std::vector<float> values(bytes.size());
    // Byte 0 becomes 0.0 and byte 255 becomes 1.0, which keeps the values inside the ZERO_TO_ONE
    // range declared below.
    for (std::size_t i = 0; i < bytes.size(); ++i) values[i] = static_cast<float>(bytes[i]) / 255.0f;
    return std::make_shared<quelt::RawMemoryObject>(values.data(), DataTypeEnum::FLOAT_32, ColorFormatEnum::RGB,
                                                    std::vector<std::int64_t>{1, 3, height, width}, OrderEnum::BCHW,
                                                    ValueRangeEnum::ZERO_TO_ONE, DeviceEnum::CPU, std::nullopt, true);
}

// Gives its block when the evaluation asks for it.
class PatternFetcher : public quelt::RawMemoryFetcher {
public:
    explicit PatternFetcher(std::shared_ptr<quelt::RawMemoryObject> memory) : memory_(std::move(memory)) {}
    // Hands out the same shared object on each call, so repeated fetches cannot give differing
    // data.
    std::pair<ml_core::ReturnCode, std::shared_ptr<quelt::RawMemoryObject>> fetch() override {
        return {ml_core::ReturnCode::OK, memory_};
    }
    // Taken from the held object itself, so what is declared before the fetch agrees with what the
    // fetch then delivers.
    std::shared_ptr<quelt::RawMemoryMetadata> get_meta_data() override {
        return std::make_shared<quelt::RawMemoryMetadata>(memory_->get_meta_data());
    }
    std::string describe() override { return "pattern"; }
    bool is_deserialized() override { return false; }
    void* get_source() override { return nullptr; }

private:
    std::shared_ptr<quelt::RawMemoryObject> memory_;
};

OpHandle fetched(std::shared_ptr<quelt::RawMemoryObject> memory) {
    return std::make_shared<ops::FromRawMemoryFetcherOp>(std::make_shared<PatternFetcher>(std::move(memory)),
                                                         DeviceEnum::CPU);
}

OpHandle bytes_in(int height, int width, std::uint32_t seed) {
    return std::make_shared<ops::FromRawMemoryOp>(byte_image(height, width, seed));
}

OpHandle floats_in(int height, int width, std::uint32_t seed) {
    return std::make_shared<ops::FromRawMemoryOp>(float_image(height, width, seed));
}

// The seed is passed on to the node because the random values have to repeat: the engine and slim
// runs are compared byte by byte.
OpHandle rand_tensor(int seed) {
    return std::make_shared<ops::RandOp>(std::vector<std::int64_t>{1, 3, 9, 11}, OrderEnum::BCHW, DeviceEnum::CPU,
                                         DataTypeEnum::FLOAT_32, ColorFormatEnum::RGB, seed);
}

OpHandle index_tensor() {
    // Unordered and with 2 repeated, so the result cannot be mistaken for a plain slice. The
    // largest index is 4, so the axis it is applied to needs at least 5 entries.
    std::vector<std::int64_t> indices = {4, 0, 2, 2};
    auto memory = std::make_shared<quelt::RawMemoryObject>(
        indices.data(), DataTypeEnum::INT_64, ColorFormatEnum::ARBITRARY_CHANNELS, std::vector<std::int64_t>{4},
        OrderEnum::W, ValueRangeEnum::UNKNOWN_VALUE_RANGE, DeviceEnum::CPU, std::nullopt, true);
    return std::make_shared<ops::FromRawMemoryOp>(memory);
}

// Each level uses x twice, so the nodes grow by 3 per level while the paths to the source double.
// At depth 40 that is 120 nodes above the source but 2^40 paths, about 10^12: a walk that did not
// remember visited nodes would not finish. In values, a level computes (x + 1) + 0.5x = 1.5x + 1,
// which for inputs in 0..1 stays near 10^7 after 40 levels, well within a float.
OpHandle diamond_chain(OpHandle x, int depth) {
    for (int i = 0; i < depth; ++i) {
        const OpHandle left = std::make_shared<ops::AddOp>(x, 1.0);
        const OpHandle right = std::make_shared<ops::MulOp>(x, 0.5);
        x = std::make_shared<ops::AddOp>(left, right);
    }
    return x;
}

// The sample program's graph with its real FastDepth model: a byte image resized, the depth
// network, normalised and written to "depth.png" in the working folder.
OpHandle depth_demo() {
    const std::string folder = QUELT_DEPTH_DEMO_DIR;
    std::ifstream record(folder + "/fastdepth.model", std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration. A file that cannot be opened yields no characters, so the check for an empty
    // vector covers a missing record as well as an empty one.
    const std::vector<char> model((std::istreambuf_iterator<char>(record)), std::istreambuf_iterator<char>());
    if (model.empty()) throw std::runtime_error("no model record in " + folder);
    // 96 * 128 * 3 = 36864 bytes, matching the sizes 1, 96, 128, 3 below; change them together.
    std::vector<std::uint8_t> bytes = pattern_bytes(96 * 128 * 3, 21);
    // The hash is made from a fixed text rather than left to std::nullopt as in byte_image, so it
    // does not follow a change to the pattern or the size.
    const auto image = std::make_shared<quelt::RawMemoryObject>(
        bytes.data(), DataTypeEnum::QUELT_BYTE, ColorFormatEnum::BGR, std::vector<std::int64_t>{1, 96, 128, 3},
        OrderEnum::BHWC, ValueRangeEnum::ZERO_TO_255, DeviceEnum::CPU, ml_core::QueltHash("parity image"), true);
    const OpHandle input = std::make_shared<ops::FromRawMemoryOp>(image);
    const OpHandle resized =
        std::make_shared<ops::Interpolate2DOp>(input, 224, 320, ml_core::Interpolation::BICUBIC, false, true);
    ml_core::InferenceArgsCollection args;
    args.inference_args.backends = {basic_types::ONNX_DML_FP32, basic_types::TORCHSCRIPT_CPU_FP32};
    args.inference_args.use_half = 1;
    args.mode = 0;
    const OpHandle depth = std::make_shared<ops::InferenceOp>(model, ops::OpHandleList{resized}, args, 0, folder);
    const OpHandle normalised = std::make_shared<ops::NormalizeToZeroOneOP>(depth);
    // The path is relative, so two runs sharing a working folder write over each other's image.
    return std::make_shared<ops::SaveImageOp>(normalised, "depth.png");
}

// The name becomes part of the output file names, so it must be unique within its table and valid
// in a path. The graph is a function so that nothing is built until main picks the case; an
// exception while building then counts against that case alone.
struct Case {
    const char* name;
    std::function<OpHandle()> graph;
};

const std::vector<Case>& cases() {
    static const std::vector<Case> table = {
        {"arithmetic",
         [] {
             const OpHandle a = floats_in(7, 5, 1);
             // Computes sin(3a + 0.25) - a, with the node a used both innermost and as the last
             // operand. For a = 1 that is sin(3.25) - 1, about -1.11.
             const OpHandle sum = std::make_shared<ops::AddOp>(std::make_shared<ops::MulOp>(a, 3.0), 0.25);
             return OpHandle(std::make_shared<ops::SubOp>(std::make_shared<ops::SinOp>(sum), a));
         }},
        {"range_conversion",
         [] {
             return OpHandle(std::make_shared<ops::MapToRangeOp>(bytes_in(6, 4, 2), ValueRangeEnum::MINUS_ONE_TO_ONE));
         }},
        {"colour_conversion",
         [] { return OpHandle(std::make_shared<ops::ToColorOp>(floats_in(5, 6, 3), ColorFormatEnum::LAB)); }},
        {"permuted_root",
         [] { return OpHandle(std::make_shared<ops::EnsureOrderOp>(floats_in(4, 7, 4), OrderEnum::BHWC)); }},
        {"bilinear_bytes",
         [] {
             return OpHandle(std::make_shared<ops::Interpolate2DOp>(bytes_in(16, 12, 5), 23, 31,
                                                                    ml_core::Interpolation::BILINEAR, false, false));
         }},
        {"bicubic_bytes",
         [] {
             // Shrinks 16 by 12 to 9 by 7, where the bilinear case enlarges it to 23 by 31.
             // Neither ratio is whole, so the result depends on how sample positions and weights
             // are worked out.
             return OpHandle(std::make_shared<ops::Interpolate2DOp>(bytes_in(16, 12, 6), 9, 7,
                                                                    ml_core::Interpolation::BICUBIC, false, true));
         }},
        {"padding",
         [] {
             // Reflection needs every pad to be smaller than the side it extends. The largest pad
             // is 3 and the shorter side 5, so this holds whichever side a pad belongs to.
             return OpHandle(std::make_shared<ops::PadOp>(floats_in(6, 5, 7), std::vector<std::int64_t>{2, 1, 3, 2},
                                                          ml_core::PADDING_MODE::REFLECT));
         }},
        {"blur", [] { return OpHandle(std::make_shared<ops::GaussianBlurOp>(floats_in(12, 10, 8), 5)); }},
        {"index_slice",
         [] {
             // From sizes 1, 3, 8, 9 this keeps the whole batch, channels 0 and 1, and rows 1, 3
             // and 5, since the end of a slice is exclusive. The width has no entry and stays
             // whole, giving 1, 2, 3, 9.
             return OpHandle(std::make_shared<ops::IndexOp>(
                 floats_in(8, 9, 9),
                 ops::IndexList{ml_core::QueltIndex::from_slice(ml_core::Slice()),
                                ml_core::QueltIndex::from_slice(ml_core::Slice(0, 2)),
                                ml_core::QueltIndex::from_slice(ml_core::Slice(1, 7, 2))},
                 std::nullopt));
         }},
        {"index_node",
         [] {
             // The index node stands on the last axis, of length 5, and picks columns 4, 0, 2 and
             // 2, so sizes 1, 3, 6, 5 become 1, 3, 6, 4.
             return OpHandle(
                 std::make_shared<ops::IndexOp>(floats_in(6, 5, 10),
                                                ops::IndexList{ml_core::QueltIndex::from_slice(ml_core::Slice()),
                                                               ml_core::QueltIndex::from_slice(ml_core::Slice()),
                                                               ml_core::QueltIndex::from_slice(ml_core::Slice()),
                                                               ml_core::QueltIndex::from_node(index_tensor())},
                                                std::nullopt));
         }},
        {"concatenation",
         [] {
             // Joins along axis 2, the height in BCHW: 4 and 6 rows give 10. The other sizes have
             // to agree, here 3 channels and width 5.
             return OpHandle(std::make_shared<ops::CatOp>(ops::OpHandleList{floats_in(4, 5, 11), floats_in(6, 5, 15)},
                                                          2, std::nullopt));
         }},
        {"seeded_random", [] { return rand_tensor(42); }},
        {"fetcher_root", [] { return fetched(float_image(9, 8, 12)); }},
        {"diamond",
         [] {
             // Two nodes share one fetched source, so it is reached by two paths. The result is (a
             // + 1) + 2a = 3a + 1; a value of 0.5 gives 2.5.
             const OpHandle a = fetched(float_image(5, 5, 13));
             const OpHandle b = std::make_shared<ops::AddOp>(a, 1.0);
             const OpHandle c = std::make_shared<ops::MulOp>(a, 2.0);
             return OpHandle(std::make_shared<ops::AddOp>(b, c));
         }},
        {"diamond_chain_40", [] { return diamond_chain(fetched(float_image(3, 4, 14)), 40); }},
        {"depth_demo", depth_demo},
    };
    return table;
}

// Graphs refused by the size cap, evaluated under a cap of 1 MiB: "<name>.error" holds the text.
const std::vector<Case>& refused_cases() {
    // The first graph is refused for its plain size: 3 * 512 * 512 floats of 4 bytes are 3 MiB.
    // The blur's input is a mere 12 * 10 * 3 * 4 = 1440 bytes, so there it is the argument 2001
    // that has to bring the refusal; the blur case in the other table has the same input with 5.
    static const std::vector<Case> table = {
        {"refused_result",
         [] {
             return OpHandle(std::make_shared<ops::AddOp>(
                 std::make_shared<ops::ZerosOp>(std::vector<std::int64_t>{1, 3, 512, 512}, OrderEnum::BCHW,
                                                DeviceEnum::CPU, DataTypeEnum::FLOAT_32, ColorFormatEnum::RGB),
                 1.0));
         }},
        {"refused_blur", [] { return OpHandle(std::make_shared<ops::GaussianBlurOp>(floats_in(12, 10, 8), 2001)); }},
    };
    return table;
}

// Both evaluators return the same pair, so the rest of the program need not know which library it
// is linked to. They differ in how a refusal arrives: as an exception from the engine, as an ERROR
// code with a log entry from the slim library. The evaluator ends with this call, while the result
// lives on through its shared pointer.
Result evaluate(const OpHandle& root) {
#if QUELT_WITH_EVALUATION
    quelt::computation_graph::GraphEvaluator evaluator(root);
    return evaluator.evaluateToRawMemory(nullptr);
#else
    quelt::ipc::IpcEvaluator evaluator(root);
    return evaluator.evaluateToRawMemory(nullptr);
#endif
}

// Returns whether the writing worked, not whether the evaluation did. A result without memory
// leaves a ".meta" holding just its code and no ".bin", and still returns true; such a failure
// shows in the code line.
bool write_result(const std::string& folder, const std::string& name, const Result& result) {
    std::ofstream meta(folder + "/" + name + ".meta");
    meta << "code " << static_cast<int>(result.first) << "\n";
    if (result.second) {
        const quelt::RawMemoryObject& memory = *result.second;
        meta << "order " << static_cast<int>(memory.get_order()) << "\ntype " << static_cast<int>(memory.get_type())
             << "\ncolour " << static_cast<int>(memory.get_color_format()) << "\nrange "
             << static_cast<int>(memory.get_value_range()) << "\ndevice " << static_cast<int>(memory.get_device())
             << "\nsizes";
        for (const std::int64_t size : memory.get_memory_sizes()) meta << " " << size;
        const ml_core::QueltHash hash = memory.get_hash();
        meta << "\nhash " << hash.a << " " << hash.b << " " << hash.c << " " << hash.d << "\n";
        std::ofstream bytes(folder + "/" + name + ".bin", std::ios::binary);
        bytes.write(static_cast<const char*>(memory.get_data_ptr()), memory.get_memory_size());
        if (!bytes) return false;
    }
    // A file that could not be opened also ends up here: the failed open marks the stream, and the
    // writes after it do nothing.
    return static_cast<bool>(meta);
}

}  // namespace

// Runs the ordinary table first and the refused one after it, counting failures instead of
// stopping. Exits with 2 for a missing folder argument, 1 if a case failed and 0 otherwise.
int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: " << argv[0] << " <output folder> [case name]\n";
        return 2;
    }
    const std::string folder = argv[1];
    const std::string only = argc > 2 ? argv[2] : "";
    quelt::workload_management::QueltWorld world;
    int failures = 0;
    for (const Case& c : cases()) {
        // An empty name selects every case. A name found in neither table runs nothing and leaves
        // the exit code at 0.
        if (!only.empty() && only != c.name) continue;
        // The graph is built inside the try as well, since building can throw: depth_demo does so
        // when its model record is empty.
        try {
            if (!write_result(folder, c.name, evaluate(c.graph()))) ++failures;
        } catch (const std::exception& error) {
            std::cerr << c.name << ": " << error.what() << "\n";
            ++failures;
        }
    }
    // The engine raises the refusal's text; the slim library logs the text its worker answers
    // with ("ipc eval: error: <text>").
    quelt::set_result_size_cap(1 << 20);
    // Comes after the first table so that the ordinary cases do not run under the 1 MiB cap set
    // just above.
    for (const Case& c : refused_cases()) {
        if (!only.empty() && only != c.name) continue;
        std::string text;
        // Made anew for each case and before the evaluation, so that the scan below finds this
        // case's refusal and not that of an earlier one.
        quelt::Logging::CaptureLog capture;
        try {
            const Result result = evaluate(c.graph());
            const std::string mark = "ipc eval: error: ";
            // rfind with position 0 can match at the very start alone, which makes it a test for
            // the prefix; substr then drops the mark. The ERROR code is required too, so a logged
            // line beside a successful result leaves the text empty. If several entries match, the
            // last one stays.
            for (const auto& entry : capture.entries())
                if (result.first == ml_core::ReturnCode::ERROR && entry.text.rfind(mark, 0) == 0)
                    text = entry.text.substr(mark.size());
        } catch (const std::exception& error) {
            text = error.what();
        }
        std::ofstream(folder + "/" + c.name + ".error") << text << "\n";
        // An empty text means that neither route reported a refusal, for example because the graph
        // was evaluated in spite of the cap. The file is written even then, holding a bare
        // newline.
        if (text.empty()) ++failures;
    }
    quelt::set_result_size_cap(0);
    return failures == 0 ? 0 : 1;
}
