// Helpers of node evaluation that the evaluator, the runs and the model server share: the
// lookup of a value in the result cache and the request hash of an inference node.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "inference/server/request_hash.hpp"
#include "quelt/core/hash.hpp"
#include "quelt/core/node.hpp"
#include "quelt/ops/values.hpp"
#include "tensor/quelt_ivalue.hpp"

namespace quelt {

namespace computation_graph {

// A copy of the value the result cache holds under `hash`: a single entry as it is, a list
// entry (the outputs of one model run) at `output_index`. Empty on a miss. An index outside
// the list raises std::out_of_range.
std::shared_ptr<ml_core::QueltIValue> find_in_result_cache(const ml_core::QueltHash& hash, int output_index);

}  // namespace computation_graph

}  // namespace quelt
