/*
 * Packs and unpacks the flatbuffers messages exchanged through a shared data block: a request
 * carrying a graph, a request carrying one node's data, and the reply. The request functions leave
 * a finished message in the caller's builder, while the reply is assembled in the block itself.
 * Sizes are checked twice, as a lower bound before building and exactly afterwards. Large CPU data
 * gets an unfilled gap in the builder, and its bytes are copied once the message is finished.
 * Readers verify the block before following any offset, and compare tokens so that a data request
 * or reply is not taken for one belonging to another graph or request.
 */
#include "serialization/ipc_messages.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/parts.hpp"
#include "quelt/core/error.hpp"
#include "quelt/logging.hpp"

namespace quelt {
namespace ipc {

using ml_core::raise_logged;

namespace {

// The verifier (and the builder's offsets) stop short of 2^31 - 1 bytes: a larger block is read and
// written as if it ended there.
constexpr std::size_t kLargestBlock = FLATBUFFERS_MAX_BUFFER_SIZE - 1;

std::size_t usable(std::size_t block_size) { return std::min(block_size, kLargestBlock); }

// Refuses `bytes` (a lower bound before building, the exact size after) that exceed the block.
void check_fits(const char* kind, std::uint64_t bytes, std::size_t block_size, bool at_least) {
    // A message of exactly the usable size passes. `at_least` changes the wording of the error,
    // not the test.
    if (bytes <= usable(block_size)) return;
    raise_logged("IPC {} of {}{} bytes does not fit in the data block of {} bytes", kind, at_least ? "at least " : "",
                 bytes, block_size);
}

// The message starts at the front of the block and may be shorter than it, so the verifier gets
// the whole usable block as its bound. GetRoot checks nothing itself, which is why verification
// has to come first. The returned pointer refers into the block and lasts as long as the contents
// do.
template <typename Table>
const Table* verified_root(const char* block, std::size_t block_size, const char* kind, const char* table) {
    const std::size_t size = usable(block_size);
    flatbuffers::Verifier verifier(reinterpret_cast<const std::uint8_t*>(block), size);
    // The null test comes first, so a missing block is refused before the verifier reads from it.
    // The null argument means that no file identifier is demanded.
    if (block == nullptr || !verifier.VerifyBuffer<Table>(nullptr))
        raise_logged("malformed IPC {}: not a {} within the block of {} bytes", kind, table, block_size);
    return flatbuffers::GetRoot<Table>(block);
}

// Verification covers offsets and bounds, not whether a byte is a known enum number. Checking
// before the cast lets later lookups by enum, such as the one in described_bytes, rely on the
// value.
template <typename E>
E checked_enum(std::uint8_t number) {
    if (!ml_core::is_valid_enum<E>(number))
        raise_logged("malformed IPC raw memory: unknown {} number {}", ml_core::EnumTraits<E>::type_name, number);
    return static_cast<E>(number);
}

// Bytes that `sizes` elements of `type` take, exact in 64 bits.
std::uint64_t described_bytes(const std::vector<std::int64_t>& sizes, ml_core::DataTypeEnum type) {
    const int element_size = ml_core::enum_entry(type)->element_size;
    if (element_size <= 0)
        raise_logged("malformed IPC raw memory: data type {} has no element size", ml_core::enum_name(type));
    // Starting from the element size makes an empty list describe one element. Sizes [2, 3] with
    // 4-byte elements run through 4, 8 and 24.
    std::int64_t bytes = element_size;
    for (const std::int64_t size : sizes) {
        // Signs are tested before multiplying, because two negative sizes would otherwise cancel
        // out into a plausible positive total.
        if (size < 0) raise_logged("malformed IPC raw memory: negative size {}", size);
        if (__builtin_mul_overflow(bytes, size, &bytes))
            raise_logged("malformed IPC raw memory: sizes [{}] of {} overflow 64 bits", fmt::join(sizes, ", "),
                         ml_core::enum_name(type));
    }
    return static_cast<std::uint64_t>(bytes);
}

// 64-bit vectors are read bytewise: the verifier checks their bounds but only 4-byte alignment.
std::vector<std::int64_t> read_longs(const flatbuffers::Vector<std::int64_t>* vector) {
    std::vector<std::int64_t> values;
    // A vector field that was not written reads as null. It becomes an empty list, so a reply that
    // carries a result needs no missing ids.
    if (vector == nullptr) return values;
    values.resize(vector->size());
    if (!values.empty()) std::memcpy(values.data(), vector->Data(), values.size() * sizeof(std::int64_t));
    return values;
}

// A reply lists missing ids in 64 bits, but the raw memory table holds its id in 32. This test
// keeps the narrowing cast in build_data_request from changing the value.
bool is_32_bit_id(std::int64_t id) {
    return id >= std::numeric_limits<std::int32_t>::min() && id <= std::numeric_limits<std::int32_t>::max();
}

// The bytes a raw memory table takes at least: its data and its sizes.
std::uint64_t payload_bytes(const RawMemoryObject& memory) {
    const std::uint64_t sizes = memory.get_memory_sizes().size() * sizeof(std::int64_t);
    // Data of another device is not counted, matching write_raw_memory, which leaves those bytes
    // out. Three sizes and 100 CPU bytes give 24 + 100 = 124.
    return sizes +
           (memory.get_device() == ml_core::DeviceEnum::CPU ? static_cast<std::uint64_t>(memory.get_memory_size()) : 0);
}

}  // namespace

namespace {

// The bytes of a raw memory table written in place of the builder: where they come from, and
// their start as a distance from the end of the builder's buffer (which stays the same while the
// builder grows at its front), so that they are copied once, straight to their final place.
struct DeferredBytes {
    // Not owned: the memory object has to stay alive until the bytes are copied.
    const void* source = nullptr;
    // Zero means that nothing was deferred and the builder holds the complete message.
    std::size_t size = 0;
    std::size_t from_end = 0;
};

// Room for everything a message holds besides its one large part: tables, sizes, texts.
constexpr std::size_t kMessageFrame = 4096;

// Makes the cleared `builder` hold `bytes` without growing. A builder grows by copying what it
// holds into a buffer twice as large: a large part written in one piece would be copied (and
// fresh pages touched) once per doubling.
void reserve_room(flatbuffers::FlatBufferBuilder& builder, std::size_t bytes) {
    // Clear drops the contents but keeps the allocation, so the throwaway vector leaves nothing
    // behind except a larger buffer.
    std::uint8_t* unused = nullptr;
    builder.CreateUninitializedVector(bytes, 1, &unused);
    builder.Clear();
}

// Where the deferred bytes of the finished message in `builder` start.
std::size_t deferred_start(const flatbuffers::FlatBufferBuilder& builder, const DeferredBytes& deferred) {
    // Valid after Finish, since the size grows until then. With a finished size of 240 and a
    // distance of 104, the bytes start at 136.
    return builder.GetSize() - deferred.from_end;
}

// The raw memory table of `memory`; with `deferred`, its bytes are left for the caller to copy.
flatbuffers::Offset<raw_memory> write_raw_memory(flatbuffers::FlatBufferBuilder& builder,
                                                 const std::shared_ptr<RawMemoryObject>& memory, std::int32_t id,
                                                 DeferredBytes* deferred) {
    if (!memory) raise_logged("cannot write a null raw memory object into an IPC message");
    const RawMemoryMetadata metadata = memory->get_meta_data();
    // Stays a null offset for memory of another device, and add_data then leaves the field out of
    // the table.
    flatbuffers::Offset<flatbuffers::Vector<std::uint8_t>> data;
    if (metadata.get_device() == ml_core::DeviceEnum::CPU) {
        const auto bytes = static_cast<std::size_t>(metadata.get_memory_size());
        const auto* source = static_cast<const std::uint8_t*>(memory->get_data_ptr());
        if (bytes > 0 && source == nullptr) raise_logged("cannot write raw memory without data into an IPC message");
        // Empty data is still written as a zero-length vector, because raw_memory_from_flatbuffer
        // refuses a table whose data field is absent.
        static const std::uint8_t nothing = 0;
        // Pads so that the bytes themselves, not the length in front of them, lie a multiple of 8
        // from the buffer's end. Finish aligns the whole message to match, which lets a receiver
        // with an aligned block read the elements in place. This has to come right before the
        // vector is created.
        builder.ForceVectorAlignment(bytes, 1, sizeof(std::int64_t));
        if (deferred != nullptr && bytes > 0) {
            std::uint8_t* unused = nullptr;
            // The builder's size now includes the 4-byte length in front of the data, so that is
            // subtracted. In an empty builder, 100 bytes take 4 bytes of padding and 4 of length:
            // the size is 108 and from_end is 104.
            data = builder.CreateUninitializedVector(bytes, 1, &unused);
            *deferred = DeferredBytes{source, bytes, builder.GetSize() - sizeof(flatbuffers::uoffset_t)};
        } else {
            data = builder.CreateVector(bytes > 0 ? source : &nothing, bytes);
        }
    } else {
        // Logged, not raised: the table is still finished with its metadata, and
        // raw_memory_from_flatbuffer refuses it because of its device.
        Logging::logger.log(Logging::kError, "cannot create flat memory from device {}",
                            static_cast<int>(metadata.get_device()));
    }
    // The vectors have to be complete before the table is started, since flatbuffers does not
    // allow one object to be built inside another.
    const auto sizes = builder.CreateVector(metadata.get_memory_sizes());
    const ml_core::QueltHash hash = metadata.get_hash();
    const raw_memory_hash lanes(hash.a, hash.b, hash.c, hash.d);
    raw_memoryBuilder table(builder);
    table.add_id(id);
    table.add_data(data);
    table.add_sizes(sizes);
    table.add_order(static_cast<std::uint8_t>(metadata.get_order()));
    table.add_color_format(static_cast<std::uint8_t>(metadata.get_color_format()));
    table.add_data_type(static_cast<std::uint8_t>(metadata.get_type()));
    table.add_value_range(static_cast<std::uint8_t>(metadata.get_value_range()));
    table.add_device(static_cast<std::uint8_t>(metadata.get_device()));
    // The hash is a struct stored inline in the table: it is copied here and needs no offset of
    // its own.
    table.add_hash(&lanes);
    return table.Finish();
}

}  // namespace

// Without a DeferredBytes the builder copies the data at once, so the caller has nothing left to
// fill in after finishing the message.
flatbuffers::Offset<raw_memory> raw_memory_to_flatbuffer(flatbuffers::FlatBufferBuilder& builder,
                                                         const std::shared_ptr<RawMemoryObject>& memory,
                                                         std::int32_t id) {
    return write_raw_memory(builder, memory, id, nullptr);
}

// Rebuilds the object once the fields it depends on are checked. With Bytes::BORROWED the result
// may point into the table's own buffer, which then has to outlive it.
std::shared_ptr<RawMemoryObject> raw_memory_from_flatbuffer(const raw_memory& table, Bytes bytes) {
    const auto order = checked_enum<ml_core::OrderEnum>(table.order());
    const auto color_format = checked_enum<ml_core::ColorFormatEnum>(table.color_format());
    const auto type = checked_enum<ml_core::DataTypeEnum>(table.data_type());
    const auto value_range = checked_enum<ml_core::ValueRangeEnum>(table.value_range());
    const auto device = checked_enum<ml_core::DeviceEnum>(table.device());
    // Memory of another device travels without its bytes.
    if (device != ml_core::DeviceEnum::CPU) raise_logged("cannot unpack serialized mem");
    const raw_memory_hash* lanes = table.hash();
    if (lanes == nullptr) raise_logged("malformed IPC raw memory: no hash");
    if (table.data() == nullptr) raise_logged("malformed IPC raw memory: no data");
    std::vector<std::int64_t> sizes = read_longs(table.sizes());
    // The sizes must account for the data exactly, so the metadata cannot describe elements beyond
    // the bytes that arrived.
    const std::uint64_t expected = described_bytes(sizes, type);
    if (expected != table.data()->size())
        raise_logged("malformed IPC raw memory: sizes [{}] of {} take {} bytes, data holds {}", fmt::join(sizes, ", "),
                     ml_core::enum_name(type), expected, table.data()->size());
    RawMemoryMetadata metadata(order, type, color_format, value_range, std::move(sizes),
                               ml_core::QueltHash(lanes->a(), lanes->b(), lanes->c(), lanes->d()), device);
    auto* data = const_cast<std::uint8_t*>(table.data()->data());
    // Borrowed elements are read in place as their type: a peer that did not align them gets a copy.
    const bool aligned = reinterpret_cast<std::uintptr_t>(data) % sizeof(std::int64_t) == 0;
    return std::make_shared<RawMemoryObject>(data, std::move(metadata), bytes == Bytes::COPIED || !aligned);
}

void build_graph_request(flatbuffers::FlatBufferBuilder& builder, const std::string& graph, std::uint64_t token,
                         const std::string& working_directory, std::size_t block_size, std::int64_t size_cap,
                         int log_level) {
    builder.Clear();
    // The two texts alone are a lower bound, so a graph that cannot fit is refused before the
    // builder copies it.
    check_fits("request", std::uint64_t{graph.size()} + working_directory.size(), block_size, true);
    const auto graph_bytes = builder.CreateString(graph.data(), graph.size());
    flatbuffers::Offset<flatbuffers::String> folder;
    if (!working_directory.empty()) folder = builder.CreateString(working_directory);
    computation_requestBuilder request(builder);
    request.add_graph(graph_bytes);
    request.add_token(token);
    request.add_working_directory(folder);
    // A cap of zero or less and a negative log level are left out, and the reader then sees the
    // schema's defaults.
    if (size_cap > 0) request.add_size_cap(size_cap);
    if (log_level >= 0) request.add_log_level(static_cast<std::int8_t>(log_level));
    builder.Finish(request.Finish());
    check_fits("request", builder.GetSize(), block_size, false);
}

// The most data a result with `dims` sizes can hold and still pass the first check in
// put_reply_in_shared_memory, given no error text. Tables are not counted, so this is an upper
// bound. A block of 1000 bytes and 3 dims give 1000 - 24 = 976. If the sizes alone fill the block
// the answer is 0, as the unsigned subtraction would wrap.
std::uint64_t largest_result_data(std::size_t block_size, std::size_t dims) {
    const std::uint64_t sizes = std::uint64_t{dims} * sizeof(std::int64_t);
    return usable(block_size) > sizes ? usable(block_size) - sizes : 0;
}

// Null `data` gives a request with state and token but no memory table; the graph id is then
// checked but not sent.
void build_data_request(flatbuffers::FlatBufferBuilder& builder, const std::shared_ptr<RawMemoryObject>& data,
                        std::int64_t graph_id, ml_core::ReturnCode state, std::uint64_t token, std::size_t block_size) {
    builder.Clear();
    if (!is_32_bit_id(graph_id)) raise_logged("IPC data request for node {}, which is not a 32-bit node id", graph_id);
    check_fits("request", data ? payload_bytes(*data) : 0, block_size, true);
    // Comes after the size check, so a request that cannot fit does not allocate its large buffer.
    if (data) reserve_room(builder, payload_bytes(*data) + kMessageFrame);
    const auto no_graph = builder.CreateString("");
    flatbuffers::Offset<raw_memory> memory;
    // The data's bytes are copied last, in parts on several threads, straight into their place.
    DeferredBytes bytes;
    if (data) memory = write_raw_memory(builder, data, static_cast<std::int32_t>(graph_id), &bytes);
    computation_requestBuilder request(builder);
    request.add_graph(no_graph);
    request.add_data(memory);
    request.add_state(static_cast<std::uint8_t>(state));
    request.add_token(token);
    builder.Finish(request.Finish());
    check_fits("request", builder.GetSize(), block_size, false);
    // The copy waits for Finish, because the start is measured from the final size and the buffer
    // pointer may not be taken earlier.
    if (bytes.size > 0)
        ml_core::copy_in_parts(builder.GetBufferPointer() + deferred_start(builder, bytes), bytes.source, bytes.size);
}

// Builds the reply with a gap for the result's bytes, lets `reserve` make room for the exact size,
// then assembles everything in the block. The errors raised here all come before this function's
// first write to the block.
void put_reply_in_shared_memory(flatbuffers::FlatBufferBuilder& builder, char* block, std::size_t block_size,
                                const ComputationReply& reply,
                                const std::function<bool(std::size_t bytes, std::string* error)>& reserve) {
    if (block == nullptr) raise_logged("no data block to write the IPC reply into");
    builder.Clear();
    // A finished reply without a result object takes the other branch and is sent with its state;
    // reply_from_shared_memory then refuses it.
    const bool with_result = reply.state == ReplyState::FINISHED && reply.result;
    check_fits("reply",
               (with_result ? payload_bytes(*reply.result) : reply.missing.size() * sizeof(std::int64_t)) +
                   reply.error_text.size(),
               block_size, true);
    flatbuffers::Offset<raw_memory> result;
    flatbuffers::Offset<flatbuffers::Vector<std::int64_t>> missing;
    // The result's bytes go straight into the block: a copy of them in the builder first would
    // double the copies of a large result.
    DeferredBytes bytes;
    if (with_result) {
        reserve_room(builder, payload_bytes(*reply.result) + reply.error_text.size() + kMessageFrame);
        result = write_raw_memory(builder, reply.result, 0, &bytes);
    } else {
        missing = builder.CreateVector(reply.missing);
    }
    flatbuffers::Offset<flatbuffers::String> error_text;
    if (!reply.error_text.empty()) error_text = builder.CreateString(reply.error_text);
    computation_responseBuilder response(builder);
    // With a result the state field is left out and reads as the schema's default. That default
    // has to be FINISHED, since the reader takes a result in that state alone.
    if (!with_result) response.add_state(static_cast<std::uint8_t>(reply.state));
    response.add_missing(missing);
    response.add_result(result);
    response.add_error_text(error_text);
    response.add_token(reply.token);
    response.add_nodes_processed(reply.nodes_processed);
    response.add_nodes_total(reply.nodes_total);
    builder.Finish(response.Finish());
    check_fits("reply", builder.GetSize(), block_size, false);
    std::string problem;
    // An empty `reserve` skips this step. It runs once the exact size is known and before the
    // block is written.
    if (reserve && !reserve(builder.GetSize(), &problem))
        raise_logged("the IPC reply of {} bytes cannot be placed in the data block: {}", builder.GetSize(), problem);
    const std::size_t size = builder.GetSize();
    const std::uint8_t* message = builder.GetBufferPointer();
    if (bytes.size == 0) {
        std::memcpy(block, message, size);
        return;
    }
    // The message falls into three parts: tables up to `start`, the result's bytes up to `end`,
    // then padding. With a size of 240 and 100 bytes deferred at distance 104, these are 0 to 136,
    // 136 to 236 and 236 to 240.
    const std::size_t start = deferred_start(builder, bytes), end = start + bytes.size;
    // A result that reads the request's data where it lies in the block is moved to its place
    // before anything else is written there.
    const auto from = reinterpret_cast<std::uintptr_t>(bytes.source), to = reinterpret_cast<std::uintptr_t>(block);
    // Tests the source against the whole message, not just the gap, since the tables could
    // overwrite it too. With the block at address 1000 and a size of 240, a source at 1200
    // overlaps and one at 1240 does not. memmove handles a source that overlaps its own
    // destination.
    if (from < to + size && to < from + bytes.size) {
        if (static_cast<const char*>(bytes.source) != block + start)
            std::memmove(block + start, bytes.source, bytes.size);
    } else {
        ml_core::copy_in_parts(block + start, bytes.source, bytes.size);
    }
    // These two copies skip the gap, where the builder holds uninitialized bytes that would
    // overwrite the result.
    std::memcpy(block, message, start);
    std::memcpy(block + end, message + end, size - end);
}

// Texts are copied out of the block but the data is borrowed from it, so the request's data must
// be used before the block is overwritten. `graph_token` is the token of the graph a data request
// has to belong to, or empty if there is none yet.
ComputationRequest from_shared_memory_callback(const char* block, std::size_t block_size,
                                               std::optional<std::uint64_t> graph_token) {
    const auto* message = verified_root<computation_request>(block, block_size, "request", "computation_request");
    ComputationRequest request;
    if (!ml_core::is_valid_enum<ml_core::ReturnCode>(message->state()))
        raise_logged("malformed IPC request: unknown state {}", message->state());
    request.state = static_cast<ml_core::ReturnCode>(message->state());
    request.token = message->token();
    if (message->graph() != nullptr) request.graph = message->graph()->str();
    if (message->working_directory() != nullptr) request.working_directory = message->working_directory()->str();
    if (message->size_cap() < 0) raise_logged("malformed IPC request: size cap {}", message->size_cap());
    request.size_cap = message->size_cap();
    // -1 is accepted as well as spdlog's own levels, of which `off` is the highest.
    if (message->log_level() < -1 || message->log_level() > spdlog::level::off)
        raise_logged("malformed IPC request: log level {}", message->log_level());
    request.log_level = message->log_level();
    // A request without graph text counts as a data request. Its token is compared before the data
    // is unpacked; a request that brings a graph is not compared.
    if (request.graph.empty()) {
        if (!graph_token) raise_logged("IPC data request before any graph");
        if (request.token != *graph_token)
            raise_logged("IPC data request for another graph (token {}, expected {})", request.token, *graph_token);
    }
    if (const raw_memory* data = message->data()) {
        request.data = raw_memory_from_flatbuffer(*data, Bytes::BORROWED);
        request.data_id = data->id();  // sign-extended, like every graph id
    }
    return request;
}

// The token is compared first, so a reply left over from another request is refused before its
// contents are used.
ComputationReply reply_from_shared_memory(const char* block, std::size_t block_size, std::uint64_t token) {
    const auto* message = verified_root<computation_response>(block, block_size, "reply", "computation_response");
    if (message->token() != token)
        raise_logged("IPC reply to another request (token {}, expected {})", message->token(), token);
    // This range test relies on NEEDS_DATA being the highest number in ReplyState; a state added
    // after it would be refused here.
    if (message->state() > static_cast<std::uint8_t>(ReplyState::NEEDS_DATA))
        raise_logged("malformed IPC reply: unknown state {}", message->state());
    ComputationReply reply;
    reply.state = static_cast<ReplyState>(message->state());
    reply.token = message->token();
    reply.nodes_processed = message->nodes_processed();
    reply.nodes_total = message->nodes_total();
    reply.missing = read_longs(message->missing());
    if (message->error_text() != nullptr) reply.error_text = message->error_text()->str();
    if (reply.state == ReplyState::FINISHED) {
        if (message->result() == nullptr) raise_logged("malformed IPC reply: finished without a result");
        // Copied, so the result stays valid when the block is reused for the next message.
        reply.result = raw_memory_from_flatbuffer(*message->result(), Bytes::COPIED);
    } else if (reply.state == ReplyState::NEEDS_DATA) {
        if (reply.missing.empty()) raise_logged("malformed IPC reply: asks for data without naming a node");
        // Each id has to fit the 32-bit field of the data request that answers it.
        for (const std::int64_t id : reply.missing)
            if (!is_32_bit_id(id)) raise_logged("malformed IPC reply: missing id {} is not a 32-bit node id", id);
    }
    return reply;
}

}  // namespace ipc
}  // namespace quelt
