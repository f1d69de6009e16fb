// Chains of conversion steps (order, colour format, element type, value range, host copy) and
// the one pass that replaces a chain where it gives the same values and labels.
//
// A byte image with its channels last turned into a float image with its channels first takes
// three or four full-size buffers when every step runs on its own; the one pass reads each byte
// once and writes each float once. Every value of a channel goes through the same steps, so the
// value part of the chain is computed once per output channel on the 256 byte values with the
// steps' own code, which keeps the results bit-identical by construction; only the layout is
// done by the pass.
#pragma once

#include <optional>
#include <vector>

#include "tensor/quelt_tensor.hpp"

namespace quelt {
namespace ml_core {

// One step, with the arguments its conversion member takes.
struct ConversionStep {
    enum class Kind { ORDER, COLOR, TYPE, RANGE, HOST_COPY };
    Kind kind = Kind::ORDER;
    OrderEnum order = OrderEnum::UNKNOWN_ORDER;                          // ORDER, HOST_COPY
    ColorFormatEnum color_format = ColorFormatEnum::ARBITRARY_CHANNELS;  // COLOR, HOST_COPY
    LAB_NORMS lab_norms = kDefaultLabNorms;                              // COLOR
    DataTypeEnum type = DataTypeEnum::FLOAT_32;                          // TYPE, HOST_COPY
    ValueRangeEnum range = ValueRangeEnum::UNKNOWN_VALUE_RANGE;          // RANGE, HOST_COPY
    DeviceEnum device = DeviceEnum::CPU;                                 // HOST_COPY
};

// The step on its own: to_order, to_color_format, to_type, to_value_range or the steps of
// prepare_for_host_copy, as the conversion nodes run them.
QueltTensor apply_conversion_step(const QueltTensor& input, const ConversionStep& step);

// Whether one pass gives what the steps applied one after the other to `input` give: a CPU
// byte image in HWC or BHWC with three RGB or BGR channels, going through RGB/BGR swaps, the
// orders HWC, BHWC, CHW and BCHW, value ranges (IMAGENET included, normalising each colour with
// its own mean and deviation) and element types that lose nothing on the way, to FLOAT_32 in
// BCHW. Looks at labels and sizes only; never raises.
bool converts_in_one_pass(const QueltTensor& input, const std::vector<ConversionStep>& steps);

// How the one pass turns bytes into values: BEST computes them with vector arithmetic where the
// CPU has AVX2 and FMA and the arithmetic gives each channel's table of the 256 values bit for
// bit (the value chains of an affine map, such as 0..255 to 0..1 or to -1..1, and IMAGENET's
// difference to a mean over a deviation), and looks them up in the tables otherwise; TABLE
// always looks them up (the plain form).
enum class OnePassForm { BEST, TABLE };

// The steps' result in one pass (contiguous), or nothing when converts_in_one_pass is false.
// The result has as many elements as the input, floats; `copy`, when given, must have room for
// them and receives the result's bytes as well, written in the same pass (a copy of the result
// for its caller costs no second pass over it).
std::optional<QueltTensor> convert_in_one_pass(const QueltTensor& input, const std::vector<ConversionStep>& steps,
                                               OnePassForm form = OnePassForm::BEST, void* copy = nullptr);

// Whether convert_in_one_pass with BEST computes the values of these steps by arithmetic.
bool one_pass_by_arithmetic(const QueltTensor& input, const std::vector<ConversionStep>& steps);

// prepare_for_host_copy's steps one after the other (the plain form of its one pass).
QueltTensor prepare_for_host_copy_by_steps(const QueltTensor& input, DataTypeEnum type, ColorFormatEnum color_format,
                                           OrderEnum order, ValueRangeEnum range, DeviceEnum device);

}  // namespace ml_core
}  // namespace quelt
