// What the benchmarks that run a model through the engine share: the arguments of an ONNX run on
// the CPU, and a new hash for each frame, so that no frame is served from the result cache (a
// video's frames differ).
#pragma once

#include <atomic>
#include <cstdint>

#include "quelt/core/hash.hpp"
#include "quelt/ops/values.hpp"

namespace quelt_bench {

inline quelt::ml_core::InferenceArgsCollection cpu_args() {
    quelt::ml_core::InferenceArgsCollection args;
    args.inference_args.backends = {basic_types::ONNX_CPU_FP32};
    return args;
}

inline quelt::ml_core::QueltHash next_frame_hash() {
    static std::atomic<std::int64_t> frame{1};
    return quelt::ml_core::QueltHash(frame++, 0x5eed, 0x31a, 7);
}

}  // namespace quelt_bench
