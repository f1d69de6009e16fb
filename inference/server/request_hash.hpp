// The identity of a model and of an inference node's model run, shared by the node's cache
// lookup (while the evaluator builds its queue) and its run (where the model server stores the
// outputs). No tensor library is needed for either.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "quelt/core/hash.hpp"
#include "quelt/core/node.hpp"
#include "quelt/ops/values.hpp"

namespace quelt {

namespace ml_core {

// The key under which the model server knows a model: the record's name, then "@" and the
// hexadecimal content identity of the record bytes and the payload folder. Two records with the
// same name but other content (or payload files from another folder) get different keys, so
// they neither replace each other nor share cached outputs; equal records get equal keys.
std::string model_key(const std::string& name, const std::vector<char>& record_bytes,
                      const std::filesystem::path& payload_folder);

}  // namespace ml_core

class InferenceOp;

// The identity of one model run: the model identifier, the hash of every input node in order
// and the hash of the inference arguments. Known before anything runs (node hashes depend on
// the graph, not on evaluated data). The model server stores a run's outputs under it, and an
// inference node finds them by it (InferenceOp::load_from_cache). An input whose hash is all
// zero (its content has no known identity) makes the request hash all zero: the run is neither
// found in nor stored into the result cache.
ml_core::QueltHash inference_request_hash(const std::string& model_ident,
                                          const std::vector<std::shared_ptr<NodeOp>>& inputs,
                                          const ml_core::InferenceArgsCollection& arguments);

// The model server's key of the node's model: the record's name with the content identity of
// the record bytes and the payload folder (ml_core::model_key).
std::string model_key_of(const InferenceOp& node);
// inference_request_hash of the node's model key, its input nodes and its inference arguments.
// Records that share a name but not their content (or their payload folder) give different
// hashes, so they never share cached outputs.
ml_core::QueltHash inference_request_hash(const InferenceOp& node);

// Both of the above from one look-up of the node's record, as a run needs them.
struct InferenceRequest {
    std::string model_key;
    ml_core::QueltHash hash;
};
InferenceRequest inference_request(const InferenceOp& node);

}  // namespace quelt
