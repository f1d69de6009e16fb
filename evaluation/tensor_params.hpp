// Parameters that the tensor kernels take and the graph nodes keep: Lab scaling, the
// interpolation and padding modes and the border side of the extension kernels.
// Free of libtorch, so node code can hold these values too.
#pragma once

#include <cstdint>

#if __has_include("quelt/ops/values.hpp")
// The node parameters' own definitions (Lab norms, interpolation and padding modes).
#include "quelt/ops/values.hpp"
#else
namespace quelt {
namespace ml_core {

// Lab values made from RGB hold (L - l_cent) / l_norm and a / ab_norm, b / ab_norm.
struct LAB_NORMS {
    double l_norm = 100.0;
    double l_cent = 50.0;
    double ab_norm = 110.0;
};

// Resize modes. A number outside 0..6 means "no resizing"; LINEAR takes three-dimensional
// input only, TRILINEAR five-dimensional, PIL_BICUBIC is refused.
enum class Interpolation : std::int32_t {
    NEAREST = 0, LINEAR = 1, BILINEAR = 2, BICUBIC = 3, TRILINEAR = 4, AREA = 5, PIL_BICUBIC = 6,
};

// Padding modes (edge repeated, mirrored without the edge, constant 0); others are refused.
enum class PADDING_MODE : std::int32_t { REPLICATE = 0, REFLECT = 1, ZEROS = 2 };

}  // namespace ml_core
}  // namespace quelt
#endif

namespace quelt {
namespace ml_core {

// The norms used by callers that have none of their own.
inline constexpr LAB_NORMS kDefaultLabNorms{100.0, 50.0, 110.0};

// Side extended by extend_mirror / extend_repeat; any other number leaves the image alone.
enum class BorderSide : std::int32_t { LEFT = 0, TOP = 1, RIGHT = 2, BOTTOM = 3 };

}  // namespace ml_core
}  // namespace quelt
