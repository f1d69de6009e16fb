// The conversions between node members and their model_graph messages, by name, message
// first. The parameter kinds (<quelt/ops/param_kinds.hpp>) write and read every parameter
// field through these, so each conversion exists once.
//
// Nodes are named by id. The readers that take `built` resolve an id through that map and give
// an empty node where the map has no such id, or where a single node reference (or an index
// entry) was written without a node; `built` is never changed. The readers that take a
// resolver leave those decisions to it (the graph reader refuses both).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "quelt/ops/param_kinds.hpp"
#include "quelt/core/export.hpp"

namespace google {
namespace protobuf {
template <typename T>
class RepeatedField;
template <typename T>
class RepeatedPtrField;
}  // namespace protobuf
}  // namespace google

namespace model_graph {
class NodeId;
class QueltIndexVec;
class CvMat;
class RawMemoryObject;
class RawMemoryMetadata;
class RawMemoryFetcher;
class QueltHash;
class InferenceArgsCollection;
class LabNorms;
}  // namespace model_graph

namespace quelt {

// The nodes rebuilt so far, by the ids of the message that names them.
using BuiltNodes = std::map<std::int32_t, NodePtr>;
using NodeIdMessages = google::protobuf::RepeatedPtrField<model_graph::NodeId>;

// A present node: its node id and is_set; an empty one: is_set false, id untouched.
QUELT_API void node_to_node_id(model_graph::NodeId* message, const NodePtr& node);
QUELT_API NodePtr node_from_node_id(const model_graph::NodeId& message, const BuiltNodes& built);
QUELT_API NodePtr node_from_node_id(const model_graph::NodeId& message, const NodeIdResolver& resolve);

// One entry per node, id only. An entry that holds no node is refused.
QUELT_API void nodes_to_node_ids(NodeIdMessages* message, const NodeList& nodes);
QUELT_API NodeList node_ids_to_nodes(const NodeIdMessages& message, const BuiltNodes& built);
QUELT_API NodeList node_ids_to_nodes(const NodeIdMessages& message, const NodeIdResolver& resolve);

// Kinds NONE, INT, SLICE and NODEOP; any other kind, and a node entry without a handle, throw
// std::runtime_error "Cannot serialize node member. Index entry <i> ..." saying what is wrong.
QUELT_API void index_vec_to_message(model_graph::QueltIndexVec* message, const IndexList& indices);
QUELT_API IndexList index_vec_from_message(const model_graph::QueltIndexVec& message, const BuiltNodes& built);
QUELT_API IndexList index_vec_from_message(const model_graph::QueltIndexVec& message, const NodeIdResolver& resolve);

// Rows, columns, element size and type, and the elements without gaps. The reader refuses
// extents outside 0..2^31-1, unknown element types and data that is not exactly rows ×
// columns × element size bytes (computed without overflow); it returns a matrix that owns
// its pixels.
QUELT_API void cv_mat_to_message(model_graph::CvMat* message, const cv::Mat& matrix);
QUELT_API cv::Mat cv_mat_from_message(const model_graph::CvMat& message);

// The message-first forms of the writers in <quelt/core/message_forms.hpp>, whose readers
// (raw_memory_from_message, fetcher_from_message, hash_from_message) serve both orders. Raw
// memory travels as CPU memory only: another device is refused with a logged error.
QUELT_API void raw_memory_to_message(model_graph::RawMemoryObject* message, const MemoryPtr& memory);
QUELT_API void metadata_to_message(model_graph::RawMemoryMetadata* message, const RawMemoryMetadata& metadata);
QUELT_API void fetcher_to_message(model_graph::RawMemoryFetcher* message, const FetcherPtr& fetcher);
QUELT_API void hash_to_message(model_graph::QueltHash* message, const ml_core::QueltHash& hash);

// Every setting travels both ways, use_half and the multisample padding mode included.
QUELT_API void inference_args_to_message(model_graph::InferenceArgsCollection* message,
                                         const ml_core::InferenceArgsCollection& args);
QUELT_API ml_core::InferenceArgsCollection inference_args_from_message(
    const model_graph::InferenceArgsCollection& message);

QUELT_API void lab_norms_to_message(model_graph::LabNorms* message, const ml_core::LAB_NORMS& norms);
QUELT_API ml_core::LAB_NORMS lab_norms_from_message(const model_graph::LabNorms& message);

QUELT_API void vector_to_bytes(std::string* message, const ByteList& bytes);
QUELT_API ByteList bytes_to_vector(const std::string& message);

QUELT_API void int_list_to_message(google::protobuf::RepeatedField<std::int64_t>* message, const Int64List& values);
QUELT_API Int64List int_list_from_message(const google::protobuf::RepeatedField<std::int64_t>& message);

}  // namespace quelt
