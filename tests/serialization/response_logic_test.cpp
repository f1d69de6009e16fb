// The worker's request logic on a block in this process: every request, also one that cannot be
// read, is answered, and the logic keeps serving.
#include "serialization/response_logic.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "serialization/ipc_messages.hpp"

namespace {

using namespace quelt::ipc;
using quelt::ipc::worker::ComputationGraphResponseLogic;

// Non-zero, so a reply to a readable request can be told from the replies to unreadable blocks,
// which the table expects under token 0.
constexpr std::uint64_t kToken = 0x5eed0000cafe0001ULL;
// 1 MiB, the 1048576 that the expected error texts spell out; changing it means changing those
// texts too.
constexpr std::size_t kBlockSize = 1 << 20;

// A data block: 8-byte aligned, like the start of a shared mapping.
struct Block {
    // Rounds up to whole words: 16 bytes give 16 / 8 + 1 = 3 words, while size stays 16, the
    // length the logic is told. The vector starts zeroed, so bytes a case does not write are 0.
    explicit Block(std::size_t bytes = kBlockSize) : words(bytes / 8 + 1), size(bytes) {}
    char* data() { return reinterpret_cast<char*>(words.data()); }
    // Copies to the very start of the block, without a bounds check: the builder must be finished
    // and its buffer no larger than the block.
    void put(const flatbuffers::FlatBufferBuilder& builder) {
        std::memcpy(data(), builder.GetBufferPointer(), builder.GetSize());
    }
    std::vector<std::uint64_t> words;
    std::size_t size;
};

struct MalformedCase {
    const char* name;
    std::function<void(Block&)> write;
    std::uint64_t token;  // the token the error reply names
    std::string error;
};

// A request whose state byte is `state`, built as no well-behaved caller would.
void raw_request(Block& block, const std::string& graph, std::uint8_t state, std::uint64_t token) {
    flatbuffers::FlatBufferBuilder builder(1024);
    // The string has to be complete before the table is begun, because FlatBuffers does not allow
    // one object to be built inside another.
    const auto bytes = builder.CreateString(graph);
    computation_requestBuilder request(builder);
    request.add_graph(bytes);
    request.add_state(state);
    request.add_token(token);
    builder.Finish(request.Finish());
    block.put(builder);
}

TEST(ResponseLogic, RequestsThatCannotBeServedGetAnErrorReplyAndTheLogicGoesOn) {
    const std::vector<MalformedCase> cases = {
        {"random bytes",
         [](Block& block) {
             // FlatBuffers reads the first four bytes as the root offset. Here they are 0, 138, 25
             // and 163, little-endian 0xa3198a00, far outside the block.
             for (std::size_t i = 0; i < 4096; ++i) block.data()[i] = static_cast<char>(i * 7919 % 251);
         },
         0, "malformed IPC request: not a computation_request within the block of 1048576 bytes"},
        {"root offset past the block",
         [](Block& block) {
             const std::uint32_t offset = 0xfffffff0u;
             std::memcpy(block.data(), &offset, 4);
         },
         0, "malformed IPC request: not a computation_request within the block of 1048576 bytes"},
        {"unknown state", [](Block& block) { raw_request(block, "graph", 7, kToken); }, kToken,
         "malformed IPC request: unknown state 7"},
        {"data before any graph",
         [](Block& block) {
             flatbuffers::FlatBufferBuilder builder(1024);
             build_data_request(builder, nullptr, 5, quelt::ml_core::ReturnCode::OK, kToken, block.size);
             block.put(builder);
         },
         kToken, "IPC data request before any graph"},
        {"failed fetch before any graph",
         [](Block& block) {
             flatbuffers::FlatBufferBuilder builder(1024);
             // Differs from the case above in the return code alone; the same text is expected, so
             // the absent graph is reported whatever the fetch gave.
             build_data_request(builder, nullptr, 5, quelt::ml_core::ReturnCode::ERROR, kToken, block.size);
             block.put(builder);
         },
         kToken, "IPC data request before any graph"},
    };
    // One object serves the whole table, so each later case also shows that the failures before it
    // left the logic able to answer.
    ComputationGraphResponseLogic logic;
    for (const MalformedCase& c : cases) {
        SCOPED_TRACE(c.name);
        Block block;
        c.write(block);
        ASSERT_TRUE(logic.get_message_put_reply(block.data(), block.size));
        // The reply is read from the block that held the request, which it has overwritten.
        const ComputationReply reply = reply_from_shared_memory(block.data(), block.size, c.token);
        EXPECT_EQ(reply.state, ReplyState::ERROR);
        EXPECT_EQ(reply.error_text, c.error);
        EXPECT_TRUE(reply.missing.empty());
        EXPECT_FALSE(reply.result);
        EXPECT_FALSE(logic.holds_graph());
    }
}

TEST(ResponseLogic, ABlockTooSmallForAnyReplyIsReportedAsNotWritten) {
    ComputationGraphResponseLogic logic;
    Block block(16);
    std::memset(block.data(), 0, 16);
    EXPECT_FALSE(logic.get_message_put_reply(block.data(), block.size));
}

}  // namespace
