// Helpers shared by the tensor layer's sources (not part of the tensor value's interface).
#pragma once

#include <ATen/core/Tensor.h>

namespace quelt {
namespace ml_core {

// Converts to `type`. For integer types, values beyond the type's limits saturate and NaN
// becomes 0 instead of wrapping; fractions are rounded to nearest when `round` is set and
// truncated toward zero (the library's conversion) otherwise. Other types convert plainly.
at::Tensor to_type_saturated(const at::Tensor& t, c10::ScalarType type, bool round);

}  // namespace ml_core
}  // namespace quelt
