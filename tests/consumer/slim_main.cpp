// A program outside the tree that links quelt::slim: the same graph-building interface, with the
// graph evaluated by the installed worker beside the installed slim library.
#include <cstdio>
#include <vector>

#include "quelt/quelt.hpp"

int main() {
    quelt::workload_management::QueltWorld world;
    std::vector<float> values{1.5f, 2.5f};
    auto memory = std::make_shared<quelt::RawMemoryObject>(
        values.data(), quelt::ml_core::DataTypeEnum::FLOAT_32, quelt::ml_core::ColorFormatEnum::ARBITRARY_CHANNELS,
        std::vector<std::int64_t>{2}, quelt::ml_core::OrderEnum::W, quelt::ml_core::ValueRangeEnum::UNKNOWN_VALUE_RANGE,
        quelt::ml_core::DeviceEnum::CPU, std::nullopt, true);
    const auto graph = std::make_shared<quelt::ops::MulOp>(std::make_shared<quelt::ops::FromRawMemoryOp>(memory), 2.0);
    quelt::ipc::IpcEvaluator evaluator(graph);
    const auto [code, result] = evaluator.evaluateToRawMemory();
    if (code != quelt::ml_core::ReturnCode::OK || !result) {
        std::fprintf(stderr, "quelt_slim_consumer: the evaluation failed\n");
        return 1;
    }
    const auto* out = static_cast<const float*>(result->get_data_ptr());
    if (out[0] != 3.0f || out[1] != 5.0f) {
        std::fprintf(stderr, "quelt_slim_consumer: wrong result %g %g\n", out[0], out[1]);
        return 1;
    }
    std::printf("quelt_slim_consumer: ok\n");
    return 0;
}
