// 3-D colour lookup tables as images.
#pragma once

#include <string>

#include "evaluation/quelt_tensor.hpp"

namespace quelt {
namespace ml_core {

// The identity table of `size` entries per axis as an image: BCHW {1, 3, N, N*N}, RGB,
// UNKNOWN_VALUE_RANGE; row r, column g*N + b holds (r, g, b) / (N - 1). Size 1 gives the single
// colour (0.5, 0.5, 0.5). Refused: a size below 1 or above kMaxLutCubeSize.
QueltTensor make_lut_cube(int size);

// Writes `table` as a ".cube" text file of `size` entries per axis, red varying fastest. The
// table holds the entries channel-last in make_lut_cube's image order (its image converted to
// BHWC). Refused: a size below 1 or above kMaxLutCubeSize, a table without 3 * size^3
// elements, and a file that cannot
// be opened or written ("could not write lookup table to \"<path>\"").
void write_lut_cube(const std::string& path, const at::Tensor& table, int size);

}  // namespace ml_core
}  // namespace quelt
