// Parameters of the tensor kernels: the graph nodes' Lab norms, interpolation and padding
// modes, the default norms and the border side of the extension kernels.
#pragma once

#include <cstdint>

// LAB_NORMS, Interpolation and PADDING_MODE are the node parameters' own types.
#include "quelt/ops/values.hpp"

namespace quelt {
namespace ml_core {

// The norms used by callers that have none of their own.
inline constexpr LAB_NORMS kDefaultLabNorms{100.0, 50.0, 110.0};

// Side extended by extend_mirror / extend_repeat; any other number leaves the image alone.
enum class BorderSide : std::int32_t { LEFT = 0, TOP = 1, RIGHT = 2, BOTTOM = 3 };

}  // namespace ml_core
}  // namespace quelt
