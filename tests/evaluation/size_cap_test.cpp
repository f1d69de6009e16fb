// The size cap on one node's memory: a node above it is refused before it runs, with a text that
// names the operation, the sizes and the cap; the cap can be set for the process; its default
// fits the memory the process can use.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "quelt/core/error.hpp"
#include "quelt/core/size_cap.hpp"
#include "quelt/evaluation/graph_evaluator.hpp"
#include "quelt/logging.hpp"
#include "quelt/ops/handles.hpp"
#include "quelt/ops/nodes.hpp"
#include "tests/core/refusal.hpp"
#include "tests/temp_folder.hpp"

namespace {

namespace ml_core = quelt::ml_core;
namespace ops = quelt::ops;
using ml_core::ColorFormatEnum;
using ml_core::DataTypeEnum;
using ml_core::DeviceEnum;
using ml_core::OrderEnum;
using ml_core::ReturnCode;
using quelt::computation_graph::GraphEvaluator;
using Sizes = std::vector<std::int64_t>;

// Sets the process's cap for the life of the object, then restores the default.
struct CapFor {
    explicit CapFor(std::int64_t bytes) { quelt::set_result_size_cap(bytes); }
    ~CapFor() { quelt::set_result_size_cap(0); }
};

ops::OpHandle zeros(Sizes sizes, DataTypeEnum type = DataTypeEnum::FLOAT_32) {
    return std::make_shared<ops::ZerosOp>(std::move(sizes), OrderEnum::BCHW, DeviceEnum::CPU, type,
                                          ColorFormatEnum::RGB);
}

// The text of the refusal that evaluating `root` to raw memory raises; empty when none.
std::string refusal(const ops::OpHandle& root) {
    GraphEvaluator evaluator(root);
    try {
        evaluator.evaluateToRawMemory();
    } catch (const ml_core::MessageToUserException& error) {
        return error.what();
    }
    return "";
}

TEST(SizeCap, ANodeAboveTheCapIsRefusedWithItsSizesAndTheCap) {
    struct Case {
        const char* name;
        std::function<ops::OpHandle()> graph;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"an inner node's result",
         [] {
             return std::make_shared<ops::AddOp>(zeros({1, 1, 1024, 1024}), 1.0);
         },
         "ZerosOp needs 4194304 bytes, more than the size cap of 1048576 bytes: 4194304 for its result "
         "[1, 1, 1024, 1024] FLOAT_32"},
        {"the root's result with the copy handed out",
         [] {
             return zeros({1, 1, 512, 512});
         },
         "ZerosOp needs 2097152 bytes, more than the size cap of 1048576 bytes: 1048576 for its result "
         "[1, 1, 512, 512] FLOAT_32, 1048576 for the copy handed out"},
        {"a blur's taps",
         [] {
             return std::make_shared<ops::AddOp>(std::make_shared<ops::GaussianBlurOp>(zeros({1, 3, 8, 8}), 1001), 1.0);
         },
         "GaussianBlurOp needs 4064912 bytes, more than the size cap of 1048576 bytes: 768 for its result "
         "[1, 3, 8, 8] FLOAT_32, 4064144 of working memory"},
        {"a byte image resized in floats",
         [] {
             return std::make_shared<ops::Interpolate2DOp>(zeros({1, 3, 8, 8}, DataTypeEnum::QUELT_BYTE), 256, 256,
                                                           ml_core::Interpolation::BILINEAR, false, false);
         },
         "Interpolate2DOp needs 1180416 bytes, more than the size cap of 1048576 bytes: 196608 for its result "
         "[1, 3, 256, 256] QUELT_BYTE, 787200 of working memory, 196608 for the copy handed out"},
        {"a text canvas", [] { return std::make_shared<ops::WriteTextOp>("a", 400, 200); },
         "WriteTextOp needs 1200000 bytes, more than the size cap of 1048576 bytes: 240000 for its result "
         "[1, 3, 200, 400] QUELT_BYTE, 720000 of working memory, 240000 for the copy handed out"},
    };
    const CapFor cap(1 << 20);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        quelt::Logging::CaptureLog log;
        EXPECT_EQ(refusal(c.graph()), c.text);
        EXPECT_TRUE(log.contains(c.text, spdlog::level::err));
    }
}

// The refused node has not run; with the cap raised, the same evaluator runs it. A result and its
// copy of exactly the cap pass.
TEST(SizeCap, ARefusedNodeRunsOnceTheCapAllowsIt) {
    const ops::OpHandle root = zeros({1, 1, 256, 256});
    GraphEvaluator evaluator(root);
    {
        const CapFor cap(2 * 262144 - 1);
        EXPECT_THROW(evaluator.evaluateToRawMemory(), ml_core::MessageToUserException);
        EXPECT_EQ(std::dynamic_pointer_cast<quelt::NodeOp>(root->node)->result, nullptr);
    }
    const CapFor cap(2 * 262144);
    const auto [code, memory] = evaluator.evaluateToRawMemory();
    EXPECT_EQ(code, ReturnCode::OK);
    ASSERT_TRUE(memory);
    EXPECT_EQ(memory->get_memory_size(), 262144);
}

TEST(SizeCap, TheSetterTakesBytesAndZeroOrLessRestoresTheDefault) {
    const std::int64_t fallback = quelt::default_result_size_cap();
    EXPECT_EQ(quelt::result_size_cap(), fallback);
    for (const std::int64_t bytes : {std::int64_t{12345}, std::int64_t{1} << 40}) {
        quelt::set_result_size_cap(bytes);
        EXPECT_EQ(quelt::result_size_cap(), bytes);
    }
    for (const std::int64_t restore : {std::int64_t{0}, std::int64_t{-5}}) {
        quelt::set_result_size_cap(1000);
        quelt::set_result_size_cap(restore);
        EXPECT_EQ(quelt::result_size_cap(), fallback);
    }
}

// Reading an image file holds its decoded colour bytes and their float copy at once: a file whose
// read would pass the cap is refused while the node is built, from the header for the forms the
// engine reads headers of and after the decode for the others (Sun raster here), before the float
// copy is made. A read of exactly the cap passes, and gives the pixels OpenCV decodes.
TEST(SizeCap, AnImageFileWhoseReadWouldPassTheCapIsRefusedWhenTheNodeIsBuilt) {
    cv::Mat picture(80, 100, CV_8UC3);
    cv::randu(picture, 0, 256);
    // 100 x 80 pixels: 24000 decoded bytes, 96000 for their float copy.
    constexpr std::int64_t kRead = 120000;
    for (const char* extension : {".png", ".jpg", ".webp", ".ras"}) {
        SCOPED_TRACE(extension);
        const std::string path = quelt::test::temp_folder() + "picture" + extension;
        ASSERT_TRUE(cv::imwrite(path, picture));
        {
            const CapFor cap(kRead - 1);
            const std::vector<std::string> logged = quelt_test::expect_refusal<ml_core::MessageToUserException>(
                [&] { ops::FromImageFileOp node(path); },
                "FromImageFileOp needs 120000 bytes to read image file \"" + path +
                    "\" of 100 x 80 pixels, more than the size cap of 119999 bytes: 24000 for the decoded pixels, "
                    "96000 for their float copy");
            EXPECT_EQ(logged.size(), 1u);
        }
        const CapFor cap(kRead);
        const ops::OpHandle node = std::make_shared<ops::FromImageFileOp>(path);
        const cv::Mat decoded = cv::imread(path, cv::IMREAD_COLOR);
        cv::Mat expected;
        cv::cvtColor(decoded, expected, cv::COLOR_BGR2RGB);
        expected.convertTo(expected, CV_32F, 1.0 / 255.0);
        const cv::Mat& kept = std::dynamic_pointer_cast<quelt::FromImageFileOp>(node->node)->params.mat.value;
        ASSERT_EQ(kept.type(), CV_32FC3);
        EXPECT_EQ(cv::norm(kept, expected, cv::NORM_INF), 0.0);
    }
}

// Physical memory as the kernel reports it, in bytes.
std::int64_t memory_total() {
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    std::int64_t kib = 0;
    while (meminfo >> key >> kib)
        if (key == "MemTotal:") return kib * 1024;
    return 0;
}

// A quarter of physical memory, or of the address-space limit when that is lower (in a child,
// which sets the limit).
TEST(SizeCap, TheDefaultIsAQuarterOfTheMemoryTheProcessCanUse) {
    const std::int64_t physical = memory_total();
    ASSERT_GT(physical, 0);
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_AS, &limit), 0);
    if (limit.rlim_cur == RLIM_INFINITY) EXPECT_EQ(quelt::default_result_size_cap(), physical / 4);
    const std::int64_t address_space = std::int64_t{3} << 30;
    const pid_t child = fork();
    if (child == 0) {
        const rlimit lower{static_cast<rlim_t>(address_space), static_cast<rlim_t>(address_space)};
        const bool limited = setrlimit(RLIMIT_AS, &lower) == 0;
        const std::int64_t expected = std::min(physical, address_space) / 4;
        _exit(limited && quelt::default_result_size_cap() == expected ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
