// Helpers of node evaluation that the evaluator, the runs and the model server share: the
// lookup of a value in the result cache and the request hash of an inference node.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "evaluation/quelt_ivalue.hpp"
#include "quelt/core/hash.hpp"
#include "quelt/core/node.hpp"
#include "quelt/ops/values.hpp"

namespace quelt {

namespace computation_graph {

// A copy of the value the result cache holds under `hash`: a single entry as it is, a list
// entry (the outputs of one model run) at `output_index`. Empty on a miss. An index outside
// the list raises std::out_of_range.
std::shared_ptr<ml_core::QueltIValue> find_in_result_cache(const ml_core::QueltHash& hash, int output_index);

}  // namespace computation_graph

// The identity of one model run: the model identifier, the hash of every input node in order
// and the hash of the inference arguments. Known before anything runs (node hashes depend on
// the graph, not on evaluated data). The model server stores a run's outputs under it, and an
// inference node finds them by it (InferenceOp::load_from_cache).
ml_core::QueltHash inference_request_hash(const std::string& model_ident, const std::vector<std::shared_ptr<NodeOp>>& inputs,
                                          const ml_core::InferenceArgsCollection& arguments);

}  // namespace quelt
