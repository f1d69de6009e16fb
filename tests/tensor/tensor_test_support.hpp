// Helpers of the tensor layer's tests.
#pragma once

#include <ATen/core/Tensor.h>
#include <ATen/ops/tensor.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tensor/quelt_tensor.hpp"
#include "quelt/logging.hpp"
#include "tests/core/refusal.hpp"

namespace quelt_test {

using quelt::ml_core::ColorFormatEnum;
using quelt::ml_core::DataTypeEnum;
using quelt::ml_core::DeviceEnum;
using quelt::ml_core::OrderEnum;
using quelt::ml_core::QueltTensor;
using quelt::ml_core::ValueRangeEnum;

// A float tensor of the given sizes holding `values` in row-major order.
inline at::Tensor floats(std::vector<float> values, std::vector<std::int64_t> sizes) {
    return at::tensor(values, at::kFloat).view(sizes).clone();
}

inline std::vector<std::int64_t> sizes_of(const QueltTensor& v) { return quelt::ml_core::get_sizes(v.tensor); }

// The elements in row-major order, as doubles.
inline std::vector<double> values_of(const at::Tensor& t) {
    const at::Tensor d = t.to(at::kDouble).contiguous();
    return std::vector<double>(d.data_ptr<double>(), d.data_ptr<double>() + d.numel());
}

// Labels compared as one text, so a mismatch names all three.
inline std::string labels_of(const QueltTensor& v) {
    return std::string(quelt::ml_core::enum_name(v.order)) + "/" +
           std::string(quelt::ml_core::enum_name(v.color_format)) + "/" +
           std::string(quelt::ml_core::enum_name(v.value_range));
}

inline void expect_values_near(const at::Tensor& t, const std::vector<double>& expected, double tolerance) {
    const auto actual = values_of(t);
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) EXPECT_NEAR(actual[i], expected[i], tolerance) << "element " << i;
}

// Lets debug-level messages through for the life of the object.
class VerboseLog {
public:
    VerboseLog() : previous_(quelt::Logging::logger.getLoggingLevel()) {
        quelt::Logging::logger.setLoggingLevel(spdlog::level::trace);
    }
    ~VerboseLog() { quelt::Logging::logger.setLoggingLevel(previous_); }

private:
    spdlog::level::level_enum previous_;
};

}  // namespace quelt_test
