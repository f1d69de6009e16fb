// Helpers of the runner tests: records, node values, refusals.
#pragma once

#include <ATen/Context.h>
#include <ATen/TensorOperators.h>
#include <ATen/core/Tensor.h>
#include <ATen/ops/allclose.h>
#include <ATen/ops/full.h>
#include <ATen/ops/ones.h>
#include <ATen/ops/rand.h>
#include <ATen/ops/randint.h>
#include <ATen/ops/tensor.h>
#include <ATen/ops/zeros.h>
#include <gtest/gtest.h>

#include <string>

#include "ai-schemas/model_metadata.pb.h"
#include "tensor/quelt_ivalue.hpp"
#include "tensor/quelt_tensor.hpp"
#include "quelt/core/error.hpp"
#include "quelt/logging.hpp"
#include "tests/test_models.hpp"
#include "tests/core/refusal.hpp"

namespace quelt_test {

inline model_metadata::ExportedModel record_named(const std::string& name) {
    model_metadata::ExportedModel record;
    record.set_name(name);
    return record;
}

// A tensor value without labels.
inline quelt::ml_core::QueltIValue tensor_value(const at::Tensor& t) {
    return quelt::ml_core::QueltIValue(quelt::ml_core::QueltTensor(
        t, quelt::ml_core::OrderEnum::UNKNOWN_ORDER, quelt::ml_core::ColorFormatEnum::ARBITRARY_CHANNELS,
        quelt::ml_core::ValueRangeEnum::UNKNOWN_VALUE_RANGE));
}

// Lets every message through for the life of the object.
class VerboseLog {
public:
    VerboseLog() : previous_(quelt::Logging::logger.getLoggingLevel()) {
        quelt::Logging::logger.setLoggingLevel(spdlog::level::trace);
    }
    ~VerboseLog() { quelt::Logging::logger.setLoggingLevel(previous_); }

private:
    spdlog::level::level_enum previous_;
};

// The three labels as one text, so a mismatch names all of them.
inline std::string labels_of(const quelt::ml_core::QueltTensor& v) {
    return std::string(quelt::ml_core::enum_name(v.order)) + "/" +
           std::string(quelt::ml_core::enum_name(v.color_format)) + "/" +
           std::string(quelt::ml_core::enum_name(v.value_range));
}

}  // namespace quelt_test
