// Message forms of the data model values, and the enumerations against the schema's own.
#include "quelt/core/error.hpp"
#include "quelt/core/message_forms.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "ai-schemas/basic_types.pb.h"
#include "refusal.hpp"
#include "source/computation_graph/schema/graph.pb.h"

namespace {

using namespace quelt::ml_core;
using quelt::RawMemoryMetadata;
using quelt::RawMemoryObject;
using quelt_test::expect_refusal;
using Sizes = std::vector<std::int64_t>;

// Our tables name and number every value exactly as the schema enumeration does.
template <typename E>
void expect_same_as_schema(const google::protobuf::EnumDescriptor* schema) {
    // Names the schema enumeration in a failure, since the same checks run for several types.
    SCOPED_TRACE(schema->name());
    const std::vector<E> values = enum_values<E>();
    // Must stop the function on a mismatch, because the loop indexes our values by the schema's
    // count. It also catches a value added on one side alone.
    ASSERT_EQ(static_cast<int>(values.size()), schema->value_count());
    for (int i = 0; i < schema->value_count(); ++i) {
        const auto* value = schema->value(i);
        EXPECT_EQ(static_cast<int>(values[static_cast<std::size_t>(i)]), value->number());
        // Looks the name up by the schema's number, so a name attached to the wrong number fails
        // even if both lists hold the same names.
        EXPECT_EQ(enum_name(static_cast<E>(value->number())), value->name());
    }
}

TEST(EnumsAgainstSchema, NamesAndNumbersMatch) {
    expect_same_as_schema<OrderEnum>(basic_types::OrderMessage_descriptor());
    expect_same_as_schema<DataTypeEnum>(basic_types::DataTypeMessage_descriptor());
    expect_same_as_schema<ColorFormatEnum>(basic_types::ColorFormatMessage_descriptor());
    // The type names differ here, but the value names and numbers still have to match.
    expect_same_as_schema<ValueRangeEnum>(basic_types::NormalizationEnumMessage_descriptor());
    expect_same_as_schema<DeviceEnum>(basic_types::Device_descriptor());
}

TEST(HashMessage, LanesTravelUnchanged) {
    const QueltHash hashes[] = {QueltHash(), QueltHash(-1, 1, std::numeric_limits<std::int64_t>::min(), 42),
                                QueltHash(std::string("abc"))};
    for (const QueltHash& hash : hashes) {
        SCOPED_TRACE(hash.print());
        model_graph::QueltHash message;
        quelt::hash_to_message(hash, &message);
        model_graph::QueltHash parsed;
        // The message goes through its serialized bytes, so the check covers the wire form and not
        // just the fields in memory.
        ASSERT_TRUE(parsed.ParseFromString(message.SerializeAsString()));
        EXPECT_EQ(quelt::hash_from_message(parsed), hash);
    }
    // A negative lane takes ten bytes on the wire (plus its tag).
    model_graph::QueltHash message;
    // The three zero lanes add nothing to the size, which leaves ten bytes for the value -1 and
    // one for its tag.
    quelt::hash_to_message(QueltHash(-1, 0, 0, 0), &message);
    EXPECT_EQ(message.ByteSizeLong(), 11u);
}

TEST(MetadataMessage, EveryMemberTravels) {
    // The members avoid default values, so one that was dropped on the way would show. The size
    // 4294967296 is 2^32 and would turn into 0 if it were narrowed to 32 bits.
    const RawMemoryMetadata metadata(OrderEnum::BHWC, DataTypeEnum::FLOAT_16, ColorFormatEnum::LAB,
                                     ValueRangeEnum::IMAGENET, {1, 4294967296LL, 3, 7}, QueltHash(-5, 6, -7, 8),
                                     DeviceEnum::DML);
    model_graph::RawMemoryMetadata message;
    quelt::metadata_to_message(metadata, &message);
    // The numbers are written out on purpose: they are what a stored message contains, so
    // renumbering an enumeration must fail here even when both directions of the conversion agree.
    EXPECT_EQ(message.order(), 4);
    EXPECT_EQ(message.type(), 5);
    EXPECT_EQ(message.color_format(), 7);
    EXPECT_EQ(message.norm(), 2);
    EXPECT_EQ(Sizes(message.memory_sizes().begin(), message.memory_sizes().end()), (Sizes{1, 4294967296LL, 3, 7}));
    EXPECT_TRUE(message.has_hash());
    EXPECT_EQ(message.device(), 3);
    EXPECT_EQ(quelt::metadata_from_message(message), metadata);

    // The all-zero hash is written too; an absent one reads as all zero.
    model_graph::RawMemoryMetadata zero;
    quelt::metadata_to_message(RawMemoryMetadata(), &zero);
    EXPECT_TRUE(zero.has_hash());
    message.clear_hash();
    EXPECT_EQ(quelt::metadata_from_message(message).get_hash(), QueltHash());

    // Unknown enumeration numbers are carried unchanged; numbers beyond 32 bits are refused.
    message.set_color_format(99);
    EXPECT_EQ(static_cast<int>(quelt::metadata_from_message(message).get_color_format()), 99);
    // This is 2^32 + 1. Cutting it to 32 bits would give 1 and pass for an ordinary order, hence
    // the refusal.
    message.set_order(4294967297LL);
    const std::string text = "raw memory metadata field order holds 4294967297, not a 32-bit number";
    EXPECT_EQ(expect_refusal<QueltError>([&] { quelt::metadata_from_message(message); }, text),
              std::vector<std::string>{text});
}

// Writes the object to a message, then serializes and parses it again, so callers examine what a
// reader would receive. The parse is checked with EXPECT because ASSERT cannot be used in a
// function that returns a value.
model_graph::RawMemoryObject written(RawMemoryObject memory) {
    model_graph::RawMemoryObject message;
    quelt::raw_memory_to_message(memory, &message);
    model_graph::RawMemoryObject parsed;
    EXPECT_TRUE(parsed.ParseFromString(message.SerializeAsString()));
    return parsed;
}

TEST(RawMemoryMessage, BytesAndMetadataTravel) {
    struct Case {
        DataTypeEnum type;
        std::size_t bytes;
    };
    // The shape 1 * 3 * 4 * 5 has 60 elements, so the byte counts are 60 times the element sizes
    // 4, 1 and 8.
    const Case cases[] = {{DataTypeEnum::FLOAT_32, 240}, {DataTypeEnum::QUELT_BYTE, 60}, {DataTypeEnum::INT_64, 480}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(enum_name(c.type)));
        std::vector<unsigned char> data(c.bytes);
        // Since 7 is odd, the pattern repeats only after 256 bytes, so shifted or swapped bytes
        // are noticed.
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7);
        const RawMemoryObject memory(data.data(), c.type, ColorFormatEnum::RGB, {1, 3, 4, 5}, OrderEnum::BCHW,
                                     ValueRangeEnum::ZERO_TO_ONE, DeviceEnum::CPU, std::nullopt, false);
        const model_graph::RawMemoryObject message = written(memory);
        EXPECT_EQ(message.data().size(), c.bytes);
        EXPECT_EQ(std::memcmp(message.data().data(), data.data(), c.bytes), 0);

        const RawMemoryObject read = *quelt::raw_memory_from_message(message);
        // The source object was made with ownership off, over the test's vector; the one read back
        // has to own its block, as no caller's memory stands behind it.
        EXPECT_TRUE(read.has_ownership());
        EXPECT_EQ(read.get_meta_data(), memory.get_meta_data());
        EXPECT_EQ(std::memcmp(read.get_data_ptr(), data.data(), c.bytes), 0);
    }
}

TEST(RawMemoryMessage, HashFromTheMessageOrFromTheBytes) {
    std::vector<unsigned char> abc = {'a', 'b', 'c'};
    // The given hash is deliberately not the hash of "abc", so reading it back shows that a hash
    // in the message is taken as it is and not recomputed.
    const RawMemoryObject memory(abc.data(), DataTypeEnum::QUELT_BYTE, ColorFormatEnum::R, {3}, OrderEnum::W,
                                 ValueRangeEnum::ZERO_TO_255, DeviceEnum::CPU, QueltHash(1, 2, 3, 4), false);
    model_graph::RawMemoryObject message = written(memory);
    EXPECT_EQ(quelt::raw_memory_from_message(message)->get_hash(), QueltHash(1, 2, 3, 4));
    // Without a stored hash the reader mixes the bytes itself. Lane d goes 97, then 97 * 89 + 98 =
    // 8731, then 8731 * 89 + 99 = 777158.
    message.mutable_metadata()->clear_hash();
    EXPECT_EQ(quelt::raw_memory_from_message(message)->get_hash(), QueltHash(96354, 218978, 343538, 777158));
}

TEST(RawMemoryMessage, Refusals) {
    // Four floats make the 16 bytes that the metadata describes; the cases below miss that by one
    // in each direction.
    std::vector<float> data = {1, 2, 3, 4};
    const RawMemoryObject memory(data.data(), DataTypeEnum::FLOAT_32, ColorFormatEnum::R, {4}, OrderEnum::W,
                                 ValueRangeEnum::ZERO_TO_ONE, DeviceEnum::CPU, std::nullopt, false);
    struct Case {
        const char* what;
        std::string data;
        std::string text;
    };
    const Case cases[] = {
        {"data shorter than the metadata says", std::string(15, 'x'),
         "raw memory message holds 15 bytes, its metadata describes 16"},
        {"data longer than the metadata says", std::string(17, 'x'),
         "raw memory message holds 17 bytes, its metadata describes 16"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        model_graph::RawMemoryObject message = written(memory);
        message.set_data(c.data);
        // The list that expect_refusal returns must hold this one text and nothing else.
        EXPECT_EQ(expect_refusal<QueltError>([&] { quelt::raw_memory_from_message(message); }, c.text),
                  std::vector<std::string>{c.text});
    }
    model_graph::RawMemoryObject negative = written(memory);
    // A negative size is refused with std::invalid_argument, not with the QueltError used for a
    // wrong length.
    negative.mutable_metadata()->set_memory_sizes(0, -4);
    expect_refusal<std::invalid_argument>([&] { quelt::raw_memory_from_message(negative); }, "negative memory size -4");

    // A block of 2^31 bytes or more does not fit in a message; its size is computed, not allocated.
    for (std::int64_t bytes : {2147483648LL, 4294967296LL + 4}) {
        SCOPED_TRACE(bytes);
        // The metadata claims far more bytes than the vector holds, so the size has to be refused
        // before any byte is read. The hash is given with the metadata, so the block need not be
        // read for that either.
        const RawMemoryObject huge(
            data.data(),
            RawMemoryMetadata(OrderEnum::W, DataTypeEnum::QUELT_BYTE, ColorFormatEnum::R, ValueRangeEnum::ZERO_TO_ONE,
                              {bytes}, QueltHash(), DeviceEnum::CPU),
            false);
        model_graph::RawMemoryObject message;
        const std::string text = fmt::format("raw memory block of {} bytes is too large for a message", bytes);
        EXPECT_EQ(expect_refusal<QueltError>([&] { quelt::raw_memory_to_message(huge, &message); }, text),
                  std::vector<std::string>{text});
    }
    // Just below the limit the size passes the check (the block itself is not written here).
    EXPECT_EQ(RawMemoryMetadata::calc_memory_size({2147483647LL}, DataTypeEnum::QUELT_BYTE), 2147483647LL);
}

// A fetcher that can describe its block but not deliver it: fetch reports ERROR with no memory, so
// a conversion that relied on fetching would have nothing to write. The metadata pointer is
// returned as it was given, null included.
class MetadataFetcher : public quelt::RawMemoryFetcher {
public:
    explicit MetadataFetcher(std::shared_ptr<RawMemoryMetadata> metadata) : metadata_(std::move(metadata)) {}
    std::pair<ReturnCode, std::shared_ptr<RawMemoryObject>> fetch() override { return {ReturnCode::ERROR, nullptr}; }
    std::shared_ptr<RawMemoryMetadata> get_meta_data() override { return metadata_; }
    std::string describe() override { return "metadata only"; }
    bool is_deserialized() override { return false; }
    void* get_source() override { return nullptr; }

private:
    std::shared_ptr<RawMemoryMetadata> metadata_;
};

TEST(FetcherMessage, OnlyTheMetadataTravels) {
    const RawMemoryMetadata metadata(OrderEnum::CHW, DataTypeEnum::INT_32, ColorFormatEnum::RGB,
                                     ValueRangeEnum::UNKNOWN_VALUE_RANGE, {3, 2, 2}, QueltHash(77), DeviceEnum::CPU);
    MetadataFetcher fetcher(std::make_shared<RawMemoryMetadata>(metadata));
    model_graph::RawMemoryFetcher message;
    quelt::fetcher_to_message(fetcher, &message);
    const auto read = quelt::fetcher_from_message(message);
    // The source fetcher answers false here. The one read back knows the metadata alone and so
    // counts as deserialized.
    EXPECT_TRUE(read->is_deserialized());
    EXPECT_EQ(*read->get_meta_data(), metadata);

    message.mutable_metadata()->clear_hash();
    // Unlike a raw memory object, a fetcher message carries no bytes to compute a missing hash
    // from, so the hash stays all zero.
    EXPECT_EQ(quelt::fetcher_from_message(message)->get_meta_data()->get_hash(), QueltHash());

    // A null metadata pointer is refused when writing, not turned into an empty message.
    MetadataFetcher without(nullptr);
    expect_refusal<QueltError>([&] { quelt::fetcher_to_message(without, &message); },
                               "memory fetcher gave no metadata");
}

TEST(SliceMessage, ResolvedBoundsTravel) {
    struct Case {
        Slice slice;
        std::int64_t start, stop, step;
    };
    // The message stores the bounds after the defaults are filled in, so a slice read back has
    // explicit numbers and still equals the one written with absent bounds. The stop of 2^40 shows
    // that the fields hold more than 32 bits.
    const Case cases[] = {
        {Slice(), 0, 2147483647, 1},
        {Slice(std::nullopt, std::nullopt, -1), 2147483647, -2147483648LL, -1},
        {Slice(-3, 1LL << 40, 0), -3, 1LL << 40, 0},
    };
    for (const Case& c : cases) {
        model_graph::Slice message;
        quelt::slice_to_message(c.slice, &message);
        EXPECT_EQ(message.start(), c.start);
        EXPECT_EQ(message.stop(), c.stop);
        EXPECT_EQ(message.step(), c.step);
        EXPECT_EQ(quelt::slice_from_message(message), c.slice);
    }
}

}  // namespace
