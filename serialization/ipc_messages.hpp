// The messages between the slim library and the worker process (schema/ipc/computation.fbs).
//
// A request or a reply lies at offset 0 of the shared data block and carries no length of its
// own. Every reader verifies the message against the block's size before it touches a field, and
// refuses what a well-behaved writer never produces (bad enumeration numbers, a data length that
// disagrees with sizes and type, an unknown state, a foreign token); every writer refuses a message
// that would not fit the block. Refusals are logged at error level and raised (QueltError).
//
// Node ids: a node's id is 32-bit; graph ids are that id sign-extended to 64 bits. `missing` in a
// reply holds graph ids (64-bit) and `raw_memory.id` the 32-bit id, so the readers sign-extend
// `raw_memory.id` and both sides compare ids as signed 64-bit numbers.
//
// Messages are built with the builder API and read from the verified tables into fresh values;
// FlatBuffers' object API is not used (it drops empty vectors and keeps stale fields on reuse).
#pragma once

#include <flatbuffers/flatbuffers.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ipc/computation_generated.h"
#include "quelt/core/enums.hpp"
#include "quelt/core/raw_memory.hpp"

namespace quelt {
namespace ipc {

// The state of a reply.
enum class ReplyState : std::uint8_t {
    FINISHED = 0,  // `result` holds the root's result
    ERROR = 1,     // `error_text` says why
    CANCELLED = 2,
    NEEDS_DATA = 3,  // `missing` names the input nodes to send, the first one first
};

// A request as the worker reads it.
struct ComputationRequest {
    std::string graph;  // a serialised graph; empty in a data request
    // The fetched data of the node `data_id`, or null. It borrows the block's bytes (unless they
    // are not 8-byte aligned): valid until the block is written again (by the reply).
    std::shared_ptr<RawMemoryObject> data;
    std::int64_t data_id = 0;                             // graph id of the node `data` belongs to
    ml_core::ReturnCode state = ml_core::ReturnCode::OK;  // the fetch's status
    std::uint64_t token = 0;
    std::string working_directory;  // the caller's, for relative paths in the graph
    std::int64_t size_cap = 0;      // the caller's size cap in bytes; 0 when it sent none
    int log_level = -1;             // the caller's log level (0 trace ... 6 off); -1 when it sent none
};

// A reply as the worker writes it and the slim library reads it.
struct ComputationReply {
    ReplyState state = ReplyState::FINISHED;
    std::vector<std::int64_t> missing;        // graph ids (NEEDS_DATA)
    std::shared_ptr<RawMemoryObject> result;  // FINISHED; read back as an owning copy
    std::string error_text;                   // ERROR
    std::uint64_t token = 0;                  // the token of the request answered
    // The evaluation's progress at the reply, the last report of a finished evaluation.
    std::uint64_t nodes_processed = 0;
    std::uint64_t nodes_total = 0;
};

// Writes the object as a `raw_memory` table with `id`: its hash, sizes and metadata, and its whole
// block as `data` when it lies on the CPU (for any other device "cannot create flat memory from
// device <n>" is logged and no data written). `data` is 8-byte aligned within the message, so
// elements of any type can be read in place.
flatbuffers::Offset<raw_memory> raw_memory_to_flatbuffer(flatbuffers::FlatBufferBuilder& builder,
                                                         const std::shared_ptr<RawMemoryObject>& memory,
                                                         std::int32_t id);

// How a read RawMemoryObject holds its bytes.
enum class Bytes { COPIED, BORROWED };

// The RawMemoryObject of a table from a verified message, owning a copy of the bytes (COPIED) or
// borrowing them from the message (BORROWED; bytes not 8-byte aligned are copied). Refused with "malformed IPC raw
// memory: ..." texts: an enumeration number out of range, a data type without element size, a negative size, sizes
// whose byte count overflows 64 bits, data whose length differs from that byte count, no data, no
// hash; and memory on another device ("cannot unpack serialized mem").
std::shared_ptr<RawMemoryObject> raw_memory_from_flatbuffer(const raw_memory& table, Bytes bytes = Bytes::COPIED);

// Builds, in `builder` (cleared first, so a warm builder can be reused), a graph request: the graph
// bytes, the evaluation's token, the caller's working directory, its size cap (0: none, the
// worker takes its own) and its log level (-1: none, the worker keeps its own). `block_size` is
// the data block's size; a request that would not fit is refused.
void build_graph_request(flatbuffers::FlatBufferBuilder& builder, const std::string& graph, std::uint64_t token,
                         const std::string& working_directory, std::size_t block_size, std::int64_t size_cap = 0,
                         int log_level = -1);

// The most bytes of result data a reply can carry in a data block of `block_size` bytes, for a
// result of `dims` dimensions (the bound put_reply_in_shared_memory checks first).
std::uint64_t largest_result_data(std::size_t block_size, std::size_t dims);

// Builds a data request: an empty graph, `data` (when not null) as the raw memory of node
// `graph_id` (which must be a sign-extended 32-bit id), `state` when not OK, and the token of the
// graph request it continues.
void build_data_request(flatbuffers::FlatBufferBuilder& builder, const std::shared_ptr<RawMemoryObject>& data,
                        std::int64_t graph_id, ml_core::ReturnCode state, std::uint64_t token, std::size_t block_size);

// Writes the reply at the start of `block` (`block_size` bytes), built in `builder`. A reply that is
// not FINISHED, or has no result, carries `missing` (present also when empty) and its state; a
// FINISHED reply carries the result (id 0). The error text and the token are written when set.
// A reply that would not fit the block is refused and nothing is written. `reserve`, when given,
// is asked to make the reply's bytes writable first (a block that takes memory as it is used);
// a refusal raises with its reason and nothing is written.
void put_reply_in_shared_memory(flatbuffers::FlatBufferBuilder& builder, char* block, std::size_t block_size,
                                const ComputationReply& reply,
                                const std::function<bool(std::size_t bytes, std::string* error)>& reserve = {});

// Reads the request at the start of `block`. `graph_token` is the token of the graph the worker
// evaluates (none before the first graph): a data request (no graph) must carry it. Refused: a
// block that does not hold a request, a bad state, malformed data, a data request before any graph
// or for another graph.
ComputationRequest from_shared_memory_callback(const char* block, std::size_t block_size,
                                               std::optional<std::uint64_t> graph_token);

// Reads the reply at the start of `block` to the request that carried `token`. The result is an
// owning copy. Refused: a block that does not hold a reply, an unknown state, a reply to another
// request, a FINISHED reply without a usable result, a NEEDS_DATA reply that names no node or an
// id that is not a sign-extended 32-bit id.
ComputationReply reply_from_shared_memory(const char* block, std::size_t block_size, std::uint64_t token);

}  // namespace ipc
}  // namespace quelt
