// The implementation record of a RawMemoryObject (internal use).
#pragma once

#include <fmt/format.h>

#include "quelt/core/raw_memory.hpp"
#include "quelt/core/export.hpp"

namespace quelt {

struct QUELT_API RawMemoryObjectImpl {
    void* data = nullptr;        // first byte of the block
    RawMemoryMetadata metadata;  // description and hash of the block
    bool owns = false;           // allocated here and freed with this record

    RawMemoryObjectImpl() = default;
    RawMemoryObjectImpl(void* data, RawMemoryMetadata metadata, bool owns)
        : data(data), metadata(std::move(metadata)), owns(owns) {}
    ~RawMemoryObjectImpl();
    RawMemoryObjectImpl(const RawMemoryObjectImpl&) = delete;
    RawMemoryObjectImpl& operator=(const RawMemoryObjectImpl&) = delete;
};

}  // namespace quelt

// Log texts name an implementation by its data address.
template <>
struct fmt::formatter<quelt::RawMemoryObjectImpl> : fmt::formatter<const void*> {
    template <typename FormatContext>
    auto format(const quelt::RawMemoryObjectImpl& impl, FormatContext& ctx) const {
        return fmt::formatter<const void*>::format(static_cast<const void*>(impl.data), ctx);
    }
};
