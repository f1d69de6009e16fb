// Runs of the arithmetic, comparison, reduction and normalisation operations.
#include <cmath>

#include "tests/evaluation/runs/run_test_support.hpp"

namespace quelt_test {
namespace {

using quelt::Param;

// x = [-1.5, 0.2, 0.7, 2.0] in order C, labelled ZERO_TO_ONE.
NodePtr x() {
    // Two of the values, -1.5 and 2.0, lie outside the labelled range. An operation that clamped
    // to the label on its own account would show in the expected numbers.
    return given({-1.5f, 0.2f, 0.7f, 2.0f}, {4}, OrderEnum::C, ColorFormatEnum::R, ValueRangeEnum::ZERO_TO_ONE);
}
// Unlike x(), this operand gets no colour format or value range. Where a case expects kX, the
// labels of the first operand have won over those of the second.
NodePtr ones4() { return given({1, 1, 1, 1}, {4}, OrderEnum::C); }

// Order, colour format and value range joined as the cases expect them, for operations that leave
// the labels of x() as they are.
constexpr const char* kX = "C/R/ZERO_TO_ONE";
// Needed because 0.2 and 0.7 have no exact float form, while the expected values are written as
// doubles. Entries without a tolerance use the default of TensorCase.
constexpr double kF = 1e-6;  // float rounding of the inputs

TEST(ArithmeticRuns, Values) {
    using namespace quelt;
    // An entry gives a name, a builder for the node, then the expected sizes, values, element type
    // and labels, and last an optional tolerance. Empty sizes stand for a tensor without
    // dimensions that still holds one value, as the maximum, minimum and mean give.
    const std::vector<TensorCase> cases = {
        {"add node",
         [] { return std::make_shared<AddOp>(x(), ones4()); },
         {4},
         {-0.5, 1.2, 1.7, 3.0},
         DataTypeEnum::FLOAT_32,
         kX,
         kF},
        {"add float",
         [] { return std::make_shared<AddOp>(x(), 0.5f); },
         {4},
         {-1.0, 0.7, 1.2, 2.5},
         DataTypeEnum::FLOAT_32,
         kX,
         kF},
        {"add double",
         [] { return std::make_shared<AddOp>(x(), 1.0); },
         {4},
         {-0.5, 1.2, 1.7, 3.0},
         DataTypeEnum::FLOAT_32,
         kX,
         kF},
        {"add int: a float tensor stays float",
         [] { return std::make_shared<AddOp>(x(), std::int32_t{3}); },
         {4},
         {1.5, 3.2, 3.7, 5.0},
         DataTypeEnum::FLOAT_32,
         kX,
         kF},
        {"add with a range: relabelled, values only shifted",
         [] { return std::make_shared<AddOp>(x(), 1.0, ml_core::ValueRangeEnum::IMAGENET); },
         {4},
         {-0.5, 1.2, 1.7, 3.0},
         DataTypeEnum::FLOAT_32,
         "C/R/IMAGENET",
         kF},
        {"sub node",
         [] { return std::make_shared<SubOp>(x(), ones4()); },
         {4},
         {-2.5, -0.8, -0.3, 1.0},
         DataTypeEnum::FLOAT_32,
         kX,
         kF},
        {"sub float",
         [] { return std::make_shared<SubOp>(x(), 0.5f); },
         {4},
         {-2.0, -0.3, 0.2, 1.5},
         DataTypeEnum::FLOAT_32,
         kX,
         kF},
        {"sub double",
         [] { return std::make_shared<SubOp>(x(), 2.0); },
         {4},
         {-3.5, -1.8, -1.3, 0.0},
         DataTypeEnum::FLOAT_32,
         kX,
         kF},
        {"mul node",
         [] { return std::make_shared<MulOp>(x(), x()); },
         {4},
         {2.25, 0.04, 0.49, 4.0},
         DataTypeEnum::FLOAT_32,
         kX,
         kF},
        {"mul double",
         [] { return std::make_shared<MulOp>(x(), -2.0); },
         {4},
         {3.0, -0.4, -1.4, -4.0},
         DataTypeEnum::FLOAT_32,
         kX,
         kF},
        {"div node",
         [] {
             // The divisor is a tensor of its own, divided element by element: -1.5 / 2 = -0.75.
             return std::make_shared<DivOp>(x(), given({2, 2, 2, 2}, {4}, OrderEnum::C));
         },
         {4},
         {-0.75, 0.1, 0.35, 1.0},
         DataTypeEnum::FLOAT_32,
         kX,
         kF},
        {"div float",
         [] { return std::make_shared<DivOp>(x(), 4.0f); },
         {4},
         {-0.375, 0.05, 0.175, 0.5},
         DataTypeEnum::FLOAT_32,
         kX,
         kF},
        {"div double",
         [] { return std::make_shared<DivOp>(x(), 0.5); },
         {4},
         {-3.0, 0.4, 1.4, 4.0},
         DataTypeEnum::FLOAT_32,
         kX,
         kF},
        {"abs", [] { return std::make_shared<AbsOp>(x()); }, {4}, {1.5, 0.2, 0.7, 2.0}, DataTypeEnum::FLOAT_32, kX, kF},
        {"sin",
         [] { return std::make_shared<SinOp>(x()); },
         {4},
         {std::sin(-1.5), std::sin(0.2), std::sin(0.7), std::sin(2.0)},
         DataTypeEnum::FLOAT_32,
         kX,
         kF},
        {"one minus",
         [] { return std::make_shared<OneMinusOp>(x()); },
         {4},
         {2.5, 0.8, 0.3, -1.0},
         DataTypeEnum::FLOAT_32,
         kX,
         kF},
        {"fmod keeps the dividend's sign",
         [] { return std::make_shared<FModOp>(x(), 1.0); },
         {4},
         {-0.5, 0.2, 0.7, 0.0},
         DataTypeEnum::FLOAT_32,
         kX,
         kF},
        {"pow",
         [] { return std::make_shared<PowOp>(x(), 2.0); },
         {4},
         {2.25, 0.04, 0.49, 4.0},
         DataTypeEnum::FLOAT_32,
         kX,
         kF},
        {"clamp",
         [] { return std::make_shared<ClampOp>(x(), 0.0, 1.0); },
         {4},
         {0.0, 0.2, 0.7, 1.0},
         DataTypeEnum::FLOAT_32,
         kX,
         kF},
        {"ge: 1.0 where at least val, in FLOAT_32",
         [] { return std::make_shared<GEOp>(x(), 0.7); },
         {4},
         {0, 0, 1, 1},
         DataTypeEnum::FLOAT_32,
         "C/ARBITRARY_CHANNELS/ZERO_TO_ONE"},
        {"le: 1.0 where at most val, in FLOAT_32",
         [] { return std::make_shared<LEOp>(x(), 0.5); },
         {4},
         {1, 1, 0, 0},
         DataTypeEnum::FLOAT_32,
         "C/ARBITRARY_CHANNELS/ZERO_TO_ONE"},
        {"max: no dimensions left",
         [] { return std::make_shared<MaxOp>(x()); },
         {},
         {2.0},
         DataTypeEnum::FLOAT_32,
         "NO_DIMS/R/ZERO_TO_ONE"},
        {"min: no dimensions left",
         [] { return std::make_shared<MinOp>(x()); },
         {},
         {-1.5},
         DataTypeEnum::FLOAT_32,
         "NO_DIMS/R/ZERO_TO_ONE"},
        {"mean: no dimensions left",
         [] { return std::make_shared<MeanOp>(x()); },
         {},
         {0.35},
         DataTypeEnum::FLOAT_32,
         "NO_DIMS/R/ZERO_TO_ONE",
         kF},
        {"sum over the last dimension: the order no longer names them",
         [] {
             // The rows of [[1, 2], [3, 4]] are added up: 1 + 2 = 3 and 3 + 4 = 7. What remains is
             // the height alone, for which the expected order is UNKNOWN_ORDER.
             return std::make_shared<SumOp>(given({1, 2, 3, 4}, {2, 2}, OrderEnum::HW), Int64List{1}, false);
         },
         {2},
         {3, 7},
         DataTypeEnum::FLOAT_32,
         "UNKNOWN_ORDER/ARBITRARY_CHANNELS/UNKNOWN_VALUE_RANGE"},
        {"sum over the first dimension: the order is reduced",
         [] {
             // The columns are added up: 1 + 3 = 4 and 2 + 4 = 6. What remains is the width, and
             // that does have an order of its own, W.
             return std::make_shared<SumOp>(given({1, 2, 3, 4}, {2, 2}, OrderEnum::HW), Int64List{0}, false);
         },
         {2},
         {4, 6},
         DataTypeEnum::FLOAT_32,
         "W/ARBITRARY_CHANNELS/UNKNOWN_VALUE_RANGE"},
        {"sum keeping the dimension",
         [] {
             // Dimension -2 counts from the end, so for two dimensions it is dimension 0. The sums
             // are those of the columns, and as the summed dimension stays with size 1, the order
             // HW remains valid.
             return std::make_shared<SumOp>(given({1, 2, 3, 4}, {2, 2}, OrderEnum::HW), Int64List{-2}, true);
         },
         {1, 2},
         {4, 6},
         DataTypeEnum::FLOAT_32,
         "HW/ARBITRARY_CHANNELS/UNKNOWN_VALUE_RANGE"},
        {"norm over dimension 1",
         [] {
             // The vector (3, 4) has the length 5, the root of 9 + 16, so the result is 3/5 = 0.6
             // and 4/5 = 0.8.
             return std::make_shared<NormOp>(given({3, 4}, {1, 2}, OrderEnum::BC));
         },
         {1, 2},
         {0.6, 0.8},
         DataTypeEnum::FLOAT_32,
         "BC/ARBITRARY_CHANNELS/UNKNOWN_VALUE_RANGE",
         kF},
        {"unpremultiply",
         [] {
             // The values are planes of two pixels each: alpha first, then the three colours. The
             // first pixel has alpha 0.5, so 0.25, 0.5 and 0.1 become 0.5, 1.0 and 0.2. The second
             // has alpha 0 with colours of 0.3, and there 0 is expected instead of a division by
             // zero.
             return std::make_shared<UnpremulOp>(given({0.5f, 0, 0.25f, 0.3f, 0.5f, 0.3f, 0.1f, 0.3f}, {1, 4, 1, 2},
                                                       OrderEnum::BCHW, ColorFormatEnum::ARGB));
         },
         {1, 4, 1, 2},
         {0.5, 0, 0.5, 0, 1.0, 0, 0.2, 0},
         DataTypeEnum::FLOAT_32,
         "BCHW/ARGB/UNKNOWN_VALUE_RANGE",
         kF},
        {"max of two tensors, labels of the first",
         [] {
             // The larger value at each position: max(-1.5, 0) = 0, max(0.2, 0) = 0.2, max(0.7, 1)
             // = 1 and max(2, 1) = 2.
             return std::make_shared<MaxInTensorsOp>(x(), given({0, 0, 1, 1}, {4}, OrderEnum::C));
         },
         {4},
         {0, 0.2, 1, 2},
         DataTypeEnum::FLOAT_32,
         kX,
         kF},
        {"imagenet standardisation",
         [] {
             // The input is the ImageNet mean of each channel, so subtracting the mean leaves 0
             // and the division by the deviation keeps it there. The label has to change to
             // IMAGENET along with the values.
             return std::make_shared<NormalizeImagenetOp>(given({0.485f, 0.456f, 0.406f}, {1, 3, 1, 1}, OrderEnum::BCHW,
                                                                ColorFormatEnum::RGB, ValueRangeEnum::ZERO_TO_ONE));
         },
         {1, 3, 1, 1},
         {0, 0, 0},
         DataTypeEnum::FLOAT_32,
         "BCHW/RGB/IMAGENET",
         kF},
        {"-1..1 keeps the labels",
         [] {
             // Values map as 2v - 1: 0 to -1, 0.25 to -0.5 and 1 to 1.
             return std::make_shared<NormalizeMinusOneOneOp>(
                 given({0, 0.25f, 1}, {3}, OrderEnum::C, ColorFormatEnum::R, ValueRangeEnum::ZERO_TO_ONE));
         },
         {3},
         {-1, -0.5, 1},
         DataTypeEnum::FLOAT_32,
         "C/R/ZERO_TO_ONE"},
    };
    for (const TensorCase& c : cases) expect_case(c);
}

// The linear remapping: its own bounds when none are given, numbers or nodes otherwise.
TEST(ArithmeticRuns, NormPred) {
    using namespace quelt;
    // Labelled ZERO_TO_255 so that a label that is kept can be told from one that is set to
    // ZERO_TO_ONE.
    const auto input = [] {
        return given({2, 4, 6}, {3}, OrderEnum::C, ColorFormatEnum::R, ValueRangeEnum::ZERO_TO_255);
    };
    // A bound given this way is a node with a one-element tensor, whose value is known only when
    // the graph runs.
    const auto number = [](float v) { return given({v}, {1}, OrderEnum::C); };
    // The expected values follow (v - from_min) / (from_max - from_min) * (to_max - to_min) +
    // to_min. With 0..10 onto 0..2, the input 2 gives 0.2 * 2 = 0.4; with 2..6 onto -1..1, the
    // input 4 gives 0.5 * 2 - 1 = 0. The label becomes ZERO_TO_ONE when the targets are the
    // numbers 0 and 1 or are left out; the two cases with node targets keep the input's label.
    const std::vector<TensorCase> cases = {
        {"own minimum and maximum onto 0..1",
         [&] { return std::make_shared<NormPredOp>(input()); },
         {3},
         {0, 0.5, 1},
         DataTypeEnum::FLOAT_32,
         "C/R/ZERO_TO_ONE"},
        {"numbers onto exactly 0..1",
         [&] { return std::make_shared<NormPredOp>(input(), 0.0, 10.0, 0.0, 1.0); },
         {3},
         {0.2, 0.4, 0.6},
         DataTypeEnum::FLOAT_32,
         "C/R/ZERO_TO_ONE",
         kF},
        {"numbers onto 0..2 keep the label",
         [&] { return std::make_shared<NormPredOp>(input(), 0.0, 10.0, 0.0, 2.0); },
         {3},
         {0.4, 0.8, 1.2},
         DataTypeEnum::FLOAT_32,
         "C/R/ZERO_TO_255",
         kF},
        {"nodes",
         [&] { return std::make_shared<NormPredOp>(input(), number(2), number(6), number(-1), number(1)); },
         {3},
         {-1, 0, 1},
         DataTypeEnum::FLOAT_32,
         "C/R/ZERO_TO_255",
         kF},
        {"node sources onto numbers 0..1",
         [&] { return std::make_shared<NormPredOp>(input(), number(0), number(8), 0.0, 1.0); },
         {3},
         {0.25, 0.5, 0.75},
         DataTypeEnum::FLOAT_32,
         "C/R/ZERO_TO_ONE",
         kF},
        {"numbers onto node targets",
         [&] { return std::make_shared<NormPredOp>(input(), 2.0, 6.0, number(10), number(20)); },
         {3},
         {10, 15, 20},
         DataTypeEnum::FLOAT_32,
         "C/R/ZERO_TO_255",
         kF},
    };
    for (const TensorCase& c : cases) expect_case(c);
}

// A constant image has no span to map from: every value goes to the target's minimum (zeros
// for 0..1, as the depth demo's last step gives on a flat map), never NaN.
TEST(ArithmeticRuns, NormPredOfAConstantImage) {
    using namespace quelt;
    // The label is unknown on purpose, so that the change to ZERO_TO_ONE in the first and last
    // case is visible.
    const auto flat = [] {
        return given({3, 3, 3}, {3}, OrderEnum::C, ColorFormatEnum::R, ValueRangeEnum::UNKNOWN_VALUE_RANGE);
    };
    const auto number = [](float v) { return given({v}, {1}, OrderEnum::C); };
    // With its own bounds or with 3..3, the plain formula would compute 0 / 0, which is NaN. In
    // the last case the value lies above both bounds: 3 - 2 = 1 over a span of 0 would be
    // infinite, and the target's minimum is still expected.
    const std::vector<TensorCase> cases = {
        {"own bounds: zeros",
         [&] { return std::make_shared<NormPredOp>(flat()); },
         {3},
         {0, 0, 0},
         DataTypeEnum::FLOAT_32,
         "C/R/ZERO_TO_ONE"},
        {"equal number bounds: the target's minimum",
         [&] { return std::make_shared<NormPredOp>(flat(), 3.0, 3.0, -1.0, 1.0); },
         {3},
         {-1, -1, -1},
         DataTypeEnum::FLOAT_32,
         "C/R/UNKNOWN_VALUE_RANGE"},
        {"equal node bounds",
         [&] { return std::make_shared<NormPredOp>(flat(), number(2), number(2), 0.0, 1.0); },
         {3},
         {0, 0, 0},
         DataTypeEnum::FLOAT_32,
         "C/R/ZERO_TO_ONE"},
    };
    for (const TensorCase& c : cases) expect_case(c);
}

// The message is expected at level info, so the verbose setting and the capture both have to be in
// place before the node runs. The computed tensor is of no interest here.
TEST(ArithmeticRuns, NormalisationsLogTheirName) {
    VerboseLog verbose;
    quelt::Logging::CaptureLog capture;
    tensor_of(std::make_shared<quelt::NormalizeMinusOneOneOp>(x()));
    EXPECT_TRUE(capture.contains("imagenet", spdlog::level::info));
}

// A node operand is brought to the first operand's device before adding; all are on the CPU here.
TEST(ArithmeticRuns, NodeOperandOnTheFirstOperandsDevice) {
    const QueltTensor sum = tensor_of(std::make_shared<quelt::AddOp>(x(), ones4()));
    EXPECT_TRUE(sum.tensor.device().is_cpu());
}

// An integer operand, given as a number or as a node that yields one (FromIntOp), keeps float
// tensors float and takes integer tensors to whole numbers of at least 32 bits, so bytes do not
// wrap; a node that yields a double acts as a double. Each case is checked against its descriptor.
TEST(ArithmeticRuns, IntegerAndNumberOperandsOnEachElementType) {
    using namespace quelt;
    // Values are written as doubles and then converted to the wanted element type, which lets one
    // helper make flags, bytes and 64-bit integers. A double holds whole numbers up to 2^53
    // exactly, so 4e12 arrives unchanged.
    const auto typed = [](std::vector<double> values, at::ScalarType type) {
        const std::int64_t n = static_cast<std::int64_t>(values.size());
        return given(QueltTensor(at::tensor(values, at::kDouble).to(type).view({n}), OrderEnum::C, ColorFormatEnum::R,
                                 ValueRangeEnum::UNKNOWN_VALUE_RANGE));
    };
    // Yields a plain integer when it runs, not a tensor. The cases pair it with std::int32_t
    // operands, which choose the constructor that takes the number directly.
    const auto integer = [](int v) { return std::make_shared<FromIntOp>(v); };
    // The fractions show whether an integer operand pulled the tensor down to whole numbers: 0.5 +
    // 3 has to give 3.5, not 3.
    const auto half = [] {
        return given({0.5f, 1.5f}, {2}, OrderEnum::C, ColorFormatEnum::R, ValueRangeEnum::UNKNOWN_VALUE_RANGE);
    };
    constexpr const char* kLabels = "C/R/UNKNOWN_VALUE_RANGE";
    const std::vector<TensorCase> cases = {
        {"0.5 + 3 is 3.5",
         [&] { return std::make_shared<AddOp>(half(), std::int32_t{3}); },
         {2},
         {3.5, 4.5},
         DataTypeEnum::FLOAT_32,
         kLabels},
        {"0.5 + a node of 3 is 3.5",
         [&] { return std::make_shared<AddOp>(half(), integer(3)); },
         {2},
         {3.5, 4.5},
         DataTypeEnum::FLOAT_32,
         kLabels},
        {"0.5 - a node of 1",
         [&] { return std::make_shared<SubOp>(half(), integer(1)); },
         {2},
         {-0.5, 0.5},
         DataTypeEnum::FLOAT_32,
         kLabels},
        {"0.5 - 1",
         [&] { return std::make_shared<SubOp>(half(), std::int32_t{1}); },
         {2},
         {-0.5, 0.5},
         DataTypeEnum::FLOAT_32,
         kLabels},
        {"0.5 times a node of 3",
         [&] { return std::make_shared<MulOp>(half(), integer(3)); },
         {2},
         {1.5, 4.5},
         DataTypeEnum::FLOAT_32,
         kLabels},
        {"0.5 over a node of 2",
         [&] { return std::make_shared<DivOp>(half(), integer(2)); },
         {2},
         {0.25, 0.75},
         DataTypeEnum::FLOAT_32,
         kLabels},
        {"0.5 + a node of the double 0.25",
         [&] { return std::make_shared<AddOp>(half(), std::make_shared<FromSimpleValueOp>(0.25)); },
         {2},
         {0.75, 1.75},
         DataTypeEnum::FLOAT_32,
         kLabels},
        {"double + 3 stays double",
         [&] {
             // An integer operand must not narrow the tensor either: FLOAT_64 stays FLOAT_64.
             return std::make_shared<AddOp>(typed({0.5, 1}, at::kDouble), std::int32_t{3});
         },
         {2},
         {3.5, 4},
         DataTypeEnum::FLOAT_64,
         kLabels},
        {"bytes + 10 do not wrap",
         [&] {
             // In a byte, 250 + 10 would wrap to 260 - 256 = 4. The result is therefore INT_32.
             return std::make_shared<AddOp>(typed({250, 1}, at::kByte), std::int32_t{10});
         },
         {2},
         {260, 11},
         DataTypeEnum::INT_32,
         kLabels},
        {"bytes - a node of 10 go below 0",
         [&] {
             // A byte cannot go below 0, where 5 - 10 would wrap to 251; in INT_32 it is -5.
             return std::make_shared<SubOp>(typed({5, 250}, at::kByte), integer(10));
         },
         {2},
         {-5, 240},
         DataTypeEnum::INT_32,
         kLabels},
        {"bytes times a node of 2",
         [&] {
             // In a byte, 200 * 2 = 400 would wrap to 144.
             return std::make_shared<MulOp>(typed({200, 3}, at::kByte), integer(2));
         },
         {2},
         {400, 6},
         DataTypeEnum::INT_32,
         kLabels},
        {"bytes + 0.5 give floats",
         [&] {
             // A float operand takes bytes to FLOAT_32, not to INT_32, because the half has to
             // survive.
             return std::make_shared<AddOp>(typed({1, 2}, at::kByte), 0.5f);
         },
         {2},
         {1.5, 2.5},
         DataTypeEnum::FLOAT_32,
         kLabels},
        {"INT_64 + 3 stays INT_64",
         [&] {
             // INT_32 ends a little above 2.1e9, so 4e12 + 3 would not fit if the integer operand
             // decided the type. "At least 32 bits" means that wider integers stay as they are.
             return std::make_shared<AddOp>(typed({4e12, 1}, at::kLong), std::int32_t{3});
         },
         {2},
         {4e12 + 3, 4},
         DataTypeEnum::INT_64,
         kLabels},
        {"flags + 1 count",
         [&] {
             // Flags take part as 1 and 0, so true + 1 is 2 and the result can no longer be a
             // flag.
             return std::make_shared<AddOp>(typed({1, 0}, at::kBool), std::int32_t{1});
         },
         {2},
         {2, 1},
         DataTypeEnum::INT_32,
         kLabels},
        {"flags - 0.5 as numbers",
         [&] {
             return std::make_shared<SubOp>(typed({1, 0}, at::kBool), 0.5);
         },
         {2},
         {0.5, -0.5},
         DataTypeEnum::FLOAT_32,
         kLabels},
        {"flags - a node of 1",
         [&] {
             // The second operand yields a number here, so the subtraction is allowed and gives 1
             // - 1 = 0 and 0 - 1 = -1. Only a flags tensor as an operand meets the refusal at the
             // end of this test.
             return std::make_shared<SubOp>(typed({1, 0}, at::kBool), integer(1));
         },
         {2},
         {0, -1},
         DataTypeEnum::INT_32,
         kLabels},
        {"whole numbers over a node of 2 give floats",
         [&] {
             // Division is true division even between whole numbers: 5 / 2 is 2.5, so the result
             // has to be FLOAT_32.
             return std::make_shared<DivOp>(typed({5, 7}, at::kInt), integer(2));
         },
         {2},
         {2.5, 3.5},
         DataTypeEnum::FLOAT_32,
         kLabels},
    };
    for (const TensorCase& c : cases) {
        expect_case(c);
        // A second, fresh node is built and asked for its type without being run. This checks the
        // type worked out while building, whereas expect_case above checks the evaluated tensor.
        const NodePtr node = c.make();
        EXPECT_EQ(node->get_type(), c.type) << c.name;
    }
    // An operand that is no number or tensor cannot be computed with: refused while building.
    expect_refusal<quelt::ml_core::QueltError>(
        [&] { std::make_shared<AddOp>(half(), std::make_shared<FromTextOp>("3")); },
        "AddOp takes a tensor or a number as its second operand, not text");
    expect_refusal<quelt::ml_core::QueltError>(
        [&] { std::make_shared<SubOp>(half(), std::make_shared<FromSimpleValueOp>(true)); },
        "SubOp takes a tensor or a number as its second operand, not bool_entry");
    // The tensor library subtracts no tensors of flags.
    expect_refusal<quelt::ml_core::QueltError>(
        [&] {
            // The first operand is a float tensor; one tensor of flags as the second is enough for
            // the refusal.
            std::make_shared<SubOp>(half(), typed({1, 0}, at::kBool));
        },
        "SubOp cannot subtract tensors of flags (QUELT_BOOL): convert them to numbers first");
}

TEST(ArithmeticRuns, Refusals) {
    const QueltTensor whole(at::tensor({5, 7}, at::kInt), OrderEnum::C, ColorFormatEnum::R,
                            ValueRangeEnum::UNKNOWN_VALUE_RANGE);
    // An integer tensor has no NaN to stand for a remainder by 0, so the run has to refuse it. The
    // node itself can be built.
    expect_run_refused(std::make_shared<quelt::FModOp>(given(whole), 0.0), "fmod by 0 on an integer tensor");
    // Floats divide by 0 as IEEE numbers do.
    const QueltTensor nan = tensor_of(std::make_shared<quelt::FModOp>(x(), 0.0));
    EXPECT_TRUE(nan.tensor.isnan().all().item<bool>());
    // A dimension that the build could not check (the input was not described as a tensor).
    const QueltTensor plane(floats({1, 2, 3, 4}, {2, 2}), OrderEnum::HW, ColorFormatEnum::R,
                            ValueRangeEnum::UNKNOWN_VALUE_RANGE);
    // Two dimensions allow -2..1. The list holds the valid 0 as well as 2, so each entry has to be
    // checked, not just the first; the call after it tries -3, one below the lower end. Both nodes
    // are built before expect_run_refused is entered, so a refusal while building would not count
    // as the expected one.
    expect_run_refused(std::make_shared<quelt::SumOp>(given_undescribed(plane), quelt::Int64List{0, 2}, false),
                       "sum dimension 2 is outside the 2 dimensions of the input");
    expect_run_refused(std::make_shared<quelt::SumOp>(given_undescribed(plane), quelt::Int64List{-3}, false),
                       "sum dimension -3 is outside the 2 dimensions of the input");
}

// An input that was never evaluated is named before the run gives up.
TEST(ArithmeticRuns, InputWithoutResult) {
    // The input node is built but not run, and add->run() below is called directly, with no
    // evaluator that would compute the input first.
    auto input = std::make_shared<quelt::FromNumberOp>(1.0, DeviceEnum::CPU);
    auto add = std::make_shared<quelt::AddOp>(input, 1.0);
    quelt::Logging::CaptureLog capture;
    const auto lines = expect_refusal<quelt::ml_core::QueltError>([&] { add->run(); },
                                                                  "trying to get a result from a non-evaluated node.");
    // Two lines are expected, with the input's name and id as the first. The size is an ASSERT
    // because lines[0] would be out of bounds in an empty list.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], input->get_name_with_id());
}

}  // namespace
}  // namespace quelt_test
