/*
 * Represents a fetcher after deserialization: its metadata stays readable, but fetching raises a
 * runtime_error.
 */
#include "quelt/core/fetcher.hpp"

#include <stdexcept>

#include "quelt/core/error.hpp"

namespace quelt {

std::pair<ml_core::ReturnCode, std::shared_ptr<RawMemoryObject>> DeserializedRawMemoryFetcher::fetch() {
    ml_core::raise_logged<std::runtime_error>("This opp cannot be run after deserialization!");
}

std::shared_ptr<RawMemoryMetadata> DeserializedRawMemoryFetcher::get_meta_data() {
    // Each call builds a new object from metadata_, so callers never share one.
    return std::make_shared<RawMemoryMetadata>(metadata_);
}

std::string DeserializedRawMemoryFetcher::describe() { return "Not printable."; }

}  // namespace quelt
