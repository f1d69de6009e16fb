/*
 * Turns hashes, raw memory metadata, memory blocks, fetchers and slices into their protobuf
 * messages and back. The larger conversions are built on the smaller ones: a memory block carries
 * its bytes plus metadata, and metadata carries a hash. Writing checks that a block can be put in
 * a message at all, while reading checks the numbers and the byte count before an object is built
 * from them. A fetcher travels as metadata alone, so its bytes are not in the message. Failed
 * checks end in raise_logged, and no state is kept between calls.
 */
#include "quelt/core/message_forms.hpp"

#include <limits>
#include <stdexcept>
#include <string>

#include "quelt/core/error.hpp"
#include "quelt/logging.hpp"
#include "source/computation_graph/schema/graph.pb.h"

namespace quelt {

using ml_core::QueltHash;

void hash_to_message(const QueltHash& hash, model_graph::QueltHash* message) {
    message->set_a(hash.a);
    message->set_b(hash.b);
    message->set_c(hash.c);
    message->set_d(hash.d);
}

// The constructor takes the lanes by position, so the order a, b, c, d has to match the fields
// hash_to_message sets.
QueltHash hash_from_message(const model_graph::QueltHash& message) {
    return QueltHash(message.a(), message.b(), message.c(), message.d());
}

void metadata_to_message(const RawMemoryMetadata& metadata, model_graph::RawMemoryMetadata* message) {
    message->set_order(static_cast<std::int64_t>(metadata.get_order()));
    message->set_type(static_cast<std::int64_t>(metadata.get_type()));
    message->set_color_format(static_cast<std::int64_t>(metadata.get_color_format()));
    // The value range travels in the field named norm; metadata_from_message reads it back from
    // there.
    message->set_norm(static_cast<std::int64_t>(metadata.get_value_range()));
    // Held in one local list so that begin and end below come from the same vector. Assign
    // replaces any sizes the message already had.
    const std::vector<std::int64_t> sizes = metadata.get_memory_sizes();
    message->mutable_memory_sizes()->Assign(sizes.begin(), sizes.end());
    // mutable_hash marks the field as present even for a default hash, so has_hash is true for all
    // metadata written here.
    hash_to_message(metadata.get_hash(), message->mutable_hash());
    message->set_device(static_cast<std::int64_t>(metadata.get_device()));
}

namespace {

// Enumeration numbers travel as int64; the engine's enumerations are 32-bit.
template <typename E>
E enum_field(std::int64_t number, const char* field) {
    // Checked before the cast, which would otherwise drop the high bits: 4294967296 (2^32) would
    // turn into 0 and pass for a real enumerator. Only the range is tested, not whether the
    // enumeration names the number.
    if (number < std::numeric_limits<std::int32_t>::min() || number > std::numeric_limits<std::int32_t>::max())
        ml_core::raise_logged("raw memory metadata field {} holds {}, not a 32-bit number", field, number);
    return static_cast<E>(number);
}

}  // namespace

// A message without a hash gives a default QueltHash, which the result alone can't tell from a
// stored one; raw_memory_from_message therefore asks the message itself.
RawMemoryMetadata metadata_from_message(const model_graph::RawMemoryMetadata& message) {
    return RawMemoryMetadata(enum_field<ml_core::OrderEnum>(message.order(), "order"),
                             enum_field<ml_core::DataTypeEnum>(message.type(), "type"),
                             enum_field<ml_core::ColorFormatEnum>(message.color_format(), "color_format"),
                             enum_field<ml_core::ValueRangeEnum>(message.norm(), "norm"),
                             std::vector<std::int64_t>(message.memory_sizes().begin(), message.memory_sizes().end()),
                             message.has_hash() ? hash_from_message(message.hash()) : QueltHash(),
                             enum_field<ml_core::DeviceEnum>(message.device(), "device"));
}

namespace {

// A bytes field of a message holds less than 2^31 bytes.
constexpr std::int64_t kMaxMessageBytes = std::numeric_limits<std::int32_t>::max();

}  // namespace

// All checks come before the first write, so a refused block leaves the message as it was.
void raw_memory_to_message(const RawMemoryObject& memory, model_graph::RawMemoryObject* message) {
    if (memory.get_device() != ml_core::DeviceEnum::CPU)
        ml_core::raise_logged("cannot write memory of device {}", ml_core::enum_name(memory.get_device()));
    const std::int64_t n = memory.get_memory_size();
    if (n > kMaxMessageBytes) ml_core::raise_logged("raw memory block of {} bytes is too large for a message", n);
    // A null pointer is refused only when there are bytes to read; an empty block may have one.
    if (n > 0 && memory.get_data_ptr() == nullptr)
        ml_core::raise_logged("raw memory block without data cannot be written");
    message->set_data(static_cast<const char*>(memory.get_data_ptr()), static_cast<std::size_t>(n));
    metadata_to_message(memory.get_meta_data(), message->mutable_metadata());
}

std::shared_ptr<RawMemoryObject> raw_memory_from_message(const model_graph::RawMemoryObject& message) {
    const RawMemoryMetadata metadata = metadata_from_message(message.metadata());
    // Only CPU memory is copied into a message; another device's number would make the copy
    // below fail without a text.
    if (metadata.get_device() != ml_core::DeviceEnum::CPU)
        ml_core::raise_logged("raw memory message names the device {}; only CPU memory travels in messages",
                              ml_core::enum_name(metadata.get_device()));
    const std::int64_t n = metadata.get_memory_size();
    const std::string& data = message.data();
    // The metadata, not the string, tells the new object its size, so the two must agree before
    // the pointer is handed on. The unsigned cast also refuses a negative size: -1 becomes 2^64-1,
    // which no string's size equals.
    if (static_cast<std::uint64_t>(n) != data.size())
        ml_core::raise_logged("raw memory message holds {} bytes, its metadata describes {}", data.size(), n);
    // Stays empty when the message has no hash, so that the default one filled in by
    // metadata_from_message is not passed on as the block's own.
    std::optional<QueltHash> hash;
    if (message.has_metadata() && message.metadata().has_hash()) hash = metadata.get_hash();
    return std::make_shared<RawMemoryObject>(
        const_cast<char*>(data.data()), metadata.get_type(), metadata.get_color_format(), metadata.get_memory_sizes(),
        metadata.get_order(), metadata.get_value_range(), metadata.get_device(), hash, true);
}

// Asks the fetcher for its metadata only; fetcher_from_message then rebuilds a
// DeserializedRawMemoryFetcher, whatever kind of fetcher was written.
void fetcher_to_message(RawMemoryFetcher& fetcher, model_graph::RawMemoryFetcher* message) {
    const std::shared_ptr<RawMemoryMetadata> metadata = fetcher.get_meta_data();
    if (!metadata) ml_core::raise_logged("memory fetcher gave no metadata");
    metadata_to_message(*metadata, message->mutable_metadata());
}

std::shared_ptr<DeserializedRawMemoryFetcher> fetcher_from_message(const model_graph::RawMemoryFetcher& message) {
    return std::make_shared<DeserializedRawMemoryFetcher>(metadata_from_message(message.metadata()));
}

void slice_to_message(const ml_core::Slice& slice, model_graph::Slice* message) {
    message->set_start(slice.start);
    message->set_stop(slice.stop);
    message->set_step(slice.step);
}

// Start, stop and step are passed on as they stand; nothing here compares them with a tensor's
// size.
ml_core::Slice slice_from_message(const model_graph::Slice& message) {
    return ml_core::Slice(message.start(), message.stop(), message.step());
}

}  // namespace quelt
