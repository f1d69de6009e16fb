// Raw memory blocks: the engine's input and output format for tensor memory.
//
// RawMemoryMetadata says how to read a block (order, element type, colour format, value
// range, sizes, device) and carries its content hash. RawMemoryObject pairs the metadata
// with the bytes, either borrowed from the caller (who keeps them alive and unchanged for
// the life of the object and of every copy that borrows them) or owned as its own copy.
// Only CPU memory can be copied; CUDA memory is refused outright.
//
// Sizes are 64-bit and every byte count is computed in 64 bits: a negative size or a
// product that does not fit in 64 bits is refused with a clear error, never wrapped.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "quelt/core/enums.hpp"
#include "quelt/core/hash.hpp"
#include "quelt/core/export.hpp"

namespace quelt {

class QUELT_API RawMemoryMetadata {
public:
    // Empty sizes, all-zero hash, every enumeration at its value 0.
    RawMemoryMetadata() = default;
    RawMemoryMetadata(ml_core::OrderEnum order, ml_core::DataTypeEnum type, ml_core::ColorFormatEnum color_format,
                      ml_core::ValueRangeEnum value_range, std::vector<std::int64_t> sizes, ml_core::QueltHash hash,
                      ml_core::DeviceEnum device);

    // Bytes of a block with these sizes and element type, exact in 64 bits. Empty sizes
    // give one element. Refused: a negative size (std::invalid_argument "negative memory
    // size <n>"), a byte count beyond 2^63-1 (std::overflow_error "memory size overflows 64
    // bits"), and element types without a size (element_size). The element size is asked
    // after the element count is formed.
    static std::int64_t calc_memory_size(std::vector<std::int64_t> sizes, ml_core::DataTypeEnum type);
    std::int64_t get_memory_size() const;

    std::vector<std::int64_t> get_memory_sizes() const { return sizes_; }
    void set_memory_sizes(std::vector<std::int64_t> sizes) { sizes_ = std::move(sizes); }
    ml_core::QueltHash get_hash() const { return hash_; }
    void set_hash(ml_core::QueltHash hash) { hash_ = hash; }
    ml_core::OrderEnum get_order() const { return order_; }
    ml_core::DataTypeEnum get_type() const { return type_; }
    ml_core::ColorFormatEnum get_color_format() const { return color_format_; }
    ml_core::ValueRangeEnum get_value_range() const { return value_range_; }
    ml_core::DeviceEnum get_device() const { return device_; }

    // Every member equal (hash included).
    bool operator==(const RawMemoryMetadata& other) const;
    bool operator!=(const RawMemoryMetadata& other) const { return !(*this == other); }

private:
    ml_core::OrderEnum order_{};
    ml_core::DataTypeEnum type_{};
    ml_core::ColorFormatEnum color_format_{};
    ml_core::ValueRangeEnum value_range_{};
    std::vector<std::int64_t> sizes_;
    ml_core::QueltHash hash_;
    ml_core::DeviceEnum device_{};
};

struct RawMemoryObjectImpl;  // quelt/core/raw_memory_impl.hpp

class QUELT_API RawMemoryObject {
public:
    // No data, default metadata, not owning.
    RawMemoryObject();
    // Keeps the metadata as given (its hash included; no hash is computed here: an all-zero hash
    // means none was given, and a node over the object hashes its bytes). With copy set,
    // owns a copy of get_memory_size() bytes from `data`; otherwise borrows `data`.
    // Refused: device CUDA ("trying to use cuda memory in non-cuda build"); copying from a
    // device other than CPU (std::bad_optional_access after "cannot copy from device <n>").
    RawMemoryObject(void* data, RawMemoryMetadata metadata, bool copy);
    // Builds the metadata from the properties. The hash is `hash` when given; otherwise the
    // content hash of the block's bytes (mixDataIntoHash from the all-zero hash), which needs
    // CPU memory ("cannot create hash from non-cpu memory" otherwise). Copy/borrow and
    // refusals as above.
    RawMemoryObject(void* data, ml_core::DataTypeEnum type, ml_core::ColorFormatEnum color_format,
                    std::vector<std::int64_t> sizes, ml_core::OrderEnum order, ml_core::ValueRangeEnum value_range,
                    ml_core::DeviceEnum device, std::optional<ml_core::QueltHash> hash, bool copy);

    // A copy of an owning object owns a copy of the bytes; a copy of a borrowing object
    // borrows the same address.
    RawMemoryObject(const RawMemoryObject& other);
    RawMemoryObject& operator=(const RawMemoryObject& other);
    // The source holds no implementation afterwards: only its destruction and assignment to
    // it are valid (other calls raise std::logic_error "raw memory object was moved from").
    RawMemoryObject(RawMemoryObject&& other) noexcept;
    RawMemoryObject& operator=(RawMemoryObject&& other) noexcept;
    ~RawMemoryObject();

    void* get_data_ptr() const;
    RawMemoryMetadata get_meta_data() const;
    std::int64_t get_memory_size() const;
    std::vector<std::int64_t> get_memory_sizes() const;
    ml_core::OrderEnum get_order() const;
    ml_core::DataTypeEnum get_type() const;
    ml_core::ColorFormatEnum get_color_format() const;
    ml_core::ValueRangeEnum get_value_range() const;
    ml_core::DeviceEnum get_device() const;
    ml_core::QueltHash get_hash() const;
    bool has_ownership() const;
    RawMemoryObjectImpl* get_impl() const { return impl_.get(); }

    // True when order, type, colour format, value range and sizes are equal and every
    // element compares equal as the type's value (INT_32, SHORT, INT_64 exactly, FLOAT_32 and
    // FLOAT_64 as floating point: a NaN equals nothing). Hash, device and ownership take no
    // part. Other element types: std::runtime_error "Unknown datatype!". Objects without
    // data are similar only to objects without data.
    bool is_similar(RawMemoryObject other) const;

private:
    const RawMemoryObjectImpl& impl() const;
    std::unique_ptr<RawMemoryObjectImpl> impl_;
};

}  // namespace quelt
