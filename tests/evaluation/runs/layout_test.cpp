// Runs of the layout, type, device, joining and indexing operations.
#include "tests/evaluation/runs/run_test_support.hpp"

namespace quelt_test {
namespace {

using quelt::Int64List;

// A white pixel in RGB, 0..1.
NodePtr white() {
    return given({1, 1, 1}, {1, 3, 1, 1}, OrderEnum::BCHW, ColorFormatEnum::RGB, ValueRangeEnum::ZERO_TO_ONE);
}
// [[1, 2, 3], [4, 5, 6]] in order HW.
NodePtr plane() { return given({1, 2, 3, 4, 5, 6}, {2, 3}, OrderEnum::HW, ColorFormatEnum::R); }
constexpr const char* kPlane = "HW/R/UNKNOWN_VALUE_RANGE";

TEST(LayoutRuns, Values) {
    using namespace quelt;
    const std::vector<TensorCase> cases = {
        {"to type", [] { return std::make_shared<ToTypeOp>(given({1.7f, -2.5f}, {2}, OrderEnum::C), DataTypeEnum::INT_32); },
         {2}, {1, -2}, DataTypeEnum::INT_32, "C/ARBITRARY_CHANNELS/UNKNOWN_VALUE_RANGE"},
        {"to device", [] { return std::make_shared<ToDeviceOp>(plane(), DeviceEnum::CPU); }, {2, 3},
         {1, 2, 3, 4, 5, 6}, DataTypeEnum::FLOAT_32, kPlane},
        {"to value range",
         [] {
             return std::make_shared<ToValueRangeOp>(
                 given({0.5f}, {1}, OrderEnum::C, ColorFormatEnum::R, ValueRangeEnum::ZERO_TO_ONE),
                 ValueRangeEnum::ZERO_TO_255);
         },
         {1}, {127.5}, DataTypeEnum::FLOAT_32, "C/R/ZERO_TO_255"},
        {"to Lab without norms: 100, 50, 110", [] { return std::make_shared<ToColorOp>(white(), ColorFormatEnum::LAB); },
         {1, 3, 1, 1}, {0.5, 0, 0}, DataTypeEnum::FLOAT_32, "BCHW/LAB/ZERO_TO_ONE", 1e-3},
        {"to Lab with the same norms given",
         [] { return std::make_shared<ToColorOp>(white(), ColorFormatEnum::LAB, ml_core::LAB_NORMS{100, 50, 110}); },
         {1, 3, 1, 1}, {0.5, 0, 0}, DataTypeEnum::FLOAT_32, "BCHW/LAB/ZERO_TO_ONE", 1e-3},
        {"to Lab with other norms",
         [] { return std::make_shared<ToColorOp>(white(), ColorFormatEnum::LAB, ml_core::LAB_NORMS{50, 0, 1}); },
         {1, 3, 1, 1}, {2.0, 0, 0}, DataTypeEnum::FLOAT_32, "BCHW/LAB/ZERO_TO_ONE", 1e-2},
        {"ensure order",
         [] {
             return std::make_shared<EnsureOrderOp>(given({1, 2, 3, 4}, {1, 2, 1, 2}, OrderEnum::BCHW), OrderEnum::BHWC);
         },
         {1, 1, 2, 2}, {1, 3, 2, 4}, DataTypeEnum::FLOAT_32, "BHWC/ARBITRARY_CHANNELS/UNKNOWN_VALUE_RANGE"},
        {"prepare for host copy: bytes, BHWC, 0..255",
         [] {
             return std::make_shared<PrepareForHostCopyOP>(
                 given({1, 0.5f, 0, 0, 1, 0.2f}, {1, 3, 1, 2}, OrderEnum::BCHW, ColorFormatEnum::RGB,
                       ValueRangeEnum::ZERO_TO_ONE),
                 DataTypeEnum::QUELT_BYTE, ColorFormatEnum::BGR, OrderEnum::BHWC, ValueRangeEnum::ZERO_TO_255,
                 DeviceEnum::CPU);
         },
         {1, 1, 2, 3}, {255, 0, 255, 51, 0, 127}, DataTypeEnum::QUELT_BYTE, "BHWC/BGR/ZERO_TO_255"},
        {"view", [] { return std::make_shared<ViewOp>(plane(), Int64List{3, 2}, OrderEnum::HW, ColorFormatEnum::A); },
         {3, 2}, {1, 2, 3, 4, 5, 6}, DataTypeEnum::FLOAT_32, "HW/A/UNKNOWN_VALUE_RANGE"},
        {"repeat with a colour format",
         [] { return std::make_shared<RepeatOp>(plane(), Int64List{2, 1}, ColorFormatEnum::RGB); }, {4, 3},
         {1, 2, 3, 4, 5, 6, 1, 2, 3, 4, 5, 6}, DataTypeEnum::FLOAT_32, "HW/RGB/UNKNOWN_VALUE_RANGE"},
        {"clone", [] { return std::make_shared<CloneOp>(plane()); }, {2, 3}, {1, 2, 3, 4, 5, 6},
         DataTypeEnum::FLOAT_32, kPlane},
        {"contiguous", [] { return std::make_shared<ContiguousOp>(plane()); }, {2, 3}, {1, 2, 3, 4, 5, 6},
         DataTypeEnum::FLOAT_32, kPlane},
        {"flip a dimension", [] { return std::make_shared<FlipOp>(plane(), 0); }, {2, 3}, {4, 5, 6, 1, 2, 3},
         DataTypeEnum::FLOAT_32, kPlane},
        {"flip from the end", [] { return std::make_shared<FlipOp>(plane(), -1); }, {2, 3}, {3, 2, 1, 6, 5, 4},
         DataTypeEnum::FLOAT_32, kPlane},
        {"flip left-right",
         [] { return std::make_shared<FlipLROp>(given({1, 2, 3, 4, 5, 6}, {1, 2, 1, 3}, OrderEnum::BCHW)); },
         {1, 2, 1, 3}, {3, 2, 1, 6, 5, 4}, DataTypeEnum::FLOAT_32, "BCHW/ARBITRARY_CHANNELS/UNKNOWN_VALUE_RANGE"},
        {"neighbours of indices",
         [] {
             const QueltTensor indices(at::tensor({3, 7}, at::kLong).view({2, 1}), OrderEnum::BC,
                                       ColorFormatEnum::ARBITRARY_CHANNELS, ValueRangeEnum::UNKNOWN_VALUE_RANGE);
             return std::make_shared<ExpandOneDimNeighboursOp>(given(indices), 1);
         },
         {6}, {2, 3, 4, 6, 7, 8}, DataTypeEnum::INT_64, "BC/ARBITRARY_CHANNELS/UNKNOWN_VALUE_RANGE"},
        {"grid sample at the centre: the mean of four pixels",
         [] {
             return std::make_shared<GridSampleOp>(given({1, 2, 3, 4}, {1, 1, 2, 2}, OrderEnum::BCHW),
                                                   given({0, 0}, {1, 1, 1, 2}, OrderEnum::BHWC));
         },
         {1, 1, 1, 1}, {2.5}, DataTypeEnum::FLOAT_32, "BCHW/ARBITRARY_CHANNELS/UNKNOWN_VALUE_RANGE", 1e-6},
        {"bracket index: the order loses its first letter", [] { return std::make_shared<BracketsIndexOp>(plane(), 1); },
         {3}, {4, 5, 6}, DataTypeEnum::FLOAT_32, "W/R/UNKNOWN_VALUE_RANGE"},
        {"bracket index from the end", [] { return std::make_shared<BracketsIndexOp>(plane(), -2); }, {3},
         {1, 2, 3}, DataTypeEnum::FLOAT_32, "W/R/UNKNOWN_VALUE_RANGE"},
        {"cat: type, device, order and range of the first",
         [] {
             const QueltTensor ints(at::tensor({3}, at::kInt).view({1, 1}), OrderEnum::BC, ColorFormatEnum::R,
                                    ValueRangeEnum::ZERO_TO_255);
             return std::make_shared<CatOp>(
                 NodeList{given({0.25f, 0.5f}, {1, 2}, OrderEnum::BC, ColorFormatEnum::RGB, ValueRangeEnum::ZERO_TO_ONE),
                          given(ints)},
                 1);
         },
         {1, 3}, {0.25, 0.5, 3.0 / 255.0}, DataTypeEnum::FLOAT_32, "BC/RGB/ZERO_TO_ONE", 1e-6},
        {"cat with a colour format",
         [] { return std::make_shared<CatOp>(NodeList{plane(), plane()}, 0, ColorFormatEnum::AB); }, {4, 3},
         {1, 2, 3, 4, 5, 6, 1, 2, 3, 4, 5, 6}, DataTypeEnum::FLOAT_32, "HW/AB/UNKNOWN_VALUE_RANGE"},
    };
    for (const TensorCase& c : cases) expect_case(c);
}

TEST(LayoutRuns, TensorList) {
    const NodeOp::RunResult result = run_graph(std::make_shared<quelt::MakeTensorListOp>(plane()));
    EXPECT_EQ(result.first, ReturnCode::OK);
    ASSERT_EQ(describe(result.second), "tensors 1");
    const QueltTensor& only = std::get<2>(result.second.variant())[0];
    EXPECT_EQ(values_of(only.tensor), (std::vector<double>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(labels_of(only), kPlane);
}

TEST(LayoutRuns, Refusals) {
    // Inputs not described as tensors leave the checks to the run.
    const QueltTensor flat(floats({1, 2, 3, 4}, {2, 2}), OrderEnum::HW, ColorFormatEnum::R,
                           ValueRangeEnum::UNKNOWN_VALUE_RANGE);
    expect_run_refused(std::make_shared<quelt::FlipOp>(given_undescribed(flat), 2),
                       "flip dimension 2 is outside the 2 dimensions of the input");
    expect_run_refused(std::make_shared<quelt::BracketsIndexOp>(plane(), 2),
                       "bracket index 2 is outside the first dimension of size 2");
    expect_run_refused(std::make_shared<quelt::BracketsIndexOp>(plane(), -3),
                       "bracket index -3 is outside the first dimension of size 2");
    expect_run_refused(std::make_shared<quelt::ExpandOneDimNeighboursOp>(plane(), -1),
                       "neighbour count must be 0 or more, got -1");
}

// The repeat counts must match the input's dimensions when the node is built.
TEST(LayoutRuns, RepeatSizesCheckedAtConstruction) {
    const NodePtr image = given({1, 2, 3, 4}, {1, 1, 2, 2}, OrderEnum::BCHW);
    const auto lines = expect_refusal<quelt::ml_core::QueltError>(
        [&] { std::make_shared<quelt::RepeatOp>(image, Int64List{2, 2}, ColorFormatEnum::RGB); },
        "repeat op sizes error");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "repeat op sizes error");
    VerboseLog trace;
    quelt::Logging::CaptureLog capture;
    std::make_shared<quelt::RepeatOp>(image, Int64List{1, 1, 2, 2}, ColorFormatEnum::RGB);
    EXPECT_TRUE(capture.contains("(1, 1, 2, 2, ) 4"));
}

}  // namespace
}  // namespace quelt_test
