// The worker program through the worker-control library's C interface, as the slim library uses
// it: requests that no well-behaved caller sends are each answered with an error reply, by the
// same worker process, which goes on serving.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "quelt/worker_control/protocol.hpp"
#include "serialization/ipc_messages.hpp"
#include "tests/worker_children.hpp"
#include "tests/worker_control/worker_client.hpp"

namespace {

using namespace quelt::ipc;
using worker_test::WorkerControl;

constexpr std::uint64_t kToken = 0x0123456789abcdefULL;

using worker_test::worker_children;

// take is handed nothing but the block, so exchange leaves the reply to fill and the token to
// expect here. Being thread-local, they reach take only when it runs on the thread that called
// exchange.
thread_local ComputationReply* received = nullptr;
thread_local std::uint64_t expected_token = 0;
thread_local std::string read_failure;

// A standard exception from reading the reply stops here and is kept as text, so it does not
// unwind through the C interface; exchange checks the text afterwards.
void take(char* block) {
    try {
        *received = reply_from_shared_memory(block, quelt::ipc_engine::protocol::kDataBlockSize, expected_token);
    } catch (const std::exception& error) {
        read_failure = error.what();
    }
}

// Sends the bytes and reads the reply as the request with `token` expects it.
bool exchange(const std::vector<std::uint8_t>& request, std::uint64_t token, ComputationReply& reply) {
    received = &reply;
    expected_token = token;
    // Without this, the failure of an earlier exchange would be counted against this one.
    read_failure.clear();
    const bool ok = raw_remote_call(request.data(), request.size(), take, nullptr);
    received = nullptr;
    // An EXPECT, because gtest's ASSERT macros return no value and so cannot stand in a function
    // that returns bool.
    EXPECT_EQ(read_failure, "");
    return ok;
}

std::vector<std::uint8_t> bytes_of(const flatbuffers::FlatBufferBuilder& builder) {
    return {builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize()};
}

// A graph request that carries a raw memory of two by two floats with `data_bytes` bytes.
std::vector<std::uint8_t> graph_request_with_data(std::size_t data_bytes) {
    flatbuffers::FlatBufferBuilder builder(1024);
    // FlatBuffers allows no nesting while a table is open: the string and the vectors are built
    // first, and the raw memory table is finished before the request table is started.
    const auto graph = builder.CreateString("not read");
    const std::vector<std::uint8_t> payload(data_bytes, 1);
    const auto data = builder.CreateVector(payload);
    const auto sizes = builder.CreateVector(std::vector<std::int64_t>{2, 2});
    const raw_memory_hash hash(1, 2, 3, 4);
    raw_memoryBuilder memory(builder);
    memory.add_id(3);
    memory.add_data(data);
    memory.add_sizes(sizes);
    memory.add_data_type(static_cast<std::uint8_t>(quelt::ml_core::DataTypeEnum::FLOAT_32));
    memory.add_hash(&hash);
    const auto table = memory.Finish();
    computation_requestBuilder request(builder);
    request.add_graph(graph);
    request.add_data(table);
    request.add_token(kToken);
    builder.Finish(request.Finish());
    return bytes_of(builder);
}

// `request` builds the bytes when its case runs. `token` is the one the error reply must name: 0
// where the request cannot be read, otherwise the token the request carries.
struct Malformed {
    const char* name;
    std::function<std::vector<std::uint8_t>()> request;
    std::uint64_t token;
    std::string error;
};

TEST_F(WorkerControl, MalformedRequestsGetErrorRepliesFromTheSameWorker) {
    ASSERT_TRUE(start_worker(worker_path(), false));
    const std::vector<Malformed> cases = {
        {"random bytes",
         [] {
             std::vector<std::uint8_t> bytes(4096);
             // A fixed pattern, the same on every run. Its first four bytes are 0, 138, 25 and
             // 163; read as a little-endian root offset they give 0xa3198a00, about 2.7 billion,
             // past the end of the block.
             for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7919 % 251);
             return bytes;
         },
         0, "malformed IPC request: not a computation_request within the block of 1000000000 bytes"},
        {"root offset past the block",
         [] {
             // Little-endian 0x7ffffff0, which is 2147483632 and more than twice the block's size.
             return std::vector<std::uint8_t>{0xf0, 0xff, 0xff, 0x7f};
         },
         0, "malformed IPC request: not a computation_request within the block of 1000000000 bytes"},
        {"short data", [] { return graph_request_with_data(12); }, kToken,
         "malformed IPC raw memory: sizes [2, 2] of FLOAT_32 take 16 bytes, data holds 12"},
        {"bad state",
         [] {
             flatbuffers::FlatBufferBuilder builder(1024);
             const auto graph = builder.CreateString("g");
             computation_requestBuilder request(builder);
             request.add_graph(graph);
             request.add_state(9);
             request.add_token(kToken);
             builder.Finish(request.Finish());
             return bytes_of(builder);
         },
         kToken, "malformed IPC request: unknown state 9"},
        {"data before graph",
         [] {
             flatbuffers::FlatBufferBuilder builder(1024);
             // No case before this one sends a graph that is accepted, so the worker has nothing
             // to match the data with.
             build_data_request(builder, nullptr, 3, quelt::ml_core::ReturnCode::OK, kToken, 1 << 20);
             return bytes_of(builder);
         },
         kToken, "IPC data request before any graph"},
    };
    // Process ids seen after the first case. A worker that had died and been replaced would show
    // up as a different id in a later case.
    std::vector<int> first;
    for (const Malformed& c : cases) {
        SCOPED_TRACE(c.name);
        ComputationReply reply;
        // The call succeeds for a malformed request too: the refusal is in the reply's state and
        // text, not in the return value.
        ASSERT_TRUE(exchange(c.request(), c.token, reply));
        EXPECT_EQ(reply.state, ReplyState::ERROR);
        EXPECT_EQ(reply.error_text, c.error);
        const std::vector<int> pids = worker_children();
        ASSERT_EQ(pids.size(), 1u);
        if (first.empty()) first = pids;
        EXPECT_EQ(pids, first);
    }
}

}  // namespace
