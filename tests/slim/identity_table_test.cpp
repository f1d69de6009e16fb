// What the result cache may answer with, through the public interface of either library: built
// twice from this one source, against the engine (the graph runs in this process) and against the
// slim library (it runs in the worker process, whose result cache lives there).
//
// Each row puts a source kind under a model run, whose outputs the cache keeps by request hash
// (tagged or not, in both libraries). A marker file, written by a node between the source and the
// model, tells whether the model's inputs were computed (a miss) or the cached outputs were taken
// (a hit). The same data must hit, unless nothing identifies it; changed data must miss and give
// what the model gives on it, which a run under another seed (another request, same outputs)
// shows.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#if QUELT_WITH_EVALUATION
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#endif

#include "quelt/core/enums.hpp"
#include "quelt/core/fetcher.hpp"
#include "quelt/core/hash.hpp"
#include "quelt/core/raw_memory.hpp"
#include "quelt/ops/handles.hpp"
#include "quelt/ops/values.hpp"
#include "quelt/workload_management/world.hpp"
#if QUELT_WITH_EVALUATION
#include "quelt/evaluation/graph_evaluator.hpp"
#else
#include "quelt/ipc/ipc_evaluator.hpp"
#endif

namespace {

namespace fs = std::filesystem;
namespace ml_core = quelt::ml_core;
namespace ops = quelt::ops;
using ml_core::ColorFormatEnum;
using ml_core::DataTypeEnum;
using ml_core::DeviceEnum;
using ml_core::OrderEnum;
using ml_core::QueltHash;
using ml_core::ReturnCode;
using ml_core::ValueRangeEnum;
using ops::OpHandle;

constexpr int kHeight = 24, kWidth = 32;

std::vector<std::uint8_t> pattern(std::uint32_t seed) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(kHeight) * kWidth * 3);
    std::uint32_t x = seed * 2654435761u + 12345u;
    for (auto& b : bytes) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<std::uint8_t>(x >> 24);
    }
    return bytes;
}

const std::vector<std::int64_t> kSizes{1, kHeight, kWidth, 3};

// A byte image (BHWC, RGB) in a buffer of its own that lives as long as the test.
void* image_buffer(std::uint32_t seed) {
    static std::vector<std::unique_ptr<std::vector<std::uint8_t>>> buffers;
    buffers.push_back(std::make_unique<std::vector<std::uint8_t>>(pattern(seed)));
    return buffers.back()->data();
}

quelt::RawMemoryMetadata image_metadata(QueltHash hash) {
    return quelt::RawMemoryMetadata(OrderEnum::BHWC, DataTypeEnum::QUELT_BYTE, ColorFormatEnum::RGB,
                                    ValueRangeEnum::ZERO_TO_255, kSizes, hash, DeviceEnum::CPU);
}

// Hashed by its content when built.
std::shared_ptr<quelt::RawMemoryObject> hashed_image(std::uint32_t seed) {
    return std::make_shared<quelt::RawMemoryObject>(image_buffer(seed), DataTypeEnum::QUELT_BYTE, ColorFormatEnum::RGB,
                                                    kSizes, OrderEnum::BHWC, ValueRangeEnum::ZERO_TO_255,
                                                    DeviceEnum::CPU, std::nullopt, false);
}

// Built from metadata whose hash is all zero: the caller gave none.
std::shared_ptr<quelt::RawMemoryObject> unhashed_image(std::uint32_t seed) {
    return std::make_shared<quelt::RawMemoryObject>(image_buffer(seed), image_metadata(QueltHash()), false);
}

// Gives its image; declares the image's metadata with its hash or without one.
class ImageFetcher : public quelt::RawMemoryFetcher {
public:
    ImageFetcher(std::uint32_t seed, bool declares_hash) : image_(hashed_image(seed)), declares_hash_(declares_hash) {}
    std::pair<ReturnCode, std::shared_ptr<quelt::RawMemoryObject>> fetch() override { return {ReturnCode::OK, image_}; }
    std::shared_ptr<quelt::RawMemoryMetadata> get_meta_data() override {
        return std::make_shared<quelt::RawMemoryMetadata>(
            image_metadata(declares_hash_ ? image_->get_hash() : QueltHash()));
    }
    std::string describe() override { return "image"; }
    bool is_deserialized() override { return false; }
    void* get_source() override { return nullptr; }

private:
    std::shared_ptr<quelt::RawMemoryObject> image_;
    bool declares_hash_;
};

// The float image of `seed` in 0..1 (BCHW, RGB), with the first row of every channel set to
// `value`, a float or an int of the same bits.
template <typename Value>
OpHandle first_row_set(std::uint32_t seed, Value value) {
    const std::vector<std::uint8_t> bytes = pattern(seed);
    std::vector<float> floats(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) floats[i] = static_cast<float>(bytes[i]) / 255.0f;
    const OpHandle image = std::make_shared<ops::FromRawMemoryOp>(std::make_shared<quelt::RawMemoryObject>(
        floats.data(), DataTypeEnum::FLOAT_32, ColorFormatEnum::RGB, std::vector<std::int64_t>{1, 3, kHeight, kWidth},
        OrderEnum::BCHW, ValueRangeEnum::ZERO_TO_ONE, DeviceEnum::CPU, std::nullopt, true));
    const ops::IndexList row{ml_core::QueltIndex::from_slice(ml_core::Slice()),
                             ml_core::QueltIndex::from_slice(ml_core::Slice()),
                             ml_core::QueltIndex::from_slice(ml_core::Slice(0, 1))};
    return std::make_shared<ops::IndexPutOp>(image, row, value);
}

float float_of_bits(std::int32_t bits) {
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

std::vector<char> depth_model() {
    std::ifstream record(std::string(QUELT_DEPTH_DEMO_DIR) + "/fastdepth.model", std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(record)), std::istreambuf_iterator<char>());
    if (bytes.empty()) throw std::runtime_error("no model record in " QUELT_DEPTH_DEMO_DIR);
    return bytes;
}

struct Row {
    const char* name;
    std::function<OpHandle(int)> source;  // over the first data (0) or changed data (1)
    bool hit;                             // whether the same data is answered from the cache
};

class IdentityTable : public ::testing::Test {
protected:
    IdentityTable() : folder_(fs::temp_directory_path() / ("quelt_identity_" + std::to_string(::getpid()))) {
        fs::create_directories(folder_);
        marker_ = folder_ / "inputs_computed.qt";
    }
    ~IdentityTable() override {
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }

    // The model's output over `source`, and whether the model's inputs were computed.
    struct Outcome {
        std::vector<char> bytes;
        bool computed;
    };
    Outcome run(const OpHandle& source, std::int32_t seed) {
        fs::remove(marker_);
        const OpHandle passed = std::make_shared<ops::SaveToFileOp>(source, marker_.string(), QueltHash(7, 7, 7, 7));
        ml_core::InferenceArgsCollection args;
        args.inference_args.backends = {basic_types::ONNX_CPU_FP32};
        args.inference_args.seed = seed;
        const OpHandle depth = std::make_shared<ops::InferenceOp>(model_, ops::OpHandleList{passed}, args, 0,
                                                                  std::string(QUELT_DEPTH_DEMO_DIR));
#if QUELT_WITH_EVALUATION
        quelt::computation_graph::GraphEvaluator evaluator(depth);
#else
        quelt::ipc::IpcEvaluator evaluator(depth);
#endif
        const auto [code, memory] = evaluator.evaluateToRawMemory(nullptr);
        EXPECT_EQ(code, ReturnCode::OK);
        Outcome outcome{{}, fs::exists(marker_)};
        if (memory) {
            const auto* data = static_cast<const char*>(memory->get_data_ptr());
            outcome.bytes.assign(data, data + memory->get_memory_size());
        }
        return outcome;
    }

    void check(const Row& row) {
        SCOPED_TRACE(row.name);
        const Outcome reference = run(row.source(1), 99);
        const Outcome first = run(row.source(0), 0);
        EXPECT_TRUE(first.computed);
        const Outcome again = run(row.source(0), 0);
        EXPECT_EQ(again.computed, !row.hit);
        EXPECT_EQ(again.bytes, first.bytes);
        const Outcome changed = run(row.source(1), 0);
        EXPECT_TRUE(changed.computed);
        ASSERT_FALSE(changed.bytes.empty());
        EXPECT_EQ(changed.bytes, reference.bytes);
        EXPECT_NE(changed.bytes, first.bytes);
    }

    quelt::workload_management::QueltWorld world_;
    std::vector<char> model_ = depth_model();
    fs::path folder_, marker_;
};

TEST_F(IdentityTable, TheSameDataHitsAndChangedDataMissesWithItsOwnResult) {
    std::vector<Row> rows = {
        {"raw memory with a hash",
         [](int k) { return OpHandle(std::make_shared<ops::FromRawMemoryOp>(hashed_image(k ? 2 : 1))); }, true},
        {"raw memory without a hash",
         [](int k) { return OpHandle(std::make_shared<ops::FromRawMemoryOp>(unhashed_image(k ? 4 : 3))); }, true},
        {"fetcher declaring a hash",
         [](int k) {
             return OpHandle(std::make_shared<ops::FromRawMemoryFetcherOp>(
                 std::make_shared<ImageFetcher>(k ? 6 : 5, true), DeviceEnum::CPU));
         },
         true},
        {"fetcher without a hash",
         [](int k) {
             return OpHandle(std::make_shared<ops::FromRawMemoryFetcherOp>(
                 std::make_shared<ImageFetcher>(k ? 8 : 7, false), DeviceEnum::CPU));
         },
         false},
        {"float, then an int of the same bits",
         [](int k) { return k ? first_row_set(9, std::int32_t{1}) : first_row_set(9, float_of_bits(1)); }, true},
        {"int, then a float of the same bits",
         [](int k) {
             return k ? first_row_set(10, float_of_bits(1065353216)) : first_row_set(10, std::int32_t{1065353216});
         },
         true},
        {"double, then a float", [](int k) { return k ? first_row_set(11, 0.25f) : first_row_set(11, 0.5); }, true},
    };
#if QUELT_WITH_EVALUATION
    const std::string image_path = (folder_ / "image.png").string();
    rows.push_back({"image file rewritten under its path",
                    [image_path](int k) {
                        const std::vector<std::uint8_t> bytes = pattern(k ? 13 : 12);
                        const cv::Mat pixels(kHeight, kWidth, CV_8UC3, const_cast<std::uint8_t*>(bytes.data()));
                        EXPECT_TRUE(cv::imwrite(image_path, pixels));
                        return OpHandle(std::make_shared<ops::FromImageFileOp>(image_path));
                    },
                    true});
    // The caller's matrix, written between the builds.
    static cv::Mat matrix(kHeight, kWidth, CV_32FC3);
    rows.push_back({"matrix written by its owner",
                    [](int k) {
                        const std::vector<std::uint8_t> bytes = pattern(k ? 15 : 14);
                        cv::Mat(kHeight, kWidth, CV_8UC3, const_cast<std::uint8_t*>(bytes.data()))
                            .convertTo(matrix, CV_32FC3, 1.0 / 255.0);
                        const OpHandle values = std::make_shared<ops::FromCVMatOp>(matrix);
                        return OpHandle(std::make_shared<ops::ViewOp>(values,
                                                                      std::vector<std::int64_t>{1, 3, kHeight, kWidth},
                                                                      OrderEnum::BCHW, ColorFormatEnum::RGB));
                    },
                    true});
#endif
    for (const Row& row : rows) check(row);
}

}  // namespace
