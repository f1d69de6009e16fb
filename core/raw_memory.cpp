/*
 * Holds blocks of raw memory together with a description of them: order, element type, color
 * format, value range, sizes, device and content hash. The constructors that take data first
 * refuse what they cannot describe, then either borrow the caller's pointer or copy the bytes, and
 * record which it was in `owns`. That flag later decides whether copying an object duplicates the
 * bytes and whether destroying it releases them. The getters read the record through impl(), which
 * raises once the object has been moved from. Similarity is judged on the description first and
 * then on the element values.
 */
#include "quelt/core/raw_memory.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <limits>
#include <stdexcept>
#include <string>

#include <sys/mman.h>

#include "core/block_pool.hpp"
#include "core/parts.hpp"
#include "quelt/core/error.hpp"
#include "quelt/core/raw_memory_impl.hpp"
#include "quelt/logging.hpp"

namespace quelt {

using ml_core::DataTypeEnum;
using ml_core::DeviceEnum;
using ml_core::QueltHash;

RawMemoryMetadata::RawMemoryMetadata(ml_core::OrderEnum order, DataTypeEnum type, ml_core::ColorFormatEnum color_format,
                                     ml_core::ValueRangeEnum value_range, std::vector<std::int64_t> sizes,
                                     QueltHash hash, DeviceEnum device)
    : order_(order),
      type_(type),
      color_format_(color_format),
      value_range_(value_range),
      sizes_(std::move(sizes)),
      hash_(hash),
      device_(device) {}

namespace {

std::int64_t checked_product(std::int64_t a, std::int64_t b) {
    std::int64_t product;
    // The builtin reports a product that does not fit instead of wrapping, so a huge shape raises
    // here and cannot turn into a small allocation.
    if (__builtin_mul_overflow(a, b, &product))
        ml_core::raise_logged<std::overflow_error>("memory size overflows 64 bits");
    return product;
}

std::int64_t element_count(const std::vector<std::int64_t>& sizes) {
    // Starting from 1 makes an empty size list count as one element, while a size of 0 makes the
    // count 0. Sizes {2, 3, 4} give 2, 6, then 24. The product is checked at each step, so sizes
    // whose first factors overflow raise even if a later one is 0.
    std::int64_t count = 1;
    for (std::int64_t size : sizes) {
        if (size < 0) ml_core::raise_logged<std::invalid_argument>("negative memory size {}", size);
        count = checked_product(count, size);
    }
    return count;
}

std::string device_name(DeviceEnum device) { return std::string(ml_core::enum_name(device)); }

// Every dimension an order names must have its size: a block described as BCHW with two
// sizes would be read as four dimensions later, past the sizes given.
void refuse_sizes_unlike_order(ml_core::OrderEnum order, const std::vector<std::int64_t>& sizes) {
    const auto* entry = ml_core::enum_entry<ml_core::OrderEnum>(order);
    // An order without an entry, or one with a negative expected_dims, accepts any number of
    // sizes.
    if (entry == nullptr || entry->expected_dims < 0) return;
    if (sizes.size() == static_cast<std::size_t>(entry->expected_dims)) return;
    ml_core::raise_logged("raw memory in order {} needs {} sizes, got [{}]", entry->name, entry->expected_dims,
                          fmt::join(sizes, ", "));
}

void refuse_cuda(DeviceEnum device) {
    if (device == DeviceEnum::CUDA) ml_core::raise_logged("trying to use cuda memory in non-cuda build");
}

// A copy of n bytes at `data` on `device`, owned by the caller; nothing for memory the engine
// cannot reach (every device but the CPU).
std::optional<unsigned char*> device_copy(const void* data, std::int64_t n, DeviceEnum device) {
    Logging::logger.log(Logging::kTrace, "mem is on {}", device_name(device));
    if (device != DeviceEnum::CPU) {
        Logging::logger.log(Logging::kError, "cannot copy from device {}", static_cast<std::int32_t>(device));
        return std::nullopt;
    }
    // A null address is accepted for zero bytes, since nothing is read from it then.
    if (n > 0 && data == nullptr) ml_core::raise_logged("cannot copy raw memory from a null address");
    // The block comes from allocate_block, so its owner must hand it back through release_block,
    // as ~RawMemoryObjectImpl does.
    auto* copy = ml_core::allocate_block(static_cast<std::size_t>(n));
    ml_core::copy_in_parts(copy, static_cast<const unsigned char*>(data), static_cast<std::size_t>(n));
    return copy;
}

}  // namespace

// The result is in bytes: sizes {1, 3, 4, 4} with 4-byte elements give 48 * 4 = 192. Both the
// element count and the multiplication by the element size are checked for overflow.
std::int64_t RawMemoryMetadata::calc_memory_size(std::vector<std::int64_t> sizes, DataTypeEnum type) {
    const std::int64_t count = element_count(sizes);
    return checked_product(count, ml_core::element_size(type));
}

std::int64_t RawMemoryMetadata::get_memory_size() const { return calc_memory_size(sizes_, type_); }

// Stricter than is_similar: the hash and the device must match too. The memory itself is not
// looked at.
bool RawMemoryMetadata::operator==(const RawMemoryMetadata& other) const {
    return order_ == other.order_ && type_ == other.type_ && color_format_ == other.color_format_ &&
           value_range_ == other.value_range_ && sizes_ == other.sizes_ && hash_ == other.hash_ &&
           device_ == other.device_;
}

RawMemoryObjectImpl::~RawMemoryObjectImpl() {
    // A borrowed block belongs to the caller and is left alone here.
    if (!owns || data == nullptr) return;
    if (metadata.get_device() != DeviceEnum::CPU) {
        Logging::logger.log(Logging::kError, "cannot delete memory on {}", device_name(metadata.get_device()));
        Logging::logger.log(Logging::kError, "could not delete mem {}", *this);
        return;
    }
    ml_core::release_block(data);
}

// Even an object built without data gets a record, so its getters work; impl_ is null only after a
// move.
RawMemoryObject::RawMemoryObject() : impl_(std::make_unique<RawMemoryObjectImpl>()) {}

RawMemoryObject::RawMemoryObject(void* data, RawMemoryMetadata metadata, bool copy) {
    refuse_cuda(metadata.get_device());
    refuse_sizes_unlike_order(metadata.get_order(), metadata.get_memory_sizes());
    // Without a copy the object keeps the caller's pointer, which must then stay valid for as long
    // as the object, or any copy of it, is used.
    void* block = data;
    if (copy) {
        Logging::logger.log(Logging::kTrace, "copy memory xxx...");
        // device_copy gives nothing for a device other than the CPU, and value() then throws
        // std::bad_optional_access, so no object is made without its bytes.
        block = device_copy(data, metadata.get_memory_size(), metadata.get_device()).value();
    }
    Logging::logger.log(Logging::kInfo, "mem copied");
    // `copy` becomes the record's `owns` flag: a block is released by the object exactly when it
    // was copied for it.
    impl_ = std::make_unique<RawMemoryObjectImpl>(block, std::move(metadata), copy);
}

RawMemoryObject::RawMemoryObject(void* data, DataTypeEnum type, ml_core::ColorFormatEnum color_format,
                                 std::vector<std::int64_t> sizes, ml_core::OrderEnum order,
                                 ml_core::ValueRangeEnum value_range, DeviceEnum device, std::optional<QueltHash> hash,
                                 bool copy) {
    // Both checks come before `sizes` is moved into the metadata and before any byte is hashed or
    // copied.
    refuse_cuda(device);
    refuse_sizes_unlike_order(order, sizes);
    RawMemoryMetadata metadata(order, type, color_format, value_range, std::move(sizes), QueltHash(), device);
    // Taken now because the metadata is moved away at the end; the same byte count serves the hash
    // and the copy.
    const std::int64_t n = metadata.get_memory_size();
    if (hash) {
        // A given hash is stored as it is, without being compared with the content. This spares a
        // pass over the block and is the way to describe memory of a device that cannot be read
        // here.
        metadata.set_hash(*hash);
    } else {
        // Memory of another device cannot be read here, so its content cannot be hashed.
        if (device != DeviceEnum::CPU) ml_core::raise_logged("cannot create hash from non-cpu memory");
        if (n > 0 && data == nullptr) ml_core::raise_logged("cannot hash raw memory at a null address");
        QueltHash content;
        // The n content bytes are all that is mixed in, starting from a default hash. Two blocks
        // with equal bytes but different sizes or types therefore get the same hash, and the
        // description has to tell them apart.
        ml_core::mixDataIntoHash(data, static_cast<std::size_t>(n), content);
        metadata.set_hash(content);
    }
    void* block = data;
    if (copy) {
        Logging::logger.log(Logging::kTrace, "copy memory...");
        block = device_copy(data, n, device).value();
    }
    impl_ = std::make_unique<RawMemoryObjectImpl>(block, std::move(metadata), copy);
}

namespace {

// A copy follows its source's ownership: an owned block is duplicated, so each object releases its
// own, while a borrowed pointer is shared and stays the caller's. The metadata goes along
// unchanged, hash included, so the content is not hashed again.
std::unique_ptr<RawMemoryObjectImpl> copy_impl(const RawMemoryObjectImpl& source) {
    void* block = source.data;
    if (source.owns) {
        const RawMemoryMetadata& metadata = source.metadata;
        block = device_copy(source.data, metadata.get_memory_size(), metadata.get_device()).value();
    }
    return std::make_unique<RawMemoryObjectImpl>(block, source.metadata, source.owns);
}

}  // namespace

RawMemoryObject::RawMemoryObject(const RawMemoryObject& other) : impl_(copy_impl(other.impl())) {}

RawMemoryObject& RawMemoryObject::operator=(const RawMemoryObject& other) {
    if (this != &other) impl_ = copy_impl(other.impl());  // the new record is built before the old one is freed
    return *this;
}

// Takes over the record without touching the block, so pointers to the data stay valid. The source
// is left with no record, and its getters raise until it is assigned to again.
RawMemoryObject::RawMemoryObject(RawMemoryObject&& other) noexcept = default;

RawMemoryObject& RawMemoryObject::operator=(RawMemoryObject&& other) noexcept {
    if (this != &other) impl_ = std::move(other.impl_);
    return *this;
}

RawMemoryObject::~RawMemoryObject() = default;

// The getters, copying and is_similar all reach the record through here, so using a moved-from
// object raises std::logic_error instead of dereferencing null.
const RawMemoryObjectImpl& RawMemoryObject::impl() const {
    if (!impl_) ml_core::raise_logged<std::logic_error>("raw memory object was moved from");
    return *impl_;
}

// The pointer is still the object's: when the object owns its block, the pointer must not be used
// after the object is destroyed or assigned to.
void* RawMemoryObject::get_data_ptr() const { return impl().data; }
RawMemoryMetadata RawMemoryObject::get_meta_data() const { return impl().metadata; }
std::int64_t RawMemoryObject::get_memory_size() const { return impl().metadata.get_memory_size(); }
std::vector<std::int64_t> RawMemoryObject::get_memory_sizes() const { return impl().metadata.get_memory_sizes(); }
ml_core::OrderEnum RawMemoryObject::get_order() const { return impl().metadata.get_order(); }
DataTypeEnum RawMemoryObject::get_type() const { return impl().metadata.get_type(); }
ml_core::ColorFormatEnum RawMemoryObject::get_color_format() const { return impl().metadata.get_color_format(); }
ml_core::ValueRangeEnum RawMemoryObject::get_value_range() const { return impl().metadata.get_value_range(); }
DeviceEnum RawMemoryObject::get_device() const { return impl().metadata.get_device(); }
QueltHash RawMemoryObject::get_hash() const { return impl().metadata.get_hash(); }
bool RawMemoryObject::has_ownership() const { return impl().owns; }

namespace {

template <typename T>
bool elements_equal(const void* left, const void* right, std::int64_t count) {
    for (std::int64_t i = 0; i < count; ++i) {
        T x, y;
        // Copying each element out with memcpy allows blocks that are not aligned for T.
        std::memcpy(&x, static_cast<const unsigned char*>(left) + i * static_cast<std::int64_t>(sizeof(T)), sizeof x);
        std::memcpy(&y, static_cast<const unsigned char*>(right) + i * static_cast<std::int64_t>(sizeof(T)), sizeof y);
        // Values are compared, not bytes: for floating-point types 0.0 equals -0.0, and a NaN
        // differs even from itself, so a block holding one is not similar to its own copy.
        if (!(x == y)) return false;
    }
    return true;
}

using ElementComparison = bool (*)(const void*, const void*, std::int64_t);

// Element types compared as their values; the others have no comparison.
ElementComparison element_comparison(DataTypeEnum type) {
    switch (type) {
        case DataTypeEnum::INT_32: return elements_equal<std::int32_t>;
        case DataTypeEnum::SHORT: return elements_equal<std::int16_t>;
        case DataTypeEnum::INT_64: return elements_equal<std::int64_t>;
        case DataTypeEnum::FLOAT_32: return elements_equal<float>;
        case DataTypeEnum::FLOAT_64: return elements_equal<double>;
        default: return nullptr;
    }
}

}  // namespace

// `other` is taken by value, so passing a named object that owns its block copies the whole block
// first; moving it in avoids that. Hash and device are left out of the comparison.
bool RawMemoryObject::is_similar(RawMemoryObject other) const {
    const RawMemoryMetadata& mine = impl().metadata;
    const RawMemoryMetadata& theirs = other.impl().metadata;
    // Equal types and sizes must be settled first, because the element loop below uses one type
    // and one count for both blocks.
    if (mine.get_order() != theirs.get_order() || mine.get_type() != theirs.get_type() ||
        mine.get_color_format() != theirs.get_color_format() || mine.get_value_range() != theirs.get_value_range() ||
        mine.get_memory_sizes() != theirs.get_memory_sizes())
        return false;
    const auto compare = element_comparison(mine.get_type());
    // Reached only when the descriptions match: blocks of an uncomparable type that differ in,
    // say, their sizes return false above without raising.
    if (!compare)
        ml_core::raise_logged<std::runtime_error>("Unknown datatype! Raw memory of type {} cannot be compared.",
                                                  ml_core::enum_name(mine.get_type()));
    const void* left = impl().data;
    const void* right = other.impl().data;
    // Two null blocks are similar. A null and a non-null one are not, even when the sizes hold
    // zero elements.
    if (left == nullptr || right == nullptr) return left == right;
    // The comparison takes a count of elements, not of bytes, hence element_count and not
    // get_memory_size.
    return compare(left, right, element_count(mine.get_memory_sizes()));
}

}  // namespace quelt
