// Delaunay triangulation of a set of 2-D points.
#pragma once

#include "tensor/quelt_tensor.hpp"

namespace quelt {
namespace ml_core {

// The Delaunay triangles of n points (a {n, 2} tensor of x, y of any element type and device)
// as a {T, 3} INT_32 tensor of corner indices on the points' device, labelled BC /
// ARBITRARY_CHANNELS / UNKNOWN_VALUE_RANGE. Qhull's own errors (too few or degenerate points)
// propagate as orgQhull::QhullError. Refused: points not of shape {n, 2}.
QueltTensor triangulate_points(const QueltTensor& points);

}  // namespace ml_core
}  // namespace quelt
