// Helpers of the operation run tests: inputs with a given value, evaluation of a small graph
// through the graph evaluator, and readable forms of node values.
#pragma once

#include <ATen/core/Tensor.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include "tensor/quelt_ivalue.hpp"
#include "quelt/core/error.hpp"
#include "quelt/evaluation/graph_evaluator.hpp"
#include "quelt/ops/nodes.hpp"
#include "tests/tensor/tensor_test_support.hpp"

namespace quelt_test {

using quelt::NodeList;
using quelt::NodeOp;
using quelt::NodePtr;
using quelt::ml_core::QueltIValue;
using quelt::ml_core::ReturnCode;

// A node that already holds `value`, described as a tensor of its sizes and labels (so the
// descriptor rules of its parents see what the run will get).
inline NodePtr given(const QueltTensor& value) {
    std::vector<std::int64_t> sizes = sizes_of(value);
    if (sizes.empty()) sizes = {1};
    auto node = std::make_shared<quelt::ZerosOp>(sizes, value.order, DeviceEnum::CPU,
                                                 quelt::ml_core::get_data_type(value.tensor), value.color_format);
    node->result = std::make_shared<QueltIValue>(value);
    return node;
}

// A float tensor value with these labels.
inline NodePtr given(std::vector<float> values, std::vector<std::int64_t> sizes, OrderEnum order,
                     ColorFormatEnum color = ColorFormatEnum::ARBITRARY_CHANNELS,
                     ValueRangeEnum range = ValueRangeEnum::UNKNOWN_VALUE_RANGE) {
    return given(QueltTensor(floats(std::move(values), std::move(sizes)), order, color, range));
}

// A node holding `value` whose descriptor says nothing about tensors (like a model output
// before its binding), so only the run can check what it gets.
inline NodePtr given_undescribed(const QueltTensor& value) {
    auto node = std::make_shared<quelt::FromIntOp>(0);
    node->result = std::make_shared<QueltIValue>(value);
    return node;
}

// What evaluating a graph through the evaluator's public path gave: its code, the root's
// held value (none when it holds nothing) and, for a tensor root, the raw memory handed out.
struct Evaluated {
    ReturnCode code;
    QueltIValue value;
    std::shared_ptr<quelt::RawMemoryObject> memory;
};

inline Evaluated evaluate_graph(const NodePtr& node) {
    quelt::computation_graph::GraphEvaluator evaluator(std::make_shared<quelt::ops::BaseOp>(node));
    auto [code, memory] = evaluator.evaluateToRawMemory();
    return {code, node->has_result() ? node->get_result() : QueltIValue(nullptr), memory};
}

// The graph evaluated as a run result: the root's value with OK when it holds one (the raw
// memory form refuses only roots that are not tensors), else the evaluator's code.
inline NodeOp::RunResult run_graph(const NodePtr& node) {
    Evaluated evaluated = evaluate_graph(node);
    if (node->has_result()) return {ReturnCode::OK, evaluated.value};
    return {evaluated.code, evaluated.value};
}

// The raw memory of a tensor root holds the tensor's elements densely, labelled as the value is.
inline void expect_memory_of(const quelt::RawMemoryObject& memory, const QueltTensor& value) {
    EXPECT_EQ(memory.get_memory_sizes(), sizes_of(value));
    EXPECT_EQ(memory.get_type(), quelt::ml_core::get_data_type(value.tensor));
    EXPECT_EQ(memory.get_order(), value.order);
    EXPECT_EQ(memory.get_color_format(), value.color_format);
    EXPECT_EQ(memory.get_value_range(), value.value_range);
    const at::Tensor dense = value.tensor.contiguous();
    ASSERT_EQ(memory.get_memory_size(), static_cast<std::int64_t>(dense.numel() * dense.element_size()));
    EXPECT_EQ(std::memcmp(memory.get_data_ptr(), dense.data_ptr(), static_cast<std::size_t>(memory.get_memory_size())),
              0);
}

// The tensor a graph gives; fails the test when the run does not end OK with a tensor.
inline QueltTensor tensor_of(const NodePtr& node) {
    const Evaluated evaluated = evaluate_graph(node);
    EXPECT_EQ(evaluated.code, ReturnCode::OK);
    EXPECT_TRUE(evaluated.value.is_tensor()) << "value of kind " << evaluated.value.index();
    if (!evaluated.value.is_tensor()) return QueltTensor();
    const QueltTensor value = evaluated.value.get_tensor();
    EXPECT_TRUE(evaluated.memory != nullptr);
    if (evaluated.memory) expect_memory_of(*evaluated.memory, value);
    return value;
}

// "int 7", "double 0.5", "bool 1", "list [1, -2]", "device 0", "none", "text hi", "tensors 2",
// "tensor": the kind of a value and, for plain values, the value.
inline std::string describe(const QueltIValue& value) {
    const auto& v = value.variant();
    switch (value.index()) {
        case 0: return "tensor";
        case 1: return "device " + std::to_string(static_cast<int>(std::get<1>(v)));
        case 2: return "tensors " + std::to_string(std::get<2>(v).size());
        case 4: return "int " + std::to_string(value.get_int());
        case 5: {
            std::ostringstream text;
            text << "double " << value.get_double();
            return text.str();
        }
        case 6: return "bool " + std::to_string(value.get_bool());
        case 7: return "text " + value.get_string();
        case 8: return "none";
        case 9: return "list " + quelt::ml_core::int_list_text(value.get_int_list());
        default: return "kind " + std::to_string(value.index());
    }
}

// One case of a table of tensor-valued runs: the graph, then what its tensor must be. Values
// are compared within `tolerance` (exact by default); `check` adds what the columns cannot say.
struct TensorCase {
    std::string name;
    std::function<NodePtr()> make;
    std::vector<std::int64_t> sizes;
    std::vector<double> values;  // all elements in row-major order; empty: not compared
    DataTypeEnum type;
    std::string labels;  // order/colour/range
    double tolerance = 0.0;
    std::function<void(const QueltTensor&)> check = nullptr;
};

inline void expect_case(const TensorCase& c) {
    SCOPED_TRACE(c.name);
    const QueltTensor value = tensor_of(c.make());
    ASSERT_TRUE(value.tensor.defined());
    EXPECT_EQ(sizes_of(value), c.sizes);
    EXPECT_EQ(quelt::ml_core::get_data_type(value.tensor), c.type);
    EXPECT_EQ(labels_of(value), c.labels);
    if (!c.values.empty()) expect_values_near(value.tensor, c.values, c.tolerance);
    if (c.check) c.check(value);
}

// Expects evaluating the graph to raise QueltError with `text`, and the text logged at error
// level (the evaluator adds its own line naming the node).
inline void expect_run_refused(const NodePtr& node, const std::string& text) {
    const std::vector<std::string> lines =
        expect_refusal<quelt::ml_core::QueltError>([&] { evaluate_graph(node); }, text);
    EXPECT_NE(std::find(lines.begin(), lines.end(), text), lines.end()) << "not logged: " << text;
}

}  // namespace quelt_test
