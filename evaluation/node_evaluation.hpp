// Helpers of node evaluation that the evaluator, the runs and the model server share: the
// lookup of a value in the result cache and the request hash of an inference node.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "inference/server/request_hash.hpp"
#include "quelt/core/hash.hpp"
#include "quelt/core/node.hpp"
#include "quelt/core/raw_memory.hpp"
#include "quelt/ops/values.hpp"
#include "tensor/quelt_ivalue.hpp"

namespace quelt {

namespace computation_graph {

// A copy of the value the result cache holds under `hash`: a single entry as it is, a list
// entry (the outputs of one model run) at `output_index`. Empty on a miss. An index outside
// the list raises std::out_of_range.
std::shared_ptr<ml_core::QueltIValue> find_in_result_cache(const ml_core::QueltHash& hash, int output_index);

}  // namespace computation_graph

// Refuses data fetched for an input node (in this process, or sent to the worker) whose order,
// element type, colour format, value range or sizes differ from what the node declared when it
// was built: every descriptor of the graph above was computed from that declaration. The text
// names the node by its type name and `id` (the caller's node id), what it declared and what came.
void check_fetched_data(const NodeOp& node, std::int64_t id, const RawMemoryObject& data);

}  // namespace quelt
