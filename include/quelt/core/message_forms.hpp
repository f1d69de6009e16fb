// The message forms of the data model values (schema package model_graph): hashes, raw
// memory metadata and blocks, fetchers and slices, written into and read from the
// generated message classes of graph.proto. Include "source/computation_graph/schema/graph.pb.h"
// where the messages themselves are used.
#pragma once

#include <memory>

#include "quelt/core/fetcher.hpp"
#include "quelt/core/hash.hpp"
#include "quelt/core/progress.hpp"
#include "quelt/core/raw_memory.hpp"
#include "quelt/core/export.hpp"

namespace model_graph {
class QueltHash;
class RawMemoryMetadata;
class RawMemoryObject;
class RawMemoryFetcher;
class Slice;
}  // namespace model_graph

namespace quelt {

// The four lanes, copied unchanged both ways.
QUELT_API void hash_to_message(const ml_core::QueltHash& hash, model_graph::QueltHash* message);
QUELT_API ml_core::QueltHash hash_from_message(const model_graph::QueltHash& message);

// Every member, the hash always written. The reader refuses an enumeration field that does
// not hold a 32-bit number; an absent hash reads as the all-zero hash.
QUELT_API void metadata_to_message(const RawMemoryMetadata& metadata, model_graph::RawMemoryMetadata* message);
QUELT_API RawMemoryMetadata metadata_from_message(const model_graph::RawMemoryMetadata& message);

// The block's bytes (exactly get_memory_size() of them) and its metadata. Blocks of
// 2147483648 bytes or more do not fit in a message and are refused, and so is memory on a
// device other than the CPU, which cannot be copied as host memory.
QUELT_API void raw_memory_to_message(const RawMemoryObject& memory, model_graph::RawMemoryObject* message);
// A new object owning a copy of the bytes. The byte count comes from the metadata and must
// equal the size of `data`. The hash is the metadata's when both are present, else computed
// from the bytes. A message whose metadata names a device other than the CPU is refused.
QUELT_API std::shared_ptr<RawMemoryObject> raw_memory_from_message(const model_graph::RawMemoryObject& message);

// Only the fetcher's metadata travels; the reader gives a fetcher that knows the metadata only.
QUELT_API void fetcher_to_message(RawMemoryFetcher& fetcher, model_graph::RawMemoryFetcher* message);
QUELT_API std::shared_ptr<DeserializedRawMemoryFetcher> fetcher_from_message(
    const model_graph::RawMemoryFetcher& message);

// The resolved bounds; the reader hands all three to the Slice constructor as given bounds.
QUELT_API void slice_to_message(const ml_core::Slice& slice, model_graph::Slice* message);
QUELT_API ml_core::Slice slice_from_message(const model_graph::Slice& message);

}  // namespace quelt
