// The graphs of the round-trip benchmark, built the same way by the engine helper, the first-result
// probes and the slim benchmark: a float RGB image fed by a fetcher into one node, and a graph of
// one constant element without input.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "quelt/core/enums.hpp"
#include "quelt/core/fetcher.hpp"
#include "quelt/core/raw_memory.hpp"
#include "quelt/ops/handles.hpp"
#include "quelt/workload_management/world.hpp"

// The engine evaluates graphs in process; the slim library in the worker process.
#if QUELT_WITH_EVALUATION
#include "quelt/evaluation/graph_evaluator.hpp"
#else
#include "quelt/ipc/ipc_evaluator.hpp"
#endif

namespace round_trip {

// A float RGB BCHW image of `width` x `height`, made once per size and process with the same
// values in every process.
inline std::shared_ptr<quelt::RawMemoryObject> image(int width, int height) {
    static std::map<std::pair<int, int>, std::shared_ptr<quelt::RawMemoryObject>> made;
    auto& slot = made[{width, height}];
    if (!slot) {
        std::vector<float> values(static_cast<std::size_t>(width) * height * 3);
        std::uint32_t x = 12345;
        for (float& v : values) {
            x = x * 1664525u + 1013904223u;
            v = static_cast<float>(x >> 8) / 16777216.0f;
        }
        slot = std::make_shared<quelt::RawMemoryObject>(
            values.data(), quelt::ml_core::DataTypeEnum::FLOAT_32, quelt::ml_core::ColorFormatEnum::RGB,
            std::vector<std::int64_t>{1, 3, height, width}, quelt::ml_core::OrderEnum::BCHW,
            quelt::ml_core::ValueRangeEnum::ZERO_TO_ONE, quelt::ml_core::DeviceEnum::CPU, std::nullopt, true);
    }
    return slot;
}

class ImageFetcher : public quelt::RawMemoryFetcher {
public:
    ImageFetcher(int width, int height) : image_(image(width, height)) {}
    std::pair<quelt::ml_core::ReturnCode, std::shared_ptr<quelt::RawMemoryObject>> fetch() override {
        return {quelt::ml_core::ReturnCode::OK, image_};
    }
    std::shared_ptr<quelt::RawMemoryMetadata> get_meta_data() override {
        return std::make_shared<quelt::RawMemoryMetadata>(image_->get_meta_data());
    }
    std::string describe() override { return "benchmark image"; }
    bool is_deserialized() override { return false; }
    void* get_source() override { return nullptr; }

private:
    std::shared_ptr<quelt::RawMemoryObject> image_;
};

// fetcher -> multiply by 0.5
inline quelt::ops::OpHandle image_graph(int width, int height) {
    const quelt::ops::OpHandle input = std::make_shared<quelt::ops::FromRawMemoryFetcherOp>(
        std::make_shared<ImageFetcher>(width, height), quelt::ml_core::DeviceEnum::CPU);
    return std::make_shared<quelt::ops::MulOp>(input, 0.5);
}

// A one-element constant: what a round trip costs without data.
inline quelt::ops::OpHandle empty_graph() {
    std::vector<float> one{1.0f};
    return std::make_shared<quelt::ops::FromRawMemoryOp>(std::make_shared<quelt::RawMemoryObject>(
        one.data(), quelt::ml_core::DataTypeEnum::FLOAT_32, quelt::ml_core::ColorFormatEnum::ARBITRARY_CHANNELS,
        std::vector<std::int64_t>{1}, quelt::ml_core::OrderEnum::W, quelt::ml_core::ValueRangeEnum::UNKNOWN_VALUE_RANGE,
        quelt::ml_core::DeviceEnum::CPU, std::nullopt, true));
}

// The graph a line of the engine helper names: "empty", or "image <width> <height>".
inline quelt::ops::OpHandle graph_named(const std::string& line) {
    int width = 0, height = 0;
    if (std::sscanf(line.c_str(), "image %d %d", &width, &height) == 2) return image_graph(width, height);
    return empty_graph();
}

}  // namespace round_trip
