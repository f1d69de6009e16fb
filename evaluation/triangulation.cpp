// Delaunay triangulation through Qhull's reentrant library and its class interface.
#include "evaluation/triangulation.hpp"

#include <ATen/core/Tensor.h>
#include <ATen/ops/zeros.h>

#include <libqhullcpp/Qhull.h>
#include <libqhullcpp/QhullFacet.h>
#include <libqhullcpp/QhullFacetList.h>
#include <libqhullcpp/QhullPoint.h>
#include <libqhullcpp/QhullVertex.h>
#include <libqhullcpp/QhullVertexSet.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "quelt/core/error.hpp"

namespace quelt {
namespace ml_core {

QueltTensor triangulate_points(const QueltTensor& points) {
    // Qhull reads n consecutive (x, y) pairs: any other layout would be read as other points.
    if (points.tensor.dim() != 2 || points.tensor.size(1) != 2)
        raise_logged("triangulation needs points of shape [n, 2], got {}", int_list_text(get_sizes(points.tensor)));
    const std::int64_t n = points.tensor.size(0);
    if (n > std::numeric_limits<int>::max()) raise_logged("triangulation cannot take {} points", n);
    const DeviceEnum device = get_device(points.tensor);
    const at::Tensor coordinates = points.tensor.to(at::kDouble).cpu().contiguous().clone();

    orgQhull::Qhull qhull;
    // Delaunay, triangulated output, last coordinate scaled, coplanar points kept with their
    // nearest facet, wide facets allowed.
    qhull.runQhull("", 2, static_cast<int>(n), coordinates.data_ptr<double>(), "d Qt Qbb Qc Q12");

    std::vector<std::int32_t> corners;
    for (const orgQhull::QhullFacet& facet : qhull.facetList()) {
        if (!facet.isGood()) continue;
        for (const orgQhull::QhullVertex& vertex : facet.vertices())
            corners.push_back(static_cast<std::int32_t>(vertex.point().id()));
    }
    const std::int64_t triangles = static_cast<std::int64_t>(corners.size() / 3);
    if (triangles == 0)
        return QueltTensor(at::zeros({0, 3}, at::TensorOptions().dtype(at::kInt).device(points.tensor.device())),
                           OrderEnum::BC, ColorFormatEnum::ARBITRARY_CHANNELS, ValueRangeEnum::UNKNOWN_VALUE_RANGE);
    return tensor_from_memory(corners.data(), {triangles, 3}, OrderEnum::BC, DeviceEnum::CPU, DataTypeEnum::INT_32,
                              ColorFormatEnum::ARBITRARY_CHANNELS, ValueRangeEnum::UNKNOWN_VALUE_RANGE)
        .to_device(device);
}

}  // namespace ml_core
}  // namespace quelt
