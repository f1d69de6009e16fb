// The graphs of the round-trip benchmark, built the same way by the engine helper and by the slim
// benchmark: a 4K float image fed by a fetcher into one node, and a graph without input.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quelt/quelt.hpp"

namespace round_trip {

constexpr int kWidth = 3840, kHeight = 2160;

// One 4K float RGB image, made once per process with the same values in both.
inline std::shared_ptr<quelt::RawMemoryObject> image_4k() {
    static const std::shared_ptr<quelt::RawMemoryObject> image = [] {
        std::vector<float> values(static_cast<std::size_t>(kWidth) * kHeight * 3);
        std::uint32_t x = 12345;
        for (float& v : values) {
            x = x * 1664525u + 1013904223u;
            v = static_cast<float>(x >> 8) / 16777216.0f;
        }
        return std::make_shared<quelt::RawMemoryObject>(
            values.data(), quelt::ml_core::DataTypeEnum::FLOAT_32, quelt::ml_core::ColorFormatEnum::RGB,
            std::vector<std::int64_t>{1, 3, kHeight, kWidth}, quelt::ml_core::OrderEnum::BCHW,
            quelt::ml_core::ValueRangeEnum::ZERO_TO_ONE, quelt::ml_core::DeviceEnum::CPU, std::nullopt, true);
    }();
    return image;
}

class ImageFetcher : public quelt::RawMemoryFetcher {
public:
    std::pair<quelt::ml_core::ReturnCode, std::shared_ptr<quelt::RawMemoryObject>> fetch() override {
        return {quelt::ml_core::ReturnCode::OK, image_4k()};
    }
    std::shared_ptr<quelt::RawMemoryMetadata> get_meta_data() override {
        return std::make_shared<quelt::RawMemoryMetadata>(image_4k()->get_meta_data());
    }
    std::string describe() override { return "4K image"; }
    bool is_deserialized() override { return false; }
    void* get_source() override { return nullptr; }
};

// fetcher -> multiply by 0.5
inline quelt::ops::OpHandle image_graph() {
    const quelt::ops::OpHandle input = std::make_shared<quelt::ops::FromRawMemoryFetcherOp>(
        std::make_shared<ImageFetcher>(), quelt::ml_core::DeviceEnum::CPU);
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

}  // namespace round_trip
