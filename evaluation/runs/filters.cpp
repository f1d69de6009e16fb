// Runs of the filter operations: Gaussian blur, two-channel smoothing, motion blur along
// vectors, and writing a 3-D lookup table.
#include <ATen/core/Tensor.h>
#include <ATen/ops/isfinite.h>
#include <ATen/ops/round.h>

#include <cstdint>

#include <fmt/format.h>

#include "evaluation/cancellation.hpp"
#include "evaluation/filters.hpp"
#include "evaluation/lut_cube.hpp"
#include "evaluation/runs/run_support.hpp"
#include "quelt/core/error.hpp"
#include "quelt/ops/nodes.hpp"

namespace quelt {

using runs::input_tensor;
using runs::ok;

// The blur takes an odd number of taps: an even size grows by one (the remainder takes the
// sign of the size, so sizes below 1 stay refused by the kernel).
// Images in another order are blurred in BCHW and handed back in their own order. The blur
// weighs pixels in floating point, so other element types are refused here.
NodeOp::RunResult GaussianBlurOp::run() {
    const std::int64_t size = params.size.value;
    const std::int64_t taps = size - size % 2 + 1;
    if (taps < 1 || taps > INT32_MAX) ml_core::raise_logged("gaussian blur size must be at least 1, got {}", size);
    const ml_core::QueltTensor input = input_tensor(params.input.value);
    if (!at::isFloatingType(input.tensor.scalar_type()))
        ml_core::raise_logged("gaussian blur needs a floating-point image, got {} (convert it with ToTypeOp first)",
                              ml_core::enum_name(ml_core::get_data_type(input.tensor)));
    return ok(input.to_order(ml_core::OrderEnum::BCHW).gaussian_blur(static_cast<int>(taps)).to_order(input.order));
}

// One library convolution that nothing interrupts: a long sequence smoothed over a wide window
// is abandoned on a cancel.
NodeOp::RunResult Smooth1D2ChannelsOp::run() {
    const ml_core::QueltTensor input = input_tensor(params.input.value);
    constexpr double kAbandonableProducts = 1 << 26;
    const bool long_run =
        static_cast<double>(input.tensor.numel()) * static_cast<double>(params.width.value) >= kAbandonableProducts;
    return ok(ml_core::run_abandonable(
        long_run, [](const ml_core::QueltTensor& pairs, int width) { return pairs.smooth1d_two_channels(width); },
        input, params.width.value));
}

// Works in BCHW whatever the image's order and hands the result back in that order and element
// type. Vectors that are not finite would smear NaN over the image and are refused; the kernel
// asks for cancellation between samples, and a cancelled run reports CANCELLED.
NodeOp::RunResult VectorBlurForward::run() {
    using ml_core::OrderEnum;
    const ml_core::QueltTensor image = input_tensor(params.img.value);
    ml_core::QueltTensor vectors = input_tensor(params.vectors.value);
    if (params.samples.value < 1 || params.samples.value > kMaxVectorBlurSamples)
        ml_core::raise_logged("vector blur samples must be 1 to " + std::to_string(kMaxVectorBlurSamples) + ", got " +
                              std::to_string(params.samples.value));
    if (!at::isfinite(vectors.tensor).all().item<bool>())
        ml_core::raise_logged("vector blur needs finite vectors, got sizes " +
                              ml_core::int_list_text(ml_core::get_sizes(vectors.tensor)) +
                              " with NaN or infinite values");
    if (vectors.order == OrderEnum::BHWC) vectors = vectors.to_order(OrderEnum::BCHW);
    ml_core::QueltTensor blurred;
    try {
        blurred = ml_core::vector_blur(image.to_order(OrderEnum::BCHW), vectors, params.samples.value,
                                       params.upres.value, params.count_fac.value, params.filter_percentage.value);
    } catch (const ml_core::InterruptCancelException&) {
        return {ml_core::ReturnCode::CANCELLED, ml_core::QueltIValue(nullptr)};
    }
    if (!at::isFloatingType(image.tensor.scalar_type())) blurred.tensor = at::round(blurred.tensor);
    return ok(blurred.to_type(ml_core::get_data_type(image.tensor)).to_order(image.order));
}

// The file lists the entries channel last, so an image table is read in BHWC whatever order
// it comes in (LutCubeOp's is BCHW); a table in UNKNOWN_ORDER is read as stored. The node's
// value is none.
NodeOp::RunResult SaveLUTCubeOp::run() {
    const ml_core::QueltTensor input = input_tensor(params.input.value);
    const std::int64_t size = params.size.value;
    at::Tensor table = input.tensor;
    if (input.order != ml_core::OrderEnum::UNKNOWN_ORDER) {
        table = input.to_order(ml_core::OrderEnum::BHWC).tensor;
        if (table.sizes() != at::IntArrayRef{1, size, size * size, 3})
            ml_core::raise_logged(
                "a lookup table of size {} must be one image of 3 channels, {} rows and {} columns, "
                "got BHWC sizes {}",
                size, size, size * size, ml_core::int_list_text(ml_core::get_sizes(table)));
    }
    // Read as it lies (through its strides): a copy in channel-last order would transpose the
    // whole table first.
    ml_core::write_lut_cube(params.path.value, table, params.size.value);
    return ok(nullptr);
}

}  // namespace quelt
