// Chains of conversion steps: the one pass against the steps applied one after the other, on
// random byte images, for every kind of step the pass takes, and the chains it leaves alone.
#include <ATen/ops/empty.h>
#include <ATen/ops/rand.h>
#include <ATen/ops/randint.h>
#include "tensor/conversion_chain.hpp"
#include "tests/reference_check.hpp"
#include "tests/tensor/tensor_test_support.hpp"

namespace quelt_test {
namespace {

using quelt::ml_core::ConversionStep;
using Kind = ConversionStep::Kind;
using CF = ColorFormatEnum;
using VR = ValueRangeEnum;

// These makers set the kind and just the fields that go with it; the others keep what
// ConversionStep's own initialisation gives them. A chain is a vector of such steps, applied from
// left to right.
ConversionStep order_step(OrderEnum order) {
    ConversionStep s;
    s.kind = Kind::ORDER;
    s.order = order;
    return s;
}
ConversionStep color_step(CF color) {
    ConversionStep s;
    s.kind = Kind::COLOR;
    s.color_format = color;
    return s;
}
ConversionStep type_step(DataTypeEnum type) {
    ConversionStep s;
    s.kind = Kind::TYPE;
    s.type = type;
    return s;
}
ConversionStep range_step(VR range) {
    ConversionStep s;
    s.kind = Kind::RANGE;
    s.range = range;
    return s;
}
// The one kind that carries type, colour, order and range together. The device is left as
// ConversionStep initialises it, and step_by_step hands that same value on.
ConversionStep host_copy_step(DataTypeEnum type, CF color, OrderEnum order, VR range) {
    ConversionStep s;
    s.kind = Kind::HOST_COPY;
    s.type = type;
    s.color_format = color;
    s.order = order;
    s.range = range;
    return s;
}

// The plain form: each step on its own, the host copy by its steps.
QueltTensor step_by_step(QueltTensor v, const std::vector<ConversionStep>& steps) {
    // Each turn replaces v, so a step sees both the elements and the labels that the step before
    // it left. An empty chain gives the image back as it came.
    for (const ConversionStep& s : steps) {
        v = s.kind == Kind::HOST_COPY
                ? quelt::ml_core::prepare_for_host_copy_by_steps(v, s.type, s.color_format, s.order, s.range, s.device)
                : quelt::ml_core::apply_conversion_step(v, s);
    }
    return v;
}

// One row of a table: the base holds the name, the sizes and the element type of the input, the
// fields here hold the labels the image starts with and the chain to run. It has to stay an
// aggregate, since the tables fill it with nested braces, the inner pair for the base. A row
// without a view ends after its steps.
struct ChainCase : ReferenceCase {
    OrderEnum order;
    CF color;
    VR range;
    std::vector<ConversionStep> steps;
    // When given, `sizes` is the layout in memory and the image is this permutation of it (a
    // channels-last view of channels-first bytes, as a resize leaves them, for example).
    std::vector<std::int64_t> view = {};
};

// permute gives a view and moves no bytes. Dense sizes {1, 3, 37, 53} under the view {0, 2, 3, 1}
// become an image of {1, 37, 53, 3} whose neighbouring channels lie a whole plane of 37 * 53 =
// 1961 bytes apart. The order label must therefore name the permuted dimensions, not those in
// memory.
QueltTensor image_of(const at::Tensor& input, const ChainCase& c) {
    return QueltTensor(c.view.empty() ? input : input.permute(c.view), c.order, c.color, c.range);
}

// Each row starts from bytes with three channels and ends as 32-bit floats in BCHW. A new row has
// to do the same, as LeavesOtherChainsToTheSteps shows the pass declining other inputs and other
// ends.
TEST(ConversionChain, OnePassEqualsTheStepsOneByOne) {
    using DT = DataTypeEnum;
    using O = OrderEnum;
    // The order of the steps is part of what is compared. With the range taken on bytes, 0 to 254
    // become 0 and 255 becomes 1, so the later floats hold nothing but 0 and 1. With the type
    // first, 51 becomes 0.2. In shorts, 255 taken to 0..32768 saturates at 32767. Going through
    // HWC drops the batch dimension, which needs a batch of one.
    const std::vector<ChainCase> cases = {
        {{"order, colour, type, range", {2, 37, 53, 3}, at::kByte},
         O::BHWC,
         CF::BGR,
         VR::ZERO_TO_255,
         {order_step(O::BCHW), color_step(CF::RGB), type_step(DT::FLOAT_32), range_step(VR::ZERO_TO_ONE)}},
        {{"type, range, order, colour", {1, 16, 9, 3}, at::kByte},
         O::BHWC,
         CF::RGB,
         VR::ZERO_TO_255,
         {type_step(DT::FLOAT_32), range_step(VR::ZERO_TO_ONE), order_step(O::BCHW), color_step(CF::BGR)}},
        {{"range on bytes truncates first", {1, 8, 8, 3}, at::kByte},
         O::BHWC,
         CF::RGB,
         VR::ZERO_TO_255,
         {range_step(VR::ZERO_TO_ONE), type_step(DT::FLOAT_32), order_step(O::BCHW)}},
        {{"host copy to -1..1 BGR", {31, 7, 3}, at::kByte},
         O::HWC,
         CF::RGB,
         VR::ZERO_TO_255,
         {host_copy_step(DT::FLOAT_32, CF::BGR, O::BCHW, VR::MINUS_ONE_TO_ONE)}},
        {{"host copy keeping 0..255", {2, 5, 64, 3}, at::kByte},
         O::BHWC,
         CF::BGR,
         VR::ZERO_TO_255,
         {host_copy_step(DT::FLOAT_32, CF::BGR, O::BCHW, VR::ZERO_TO_255)}},
        {{"through CHW, doubles and -0.5..0.5", {12, 11, 3}, at::kByte},
         O::HWC,
         CF::RGB,
         VR::ZERO_TO_255,
         {order_step(O::CHW), type_step(DT::FLOAT_64), range_step(VR::MINUS_0_5_TO_0_5), type_step(DT::FLOAT_32),
          order_step(O::BCHW), color_step(CF::BGR), color_step(CF::RGB), color_step(CF::BGR)}},
        {{"a batch of one through HWC", {1, 9, 10, 3}, at::kByte},
         O::BHWC,
         CF::BGR,
         VR::ZERO_TO_255,
         {order_step(O::HWC), type_step(DT::FLOAT_32), order_step(O::BCHW)}},
        {{"saturating range in shorts", {1, 6, 7, 3}, at::kByte},
         O::BHWC,
         CF::RGB,
         VR::ZERO_TO_255,
         {type_step(DT::SHORT), range_step(VR::ZERO_TO_32768), type_step(DT::FLOAT_32), order_step(O::BCHW)}},
        {{"clamped range in floats", {1, 6, 7, 3}, at::kByte},
         O::BHWC,
         CF::RGB,
         VR::ZERO_TO_255,
         {type_step(DT::FLOAT_32), range_step(VR::ZERO_TO_32768), range_step(VR::MINUS_ONE_TO_ONE),
          order_step(O::BCHW)}},
        {{"unknown range stays", {1, 4, 5, 3}, at::kByte},
         O::BHWC,
         CF::RGB,
         VR::UNKNOWN_VALUE_RANGE,
         {type_step(DT::FLOAT_32), range_step(VR::ZERO_TO_ONE), order_step(O::BCHW), color_step(CF::ARBITRARY_CHANNELS),
          order_step(O::UNKNOWN_ORDER)}},
        {{"to an unknown range", {1, 4, 5, 3}, at::kByte},
         O::BHWC,
         CF::RGB,
         VR::ZERO_TO_255,
         {type_step(DT::INT_64), type_step(DT::FLOAT_32), range_step(VR::UNKNOWN_VALUE_RANGE), order_step(O::BCHW)}},
        // Read where the bytes lie: planes of a channels-first result seen in BHWC, a batch of
        // them, and a view with gaps (every other column).
        {{"channels-first bytes seen as BHWC", {1, 3, 37, 53}, at::kByte},
         O::BHWC,
         CF::BGR,
         VR::ZERO_TO_255,
         {type_step(DT::FLOAT_32), range_step(VR::ZERO_TO_ONE), order_step(O::BCHW), color_step(CF::RGB)},
         {0, 2, 3, 1}},
        {{"a batch of channels-first bytes", {2, 3, 9, 16}, at::kByte},
         O::BHWC,
         CF::RGB,
         VR::ZERO_TO_255,
         {order_step(O::BCHW), type_step(DT::FLOAT_32), range_step(VR::MINUS_ONE_TO_ONE)},
         {0, 2, 3, 1}},
        {{"channels-first HWC", {3, 12, 11}, at::kByte},
         O::HWC,
         CF::RGB,
         VR::ZERO_TO_255,
         {host_copy_step(DT::FLOAT_32, CF::BGR, O::BCHW, VR::ZERO_TO_ONE)},
         {1, 2, 0}},
        {{"width and height swapped in memory", {1, 8, 6, 3}, at::kByte},
         O::BHWC,
         CF::BGR,
         VR::ZERO_TO_255,
         {type_step(DT::FLOAT_32), order_step(O::BCHW)},
         {0, 2, 1, 3}},
        // IMAGENET normalises each colour with its own mean and deviation, in whichever order the
        // channels are when the range changes.
        {{"imagenet of BGR, then RGB", {2, 9, 21, 3}, at::kByte},
         O::BHWC,
         CF::BGR,
         VR::ZERO_TO_255,
         {type_step(DT::FLOAT_32), range_step(VR::IMAGENET), order_step(O::BCHW), color_step(CF::RGB)}},
        {{"imagenet of RGB by the host copy", {13, 17, 3}, at::kByte},
         O::HWC,
         CF::RGB,
         VR::ZERO_TO_255,
         {host_copy_step(DT::FLOAT_32, CF::RGB, O::BCHW, VR::IMAGENET)}},
        {{"imagenet of BGR by the host copy, to RGB", {1, 6, 40, 3}, at::kByte},
         O::BHWC,
         CF::BGR,
         VR::ZERO_TO_255,
         {host_copy_step(DT::FLOAT_32, CF::RGB, O::BCHW, VR::IMAGENET)}},
        {{"imagenet of RGB by the host copy, to BGR", {1, 6, 40, 3}, at::kByte},
         O::BHWC,
         CF::RGB,
         VR::ZERO_TO_255,
         {host_copy_step(DT::FLOAT_32, CF::BGR, O::BCHW, VR::IMAGENET)}},
        {{"imagenet of channels-first bytes", {1, 3, 11, 35}, at::kByte},
         O::BHWC,
         CF::BGR,
         VR::ZERO_TO_255,
         {order_step(O::BCHW), type_step(DT::FLOAT_32), range_step(VR::IMAGENET), color_step(CF::RGB)},
         {0, 2, 3, 1}},
        {{"imagenet after a swap, through CHW and doubles", {10, 7, 3}, at::kByte},
         O::HWC,
         CF::RGB,
         VR::ZERO_TO_255,
         {color_step(CF::BGR), order_step(O::CHW), type_step(DT::FLOAT_64), range_step(VR::IMAGENET),
          type_step(DT::FLOAT_32), order_step(O::BCHW)}},
        {{"imagenet and out of it again", {1, 5, 19, 3}, at::kByte},
         O::BHWC,
         CF::BGR,
         VR::ZERO_TO_255,
         {type_step(DT::FLOAT_32), range_step(VR::IMAGENET), color_step(CF::RGB), range_step(VR::MINUS_ONE_TO_ONE),
          order_step(O::BCHW)}},
        {{"imagenet on bytes saturates", {1, 4, 18, 3}, at::kByte},
         O::BHWC,
         CF::RGB,
         VR::ZERO_TO_255,
         {range_step(VR::IMAGENET), type_step(DT::FLOAT_32), order_step(O::BCHW)}},
    };
    // The first function gives the result under test, the second the reference. Both build their
    // image with image_of, so a row's view and labels apply to the two sides alike.
    expect_matches_reference(
        [](const at::Tensor& input, const ChainCase& c) {
            const QueltTensor image = image_of(input, c);
            // The question and the conversion have to agree: where converts_in_one_pass says yes,
            // convert_in_one_pass must return a value.
            EXPECT_TRUE(quelt::ml_core::converts_in_one_pass(image, c.steps));
            const std::optional<QueltTensor> one_pass = quelt::ml_core::convert_in_one_pass(image, c.steps);
            // The lines below dereference the optional, so a declined chain has to leave here. The
            // empty tensor cannot equal the reference, as no row has an image without elements,
            // and the row is reported as a failure.
            if (!one_pass) return at::empty({0});
            // The comparison outside this function receives bare tensors, so a wrong order, colour
            // or range label would go unseen unless it is checked here.
            EXPECT_EQ(labels_of(*one_pass), labels_of(step_by_step(image, c.steps)));
            // Equal elements do not prove a dense result: a permuted view compares equal too,
            // while its memory is laid out differently.
            EXPECT_TRUE(one_pass->tensor.is_contiguous());
            return one_pass->tensor;
        },
        [](const at::Tensor& input, const ChainCase& c) { return step_by_step(image_of(input, c), c.steps).tensor; },
        cases);
}

// The values computed by arithmetic in vectors against the same pass looking each byte up in the
// table: interleaved pixels and channels-first bytes, rows that end inside a vector of sixteen
// pixels or hold none, both channel orders, each affine value chain, and outputs large enough to
// be written around the caches, with rows on and off 32-byte boundaries.
TEST(ConversionChain, ArithmeticValuesEqualTheTable) {
    using DT = DataTypeEnum;
    using O = OrderEnum;
    // The type comes before the range so that the range is computed on floats. The other way round
    // the values would be cut to whole bytes, and the chain would need the table, as the end of
    // this test shows.
    const auto to_range = [](VR range) {
        return std::vector<ConversionStep>{type_step(DT::FLOAT_32), range_step(range), order_step(O::BCHW)};
    };
    // The widths are chosen against the sixteen pixels of a vector: 64 is four vectors, 37 is two
    // and 5 pixels over, 50 is three and 2 over, 17 is one and 1 over, and 15 holds none. The
    // large outputs take 720 * 1024 * 3 * 4 = 8847360 and 701 * 1001 * 3 * 4 = 8420412 bytes. A
    // row of 1024 floats is 4096 bytes, a multiple of 32; one of 1001 floats is 4004 bytes, so
    // each row starts 4 bytes further off a 32-byte boundary than the last.
    const std::vector<ChainCase> cases = {
        {{"0..1, rows of whole vectors", {2, 5, 64, 3}, at::kByte},
         O::BHWC,
         CF::BGR,
         VR::ZERO_TO_255,
         to_range(VR::ZERO_TO_ONE)},
        {{"-1..1, a vector and a rest", {1, 7, 37, 3}, at::kByte},
         O::BHWC,
         CF::RGB,
         VR::ZERO_TO_255,
         to_range(VR::MINUS_ONE_TO_ONE)},
        {{"-0.5..0.5 swapped, rows shorter than a vector", {1, 4, 15, 3}, at::kByte},
         O::BHWC,
         CF::BGR,
         VR::ZERO_TO_255,
         {type_step(DT::FLOAT_32), range_step(VR::MINUS_0_5_TO_0_5), order_step(O::BCHW), color_step(CF::RGB)}},
        {{"0..255 kept", {3, 17, 3}, at::kByte},
         O::HWC,
         CF::RGB,
         VR::ZERO_TO_255,
         {host_copy_step(DT::FLOAT_32, CF::BGR, O::BCHW, VR::ZERO_TO_255)}},
        {{"channels-first bytes", {1, 3, 6, 50}, at::kByte},
         O::BHWC,
         CF::BGR,
         VR::ZERO_TO_255,
         {type_step(DT::FLOAT_32), range_step(VR::ZERO_TO_ONE), order_step(O::BCHW), color_step(CF::RGB)},
         {0, 2, 3, 1}},
        {{"written around the caches", {1, 720, 1024, 3}, at::kByte},
         O::BHWC,
         CF::BGR,
         VR::ZERO_TO_255,
         to_range(VR::ZERO_TO_ONE)},
        {{"written around the caches, rows off 32 bytes", {1, 701, 1001, 3}, at::kByte},
         O::BHWC,
         CF::BGR,
         VR::ZERO_TO_255,
         to_range(VR::MINUS_ONE_TO_ONE)},
        // IMAGENET divides each channel's difference to its mean by its deviation.
        {{"imagenet, a vector and a rest", {1, 7, 37, 3}, at::kByte},
         O::BHWC,
         CF::BGR,
         VR::ZERO_TO_255,
         {type_step(DT::FLOAT_32), range_step(VR::IMAGENET), order_step(O::BCHW), color_step(CF::RGB)}},
        {{"imagenet by the host copy", {3, 17, 3}, at::kByte},
         O::HWC,
         CF::RGB,
         VR::ZERO_TO_255,
         {host_copy_step(DT::FLOAT_32, CF::BGR, O::BCHW, VR::IMAGENET)}},
        {{"imagenet of channels-first bytes", {1, 3, 6, 50}, at::kByte},
         O::BHWC,
         CF::BGR,
         VR::ZERO_TO_255,
         {type_step(DT::FLOAT_32), range_step(VR::IMAGENET), order_step(O::BCHW), color_step(CF::RGB)},
         {0, 2, 3, 1}},
        {{"imagenet written around the caches", {1, 720, 1024, 3}, at::kByte},
         O::BHWC,
         CF::BGR,
         VR::ZERO_TO_255,
         to_range(VR::IMAGENET)},
    };
    // Asked of the processor at run time. The arithmetic form needs both features; where one is
    // absent the test still runs and expects the answer false instead.
    const bool vectors = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    expect_matches_reference(
        [&](const at::Tensor& input, const ChainCase& c) {
            const QueltTensor image = image_of(input, c);
            // The values cannot tell which form ran, since the table is meant to give the same
            // ones. This asks for the choice itself, so a row that slips back to the table is
            // noticed.
            EXPECT_EQ(quelt::ml_core::one_pass_by_arithmetic(image, c.steps), vectors);
            return quelt::ml_core::convert_in_one_pass(image, c.steps)->tensor;
        },
        [](const at::Tensor& input, const ChainCase& c) {
            // Same image and same chain as above; naming the form is the one difference between
            // the two sides. Both read the optional's value directly, so each row must be a chain
            // the pass takes.
            return quelt::ml_core::convert_in_one_pass(image_of(input, c), c.steps, quelt::ml_core::OnePassForm::TABLE)
                ->tensor;
        },
        cases);

    // Tables no affine map gives are looked up: bytes cut to 0 or 1 before they become floats,
    // and IMAGENET's values saturated to bytes (negative ones cut to 0).
    const QueltTensor bytes(at::randint(0, 256, {1, 4, 20, 3}, at::kByte), O::BHWC, CF::RGB, VR::ZERO_TO_255);
    for (const VR range : {VR::ZERO_TO_ONE, VR::IMAGENET}) {
        SCOPED_TRACE(quelt::ml_core::enum_name(range));
        // The range stands before the type here, the reverse of to_range, and that swap is what
        // rules arithmetic out. For 0..1 the bytes 0, 128, 254 and 255 give 0, 0, 0 and 1, and no
        // single factor and offset yields that. The chain is still one for the pass, by way of the
        // table.
        const std::vector<ConversionStep> cut{range_step(range), type_step(DT::FLOAT_32), order_step(O::BCHW)};
        EXPECT_TRUE(quelt::ml_core::converts_in_one_pass(bytes, cut));
        EXPECT_FALSE(quelt::ml_core::one_pass_by_arithmetic(bytes, cut));
    }
}

// The row names say what rules a chain out: the input's type, channels or order, a step on the
// way, or the type or order at the end. The chains are not run by the steps here, so a row may
// hold one that the steps refuse as well; to_type, for one, refuses FLOAT_16.
TEST(ConversionChain, LeavesOtherChainsToTheSteps) {
    using DT = DataTypeEnum;
    using O = OrderEnum;
    // The default colour suits the rows of three channels; those of four name ARGB so that label
    // and size agree.
    const auto bytes = [](std::vector<std::int64_t> sizes, O order, CF color = CF::BGR) {
        return QueltTensor(at::randint(0, 256, sizes, at::kByte), order, color, VR::ZERO_TO_255);
    };
    // The pass takes this chain for byte images of three channels, as the tests above show. In the
    // rows that use it, the input is therefore the reason for the refusal.
    const std::vector<ConversionStep> to_floats{type_step(DT::FLOAT_32), range_step(VR::ZERO_TO_ONE),
                                                order_step(O::BCHW)};
    struct Row {
        const char* name;
        QueltTensor input;
        std::vector<ConversionStep> steps;
    };
    // A batch of two cannot go through HWC, which has no place for the batch, whereas the batch of
    // one in the first test can. The rows for bytes out and channels last out lack a type step and
    // an order step, so their results keep the input's type or order.
    const Row rows[] = {
        {"float input", QueltTensor(at::rand({1, 4, 4, 3}), O::BHWC, CF::RGB, VR::ZERO_TO_ONE), to_floats},
        {"four channels", bytes({1, 4, 4, 4}, O::BHWC, CF::ARGB), to_floats},
        {"channels first input", bytes({1, 3, 4, 4}, O::BCHW), to_floats},
        {"bytes out", bytes({1, 4, 4, 3}, O::BHWC), {order_step(O::BCHW), color_step(CF::RGB)}},
        {"channels last out", bytes({1, 4, 4, 3}, O::BHWC), {type_step(DT::FLOAT_32), range_step(VR::ZERO_TO_ONE)}},
        {"floats cut to bytes",
         bytes({1, 4, 4, 3}, O::BHWC),
         {type_step(DT::FLOAT_32), type_step(DT::QUELT_BYTE), type_step(DT::FLOAT_32), order_step(O::BCHW)}},
        {"imagenet of four channels",
         bytes({1, 4, 4, 4}, O::BHWC, CF::ARGB),
         {type_step(DT::FLOAT_32), range_step(VR::IMAGENET), order_step(O::BCHW)}},
        {"imagenet of a colour space",
         bytes({1, 4, 4, 3}, O::BHWC),
         {type_step(DT::FLOAT_32), range_step(VR::ZERO_TO_ONE), color_step(CF::LAB), range_step(VR::IMAGENET),
          order_step(O::BCHW)}},
        {"colour space",
         bytes({1, 4, 4, 3}, O::BHWC),
         {type_step(DT::FLOAT_32), range_step(VR::ZERO_TO_ONE), color_step(CF::LAB), order_step(O::BCHW)}},
        {"batch of two through HWC",
         bytes({2, 4, 4, 3}, O::BHWC),
         {type_step(DT::FLOAT_32), order_step(O::HWC), order_step(O::BCHW)}},
        {"half floats", bytes({1, 4, 4, 3}, O::BHWC), {type_step(DT::FLOAT_16), order_step(O::BCHW)}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_FALSE(quelt::ml_core::converts_in_one_pass(row.input, row.steps));
        // The conversion must decline by itself with an empty optional, without the question
        // having been asked first; a caller can then turn to the steps.
        EXPECT_FALSE(quelt::ml_core::convert_in_one_pass(row.input, row.steps).has_value());
    }
}

}  // namespace
}  // namespace quelt_test
