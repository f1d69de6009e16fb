// 3-D colour lookup tables as images.
#pragma once

#include "evaluation/quelt_tensor.hpp"

namespace quelt {
namespace ml_core {

// The identity table of `size` entries per axis as an image: BCHW {1, 3, N, N*N}, RGB,
// UNKNOWN_VALUE_RANGE; row r, column g*N + b holds (r, g, b) / (N - 1). Size 1 gives the single
// colour (0.5, 0.5, 0.5). Refused: a size below 1.
QueltTensor make_lut_cube(int size);

}  // namespace ml_core
}  // namespace quelt
