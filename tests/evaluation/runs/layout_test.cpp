// Runs of the layout, type, device, joining and indexing operations.
#include <ATen/ops/zeros.h>
#include "tests/evaluation/runs/run_test_support.hpp"

namespace quelt_test {
namespace {

using quelt::IndexList;
using quelt::Int64List;
using quelt::ml_core::QueltIndex;
using quelt::ml_core::Slice;

// A white pixel in RGB, 0..1.
NodePtr white() {
    // White is L = 100, a = 0, b = 0 in Lab, so the three Lab cases below have expected values
    // that can be worked out by hand from the norms alone.
    return given({1, 1, 1}, {1, 3, 1, 1}, OrderEnum::BCHW, ColorFormatEnum::RGB, ValueRangeEnum::ZERO_TO_ONE);
}
// [[1, 2, 3], [4, 5, 6]] in order HW.
NodePtr plane() { return given({1, 2, 3, 4, 5, 6}, {2, 3}, OrderEnum::HW, ColorFormatEnum::R); }
// Labels read as order, colour format, value range. plane() names no range, so the last part is
// unknown. Operations that only move or copy elements are expected to hand on these labels
// unchanged.
constexpr const char* kPlane = "HW/R/UNKNOWN_VALUE_RANGE";

// Each entry gives a name, a function that builds the node, then the expected shape, the elements
// in row order, the element type and the labels, with a tolerance where float arithmetic is not
// exact. The node is built inside a lambda, so filling the table constructs no operation; that
// happens when the case's function is called.
TEST(LayoutRuns, Values) {
    using namespace quelt;
    const std::vector<TensorCase> cases = {
        {"to type",
         [] {
             // The cast drops the fraction towards zero: 1.7 gives 1 and -2.5 gives -2, where
             // rounding down would give -3.
             return std::make_shared<ToTypeOp>(given({1.7f, -2.5f}, {2}, OrderEnum::C), DataTypeEnum::INT_32);
         },
         {2},
         {1, -2},
         DataTypeEnum::INT_32,
         "C/ARBITRARY_CHANNELS/UNKNOWN_VALUE_RANGE"},
        {"to device",
         [] { return std::make_shared<ToDeviceOp>(plane(), DeviceEnum::CPU); },
         {2, 3},
         {1, 2, 3, 4, 5, 6},
         DataTypeEnum::FLOAT_32,
         kPlane},
        {"to value range",
         [] {
             // 0.5 * 255 = 127.5. The element type stays float, so the half survives; only a cast
             // to bytes would lose it.
             return std::make_shared<ToValueRangeOp>(
                 given({0.5f}, {1}, OrderEnum::C, ColorFormatEnum::R, ValueRangeEnum::ZERO_TO_ONE),
                 ValueRangeEnum::ZERO_TO_255);
         },
         {1},
         {127.5},
         DataTypeEnum::FLOAT_32,
         "C/R/ZERO_TO_255"},
        {"to Lab without norms: 100, 50, 110",
         [] { return std::make_shared<ToColorOp>(white(), ColorFormatEnum::LAB); },
         {1, 3, 1, 1},
         {0.5, 0, 0},
         DataTypeEnum::FLOAT_32,
         "BCHW/LAB/ZERO_TO_ONE",
         1e-3},
        {"to Lab with the same norms given",
         [] {
             // L becomes (100 - 50) / 100 = 0.5: the first norm divides L and the second is
             // subtracted before that. The result must equal that of the case above, which passes
             // no norms.
             return std::make_shared<ToColorOp>(white(), ColorFormatEnum::LAB, ml_core::LAB_NORMS{100, 50, 110});
         },
         {1, 3, 1, 1},
         {0.5, 0, 0},
         DataTypeEnum::FLOAT_32,
         "BCHW/LAB/ZERO_TO_ONE",
         1e-3},
        {"to Lab with other norms",
         [] {
             // With no offset and a divisor of 50, L becomes (100 - 0) / 50 = 2.0. The range label
             // still reads ZERO_TO_ONE: it follows from the conversion and not from the values
             // found.
             return std::make_shared<ToColorOp>(white(), ColorFormatEnum::LAB, ml_core::LAB_NORMS{50, 0, 1});
         },
         {1, 3, 1, 1},
         {2.0, 0, 0},
         DataTypeEnum::FLOAT_32,
         "BCHW/LAB/ZERO_TO_ONE",
         1e-2},
        {"ensure order",
         [] {
             // Channel 0 holds 1, 2 and channel 1 holds 3, 4. With channels last, each pixel's
             // values lie together: (1, 3) then (2, 4). A mere reshape would leave 1, 2, 3, 4, so
             // this tells a permutation from a view.
             return std::make_shared<EnsureOrderOp>(given({1, 2, 3, 4}, {1, 2, 1, 2}, OrderEnum::BCHW),
                                                    OrderEnum::BHWC);
         },
         {1, 1, 2, 2},
         {1, 3, 2, 4},
         DataTypeEnum::FLOAT_32,
         "BHWC/ARBITRARY_CHANNELS/UNKNOWN_VALUE_RANGE"},
        {"prepare for host copy: bytes, BHWC, 0..255",
         [] {
             // All conversions at once. The pixels are RGB (1, 0, 1) and (0.5, 0, 0.2), which in
             // BGR scaled by 255 are (255, 0, 255) and (51, 0, 127.5); the byte cast cuts 127.5 to
             // 127. Scaling has to come before the cast, or 0.5 and 0.2 would both become 0.
             return std::make_shared<PrepareForHostCopyOP>(
                 given({1, 0.5f, 0, 0, 1, 0.2f}, {1, 3, 1, 2}, OrderEnum::BCHW, ColorFormatEnum::RGB,
                       ValueRangeEnum::ZERO_TO_ONE),
                 DataTypeEnum::QUELT_BYTE, ColorFormatEnum::BGR, OrderEnum::BHWC, ValueRangeEnum::ZERO_TO_255,
                 DeviceEnum::CPU);
         },
         {1, 1, 2, 3},
         {255, 0, 255, 51, 0, 127},
         DataTypeEnum::QUELT_BYTE,
         "BHWC/BGR/ZERO_TO_255"},
        {"view",
         [] {
             // A view keeps the elements in reading order, giving rows (1, 2), (3, 4), (5, 6); a
             // transpose would give 1, 4, 2, 5, 3, 6. Order and colour format come from the
             // arguments, the value range from the input.
             return std::make_shared<ViewOp>(plane(), Int64List{3, 2}, OrderEnum::HW, ColorFormatEnum::A);
         },
         {3, 2},
         {1, 2, 3, 4, 5, 6},
         DataTypeEnum::FLOAT_32,
         "HW/A/UNKNOWN_VALUE_RANGE"},
        {"repeat with a colour format",
         [] {
             // One count per dimension: 2 * 2 rows and 3 * 1 columns. The colour format given only
             // relabels the result; no element changes.
             return std::make_shared<RepeatOp>(plane(), Int64List{2, 1}, ColorFormatEnum::RGB);
         },
         {4, 3},
         {1, 2, 3, 4, 5, 6, 1, 2, 3, 4, 5, 6},
         DataTypeEnum::FLOAT_32,
         "HW/RGB/UNKNOWN_VALUE_RANGE"},
        {"clone",
         [] { return std::make_shared<CloneOp>(plane()); },
         {2, 3},
         {1, 2, 3, 4, 5, 6},
         DataTypeEnum::FLOAT_32,
         kPlane},
        {"contiguous",
         [] { return std::make_shared<ContiguousOp>(plane()); },
         {2, 3},
         {1, 2, 3, 4, 5, 6},
         DataTypeEnum::FLOAT_32,
         kPlane},
        {"flip a dimension",
         [] { return std::make_shared<FlipOp>(plane(), 0); },
         {2, 3},
         {4, 5, 6, 1, 2, 3},
         DataTypeEnum::FLOAT_32,
         kPlane},
        {"flip from the end",
         [] { return std::make_shared<FlipOp>(plane(), -1); },
         {2, 3},
         {3, 2, 1, 6, 5, 4},
         DataTypeEnum::FLOAT_32,
         kPlane},
        {"flip left-right",
         [] {
             // Only the width is reversed. Channel 0 (1, 2, 3) becomes (3, 2, 1) and stays first;
             // if the channels were swapped too, the result would start with 6.
             return std::make_shared<FlipLROp>(given({1, 2, 3, 4, 5, 6}, {1, 2, 1, 3}, OrderEnum::BCHW));
         },
         {1, 2, 1, 3},
         {3, 2, 1, 6, 5, 4},
         DataTypeEnum::FLOAT_32,
         "BCHW/ARBITRARY_CHANNELS/UNKNOWN_VALUE_RANGE"},
        {"neighbours of indices",
         [] {
             // The two positions come as a 2 by 1 tensor, while the result is expected to be flat,
             // in order W.
             const QueltTensor indices(at::tensor({3, 7}, at::kLong).view({2, 1}), OrderEnum::BC,
                                       ColorFormatEnum::ARBITRARY_CHANNELS, ValueRangeEnum::UNKNOWN_VALUE_RANGE);
             // With 1 neighbour on either side, 3 gives 2, 3, 4 and 7 gives 6, 7, 8: 2 * (2 * 1 +
             // 1) = 6 elements.
             return std::make_shared<ExpandOneDimNeighboursOp>(given(indices), 1);
         },
         {6},
         {2, 3, 4, 6, 7, 8},
         DataTypeEnum::INT_64,
         "W/ARBITRARY_CHANNELS/UNKNOWN_VALUE_RANGE"},
        {"grid sample at the centre: the mean of four pixels",
         [] {
             // Grid coordinates run from -1 to 1, so (0, 0) lies midway between all four pixels
             // and bilinear weights of a quarter each give (1 + 2 + 3 + 4) / 4 = 2.5. The grid's
             // last dimension holds the coordinate pair; its height and width, here 1 by 1, set
             // the output's.
             return std::make_shared<GridSampleOp>(given({1, 2, 3, 4}, {1, 1, 2, 2}, OrderEnum::BCHW),
                                                   given({0, 0}, {1, 1, 1, 2}, OrderEnum::BHWC));
         },
         {1, 1, 1, 1},
         {2.5},
         DataTypeEnum::FLOAT_32,
         "BCHW/ARBITRARY_CHANNELS/UNKNOWN_VALUE_RANGE",
         1e-6},
        {"bracket index: the order loses its first letter",
         [] { return std::make_shared<BracketsIndexOp>(plane(), 1); },
         {3},
         {4, 5, 6},
         DataTypeEnum::FLOAT_32,
         "W/R/UNKNOWN_VALUE_RANGE"},
        {"bracket index from the end",
         [] { return std::make_shared<BracketsIndexOp>(plane(), -2); },
         {3},
         {1, 2, 3},
         DataTypeEnum::FLOAT_32,
         "W/R/UNKNOWN_VALUE_RANGE"},
        {"cat: type, device, order and range of the first",
         [] {
             // The second input differs from the first in element type, colour format and range,
             // so the joined result shows which input's description wins.
             const QueltTensor ints(at::tensor({3}, at::kInt).view({1, 1}), OrderEnum::BC, ColorFormatEnum::R,
                                    ValueRangeEnum::ZERO_TO_255);
             // The integer 3 in 0..255 is rescaled to the first input's 0..1 as 3 / 255, about
             // 0.0118. Joining the raw values would put a 3 beside 0.25 and 0.5. Dimension 1 grows
             // to 2 + 1 = 3.
             return std::make_shared<CatOp>(NodeList{given({0.25f, 0.5f}, {1, 2}, OrderEnum::BC, ColorFormatEnum::RGB,
                                                           ValueRangeEnum::ZERO_TO_ONE),
                                                     given(ints)},
                                            1);
         },
         {1, 3},
         {0.25, 0.5, 3.0 / 255.0},
         DataTypeEnum::FLOAT_32,
         "BC/RGB/ZERO_TO_ONE",
         1e-6},
        {"cat with a colour format",
         [] {
             // The inputs are both labelled R; the explicit colour format replaces that label.
             // Joining along dimension 0 stacks 2 + 2 rows.
             return std::make_shared<CatOp>(NodeList{plane(), plane()}, 0, ColorFormatEnum::AB);
         },
         {4, 3},
         {1, 2, 3, 4, 5, 6, 1, 2, 3, 4, 5, 6},
         DataTypeEnum::FLOAT_32,
         "HW/AB/UNKNOWN_VALUE_RANGE"},
    };
    for (const TensorCase& c : cases) expect_case(c);
}

// An index entry that holds a node: the node is evaluated before the indexing node (it is one
// of its evaluation children) and its tensor becomes the index.
QueltIndex node_index(std::vector<std::int64_t> positions) {
    // Positions must have an integer type, as the tensor library does not index by floats. A
    // single dimension means that the indexed dimension is replaced by exactly one other.
    const QueltTensor value(at::tensor(positions, at::kLong), OrderEnum::C, ColorFormatEnum::ARBITRARY_CHANNELS,
                            ValueRangeEnum::UNKNOWN_VALUE_RANGE);
    // The node is only a carrier: its number 0.0 plays no part, because the next line gives it a
    // result of its own.
    auto source = std::make_shared<quelt::FromNumberOp>(0.0, DeviceEnum::CPU);
    // Setting the result by hand makes the positions available as this node's value, so any list,
    // including negative, repeated or out of range ones, can be tried without an operation that
    // computes it.
    source->result = std::make_shared<QueltIValue>(value);
    return QueltIndex::from_node(std::make_shared<quelt::ops::BaseOp>(source));
}

// Five zeros in order C.
NodePtr five() { return given({0, 0, 0, 0, 0}, {5}, OrderEnum::C, ColorFormatEnum::R, ValueRangeEnum::ZERO_TO_ONE); }
// A write changes elements only, so the cases that write into five() expect these labels and the
// shape {5}.
constexpr const char* kFive = "C/R/ZERO_TO_ONE";

// IndexOp reads and may change shape and order; IndexPutOp writes and returns the input's shape
// and labels. An integer position for a write is counted from the end if negative and then clamped
// into the dimension: -5 on the 2 rows of plane() becomes -3, then 0, so row 0 is overwritten.
TEST(LayoutRuns, Indexing) {
    using namespace quelt;
    const std::vector<TensorCase> cases = {
        {"index an element: the order loses the leading dimension",
         [] { return std::make_shared<IndexOp>(plane(), IndexList{QueltIndex::from_int(1)}); },
         {3},
         {4, 5, 6},
         DataTypeEnum::FLOAT_32,
         "W/R/UNKNOWN_VALUE_RANGE"},
        {"index a slice with a colour format",
         [] {
             // Slice() takes the whole dimension and a stop is exclusive: Slice(1, 3) takes
             // columns 1 and 2. Slices keep their dimension, so the order stays HW; the colour
             // format is relabelled.
             return std::make_shared<IndexOp>(
                 plane(), IndexList{QueltIndex::from_slice(Slice()), QueltIndex::from_slice(Slice(1, 3))},
                 ColorFormatEnum::AB);
         },
         {2, 2},
         {2, 3, 5, 6},
         DataTypeEnum::FLOAT_32,
         "HW/AB/UNKNOWN_VALUE_RANGE"},
        {"index every second column",
         [] {
             // Start 0, stop 3, step 2 takes columns 0 and 2, that is 1, 3 and 4, 6.
             return std::make_shared<IndexOp>(
                 plane(), IndexList{QueltIndex::from_slice(Slice()), QueltIndex::from_slice(Slice(0, 3, 2))});
         },
         {2, 2},
         {1, 3, 4, 6},
         DataTypeEnum::FLOAT_32,
         kPlane},
        {"index the last two columns",
         [] {
             // A negative start counts from the end, 3 - 2 = 1, and without a stop the slice runs
             // to the last column.
             return std::make_shared<IndexOp>(
                 plane(), IndexList{QueltIndex::from_slice(Slice()), QueltIndex::from_slice(Slice(-2))});
         },
         {2, 2},
         {2, 3, 5, 6},
         DataTypeEnum::FLOAT_32,
         kPlane},
        {"index an empty slice",
         [] { return std::make_shared<IndexOp>(plane(), IndexList{QueltIndex::from_slice(Slice(2, 1))}); },
         {0, 3},
         {},
         DataTypeEnum::FLOAT_32,
         kPlane},
        {"index by a node's tensor",
         [] {
             // Rows may repeat and come in the order of the positions: row 1, row 0, row 1. Three
             // positions give three rows, and since the number of dimensions is unchanged the
             // order HW still fits.
             return std::make_shared<IndexOp>(plane(), IndexList{node_index({1, 0, 1})});
         },
         {3, 3},
         {4, 5, 6, 1, 2, 3, 4, 5, 6},
         DataTypeEnum::FLOAT_32,
         kPlane},
        {"index by the tensor of a node the evaluator runs first",
         [] {
             // Unlike node_index(), this node carries no preset value, so the index exists only
             // once the node has been evaluated. It yields the single position 1, the stop being
             // exclusive.
             auto positions = std::make_shared<ArangeOp>(1, 2, DeviceEnum::CPU, DataTypeEnum::INT_64);
             // The expected shape {1, 1, 3} shows the index tensor's two dimensions standing in
             // for the row dimension. Three dimensions no longer match the letters HW, so the
             // order becomes unknown.
             auto index = std::make_shared<IndexOp>(
                 plane(), IndexList{QueltIndex::from_node(std::make_shared<ops::BaseOp>(positions))});
             // The node inside the index must be listed beside the input, since the evaluator
             // computes children before their parent; left out, its tensor would be missing when
             // IndexOp runs.
             const auto children = index->get_eval_children();
             EXPECT_EQ(children.size(), 2u);
             EXPECT_EQ(children.back(), positions);
             return index;
         },
         {1, 1, 3},
         {4, 5, 6},
         DataTypeEnum::FLOAT_32,
         "UNKNOWN_ORDER/R/UNKNOWN_VALUE_RANGE"},
        {"write at -1: the last position, where IndexOp reads -1",
         [] { return std::make_shared<IndexPutOp>(five(), IndexList{QueltIndex::from_int(-1)}, 1.0); },
         {5},
         {0, 0, 0, 0, 1},
         DataTypeEnum::FLOAT_32,
         kFive},
        {"write at -9 of 5: counted from the end, then clamped to 0",
         [] { return std::make_shared<IndexPutOp>(five(), IndexList{QueltIndex::from_int(-9)}, 1.0); },
         {5},
         {1, 0, 0, 0, 0},
         DataTypeEnum::FLOAT_32,
         kFive},
        {"write at 9 of 5: clamped to 4",
         [] { return std::make_shared<IndexPutOp>(five(), IndexList{QueltIndex::from_int(9)}, 2.5f); },
         {5},
         {0, 0, 0, 0, 2.5},
         DataTypeEnum::FLOAT_32,
         kFive},
        {"write an int as a float",
         [] { return std::make_shared<IndexPutOp>(five(), IndexList{QueltIndex::from_int(2)}, std::int32_t{3}); },
         {5},
         {0, 0, 3, 0, 0},
         DataTypeEnum::FLOAT_32,
         kFive},
        {"write a node's tensor into a slice",
         [] {
             // The value is a node here instead of a number. Its two elements fill the two
             // positions of the slice, 1 and 2.
             return std::make_shared<IndexPutOp>(five(), IndexList{QueltIndex::from_slice(Slice(1, 3))},
                                                 given({7, 8}, {2}, OrderEnum::C));
         },
         {5},
         {0, 7, 8, 0, 0},
         DataTypeEnum::FLOAT_32,
         kFive},
        {"write at a node's positions, negative ones from the end, each clamped",
         [] {
             // With 5 elements, -2 becomes 3, 1 stays, 9 is clamped to 4, and -7 becomes -2 and
             // then 0. Position 2 is the one left at zero. Clamping before counting from the end
             // would send both negatives to 0.
             return std::make_shared<IndexPutOp>(five(), IndexList{node_index({-2, 1, 9, -7})}, 1.0);
         },
         {5},
         {1, 1, 0, 1, 1},
         DataTypeEnum::FLOAT_32,
         kFive},
        {"write a row of a plane",
         [] { return std::make_shared<IndexPutOp>(plane(), IndexList{QueltIndex::from_int(-5)}, 0.0); },
         {2, 3},
         {0, 0, 0, 4, 5, 6},
         DataTypeEnum::FLOAT_32,
         kPlane},
        {"write the last row of a plane",
         [] { return std::make_shared<IndexPutOp>(plane(), IndexList{QueltIndex::from_int(-1)}, 0.0); },
         {2, 3},
         {1, 2, 3, 0, 0, 0},
         DataTypeEnum::FLOAT_32,
         kPlane},
    };
    for (const TensorCase& c : cases) expect_case(c);
}

// The input's value may be held by other parents and by the result cache: the write goes into
// a copy and the input's held value keeps its data.
TEST(LayoutRuns, IndexWriteLeavesTheInputAlone) {
    const NodePtr input = five();
    // Copying an at::Tensor copies a handle to the same storage, not the elements. A write in
    // place would therefore show up in held.
    const at::Tensor held = input->result->get_tensor().tensor;
    const auto write = std::make_shared<quelt::IndexPutOp>(input, IndexList{QueltIndex::from_int(0)}, 9.0);
    const QueltTensor written = tensor_of(write);
    EXPECT_EQ(values_of(written.tensor), (std::vector<double>{9, 0, 0, 0, 0}));
    EXPECT_EQ(values_of(held), (std::vector<double>{0, 0, 0, 0, 0}));
    // The input need not still hold its value after the run, so this check is conditional; the one
    // on held covers the data either way.
    if (input->has_result()) {
        EXPECT_EQ(values_of(input->get_result().get_tensor().tensor), (std::vector<double>{0, 0, 0, 0, 0}));
    }
}

// The refusals come at different moments: IndexOp rejects a bad slice step while it is being
// built, whereas IndexPutOp is built without complaint and fails when it is run.
TEST(LayoutRuns, IndexRefusals) {
    // Entries are numbered from 0, so the second entry is number 1, one more than the single
    // dimension of five() can take.
    expect_run_refused(
        std::make_shared<quelt::IndexPutOp>(five(), IndexList{QueltIndex::from_int(0), QueltIndex::from_int(0)}, 1.0),
        "index entry 1 is beyond the 1 dimensions of the input");
    // Clamping needs at least one position: with size 0 the last position would be -1, so even
    // index 0 has to be refused.
    const QueltTensor empty(at::zeros({0}, at::kFloat), OrderEnum::C, ColorFormatEnum::R,
                            ValueRangeEnum::UNKNOWN_VALUE_RANGE);
    expect_run_refused(
        std::make_shared<quelt::IndexPutOp>(given_undescribed(empty), IndexList{QueltIndex::from_int(0)}, 1.0),
        "index entry 0 selects from an empty dimension");
    expect_run_refused(
        std::make_shared<quelt::IndexPutOp>(five(), IndexList{QueltIndex::from_slice(Slice(0, 5, 0))}, 1.0),
        "slice step cannot be zero");
    // A position only the tensor library checks (it comes from another node's values): its
    // reason, named after the operation, without the library's backtrace.
    expect_run_refused(std::make_shared<quelt::IndexOp>(five(), IndexList{node_index({1, 7})}),
                       "evaluation of IndexOp failed: index 7 is out of bounds for dimension 0 with size 5");
    // The tensor library slices forwards only: IndexOp refuses other steps while it is built.
    for (const std::int64_t step : {0, -1})
        expect_refusal<quelt::ml_core::QueltError>(
            [&] { std::make_shared<quelt::IndexOp>(five(), IndexList{QueltIndex::from_slice(Slice(0, 5, step))}); },
            "slice step must be at least 1, got " + std::to_string(step));
    // An entry of no known kind cannot even be hashed, so only the run itself meets it.
    QueltIndex unknown;
    // The cast forces a kind that no factory function of QueltIndex is asked for here, to reach
    // the branch for unhandled kinds.
    unknown.type = static_cast<quelt::ml_core::QueltIndexKind>(7);
    const auto odd = std::make_shared<quelt::IndexPutOp>(five(), IndexList{unknown}, 1.0);
    // run() is called directly on the node, bypassing the evaluation that would hash the entry
    // first.
    const auto lines = expect_refusal<quelt::ml_core::QueltError>([&] { odd->run(); }, "to torch not implemented");
    EXPECT_EQ(lines, std::vector<std::string>{"to torch not implemented"});
    // Only a graph read back without any value can get here.
    auto no_value = std::make_shared<quelt::IndexPutOp>(five(), IndexList{QueltIndex::from_int(0)}, 1.0);
    // The 1.0 passed above is held in val_d. Clearing its flag leaves no value to write, so no
    // variant of the write applies.
    no_value->params.val_d.is_set = false;
    expect_run_refused(no_value, "index put variant not implemented");
}

// The result is a list of tensors and not one tensor, so it does not fit the table of cases and is
// taken apart by hand.
TEST(LayoutRuns, TensorList) {
    const NodeOp::RunResult result = run_graph(std::make_shared<quelt::MakeTensorListOp>(plane()));
    EXPECT_EQ(result.first, ReturnCode::OK);
    // Fatal on purpose: the next line reads the variant's third alternative and its first element,
    // which is only valid for a list that holds a tensor.
    ASSERT_EQ(describe(result.second), "tensors 1");
    const QueltTensor& only = std::get<2>(result.second.variant())[0];
    EXPECT_EQ(values_of(only.tensor), (std::vector<double>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(labels_of(only), kPlane);
}

TEST(LayoutRuns, Refusals) {
    // Inputs not described as tensors leave the checks to the run.
    const QueltTensor flat(floats({1, 2, 3, 4}, {2, 2}), OrderEnum::HW, ColorFormatEnum::R,
                           ValueRangeEnum::UNKNOWN_VALUE_RANGE);
    // Two dimensions are numbered 0 and 1, so 2 is the first one outside.
    expect_run_refused(std::make_shared<quelt::FlipOp>(given_undescribed(flat), 2),
                       "flip dimension 2 is outside the 2 dimensions of the input");
    // For size 2 the valid positions are -2 to 1. This and the next check take the nearest value
    // beyond each end: reading by bracket index refuses them, where IndexPutOp would clamp.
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
    // The lambda only constructs the node and never runs it, which pins the refusal to
    // construction.
    const auto lines = expect_refusal<quelt::ml_core::QueltError>(
        [&] {
            std::make_shared<quelt::RepeatOp>(image, Int64List{2, 2}, ColorFormatEnum::RGB);
        },
        "repeat op sizes error");
    // Calling back() on an empty vector is undefined, so the test stops here if there are no
    // lines.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "repeat op sizes error");
    VerboseLog trace;
    quelt::Logging::CaptureLog capture;
    // Four counts for four dimensions are accepted. The node is discarded at once; what matters is
    // the log line written while it is built, so the capture has to exist before this.
    std::make_shared<quelt::RepeatOp>(image, Int64List{1, 1, 2, 2}, ColorFormatEnum::RGB);
    EXPECT_TRUE(capture.contains("[1, 1, 2, 2] 4"));
}

}  // namespace
}  // namespace quelt_test
