// The IPC messages: what each builder stores, the round trip of raw memory, and the refusal of
// blocks that a well-behaved peer never writes.
#include "serialization/ipc_messages.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "quelt/core/error.hpp"
#include "tests/core/refusal.hpp"

namespace {

using namespace quelt::ml_core;
using namespace quelt::ipc;
using quelt::RawMemoryMetadata;
using quelt::RawMemoryObject;
using quelt_test::expect_refusal;
using Sizes = std::vector<std::int64_t>;

// Written in decimal this is 1311768467463790320, the form in which the token appears in the
// refusal texts further down. It needs more than 32 bits, so a token cut to 32 bits would no
// longer compare equal.
constexpr std::uint64_t kToken = 0x123456789abcdef0ULL;
// 1 MiB, used both as the size of reply blocks and as the limit handed to the request builders.
// The test with 24 MiB payloads shifts it left by 6 to get 64 MiB.
constexpr std::size_t kLargeBlock = 1 << 20;

// A data block: 8-byte aligned, like the start of a shared mapping.
class Block {
public:
    // The storage is rounded up to whole words plus one, so size 0 still has a word behind it and
    // data() can be handed to the readers. Size 3 takes one word and size 64 takes nine. The fill
    // covers just the first `size` bytes; the tail keeps the vector's zeros and is not counted by
    // size().
    explicit Block(std::size_t size, unsigned char fill = 0) : words_(size / 8 + 1), size_(size) {
        std::memset(data(), fill, size);
    }
    // The finished message of `builder` at the start of a block of `size` bytes (its own size when 0).
    static Block holding(const flatbuffers::FlatBufferBuilder& builder, std::size_t size = 0) {
        // Copying the message out matters because the tests go on to build the next message in the
        // same builder. A finished FlatBuffer is padded to a multiple of its largest alignment, so
        // its start can be put on an 8-byte boundary without disturbing the alignment of its
        // fields.
        Block block(size != 0 ? size : builder.GetSize());
        // The smaller of the two sizes is copied: a larger block keeps zeros behind the message,
        // and a smaller one cuts the message off instead of writing past the storage.
        std::memcpy(block.data(), builder.GetBufferPointer(), std::min<std::size_t>(builder.GetSize(), block.size()));
        return block;
    }
    // Points into the heap storage of the vector. Objects that borrow memory from a block are
    // therefore valid only while that block lives, so the tests declare the block before the
    // request read from it.
    char* data() { return reinterpret_cast<char*>(words_.data()); }
    std::size_t size() const { return size_; }

private:
    // 64-bit words rather than bytes, because the tests check addresses modulo 8 and that check
    // means something only if the block itself starts on an 8-byte boundary.
    std::vector<std::uint64_t> words_;
    std::size_t size_;
};

// The fields of a message stored in its vtable (an absent field reads as its default).
bool stored(const char* message, flatbuffers::voffset_t field) {
    // Follows the root offset without verifying the message, so it may be called only on a block
    // that holds a finished message. Looking in the vtable is what separates a field that was left
    // out from one written with its default value; the generated getters return the same for both.
    return flatbuffers::GetRoot<flatbuffers::Table>(message)->CheckField(field);
}

// Six 2-byte values, 12 bytes in total, which fit the sizes 1 x 2 x 3 used below. The alternating
// signs make each neighbouring pair differ in its high byte too.
const std::vector<std::int16_t> kShorts = {1, -2, 3, -4, 5, -6};
// The lanes reach both ends of the signed 64-bit range, so a lane that is narrowed or loses its
// sign on the way does not compare equal.
const QueltHash kHash(-1, 2, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max());

// A CPU block whose metadata differs from every default.
std::shared_ptr<RawMemoryObject> shorts_object() {
    // The object is built over the static kShorts, which outlives the tests, with the ownership
    // argument false. The const_cast only satisfies the parameter type; the tests read through the
    // pointer.
    return std::make_shared<RawMemoryObject>(
        const_cast<std::int16_t*>(kShorts.data()),
        RawMemoryMetadata(OrderEnum::CHW, DataTypeEnum::SHORT, ColorFormatEnum::LAB, ValueRangeEnum::MINUS_0_5_TO_0_5,
                          Sizes{1, 2, 3}, kHash, DeviceEnum::CPU),
        false);
}

// Returns void because the ASSERT inside needs it. That ASSERT leaves this helper only, not the
// calling test, and it keeps memcmp from reading 12 bytes out of a shorter object.
void expect_shorts(const RawMemoryObject& memory) {
    EXPECT_EQ(memory.get_meta_data(), shorts_object()->get_meta_data());
    ASSERT_EQ(memory.get_memory_size(), 12);
    EXPECT_EQ(std::memcmp(memory.get_data_ptr(), kShorts.data(), 12), 0);
}

// The token defaults to kToken for replies that set it. Replies whose token was left alone are
// read with 0, the value they carry.
ComputationReply read_reply(Block& block, std::uint64_t token = kToken) {
    return reply_from_shared_memory(block.data(), block.size(), token);
}

// The builder ends with this function, so whatever the tests read afterwards comes from the bytes
// placed in the block. `size` is also the limit the reply has to fit into.
Block reply_block(const ComputationReply& reply, std::size_t size = kLargeBlock) {
    flatbuffers::FlatBufferBuilder builder;
    Block block(size);
    put_reply_in_shared_memory(builder, block.data(), block.size(), reply);
    return block;
}

// Two requests are built with one builder: the first with token 0, an empty directory and the
// default cap and level, the second with everything set. The first must leave those fields out of
// the vtable, and the reader must turn the absent fields back into the same defaults.
TEST(IpcRequests, AGraphRequestStoresTheGraphAndOnlyWhatIsSet) {
    flatbuffers::FlatBufferBuilder builder;
    // The length 8 has to be given: the second byte is zero, and a string made from the bare
    // literal would end after one character.
    const std::string graph("\x08\x00graph\xff", 8);  // serialised graphs hold any byte
    build_graph_request(builder, graph, 0, "", kLargeBlock);
    Block bare = Block::holding(builder);
    EXPECT_TRUE(stored(bare.data(), computation_request::VT_GRAPH));
    for (const auto field : {computation_request::VT_DATA, computation_request::VT_STATE, computation_request::VT_TOKEN,
                             computation_request::VT_WORKING_DIRECTORY, computation_request::VT_SIZE_CAP,
                             computation_request::VT_LOG_LEVEL})
        EXPECT_FALSE(stored(bare.data(), field)) << field;
    // Without an earlier token (nullopt) a graph request is still accepted, whereas a data request
    // in that position is refused, as RequestsAndRepliesOfAnotherEvaluationAreRefused checks.
    const ComputationRequest plain = from_shared_memory_callback(bare.data(), bare.size(), std::nullopt);
    EXPECT_EQ(plain.graph, graph);
    EXPECT_EQ(plain.state, ReturnCode::OK);
    EXPECT_EQ(plain.token, 0u);
    EXPECT_EQ(plain.data, nullptr);
    EXPECT_EQ(plain.size_cap, 0);
    EXPECT_EQ(plain.log_level, -1);

    // Trace, level 0, is sent too: only -1 means none.
    build_graph_request(builder, graph, kToken, "/home/user/project", kLargeBlock, std::int64_t{5} << 30, 0);
    Block full = Block::holding(builder);
    // OK is the default state, so it is not written even when the other fields are set.
    EXPECT_FALSE(stored(full.data(), computation_request::VT_STATE));
    // A graph request starts an evaluation: it is read whatever graph came before.
    const ComputationRequest request = from_shared_memory_callback(full.data(), full.size(), 99);
    EXPECT_EQ(request.graph, graph);
    EXPECT_EQ(request.token, kToken);
    EXPECT_EQ(request.working_directory, "/home/user/project");
    // 5 << 30 is 5368709120, more than 32 bits hold, so this also fails if the cap is narrowed
    // anywhere between builder and reader.
    EXPECT_EQ(request.size_cap, std::int64_t{5} << 30);
    EXPECT_TRUE(stored(full.data(), computation_request::VT_LOG_LEVEL));
    EXPECT_EQ(request.log_level, 0);
}

// The accepted levels are -1 for none and 0 to 6, trace to off in spdlog. The loop takes the
// nearest value on either side, -2 and 7, and 127, the largest an 8-bit field can hold.
TEST(IpcRequests, ALogLevelOutsideTraceToOffIsRefused) {
    for (const int level : {-2, 7, 127}) {
        flatbuffers::FlatBufferBuilder builder;
        const auto graph = builder.CreateString("g");
        // The request is put together with the generated table builder instead of
        // build_graph_request, so the value reaches the reader exactly as given. The string has to
        // be created first, because FlatBuffers allows no nested object to be started while a
        // table is open.
        computation_requestBuilder request(builder);
        request.add_graph(graph);
        request.add_log_level(static_cast<std::int8_t>(level));
        builder.Finish(request.Finish());
        Block block = Block::holding(builder);
        expect_refusal<QueltError>([&] { from_shared_memory_callback(block.data(), block.size(), std::nullopt); },
                                   "malformed IPC request: log level " + std::to_string(level));
    }
}

// The reader takes 0, the value of an absent cap, and refuses -1, the first value below it. The
// graph is set so that the request is otherwise complete and the cap is what it is refused for.
TEST(IpcRequests, ANegativeSizeCapIsRefused) {
    flatbuffers::FlatBufferBuilder builder;
    const auto graph = builder.CreateString("g");
    computation_requestBuilder request(builder);
    request.add_graph(graph);
    request.add_size_cap(-1);
    builder.Finish(request.Finish());
    Block block = Block::holding(builder);
    expect_refusal<QueltError>([&] { from_shared_memory_callback(block.data(), block.size(), std::nullopt); },
                               "malformed IPC request: size cap -1");
}

TEST(IpcRequests, ADataRequestCarriesItsStateAndTokenAndDataWhenThereIsSome) {
    flatbuffers::FlatBufferBuilder builder;
    // Null data with a state other than OK is how a request reports that the data could not be
    // delivered. The state must then be stored, since OK is what an absent state reads as.
    build_data_request(builder, nullptr, 12, ReturnCode::CANCELLED, kToken, kLargeBlock);
    Block failed = Block::holding(builder);
    // The graph field is present but holds the empty string. An empty graph is what makes the
    // reader treat the message as a data request, and so compare its token with the expected one.
    EXPECT_TRUE(stored(failed.data(), computation_request::VT_GRAPH));
    EXPECT_FALSE(stored(failed.data(), computation_request::VT_DATA));
    EXPECT_TRUE(stored(failed.data(), computation_request::VT_STATE));
    const ComputationRequest cancelled = from_shared_memory_callback(failed.data(), failed.size(), kToken);
    EXPECT_EQ(cancelled.graph, "");
    EXPECT_EQ(cancelled.state, ReturnCode::CANCELLED);
    EXPECT_EQ(cancelled.data, nullptr);

    build_data_request(builder, shorts_object(), -7, ReturnCode::OK, kToken, kLargeBlock);
    Block fetched = Block::holding(builder);
    EXPECT_FALSE(stored(fetched.data(), computation_request::VT_STATE));
    const ComputationRequest request = from_shared_memory_callback(fetched.data(), fetched.size(), kToken);
    EXPECT_EQ(request.state, ReturnCode::OK);
    // The negative id checks that node ids travel as signed numbers.
    EXPECT_EQ(request.data_id, -7);
    ASSERT_NE(request.data, nullptr);
    expect_shorts(*request.data);
    // The worker reads the input in place; it copies it before the reply overwrites the block.
    EXPECT_FALSE(request.data->has_ownership());
    const auto* bytes = static_cast<const char*>(request.data->get_data_ptr());
    // The address range shows that the data was borrowed from the block itself: all 12 bytes have
    // to lie between its first byte and its end.
    EXPECT_TRUE(bytes >= fetched.data() && bytes + 12 <= fetched.data() + fetched.size());
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(bytes) % 8, 0u);
}

// A data request written by hand, whose 24-byte data vector sits behind `padding` 4-byte numbers.
Block data_request_behind(std::size_t padding) {
    // The offset of this vector is dropped on purpose; its bytes stay in the message. FlatBuffers
    // writes from the back to the front, so they end up after the data and shift it by 4 bytes for
    // its length plus 4 per number. One number takes 8 bytes and leaves the data at a multiple of
    // 8; two take 12 and move it 4 bytes off.
    flatbuffers::FlatBufferBuilder builder;
    builder.CreateVector(std::vector<std::uint32_t>(padding));
    const auto data = builder.CreateVector(std::vector<std::uint8_t>(24, 7));
    // 2 x 3 elements of 4 bytes give the 24 bytes of the data vector, so the size check passes and
    // alignment is the one thing that differs. The 64-bit elements also force the whole message to
    // a multiple of 8 bytes.
    const auto sizes = builder.CreateVector(Sizes{2, 3});
    // The hash is a FlatBuffers struct, stored inside the table itself. It is therefore handed
    // over by pointer while the table is open, unlike the vectors, which must be finished
    // beforehand.
    const raw_memory_hash lanes(1, 2, 3, 4);
    raw_memoryBuilder table(builder);
    table.add_data(data);
    table.add_sizes(sizes);
    table.add_order(static_cast<std::uint8_t>(OrderEnum::HW));
    table.add_data_type(static_cast<std::uint8_t>(DataTypeEnum::FLOAT_32));
    table.add_hash(&lanes);
    const auto memory = table.Finish();
    computation_requestBuilder request(builder);
    request.add_data(memory);
    builder.Finish(request.Finish());
    return Block::holding(builder);
}

TEST(IpcRequests, DataThatAPeerDidNotAlignIsCopiedInsteadOfBorrowed) {
    bool seen_misaligned = false;
    // From the end of the message back to the first data byte it is 8 + 24 = 32 bytes with one
    // number and 12 + 24 = 36 with two. The first is a multiple of 8 and the second is not, so the
    // loop sees both the borrowed and the copied case.
    for (const std::size_t padding : {1, 2}) {
        Block block = data_request_behind(padding);
        // The message stores no token, which reads as 0, so 0 is the token to expect here.
        const ComputationRequest request = from_shared_memory_callback(block.data(), block.size(), 0);
        // Measured on the message itself, not assumed from the padding, so the expectation below
        // follows wherever the data really landed.
        const bool misaligned = reinterpret_cast<std::uintptr_t>(
                                    flatbuffers::GetRoot<computation_request>(block.data())->data()->data()->Data()) %
                                    8 !=
                                0;
        seen_misaligned |= misaligned;
        // Ownership is the visible sign of a copy: aligned data is borrowed from the block,
        // misaligned data is owned. Either way the pointer handed out is a multiple of 8.
        EXPECT_EQ(request.data->has_ownership(), misaligned);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(request.data->get_data_ptr()) % 8, 0u);
        EXPECT_EQ(std::vector<std::uint8_t>(static_cast<const std::uint8_t*>(request.data->get_data_ptr()),
                                            static_cast<const std::uint8_t*>(request.data->get_data_ptr()) + 24),
                  std::vector<std::uint8_t>(24, 7));
    }
    // Guards the test itself: if neither padding produced misaligned data, the checks in the loop
    // would pass without the copying path having run.
    EXPECT_TRUE(seen_misaligned);
}

// The first message sets data and the state ERROR, the second sets neither. If the builder were
// not reset in between, or a field carried over, the second would show it; no Clear() is called
// here, so resetting is the build functions' task.
TEST(IpcRequests, AWarmBuilderKeepsNothingOfTheMessageBefore) {
    flatbuffers::FlatBufferBuilder builder;
    build_data_request(builder, shorts_object(), 3, ReturnCode::ERROR, kToken, kLargeBlock);
    build_graph_request(builder, "g", kToken, "", kLargeBlock);
    Block block = Block::holding(builder);
    const ComputationRequest request = from_shared_memory_callback(block.data(), block.size(), std::nullopt);
    EXPECT_EQ(request.graph, "g");
    EXPECT_EQ(request.data, nullptr);
    EXPECT_EQ(request.state, ReturnCode::OK);
}

// Floats of a pattern, megabytes of them: large enough to be copied in parts on several threads.
std::shared_ptr<RawMemoryObject> pattern_floats(std::int64_t count) {
    // Values step by 0.25 from -7.0 to 242.75 and are exact in a float. The pattern repeats every
    // 1000 floats, or 4000 bytes, which does not divide a power of two, so a part copied to an
    // offset wrong by 1 MiB, for instance, does not match. The vector ends with this function, so
    // the returned object has to hold bytes of its own.
    std::vector<float> values(static_cast<std::size_t>(count));
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i % 1000) * 0.25f - 7.0f;
    return std::make_shared<RawMemoryObject>(values.data(), DataTypeEnum::FLOAT_32, ColorFormatEnum::ARBITRARY_CHANNELS,
                                             Sizes{count}, OrderEnum::W, ValueRangeEnum::UNKNOWN_VALUE_RANGE,
                                             DeviceEnum::CPU, kHash, true);
}

TEST(IpcRequests, DataOfMegabytesArrivesWholeFromAWarmBuilderOfAnyEarlierSize) {
    // Each request's data is written after its frame, into room the builder makes first: larger
    // and smaller than what the warm builder held before, and none at all.
    const auto large = pattern_floats(6 << 20), small = pattern_floats(3 << 18), shorts = shorts_object();
    const struct {
        const char* name;
        std::shared_ptr<RawMemoryObject> data;
    } cases[] = {
        {"shorts", shorts}, {"24 MiB", large}, {"3 MiB", small}, {"no data", nullptr}, {"24 MiB again", large}};
    flatbuffers::FlatBufferBuilder warm;
    for (const auto& c : cases) {
        // The limit here is 64 MiB, since the usual 1 MiB would refuse the larger payloads before
        // they were built.
        build_data_request(warm, c.data, 9, c.data ? ReturnCode::OK : ReturnCode::ERROR, kToken, kLargeBlock << 6);
        Block block = Block::holding(warm);
        const ComputationRequest request = from_shared_memory_callback(block.data(), block.size(), kToken);
        if (!c.data) {
            // This case follows a 3 MiB request, so data left over in the warm builder would show
            // up here.
            EXPECT_EQ(request.data, nullptr) << c.name;
            continue;
        }
        ASSERT_NE(request.data, nullptr) << c.name;
        EXPECT_EQ(request.data_id, 9) << c.name;
        EXPECT_EQ(request.data->get_meta_data(), c.data->get_meta_data()) << c.name;
        // The sizes must agree before memcmp runs over the length of the expected data, or it
        // could read past the end of a shorter result.
        ASSERT_EQ(request.data->get_memory_size(), c.data->get_memory_size()) << c.name;
        EXPECT_EQ(std::memcmp(request.data->get_data_ptr(), c.data->get_data_ptr(),
                              static_cast<std::size_t>(c.data->get_memory_size())),
                  0)
            << c.name;
    }
}

// The reply is written from the start of the block while its source may lie in the same bytes.
// Writing the reply's first fields, or copying the data in parts, could then destroy source bytes
// not yet copied. The comparison is with `original`, which lies outside the block, so damage to
// the source cannot hide.
TEST(IpcReplies, AResultThatLiesInTheBlockIsMovedOutOfTheReplysWayFirst) {
    constexpr std::int64_t kCount = 6 << 20;  // 24 MiB: copied in parts on several threads
    const auto original = pattern_floats(kCount);
    const auto bytes = static_cast<std::size_t>(original->get_memory_size());
    // Where the result lies: where a request put it (the worker's input, read in place), over the
    // reply's first bytes, and behind the reply.
    const std::size_t behind = bytes + 4096;
    // Place 0 stands for the spot a request gives its data, not for byte 0. At 64, nearly the
    // whole result overlaps the area the reply's data is copied to. The last place starts one
    // payload and 4096 bytes in, beyond the end of the reply.
    const std::size_t places[] = {0, 64, behind};
    for (const std::size_t place : places) {
        // Room for the reply and, behind it, a second copy of the data: a result at bytes + 4096
        // ends at 2 * bytes + 4096, which leaves 4096 bytes spare. The 0xcd filling makes bytes
        // that were not written stand out from zeros.
        Block block(2 * bytes + 8192, 0xcd);
        std::shared_ptr<RawMemoryObject> result;
        if (place == 0) {
            flatbuffers::FlatBufferBuilder request;
            build_data_request(request, original, 1, ReturnCode::OK, kToken, block.size());
            std::memcpy(block.data(), request.GetBufferPointer(), request.GetSize());
            result = from_shared_memory_callback(block.data(), block.size(), kToken).data;
            // If the reader had copied the input, the result would lie outside the block and this
            // place would test no overlap.
            ASSERT_FALSE(result->has_ownership());
        } else {
            std::memcpy(block.data() + place, original->get_data_ptr(), bytes);
            result = std::make_shared<RawMemoryObject>(block.data() + place, original->get_meta_data(), false);
        }
        ComputationReply reply;
        reply.token = kToken;
        reply.result = result;
        flatbuffers::FlatBufferBuilder builder;
        put_reply_in_shared_memory(builder, block.data(), block.size(), reply);
        const ComputationReply read = read_reply(block);
        ASSERT_NE(read.result, nullptr) << place;
        EXPECT_EQ(read.result->get_meta_data(), original->get_meta_data()) << place;
        EXPECT_EQ(std::memcmp(read.result->get_data_ptr(), original->get_data_ptr(), bytes), 0) << place;
    }
}

// The message is looked at twice: raw, for which fields are present, and through the reader, for
// what the slim side gets to see. The list is stored although it is empty, in contrast to a
// finished reply, where the field is absent.
TEST(IpcReplies, FailedAndCancelledRepliesCarryAnEmptyMissingListAndTheirText) {
    for (const ReplyState state : {ReplyState::ERROR, ReplyState::CANCELLED}) {
        ComputationReply reply;
        reply.state = state;
        reply.token = kToken;
        reply.error_text = state == ReplyState::ERROR ? "node 4 failed: division by zero" : "";
        reply.result = shorts_object();  // not sent: only a finished reply carries a result
        Block block = reply_block(reply);
        const auto* message = flatbuffers::GetRoot<computation_response>(block.data());
        ASSERT_NE(message->missing(), nullptr);
        EXPECT_EQ(message->missing()->size(), 0u);
        EXPECT_EQ(message->result(), nullptr);
        // An empty text is left out of the message and read back as an empty string, so only the
        // ERROR reply stores the field.
        EXPECT_EQ(stored(block.data(), computation_response::VT_ERROR_TEXT), state == ReplyState::ERROR);

        const ComputationReply read = read_reply(block);
        EXPECT_EQ(read.state, state);
        EXPECT_TRUE(read.missing.empty());
        EXPECT_EQ(read.result, nullptr);
        EXPECT_EQ(read.error_text, reply.error_text);
        EXPECT_EQ(read.token, kToken);
    }
}

TEST(IpcReplies, ANeedsDataReplyNamesTheNodesAsSignedIds) {
    ComputationReply reply;
    reply.state = ReplyState::NEEDS_DATA;
    reply.token = kToken;
    // The lowest 32-bit id, -2147483648, in a list of 64-bit numbers. Reading it as unsigned would
    // turn it into 2147483648, which the reader refuses as outside the 32-bit range.
    reply.missing = {std::numeric_limits<std::int32_t>::min()};
    Block block = reply_block(reply);
    EXPECT_EQ(flatbuffers::GetRoot<computation_response>(block.data())->result(), nullptr);
    const ComputationReply read = read_reply(block);
    EXPECT_EQ(read.state, ReplyState::NEEDS_DATA);
    EXPECT_EQ(read.missing, Sizes{std::numeric_limits<std::int32_t>::min()});

    // The data request for that node names it by the same id, and the worker reads it back equal.
    flatbuffers::FlatBufferBuilder builder;
    build_data_request(builder, shorts_object(), read.missing[0], ReturnCode::OK, kToken, kLargeBlock);
    Block request = Block::holding(builder);
    EXPECT_EQ(from_shared_memory_callback(request.data(), request.size(), kToken).data_id, read.missing[0]);
}

TEST(IpcReplies, AFinishedReplyStoresTheResultWithoutStateAndIsReadAsAnOwningCopy) {
    ComputationReply reply;
    reply.token = kToken;
    reply.result = shorts_object();
    Block block = reply_block(reply);
    // FINISHED is the default state and therefore not written. A reader has to take an absent
    // state as finished, which is why a result is then required.
    EXPECT_FALSE(stored(block.data(), computation_response::VT_STATE));
    EXPECT_FALSE(stored(block.data(), computation_response::VT_MISSING));
    EXPECT_EQ(flatbuffers::GetRoot<computation_response>(block.data())->result()->id(), 0);

    const ComputationReply read = read_reply(block);
    EXPECT_EQ(read.state, ReplyState::FINISHED);
    ASSERT_NE(read.result, nullptr);
    EXPECT_TRUE(read.result->has_ownership());
    std::memset(block.data(), 0, block.size());  // the next request overwrites the block
    expect_shorts(*read.result);
}

TEST(IpcRawMemory, RoundTripKeepsBytesSizesEnumerationsDeviceAndHash) {
    flatbuffers::FlatBufferBuilder builder;
    // The raw memory table is made the root here, without a request or reply around it, so the
    // conversion is tested apart from the token and state checks.
    builder.Finish(raw_memory_to_flatbuffer(builder, shorts_object(), 5));
    const raw_memory* table = flatbuffers::GetRoot<raw_memory>(builder.GetBufferPointer());
    EXPECT_EQ(table->id(), 5);
    EXPECT_FALSE(
        flatbuffers::GetRoot<flatbuffers::Table>(builder.GetBufferPointer())->CheckField(raw_memory::VT_EXTRA));
    const auto copy = raw_memory_from_flatbuffer(*table);
    expect_shorts(*copy);
    EXPECT_TRUE(copy->has_ownership());
    // Equal bytes alone would not tell a copy from a borrowed pointer; the differing address does.
    EXPECT_NE(copy->get_data_ptr(), static_cast<const void*>(table->data()->data()));
    EXPECT_EQ(copy->get_hash(), kHash);
}

// One size is 0, so 0 x 4 x 3 elements take no bytes and the object's pointer may be null. The
// vector still has to be present, because the reader refuses a table without one as having no
// data.
TEST(IpcRawMemory, AnEmptyCpuBlockTravelsAsAPresentEmptyVector) {
    const auto empty = std::make_shared<RawMemoryObject>(
        nullptr,
        RawMemoryMetadata(OrderEnum::HWC, DataTypeEnum::FLOAT_32, ColorFormatEnum::RGB, ValueRangeEnum::ZERO_TO_ONE,
                          Sizes{0, 4, 3}, QueltHash(3), DeviceEnum::CPU),
        false);
    ComputationReply reply;
    reply.result = empty;
    Block block = reply_block(reply);
    const raw_memory* table = flatbuffers::GetRoot<computation_response>(block.data())->result();
    ASSERT_NE(table->data(), nullptr);
    EXPECT_EQ(table->data()->size(), 0u);
    const ComputationReply read = read_reply(block, 0);
    EXPECT_EQ(read.result->get_memory_size(), 0);
    EXPECT_EQ(read.result->get_meta_data(), empty->get_meta_data());
}

// Packing memory of another device logs an error but does not throw: the reply is still built,
// with its metadata and without data. The refusal comes on the reading side.
TEST(IpcRawMemory, MemoryOfAnotherDeviceTravelsWithoutDataAndIsRefusedOnReading) {
    std::vector<float> pixels(6);
    ComputationReply reply;
    reply.result = std::make_shared<RawMemoryObject>(
        pixels.data(),
        RawMemoryMetadata(OrderEnum::HW, DataTypeEnum::FLOAT_32, ColorFormatEnum::R, ValueRangeEnum::ZERO_TO_ONE,
                          Sizes{2, 3}, QueltHash(), DeviceEnum::MPS),
        false);
    // Has to exist before reply_block runs, since that call produces the error line looked for
    // below.
    quelt::Logging::CaptureLog capture;
    Block block = reply_block(reply);
    EXPECT_TRUE(capture.contains("cannot create flat memory from device 2", spdlog::level::err));
    EXPECT_EQ(flatbuffers::GetRoot<computation_response>(block.data())->result()->data(), nullptr);
    expect_refusal<QueltError>([&] { read_reply(block, 0); }, "cannot unpack serialized mem");
}

// ---- refusals ----

// The fields of a hand-made raw memory table; every default here is valid.
struct RawFields {
    // 24 bytes are exactly 2 x 3 FLOAT_32 elements, so a case that changes one field breaks one
    // rule. An empty optional means that the field is not written at all, which differs from an
    // empty vector.
    std::optional<std::vector<std::uint8_t>> data = std::vector<std::uint8_t>(24);
    std::optional<Sizes> sizes = Sizes{2, 3};
    // Plain numbers instead of the enumerations, so that a case can write values that no
    // enumerator has.
    std::uint8_t order = 1, color_format = 0, data_type = 1 /* FLOAT_32 */, value_range = 0, device = 0;
    bool hash = true;
};

// A finished reply (token 0) whose result is written field by field.
Block reply_with_raw_memory(const RawFields& fields) {
    flatbuffers::FlatBufferBuilder builder;
    // These offsets start out null, and FlatBuffers skips a null offset when it is added to a
    // table. That is how a missing data or sizes vector gets into the message below without a
    // branch around each add.
    flatbuffers::Offset<flatbuffers::Vector<std::uint8_t>> data;
    flatbuffers::Offset<flatbuffers::Vector<std::int64_t>> sizes;
    if (fields.data) data = builder.CreateVector(*fields.data);
    if (fields.sizes) sizes = builder.CreateVector(*fields.sizes);
    const raw_memory_hash lanes(1, 2, 3, 4);
    raw_memoryBuilder table(builder);
    table.add_data(data);
    table.add_sizes(sizes);
    table.add_order(fields.order);
    table.add_color_format(fields.color_format);
    table.add_data_type(fields.data_type);
    table.add_value_range(fields.value_range);
    table.add_device(fields.device);
    if (fields.hash) table.add_hash(&lanes);
    const auto memory = table.Finish();
    computation_responseBuilder response(builder);
    // No state is added, so the reply reads as finished, and its absent token reads as 0.
    response.add_result(memory);
    builder.Finish(response.Finish());
    return Block::holding(builder);
}

// Takes the state as a number so that values beyond the known ones can be written. No result is
// added, which is itself the reason for refusal when the state is 0.
Block reply_with_state(std::uint8_t state, std::vector<std::int64_t> missing) {
    flatbuffers::FlatBufferBuilder builder;
    const auto ids = builder.CreateVector(missing);
    computation_responseBuilder response(builder);
    response.add_state(state);
    response.add_missing(ids);
    builder.Finish(response.Finish());
    return Block::holding(builder);
}

Block request_with_state(std::uint8_t state) {
    flatbuffers::FlatBufferBuilder builder;
    // A non-empty graph makes this a graph request, which needs no earlier token, so the state is
    // the one thing left to refuse.
    const auto graph = builder.CreateString("g");
    computation_requestBuilder request(builder);
    request.add_graph(graph);
    request.add_state(state);
    builder.Finish(request.Finish());
    return Block::holding(builder);
}

Block random_bytes(std::size_t size) {
    Block block(size);
    // The seed is fixed and the C++ standard defines the output of mt19937, so the same bytes are
    // tested on each run and platform.
    std::mt19937 random(7);
    for (std::size_t i = 0; i < size; ++i) block.data()[i] = static_cast<char>(random());
    return block;
}

// A valid reply with a 24-byte result whose data vector claims `length` elements.
Block reply_with_data_length(std::uint32_t length) {
    RawFields fields;
    Block block = reply_with_raw_memory(fields);
    const auto* data = flatbuffers::GetRoot<computation_response>(block.data())->result()->data();
    // A FlatBuffers vector starts with its 32-bit element count, directly before the elements.
    // Overwriting those 4 bytes changes the claimed length while the block keeps its size and its
    // 24 data bytes.
    std::memcpy(const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(data)), &length, sizeof length);
    return block;
}

std::string not_a_request(std::size_t size) {
    return "malformed IPC request: not a computation_request within the block of " + std::to_string(size) + " bytes";
}
std::string not_a_reply(std::size_t size) {
    return "malformed IPC reply: not a computation_response within the block of " + std::to_string(size) + " bytes";
}

TEST(IpcRefusals, BlocksThatAWellBehavedPeerNeverWritesAreRefusedWithTheirReason) {
    // Blocks are made by functions, so each one is built inside the loop under the trace of its
    // own case. The text is a function of the block's size because the texts of the structural
    // refusals quote that size.
    struct Case {
        const char* what;
        bool request;  // read by the worker (else by the slim library)
        std::function<Block()> block;
        std::function<std::string(std::size_t)> text;
    };
    // Wraps a text that does not depend on the block's size in the signature the table expects.
    const auto fixed = [](std::string text) { return [text](std::size_t) { return text; }; };
    // Starts from the valid RawFields, applies one change and builds the reply, all put off until
    // the case runs.
    const auto fields = [](auto change) {
        return [change] {
            RawFields f;
            change(f);
            return reply_with_raw_memory(f);
        };
    };
    const Case cases[] = {
        {"random bytes", true, [] { return random_bytes(256); }, not_a_request},
        {"random bytes", false, [] { return random_bytes(256); }, not_a_reply},
        {"an empty block", true, [] { return Block(0); }, not_a_request},
        {"a block too short for the root offset", false, [] { return Block(3); }, not_a_reply},
        {"root offset past the block", true,
         [] {
             // The first 4 bytes of a message are the offset of its root table. 1000 points far
             // outside these 64 bytes, so the reader has to check the offset before following it.
             Block block(64);
             const std::uint32_t root = 1000;
             std::memcpy(block.data(), &root, sizeof root);
             return block;
         },
         not_a_request},
        {"data vector longer than the block", false, [] { return reply_with_data_length(4096); }, not_a_reply},
        {"data vector length beyond 2^31", false, [] { return reply_with_data_length(0xfffffff0u); }, not_a_reply},
        {"message cut off by the end of the block", false,
         [] {
             // The limit is the position of the first data byte plus 6, so the cut keeps half of
             // the 12 data bytes. Everything before them is intact, and only comparing the
             // vector's length with the block's end reveals the cut.
             Block whole = reply_block([] {
                 ComputationReply reply;
                 reply.result = shorts_object();
                 return reply;
             }());
             const std::size_t size =
                 flatbuffers::GetRoot<computation_response>(whole.data())->result()->data()->Data() -
                 reinterpret_cast<const std::uint8_t*>(whole.data()) + 6;
             Block cut(size);
             std::memcpy(cut.data(), whole.data(), size);
             return cut;
         },
         not_a_reply},
        {"an all-zero block", true, [] { return Block(64); }, not_a_request},
        {"an unknown request state", true, [] { return request_with_state(3); },
         fixed("malformed IPC request: unknown state 3")},
        {"an unknown reply state", false, [] { return reply_with_state(4, {}); },
         fixed("malformed IPC reply: unknown state 4")},
        {"a finished reply without result", false, [] { return reply_with_state(0, {}); },
         fixed("malformed IPC reply: finished without a result")},
        {"asking for data without naming a node", false, [] { return reply_with_state(3, {}); },
         fixed("malformed IPC reply: asks for data without naming a node")},
        {"a missing id beyond 32 bits", false,
         [] {
             // 2147483648 is 2^31, one more than the largest 32-bit id. The valid 5 before it
             // makes sure that the ids after the first are checked too.
             return reply_with_state(3, {5, 2147483648LL});
         },
         fixed("malformed IPC reply: missing id 2147483648 is not a 32-bit node id")},
        {"data shorter than its sizes", false, fields([](RawFields& f) { f.data->resize(20); }),
         fixed("malformed IPC raw memory: sizes [2, 3] of FLOAT_32 take 24 bytes, data holds 20")},
        {"data longer than its sizes", false, fields([](RawFields& f) { f.data_type = 2; }),
         fixed("malformed IPC raw memory: sizes [2, 3] of QUELT_BYTE take 6 bytes, data holds 24")},
        {"no sizes: one element", false, fields([](RawFields& f) { f.sizes.reset(); }),
         fixed("malformed IPC raw memory: sizes [] of FLOAT_32 take 4 bytes, data holds 24")},
        {"a negative size", false, fields([](RawFields& f) {
             // The product of -2 and -3 is 6, which times 4 bytes gives exactly the 24 bytes
             // present. Only a check of each size's sign can refuse this one; comparing byte
             // counts would let it through.
             f.sizes = Sizes{-2, -3};
         }),
         fixed("malformed IPC raw memory: negative size -2")},
        {"sizes whose bytes overflow", false, fields([](RawFields& f) {
             // 2^31 x 2^31 elements of 4 bytes are 2^64 bytes, which wraps to 0 in 64 bits. The
             // multiplication therefore has to be checked for overflow before its result is
             // compared with the data's length.
             f.sizes = Sizes{1LL << 31, 1LL << 31};
         }),
         fixed("malformed IPC raw memory: sizes [2147483648, 2147483648] of FLOAT_32 overflow 64 bits")},
        {"a type without element size", false, fields([](RawFields& f) { f.data_type = 4; }),
         fixed("malformed IPC raw memory: data type FLOAT_32_16 has no element size")},
        {"a bad order", false, fields([](RawFields& f) { f.order = 24; }),
         fixed("malformed IPC raw memory: unknown OrderEnum number 24")},
        {"a bad colour format", false, fields([](RawFields& f) { f.color_format = 255; }),
         fixed("malformed IPC raw memory: unknown ColorFormatEnum number 255")},
        {"a bad data type", false, fields([](RawFields& f) { f.data_type = 10; }),
         fixed("malformed IPC raw memory: unknown DataTypeEnum number 10")},
        {"a bad value range", false, fields([](RawFields& f) { f.value_range = 7; }),
         fixed("malformed IPC raw memory: unknown ValueRangeEnum number 7")},
        {"a bad device", false, fields([](RawFields& f) { f.device = 4; }),
         fixed("malformed IPC raw memory: unknown DeviceEnum number 4")},
        {"no data", false, fields([](RawFields& f) { f.data.reset(); }), fixed("malformed IPC raw memory: no data")},
        {"no hash", false, fields([](RawFields& f) { f.hash = false; }), fixed("malformed IPC raw memory: no hash")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Block block = c.block();
        const std::string text = c.text(block.size());
        const auto logged = expect_refusal<QueltError>(
            [&] {
                // The hand-made requests carry a graph or are refused before the token matters, so
                // nullopt does for them. The replies hold no token, hence the expected 0.
                if (c.request)
                    from_shared_memory_callback(block.data(), block.size(), std::nullopt);
                else
                    reply_from_shared_memory(block.data(), block.size(), 0);
            },
            text);
        // expect_refusal returns what was logged: the refusal has to appear once, with the same
        // text as the exception and nothing beside it.
        EXPECT_EQ(logged, std::vector<std::string>{text});
    }
}

TEST(IpcRefusals, RequestsAndRepliesOfAnotherEvaluationAreRefused) {
    flatbuffers::FlatBufferBuilder builder;
    // One valid data request is read twice, first as if no graph had come and then with 77 as the
    // token of the last graph. The two mistakes have texts of their own.
    build_data_request(builder, shorts_object(), 1, ReturnCode::OK, kToken, kLargeBlock);
    Block data = Block::holding(builder);
    expect_refusal<QueltError>([&] { from_shared_memory_callback(data.data(), data.size(), std::nullopt); },
                               "IPC data request before any graph");
    expect_refusal<QueltError>([&] { from_shared_memory_callback(data.data(), data.size(), 77); },
                               "IPC data request for another graph (token 1311768467463790320, expected 77)");

    ComputationReply reply;
    // A cancelled reply needs neither a result nor missing ids, so the token is the only thing
    // wrong with it.
    reply.state = ReplyState::CANCELLED;
    reply.token = 77;
    Block block = reply_block(reply);
    expect_refusal<QueltError>([&] { read_reply(block); },
                               "IPC reply to another request (token 77, expected 1311768467463790320)");
}

// Two checks are told apart by their texts. "At least" comes from the early one, which adds up the
// payload: 100 bytes of graph and 4 of directory make 104. The exact size comes from the later
// one, after the message is built.
TEST(IpcRefusals, MessagesThatDoNotFitTheBlockAreNeitherBuiltNorWritten) {
    flatbuffers::FlatBufferBuilder builder;
    // Refused before building: the payload alone is larger than the block.
    expect_refusal<QueltError>([&] { build_graph_request(builder, std::string(100, 'g'), 1, "/tmp", 64); },
                               "IPC request of at least 104 bytes does not fit in the data block of 64 bytes");
    // 36 bytes is the 12 bytes of data together with three sizes of 8 bytes, already more than the
    // block's 32.
    expect_refusal<QueltError>([&] { build_data_request(builder, shorts_object(), 1, ReturnCode::OK, 1, 32); },
                               "IPC request of at least 36 bytes does not fit in the data block of 32 bytes");

    // Refused once built: the payload fits, the message does not.
    build_graph_request(builder, std::string(40, 'g'), 1, "", kLargeBlock);
    // The exact size is measured from a build that fits, not written as a number, so the expected
    // text follows changes of the message layout. The 40 bytes of graph are below the limit of 48,
    // which lets the second attempt pass the early check.
    const std::size_t graph_request = builder.GetSize();
    expect_refusal<QueltError>(
        [&] { build_graph_request(builder, std::string(40, 'g'), 1, "", 48); },
        "IPC request of " + std::to_string(graph_request) + " bytes does not fit in the data block of 48 bytes");

    ComputationReply reply;
    reply.result = shorts_object();
    // Measured in a large block first, for the same reason as the request above. The lambda frees
    // that block as soon as the size is known.
    const std::size_t reply_size = [&] {
        Block big(kLargeBlock);
        put_reply_in_shared_memory(builder, big.data(), big.size(), reply);
        return builder.GetSize();
    }();
    // 40 bytes exceed the 36 of data and sizes but not the whole reply, so the refusal comes after
    // building. The 0xab filling is the mark by which a byte written in spite of the refusal is
    // found.
    Block small(40, 0xab);
    expect_refusal<QueltError>(
        [&] { put_reply_in_shared_memory(builder, small.data(), small.size(), reply); },
        "IPC reply of " + std::to_string(reply_size) + " bytes does not fit in the data block of 40 bytes");
    for (std::size_t i = 0; i < small.size(); ++i) ASSERT_EQ(static_cast<unsigned char>(small.data()[i]), 0xab) << i;

    // A block that takes memory as it is used and cannot get the reply's: refused, nothing written.
    Block roomless(kLargeBlock, 0xab);
    // Set by the callback. Starting at 0, it also shows whether the callback was called at all.
    std::size_t asked = 0;
    // Stands for the step that reserves memory for the reply: it gets the number of bytes, and by
    // returning false it stops the write. The text it leaves in `error` becomes the end of the
    // refusal.
    const auto no_room = [&asked](std::size_t bytes, std::string* error) {
        asked = bytes;
        *error = "No space left on device";
        return false;
    };
    expect_refusal<QueltError>(
        [&] { put_reply_in_shared_memory(builder, roomless.data(), roomless.size(), reply, no_room); },
        "the IPC reply of " + std::to_string(reply_size) +
            " bytes cannot be placed in the data block: No space left on device");
    // The callback must be asked for the whole reply, not for a part of it or for the full block.
    EXPECT_EQ(asked, reply_size);
    for (std::size_t i = 0; i < reply_size; ++i) ASSERT_EQ(static_cast<unsigned char>(roomless.data()[i]), 0xab) << i;

    ComputationReply big_error;
    big_error.state = ReplyState::ERROR;
    // The error text counts as payload as well: 100 bytes are refused by the early check, before a
    // message is built.
    big_error.error_text = std::string(100, 'e');
    expect_refusal<QueltError>([&] { put_reply_in_shared_memory(builder, small.data(), small.size(), big_error); },
                               "IPC reply of at least 100 bytes does not fit in the data block of 40 bytes");

    // The sender applies the same 32-bit limit to node ids that the reader applies to missing ids.
    // 2147483648 is the first value above it, and the block is large enough for size not to be the
    // reason.
    expect_refusal<QueltError>(
        [&] { build_data_request(builder, nullptr, 2147483648LL, ReturnCode::ERROR, 1, kLargeBlock); },
        "IPC data request for node 2147483648, which is not a 32-bit node id");
}

}  // namespace
