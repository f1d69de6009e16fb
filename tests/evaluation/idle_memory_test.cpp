// The block pool under whole evaluations: results, working tensors, raw memory handed out and the
// matrix a FromCVMatOp node copies all take their blocks from it and all give them back; at most
// the idle limit waits idle; the end of the last QueltWorld gives every idle block back.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>

#include "core/block_pool.hpp"
#include "quelt/core/idle_memory.hpp"
#include "quelt/evaluation/graph_evaluator.hpp"
#include "quelt/ops/handles.hpp"
#include "quelt/workload_management/world.hpp"

namespace {

namespace ml_core = quelt::ml_core;
namespace ops = quelt::ops;
using ml_core::block_pool_figures;
using quelt::computation_graph::GraphEvaluator;
using quelt::workload_management::QueltWorld;

constexpr std::size_t kMiB = std::size_t{1} << 20;

class IdleMemory : public ::testing::Test {
protected:
    // Every release is measured against the limit at once.
    void SetUp() override {
        ml_core::set_idle_grace(std::chrono::milliseconds(0));
        ml_core::release_idle_blocks();
    }
    void TearDown() override {
        quelt::set_idle_memory_limit(-1);
        ml_core::set_idle_grace(ml_core::kIdleGrace);
        ml_core::release_idle_blocks();
    }
};

cv::Mat byte_image(int height) {
    cv::Mat image(height, height * 16 / 9, CV_8UC3);
    cv::randu(image, 0, 256);
    return image;
}

// FromCVMatOp -> floats -> a 5-tap blur, evaluated to raw memory that is dropped at once.
void evaluate_and_drop(const cv::Mat& image) {
    const ops::OpHandle source = std::make_shared<ops::FromCVMatOp>(image);
    const ops::OpHandle floats = std::make_shared<ops::ToTypeOp>(source, ml_core::DataTypeEnum::FLOAT_32);
    GraphEvaluator evaluator(std::make_shared<ops::GaussianBlurOp>(floats, 5));
    const auto result = evaluator.evaluateToRawMemory();
    ASSERT_EQ(result.first, ml_core::ReturnCode::OK);
    ASSERT_TRUE(result.second);
}

TEST_F(IdleMemory, EvaluationsKeepAtMostTheLimitIdleAndTheLastWorldGivesEveryBlockBack) {
    const std::size_t taken = block_pool_figures().taken_bytes;
    std::optional<QueltWorld> outer(std::in_place);
    {
        const QueltWorld inner;
        quelt::set_idle_memory_limit(static_cast<std::int64_t>(12 * kMiB));
        // Float results of 6, 12 and 26 MiB beside their byte matrices.
        for (const int height : {480, 720, 1080, 480}) {
            evaluate_and_drop(byte_image(height));
            EXPECT_LE(block_pool_figures().idle_bytes, 12 * kMiB) << "after an image of height " << height;
            EXPECT_EQ(block_pool_figures().taken_bytes, taken) << "after an image of height " << height;
        }
        quelt::set_idle_memory_limit(static_cast<std::int64_t>(512 * kMiB));
        evaluate_and_drop(byte_image(1080));
        EXPECT_GE(block_pool_figures().idle_bytes, 26 * kMiB) << "the blocks wait for the next image of this size";
    }
    EXPECT_GE(block_pool_figures().idle_bytes, 26 * kMiB) << "a world that is not the last keeps them";
    outer.reset();
    EXPECT_EQ(block_pool_figures().idle_bytes, 0u);
    EXPECT_EQ(block_pool_figures().taken_bytes, taken);
}

// The node keeps a copy in a pooled block for as long as it lives: the caller's later writes do
// not reach it, and the block comes back with the node. Small matrices are copied all the same.
TEST_F(IdleMemory, AMatrixNodeKeepsItsCopyInAPooledBlock) {
    cv::Mat wide(1100, 1100, CV_32FC1);
    cv::randu(wide, 0.0f, 1.0f);
    const struct {
        const char* name;
        std::function<cv::Mat()> matrix;
        bool pooled;
    } cases[] = {
        {"continuous, 4 MiB", [] { return cv::Mat(1024, 1024, CV_32FC1, cv::Scalar(0.25f)); }, true},
        {"a region of a larger matrix", [&] { return wide(cv::Rect(10, 20, 1024, 1000)); }, true},
        {"small", [] { return cv::Mat(8, 8, CV_32FC1, cv::Scalar(0.5f)); }, false},
    };
    for (const auto& c : cases) {
        cv::Mat source = c.matrix();
        const cv::Mat expected = source.clone();
        const std::size_t taken = block_pool_figures().taken_bytes;
        ops::OpHandle node = std::make_shared<ops::FromCVMatOp>(source);
        EXPECT_EQ(block_pool_figures().taken_bytes > taken, c.pooled) << c.name;
        source.setTo(cv::Scalar(-1.0f));
        {
            GraphEvaluator evaluator(node);
            const auto result = evaluator.evaluateToRawMemory();
            ASSERT_EQ(result.first, ml_core::ReturnCode::OK) << c.name;
            ASSERT_EQ(result.second->get_memory_size(), static_cast<std::int64_t>(expected.total() * sizeof(float)));
            EXPECT_EQ(std::memcmp(result.second->get_data_ptr(), expected.data, expected.total() * sizeof(float)), 0)
                << c.name;
        }
        node.reset();
        EXPECT_EQ(block_pool_figures().taken_bytes, taken) << c.name;
    }
}

}  // namespace
