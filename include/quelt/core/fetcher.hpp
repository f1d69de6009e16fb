// Memory that is produced only when a graph is evaluated.
//
// A caller implements RawMemoryFetcher: it knows the metadata of its block in advance
// (get_meta_data, asked when the graph is built and hashed) and produces the block on
// demand (fetch, asked only while evaluating). A graph read back in another process holds
// a DeserializedRawMemoryFetcher instead, which knows the metadata only.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "quelt/core/enums.hpp"
#include "quelt/core/raw_memory.hpp"
#include "quelt/core/export.hpp"

namespace quelt {

class QUELT_API RawMemoryFetcher {
public:
    // Produces the block now; failure is reported through the code (ERROR or CANCELLED).
    virtual std::pair<ml_core::ReturnCode, std::shared_ptr<RawMemoryObject>> fetch() = 0;
    // Metadata (hash included) of the block that fetch will give. The fetched block must have
    // this order, type, colour format, value range and these sizes, or the evaluation refuses
    // it. Without a hash (all zero) nothing identifies the data before it is fetched: the node,
    // and every node computed from it, is never answered from the result cache.
    virtual std::shared_ptr<RawMemoryMetadata> get_meta_data() = 0;
    // Printable description of the data.
    virtual std::string describe() = 0;
    // True for the stand-in built when a graph is read back.
    virtual bool is_deserialized() = 0;
    // Free for the implementer's use; the library never calls it.
    virtual void* get_source() = 0;

    virtual ~RawMemoryFetcher() = default;
};

class QUELT_API DeserializedRawMemoryFetcher : public RawMemoryFetcher {
public:
    explicit DeserializedRawMemoryFetcher(RawMemoryMetadata metadata) : metadata_(std::move(metadata)) {}

    // Always throws std::runtime_error "This opp cannot be run after deserialization!".
    std::pair<ml_core::ReturnCode, std::shared_ptr<RawMemoryObject>> fetch() override;
    // A new shared copy of the kept metadata on every call.
    std::shared_ptr<RawMemoryMetadata> get_meta_data() override;
    // "Not printable."
    std::string describe() override;
    bool is_deserialized() override { return true; }
    void* get_source() override { return nullptr; }

private:
    RawMemoryMetadata metadata_;
};

}  // namespace quelt
