// The identity of an inference node's model run, shared by the node's cache lookup (while the
// evaluator builds its queue) and its run (where the model server stores the outputs).
#pragma once

#include <string>

#include "quelt/core/hash.hpp"

namespace quelt {

class InferenceOp;

// The model server's key of the node's model: the record's name with the content identity of
// the record bytes and the payload folder (ml_core::model_key).
std::string model_key_of(const InferenceOp& node);
// inference_request_hash of the node's model key, its input nodes and its inference arguments.
// Records that share a name but not their content (or their payload folder) give different
// hashes, so they never share cached outputs.
ml_core::QueltHash inference_request_hash(const InferenceOp& node);

}  // namespace quelt
