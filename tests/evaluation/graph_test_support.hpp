// Nodes with scripted runs for the evaluator's tests: they count their runs, list the
// children they are given and hash their label and children like an operation node.
#pragma once

#include <ATen/core/Tensor.h>
#include <ATen/ops/full.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "evaluation/graph_evaluator_impl.hpp"
#include "tensor/quelt_ivalue.hpp"
#include "quelt/core/progress.hpp"
#include "quelt/ops/base_op.hpp"
#include "tests/core/refusal.hpp"

namespace quelt_test {

using quelt::NodeOp;
using quelt::ml_core::QueltHash;
using quelt::ml_core::QueltIValue;
using quelt::ml_core::QueltTensor;
using quelt::ml_core::ReturnCode;

struct FakeNode : NodeOp {
    using Body = std::function<RunResult(FakeNode&)>;

    std::string label;
    std::vector<std::shared_ptr<NodeOp>> children;
    Body body;
    bool fetcher = false;
    int runs = 0;

    RunResult run() override {
        ++runs;
        return body ? body(*this) : RunResult{ReturnCode::OK, QueltIValue(1)};
    }
    std::vector<std::shared_ptr<NodeOp>> get_eval_children() override { return children; }
    bool is_fetcher() override { return fetcher; }
    QueltHash hash() override {
        QueltHash h;
        QueltHash::mix_string_into_hash(h, label);
        for (const auto& child : children)
            if (child) child->hash().mix_into_hash(h);
        return h;
    }
};

inline QueltTensor float_tensor(double value) {
    return QueltTensor(at::full({1}, value, at::kFloat), quelt::ml_core::OrderEnum::W,
                       quelt::ml_core::ColorFormatEnum::ARBITRARY_CHANNELS,
                       quelt::ml_core::ValueRangeEnum::UNKNOWN_VALUE_RANGE);
}

inline double number_of(const QueltIValue& value) { return value.get_tensor().tensor.item<double>(); }

// A source of one number.
inline std::shared_ptr<FakeNode> source(const std::string& label, double value = 1.0) {
    auto node = std::make_shared<FakeNode>();
    node->label = label;
    node->body = [value](FakeNode&) { return NodeOp::RunResult{ReturnCode::OK, QueltIValue(float_tensor(value))}; };
    return node;
}

// The sum of its children's numbers (every child must hold its result).
inline std::shared_ptr<FakeNode> sum(const std::string& label, std::vector<std::shared_ptr<NodeOp>> children) {
    auto node = std::make_shared<FakeNode>();
    node->label = label;
    node->children = std::move(children);
    // Parents built from operation classes see the first child's descriptor.
    if (!node->children.empty() && node->children.front()) node->descriptor = node->children.front()->descriptor;
    node->body = [](FakeNode& self) {
        double total = 0;
        for (const QueltIValue& value : NodeOp::collect_results(self.children)) total += number_of(value);
        return NodeOp::RunResult{ReturnCode::OK, QueltIValue(float_tensor(total))};
    };
    return node;
}

inline std::shared_ptr<quelt::ops::BaseOp> handle_of(const std::shared_ptr<NodeOp>& node) {
    return std::make_shared<quelt::ops::BaseOp>(node);
}

// Records every progress report; cancels when asked to at a given check.
class RecordingCallback : public quelt::ml_core::ProgressCallback {
public:
    // Cancels at check number `cancel_at` (1 = the first check); 0 never cancels.
    explicit RecordingCallback(int cancel_at = 0) : cancel_at_(cancel_at) {}
    bool should_cancel() override { return ++checks == cancel_at_; }
    void on_progress() override { reports.push_back(get_nodes_processed()); }

    int checks = 0;
    std::vector<std::tuple<int, int>> reports;

private:
    int cancel_at_;
};

}  // namespace quelt_test
