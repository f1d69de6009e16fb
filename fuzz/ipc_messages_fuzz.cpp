// The readers of the IPC messages, as the worker reads requests and the slim library reads
// replies. Modes: 0 a request before any graph; 1 a request while the graph of kToken is
// evaluated; 2 a reply to the request of kToken. A message that is read must write back and read
// again to the same value.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_support.hpp"
#include "quelt/core/error.hpp"
#include "serialization/ipc_messages.hpp"

namespace {

using quelt::RawMemoryObject;
using namespace quelt::ipc;

constexpr std::uint64_t kToken = 0x5eed5eed5eed5eedULL;

// The message at the start of an 8-byte aligned block, like a shared mapping.
struct Block {
    explicit Block(std::size_t size) : words(size / 8 + 1), size(size) {}
    char* data() { return reinterpret_cast<char*>(words.data()); }
    std::vector<std::uint64_t> words;
    std::size_t size;
};

// Touches every byte of the memory, so that a bad length shows up under AddressSanitizer.
void same_memory(const std::shared_ptr<RawMemoryObject>& a, const std::shared_ptr<RawMemoryObject>& b) {
    if (!a || !b) {
        if (a != b) std::abort();
        return;
    }
    if (a->get_meta_data() != b->get_meta_data() || a->get_memory_size() != b->get_memory_size()) std::abort();
    const auto bytes = static_cast<std::size_t>(a->get_memory_size());
    if (bytes > 0 && std::memcmp(a->get_data_ptr(), b->get_data_ptr(), bytes) != 0) std::abort();
}

void request(Block& block, std::optional<std::uint64_t> graph_token) {
    const ComputationRequest read = from_shared_memory_callback(block.data(), block.size, graph_token);
    if (!read.graph.empty() || !read.data) return;
    flatbuffers::FlatBufferBuilder builder;
    build_data_request(builder, read.data, read.data_id, read.state, read.token, block.size + 4096);
    Block again(builder.GetSize());
    std::memcpy(again.data(), builder.GetBufferPointer(), builder.GetSize());
    const ComputationRequest back = from_shared_memory_callback(again.data(), again.size, read.token);
    if (back.data_id != read.data_id || back.state != read.state) std::abort();
    same_memory(read.data, back.data);
}

void reply(Block& block) {
    const ComputationReply read = reply_from_shared_memory(block.data(), block.size, kToken);
    flatbuffers::FlatBufferBuilder builder;
    Block again(block.size + 4096);
    put_reply_in_shared_memory(builder, again.data(), again.size, read);
    const ComputationReply back = reply_from_shared_memory(again.data(), again.size, kToken);
    if (back.state != read.state || back.error_text != read.error_text) std::abort();
    if (read.state != ReplyState::FINISHED && back.missing != read.missing) std::abort();
    same_memory(read.result, back.result);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    quelt_fuzz::silence_logging();
    const auto input = quelt_fuzz::split(data, size, 3);
    Block block(input.bytes.size());
    if (!input.bytes.empty()) std::memcpy(block.data(), input.bytes.data(), input.bytes.size());
    try {
        switch (input.mode) {
            case 0: request(block, std::nullopt); break;
            case 1: request(block, kToken); break;
            default: reply(block); break;
        }
    } catch (const quelt::ml_core::QueltError&) {
        // A refusal with its reason: what damaged input must get.
    }
    return 0;
}
