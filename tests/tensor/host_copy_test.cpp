// prepare_for_host_copy: the conversion chain of a value that a caller copies out.
#include <ATen/TensorOperators.h>
#include <ATen/ops/arange.h>

#include "quelt/core/error.hpp"
#include "tests/tensor/tensor_test_support.hpp"

namespace quelt_test {
namespace {

// Asks for element type, channel order, dimension order, value range and device in a single
// prepare_for_host_copy call, then checks the labels and the values together. The inputs are small
// enough to work out by hand, or cover the whole byte range to expose rounding loss. The remaining
// tests check that the input is left alone and that an impossible type and device pair is refused.
TEST(PrepareForHostCopy, BringsAUnitRgbImageToBgrBytesInHeightWidthChannelOrder) {
    // Two pixels (R, G, B) = (1, 0.5, 0) and (0, 0.2, 1); 8-bit values are truncated: 127.5 -> 127.
    const QueltTensor input(floats({1, 0, 0.5, 0.2, 0, 1}, {1, 3, 1, 2}), OrderEnum::BCHW, ColorFormatEnum::RGB,
                            ValueRangeEnum::ZERO_TO_ONE);
    const QueltTensor out = input.prepare_for_host_copy(DataTypeEnum::QUELT_BYTE, ColorFormatEnum::BGR, OrderEnum::BHWC,
                                                        ValueRangeEnum::ZERO_TO_255, DeviceEnum::CPU);
    EXPECT_EQ(out.tensor.scalar_type(), at::kByte);
    EXPECT_TRUE(out.tensor.is_contiguous());
    EXPECT_EQ(sizes_of(out), (std::vector<std::int64_t>{1, 1, 2, 3}));
    EXPECT_EQ(labels_of(out), "BHWC/BGR/ZERO_TO_255");
    expect_values_near(out.tensor, {0, 127, 255, 255, 51, 0}, 0);
}

TEST(PrepareForHostCopy, ByteValuesComeBackExactlyThroughUnitFloats) {
    // Each channel holds every byte value 0 to 255 once. If scaling down and up again left a value
    // just below its integer, truncation would lower it by one and break the exact comparison.
    const at::Tensor all = at::arange(0, 256, at::kInt).to(at::kByte).repeat({3}).view({1, 3, 16, 16});
    const QueltTensor input(all, OrderEnum::BCHW, ColorFormatEnum::RGB, ValueRangeEnum::ZERO_TO_255);
    const QueltTensor out = input.prepare_for_host_copy(DataTypeEnum::QUELT_BYTE, ColorFormatEnum::RGB, OrderEnum::BCHW,
                                                        ValueRangeEnum::ZERO_TO_255, DeviceEnum::CPU);
    EXPECT_TRUE(out.tensor.equal(all));
}

TEST(PrepareForHostCopy, GivesFloatsInTheAskedRangeWithoutChangingTheInput) {
    const at::Tensor bytes = at::tensor({0, 51, 255}, at::kByte).view({1, 1, 1, 3});
    const QueltTensor input(bytes, OrderEnum::BCHW, ColorFormatEnum::R, ValueRangeEnum::ZERO_TO_255);
    const QueltTensor out = input.prepare_for_host_copy(DataTypeEnum::FLOAT_32, ColorFormatEnum::R, OrderEnum::BHWC,
                                                        ValueRangeEnum::MINUS_ONE_TO_ONE, DeviceEnum::CPU);
    EXPECT_EQ(out.tensor.scalar_type(), at::kFloat);
    EXPECT_EQ(labels_of(out), "BHWC/R/MINUS_ONE_TO_ONE");
    // The middle value goes 51 / 255 = 0.2, then 0.2 * 2 - 1 = -0.6.
    expect_values_near(out.tensor, {-1, -0.6, 1}, 1e-6);
    // The caller's tensor must still hold its bytes, so no step of the chain may scale it in
    // place.
    expect_values_near(input.tensor, {0, 51, 255}, 0);
}

TEST(PrepareForHostCopy, RefusesShortForMpsBeforeConverting) {
    const QueltTensor input(floats({0.5}, {1, 1, 1, 1}), OrderEnum::BCHW, ColorFormatEnum::R,
                            ValueRangeEnum::ZERO_TO_ONE);
    const auto errors = expect_refusal<quelt::ml_core::QueltError>(
        [&] {
            input.prepare_for_host_copy(DataTypeEnum::SHORT, ColorFormatEnum::R, OrderEnum::BCHW,
                                        ValueRangeEnum::ZERO_TO_32768, DeviceEnum::MPS);
        },
        "mps backend cannot hold short type");
    // The same text is expected twice, so the number of recorded messages is fixed as well as
    // their wording.
    EXPECT_EQ(errors,
              (std::vector<std::string>{"mps backend cannot hold short type", "mps backend cannot hold short type"}));
}

}  // namespace
}  // namespace quelt_test
