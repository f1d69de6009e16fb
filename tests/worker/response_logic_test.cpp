// The worker's request logic on a block in this process: every request, also one that cannot be
// read, is answered, and the logic keeps serving.
#include "worker/response_logic.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "quelt/ops/handles.hpp"
#include "quelt/serialization/graph_io.hpp"
#include "serialization/ipc_messages.hpp"

namespace {

using namespace quelt::ipc;
using quelt::ipc::worker::ComputationGraphResponseLogic;

constexpr std::uint64_t kToken = 0x5eed0000cafe0001ULL;
// 1048576 bytes, the number that the expected error texts below spell out; changing it means
// changing them.
constexpr std::size_t kBlockSize = 1 << 20;

// A data block: 8-byte aligned, like the start of a shared mapping.
struct Block {
    // The division rounds down, so one more word covers any remainder: 16 bytes get 3 words, 24
    // bytes in all. `size` keeps the requested number, and that is what the logic is told.
    explicit Block(std::size_t bytes = kBlockSize) : words(bytes / 8 + 1), size(bytes) {}
    char* data() { return reinterpret_cast<char*>(words.data()); }
    // Copies to the start of the block and leaves the bytes behind the message as they were. The
    // size is not checked here, so the message has to fit into the block.
    void put(const flatbuffers::FlatBufferBuilder& builder) {
        std::memcpy(data(), builder.GetBufferPointer(), builder.GetSize());
    }
    std::vector<std::uint64_t> words;
    std::size_t size;
};

// `write` fills the block in place, so a case can put down bytes that no builder would produce.
struct MalformedCase {
    const char* name;
    std::function<void(Block&)> write;
    std::uint64_t token;  // the token the error reply names
    std::string error;
};

// A request whose state byte is `state`, built as no well-behaved caller would.
void raw_request(Block& block, const std::string& graph, std::uint8_t state, std::uint64_t token) {
    // The string is created before the table is started, since FlatBuffers cannot build one inside
    // the other.
    flatbuffers::FlatBufferBuilder builder(1024);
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
             // The first four bytes, 0, 138, 25 and 163, form the little-endian root offset
             // 0xa3198a00, far beyond a block of 1048576 bytes.
             for (std::size_t i = 0; i < 4096; ++i) block.data()[i] = static_cast<char>(i * 7919 % 251);
         },
         0, "malformed IPC request: not a computation_request within the block of 1048576 bytes"},
        {"root offset past the block",
         [](Block& block) {
             // The largest 32-bit number less 15. Added to a 32-bit position it would wrap round,
             // so this also covers a bounds check done in too narrow a type.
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
             // The expected text is the same as for a good fetch: with no graph held, the state of
             // the fetch does not matter.
             build_data_request(builder, nullptr, 5, quelt::ml_core::ReturnCode::ERROR, kToken, block.size);
             block.put(builder);
         },
         kToken, "IPC data request before any graph"},
    };
    // One logic for all cases, so a case also shows that the refusals before it left nothing
    // behind that changes the answer.
    ComputationGraphResponseLogic logic;
    for (const MalformedCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new zeroed block per case, so no bytes of an earlier request or reply can take part in
        // this one.
        Block block;
        c.write(block);
        // True says that a reply was written, be it an error. The test stops on false, because the
        // block would then still hold the request and not a reply to read.
        ASSERT_TRUE(logic.get_message_put_reply(block.data(), block.size));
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
    // Not even an error reply fits into 16 bytes, so the return value is the only way to tell the
    // caller.
    EXPECT_FALSE(logic.get_message_put_reply(block.data(), block.size));
}

namespace ml_core = quelt::ml_core;
namespace ops = quelt::ops;
using ml_core::ReturnCode;

// Makes a one-dimensional block whose single size is the number of values; an empty vector gives
// the size [0]. `values` ends with this function, so the object must not depend on it afterwards.
std::shared_ptr<quelt::RawMemoryObject> floats(std::vector<float> values) {
    const std::vector<std::int64_t> sizes{static_cast<std::int64_t>(values.size())};
    return std::make_shared<quelt::RawMemoryObject>(values.data(), ml_core::DataTypeEnum::FLOAT_32,
                                                    ml_core::ColorFormatEnum::ARBITRARY_CHANNELS, sizes,
                                                    ml_core::OrderEnum::W, ml_core::ValueRangeEnum::UNKNOWN_VALUE_RANGE,
                                                    ml_core::DeviceEnum::CPU, std::nullopt, true);
}

// Announces its block; never fetched in this process.
class Announced : public quelt::RawMemoryFetcher {
public:
    explicit Announced(std::shared_ptr<quelt::RawMemoryObject> memory) : memory_(std::move(memory)) {}
    std::pair<ReturnCode, std::shared_ptr<quelt::RawMemoryObject>> fetch() override {
        return {ReturnCode::OK, memory_};
    }
    std::shared_ptr<quelt::RawMemoryMetadata> get_meta_data() override {
        // This is what the graph declares for the input. The logic compares fetched data with it,
        // so the type and sizes of the memory given here decide which data is accepted later.
        return std::make_shared<quelt::RawMemoryMetadata>(memory_->get_meta_data());
    }
    std::string describe() override { return "announced"; }
    bool is_deserialized() override { return false; }
    void* get_source() override { return nullptr; }

private:
    std::shared_ptr<quelt::RawMemoryObject> memory_;
};

ops::OpHandle input_node(std::vector<float> values) {
    // The number of values fixes the declared size: input_node({1}) declares FLOAT_32 [1], and
    // data of two floats is then refused.
    return std::make_shared<ops::FromRawMemoryFetcherOp>(std::make_shared<Announced>(floats(std::move(values))),
                                                         ml_core::DeviceEnum::CPU);
}

// Drives the logic as the worker program does, on a block of this process.
class Worker {
public:
    // The callback keeps a pointer to this object, so a Worker must stay where it was built: a
    // copy or a move would still report into the old one.
    Worker() {
        logic.report_progress = [this](std::uint64_t processed, std::uint64_t total) {
            progress.emplace_back(processed, total);
        };
    }
    // The graph is serialized here, so changes to its nodes, such as a new node id, have to be
    // made before the call. A size_cap of 0 sets no cap.
    ComputationReply send_graph(const ops::OpHandle& root, std::uint64_t token = kToken, std::int64_t size_cap = 0) {
        flatbuffers::FlatBufferBuilder builder(1024);
        build_graph_request(builder, quelt::serialize_graph(root->node), token, "", block.size, size_cap);
        return exchange(builder, token);
    }
    // `data` may be null, as for a fetch that failed or was cancelled. `token` differs from the
    // default only where a test plays another caller.
    ComputationReply send_data(const std::shared_ptr<quelt::RawMemoryObject>& data, std::int64_t id,
                               ReturnCode state = ReturnCode::OK, std::uint64_t token = kToken) {
        flatbuffers::FlatBufferBuilder builder(1024);
        build_data_request(builder, data, id, state, token, block.size);
        return exchange(builder, token);
    }
    // Request and reply share the block: the logic reads the request from it and overwrites it
    // with the reply. The reply is read under the token that was sent, which need not be that of
    // the graph held.
    ComputationReply exchange(const flatbuffers::FlatBufferBuilder& builder, std::uint64_t token) {
        block.put(builder);
        EXPECT_TRUE(logic.get_message_put_reply(block.data(), block.size));
        return reply_from_shared_memory(block.data(), block.size, token);
    }
    std::vector<float> values(const ComputationReply& reply) {
        EXPECT_EQ(reply.state, ReplyState::FINISHED);
        // The check above does not end the function, so a reply without a result must be caught
        // before its data is read.
        if (!reply.result) return {};
        const auto* data = static_cast<const float*>(reply.result->get_data_ptr());
        // get_memory_size counts bytes, so 8 bytes give two floats.
        return std::vector<float>(data, data + reply.result->get_memory_size() / sizeof(float));
    }

    Block block;
    ComputationGraphResponseLogic logic;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
};

// The worker shares the caller's standard streams: it writes nothing there but through the log,
// whose default level (warning) holds nothing of a run that goes well.
TEST(ResponseLogic, AnEvaluationAsksForEachInputOnceAndReportsProgressPerStep) {
    Worker worker;
    const ops::OpHandle a = input_node({1, 2}), b = input_node({10, 20});
    // a under two parents.
    const ops::OpHandle root =
        std::make_shared<ops::AddOp>(std::make_shared<ops::AddOp>(a, b), std::make_shared<ops::MulOp>(a, 2.0));
    // From here to the two checks on the captured text, no ASSERT may end the test, or the capture
    // would stay open. That is why the loop leaves by break.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    ComputationReply reply = worker.send_graph(root);
    std::set<std::int64_t> asked;
    while (reply.state == ReplyState::NEEDS_DATA) {
        // The loop can answer just one id at a time. Any other number ends it with the state still
        // NEEDS_DATA, and the ASSERT on FINISHED below then fails.
        if (reply.missing.size() != 1u) break;
        const std::int64_t id = reply.missing.front();
        // insert reports false for an id that was already in the set, which means the logic asked
        // for the same input twice.
        EXPECT_TRUE(asked.insert(id).second) << id;
        reply = worker.send_data(id == a->node->node_id ? floats({1, 2}) : floats({10, 20}), id);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_EQ(reply.state, ReplyState::FINISHED);
    EXPECT_EQ(asked, (std::set<std::int64_t>{a->node->node_id, b->node->node_id}));
    // a + b is {11, 22} and a * 2 is {2, 4}, which add up to {13, 26}.
    EXPECT_EQ(worker.values(reply), (std::vector<float>{13, 26}));
    // The two inputs, the inner add, the multiplication and the outer add. `a` counts once in
    // spite of its two parents, and the number 2.0 is no node.
    EXPECT_EQ(reply.nodes_processed, 5u);
    EXPECT_EQ(reply.nodes_total, 5u);
    // One report per step that ran a node, plus one for each step that found data missing.
    ASSERT_FALSE(worker.progress.empty());
    EXPECT_EQ(worker.progress.back(), std::make_pair(std::uint64_t{5}, std::uint64_t{5}));
    // Equal neighbours are allowed, because a step that finds data missing reports without having
    // processed a node.
    for (std::size_t i = 1; i < worker.progress.size(); ++i)
        EXPECT_GE(worker.progress[i].first, worker.progress[i - 1].first);
    EXPECT_FALSE(worker.logic.holds_graph());
}

// Ids drawn past 2^31 read as negative 32-bit numbers: they are asked for and matched alike.
TEST(ResponseLogic, InputIdsOfEitherSignAreAskedForOnceAndMatched) {
    // The first id is -2147483645 and the last lies just below 2^31. If -1 were widened without
    // its sign it would come back as 4294967295 and match neither the expected list nor the node.
    for (const std::int32_t id : {std::numeric_limits<std::int32_t>::min() + 3, -1, 2147483000}) {
        SCOPED_TRACE(id);
        Worker worker;
        const ops::OpHandle input = input_node({1, 2});
        // Set before send_graph serializes the graph, so the request carries this id.
        input->node->node_id = id;
        const ComputationReply asked = worker.send_graph(std::make_shared<ops::MulOp>(input, 3.0));
        ASSERT_EQ(asked.state, ReplyState::NEEDS_DATA);
        EXPECT_EQ(asked.missing, (std::vector<std::int64_t>{id}));
        EXPECT_EQ(worker.values(worker.send_data(floats({1, 2}), id)), (std::vector<float>{3, 6}));
    }
}

// No operation stands above the input, so the fetched block itself has to become the result.
TEST(ResponseLogic, ARootThatIsAnInputIsAskedForAndItsDataIsTheResult) {
    Worker worker;
    const ops::OpHandle root = input_node({3, 4, 5});
    const ComputationReply first = worker.send_graph(root);
    ASSERT_EQ(first.state, ReplyState::NEEDS_DATA);
    EXPECT_EQ(first.missing, (std::vector<std::int64_t>{root->node->node_id}));
    EXPECT_EQ(first.token, kToken);
    EXPECT_EQ(worker.values(worker.send_data(floats({3, 4, 5}), root->node->node_id)), (std::vector<float>{3, 4, 5}));
}

// `answer` replies to the request for node `asked`. Node ids are known only at run time, so
// `error` holds {id} and {other} in their place, and the loop below fills them in.
struct Stop {
    const char* name;
    std::function<ComputationReply(Worker&, std::int64_t asked)> answer;
    ReplyState state;
    std::string error;
};

TEST(ResponseLogic, ACancelAFailedFetchOrUnusableDataEndsTheEvaluationAndTheGraphIsLetGo) {
    const std::vector<Stop> stops = {
        {"cancelled fetch", [](Worker& w, std::int64_t id) { return w.send_data(nullptr, id, ReturnCode::CANCELLED); },
         ReplyState::CANCELLED, ""},
        {"failed fetch", [](Worker& w, std::int64_t id) { return w.send_data(nullptr, id, ReturnCode::ERROR); },
         ReplyState::ERROR, "the caller could not fetch the data of an input node"},
        {"cancel asked by the host",
         [](Worker& w, std::int64_t id) {
             // Installed after the graph request was answered, so the logic first sees the cancel
             // while it handles the data.
             w.logic.check_cancelled = [](bool* cancel) {
                 *cancel = true;
                 // True means the host has answered; the answer itself is in *cancel.
                 return true;
             };
             // The data fits the declared [1], so nothing but the cancel can end this evaluation.
             return w.send_data(floats({1}), id);
         },
         ReplyState::CANCELLED, ""},
        {"no data", [](Worker& w, std::int64_t id) { return w.send_data(nullptr, id); }, ReplyState::ERROR,
         "IPC data request without the data of node {id}"},
        {"zero bytes", [](Worker& w, std::int64_t id) { return w.send_data(floats({}), id); }, ReplyState::ERROR,
         "the fetched data of node {id} holds no bytes"},
        {"another node", [](Worker& w, std::int64_t id) { return w.send_data(floats({1}), id + 1000); },
         ReplyState::ERROR, "IPC data request for node {other}, but node {id} was asked for"},
        {"other sizes than declared",
         [](Worker& w, std::int64_t id) {
             // Two floats for an input that was declared with one.
             return w.send_data(floats({1, 2}), id);
         },
         ReplyState::ERROR,
         "the data fetched for class quelt::FromRawMemoryFetcherOp {id} is FLOAT_32 W ARBITRARY_CHANNELS "
         "UNKNOWN_VALUE_RANGE [2], the node declared FLOAT_32 W ARBITRARY_CHANNELS UNKNOWN_VALUE_RANGE [1]"},
        {"another type than declared",
         [](Worker& w, std::int64_t id) {
             // An int32 takes four bytes like a float, so sizes and byte count agree with the
             // declaration and the type alone differs.
             std::int32_t value = 1;
             return w.send_data(
                 std::make_shared<quelt::RawMemoryObject>(
                     &value, ml_core::DataTypeEnum::INT_32, ml_core::ColorFormatEnum::ARBITRARY_CHANNELS,
                     std::vector<std::int64_t>{1}, ml_core::OrderEnum::W, ml_core::ValueRangeEnum::UNKNOWN_VALUE_RANGE,
                     ml_core::DeviceEnum::CPU, std::nullopt, true),
                 id);
         },
         ReplyState::ERROR,
         "the data fetched for class quelt::FromRawMemoryFetcherOp {id} is INT_32 W ARBITRARY_CHANNELS "
         "UNKNOWN_VALUE_RANGE [1], the node declared FLOAT_32 W ARBITRARY_CHANNELS UNKNOWN_VALUE_RANGE [1]"},
    };
    for (const Stop& stop : stops) {
        SCOPED_TRACE(stop.name);
        // A new worker per case, since a case may install its own check_cancelled.
        Worker worker;
        const ops::OpHandle input = input_node({1});
        const ComputationReply asked = worker.send_graph(std::make_shared<ops::AddOp>(input, 1.0));
        ASSERT_EQ(asked.state, ReplyState::NEEDS_DATA);
        const std::int64_t id = asked.missing.front();
        const ComputationReply reply = stop.answer(worker, id);
        EXPECT_EQ(reply.state, stop.state);
        std::string error = stop.error;
        // {other} becomes id + 1000, the node that the "another node" case sends. The replacement
        // changes the first match only, which is enough as no text holds a placeholder twice.
        for (const auto& [key, value] :
             {std::make_pair(std::string("{id}"), id), std::make_pair(std::string("{other}"), id + 1000)}) {
            const auto at = error.find(key);
            if (at != std::string::npos) error.replace(at, key.size(), std::to_string(value));
        }
        EXPECT_EQ(reply.error_text, error);
        EXPECT_FALSE(reply.result);
        EXPECT_FALSE(worker.logic.holds_graph());
        // The next graph is served.
        worker.logic.check_cancelled = [](bool* cancel) {
            *cancel = false;
            // The "cancel asked by the host" case left a callback that cancels at every query;
            // without this replacement the next graph would be cancelled as well.
            return true;
        };
        // FromRawMemoryOp carries its data in the graph, so the reply is FINISHED at once with 2 +
        // 1 = 3.
        EXPECT_EQ(worker.values(worker.send_graph(
                      std::make_shared<ops::AddOp>(std::make_shared<ops::FromRawMemoryOp>(floats({2})), 1.0))),
                  (std::vector<float>{3}));
    }
}

TEST(ResponseLogic, ACancelBeforeTheFirstStepIsAnsweredAfterTheHostAnswers) {
    Worker worker;
    int queries = 0;
    worker.logic.check_cancelled = [&queries](bool* cancel) {
        // Not available the first two times.
        if (++queries < 3) return false;
        *cancel = true;
        // The third query is the first with an answer, and it says cancel.
        return true;
    };
    const ComputationReply reply = worker.send_graph(std::make_shared<ops::FromRawMemoryOp>(floats({1})));
    EXPECT_EQ(reply.state, ReplyState::CANCELLED);
    // Two queries without an answer and one with it: the logic asks again and does not take a
    // missing answer for "go on".
    EXPECT_EQ(queries, 3);
    // No node ran, so there was nothing to report.
    EXPECT_TRUE(worker.progress.empty());
}

// The host's cancel reaches a long node while it runs, not only between nodes: the vector blur
// asks before every sample.
TEST(ResponseLogic, AHostCancelStopsALongNodeWhileItRuns) {
    Worker worker;
    int queries = 0;
    worker.logic.check_cancelled = [&queries](bool* cancel) {
        // Asked before each of the three nodes, then by the blur.
        *cancel = ++queries > 4;
        // The answer is available at each query, so every call counts once and the number of
        // queries can be checked exactly.
        return true;
    };
    const auto block = [](float value, std::vector<std::int64_t> sizes, ml_core::ColorFormatEnum color) {
        // sizes[0] is left out of the product, which holds because both calls pass 1 there: 1 * 7
        // * 9 = 63 values for the first block and 2 * 7 * 9 = 126 for the second.
        std::vector<float> values(static_cast<std::size_t>(sizes[1] * sizes[2] * sizes[3]), value);
        return std::make_shared<ops::FromRawMemoryOp>(std::make_shared<quelt::RawMemoryObject>(
            values.data(), ml_core::DataTypeEnum::FLOAT_32, color, sizes, ml_core::OrderEnum::BCHW,
            ml_core::ValueRangeEnum::UNKNOWN_VALUE_RANGE, ml_core::DeviceEnum::CPU, std::nullopt, true));
    };
    const ComputationReply reply = worker.send_graph(std::make_shared<ops::VectorBlurForward>(
        block(0.5f, {1, 1, 7, 9}, ml_core::ColorFormatEnum::R),
        block(1.0f, {1, 2, 7, 9}, ml_core::ColorFormatEnum::ARBITRARY_CHANNELS), 1024, 1, 1.0, 0.0));
    EXPECT_EQ(reply.state, ReplyState::CANCELLED);
    EXPECT_FALSE(reply.result);
    // Queries 1 to 3 come before the nodes, query 4 is the blur's first and passes, and query 5
    // cancels. A higher count would mean that the blur went on after the cancel.
    EXPECT_EQ(queries, 5);
    // The two input blocks were processed; the blur was stopped and does not count.
    EXPECT_EQ(reply.nodes_processed, 2u);
}

TEST(ResponseLogic, ARootThatIsNoTensorIsAnErrorAndAnotherCallersRequestLeavesTheGraphAlone) {
    Worker worker;
    const ComputationReply number = worker.send_graph(std::make_shared<ops::FromIntOp>(7));
    EXPECT_EQ(number.state, ReplyState::ERROR);
    EXPECT_EQ(number.error_text, "the graph's result is int, not a tensor");

    const ops::OpHandle input = input_node({1});
    // Leaves the graph held and waiting for its input, which is the state the foreign request must
    // not disturb.
    ASSERT_EQ(worker.send_graph(std::make_shared<ops::AddOp>(input, 1.0)).state, ReplyState::NEEDS_DATA);
    // A data request of another evaluation is refused; this one goes on.
    const ComputationReply foreign = worker.send_data(floats({5}), input->node->node_id, ReturnCode::OK, kToken + 1);
    EXPECT_EQ(foreign.state, ReplyState::ERROR);
    EXPECT_EQ(foreign.error_text, "IPC data request for another graph (token " + std::to_string(kToken + 1) +
                                      ", expected " + std::to_string(kToken) + ")");
    // Unlike the errors in the test of stops above, a request with a foreign token does not let
    // the graph go.
    EXPECT_TRUE(worker.logic.holds_graph());
    // The rightful data is still accepted: 1 + 1 = 2.
    EXPECT_EQ(worker.values(worker.send_data(floats({1}), input->node->node_id)), (std::vector<float>{2}));
}

// A graph is refused before anything runs when its root's result cannot fit a reply in the block,
// and a node above the caller's size cap is refused as the engine refuses it; a graph within both
// runs.
TEST(ResponseLogic, AGraphBeyondTheBlockOrTheCallersCapIsRefusedBeforeItRuns) {
    struct Case {
        const char* name;
        // Side of a square one-channel float image, so the result takes root_side * root_side * 4
        // bytes.
        std::int64_t root_side;
        std::int64_t size_cap;
        std::string error;  // empty: finished
    };
    // 512 * 512 * 4 is 1048576 bytes, 32 more than a reply can carry. 256 * 256 * 4 is 262144
    // bytes, counted twice for the result and its copy, which makes 524288: above the cap of
    // 300000, but within a cap of exactly 524288, so the limit itself is allowed.
    const std::vector<Case> cases = {
        {"result larger than a reply can carry", 512, 0,
         "the result of OnesOp, [1, 1, 512, 512] FLOAT_32, takes 1048576 bytes, more than the 1048544 bytes a "
         "reply can carry in the worker's data block of 1048576 bytes"},
        {"result above the caller's cap", 256, 300000,
         "OnesOp needs 524288 bytes, more than the size cap of 300000 bytes: 262144 for its result "
         "[1, 1, 256, 256] FLOAT_32, 262144 for the copy handed out"},
        {"within both", 256, 524288, ""},
    };
    Worker worker;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        worker.progress.clear();
        const ops::OpHandle root = std::make_shared<ops::OnesOp>(
            std::vector<std::int64_t>{1, 1, c.root_side, c.root_side}, ml_core::OrderEnum::BCHW,
            ml_core::DeviceEnum::CPU, ml_core::DataTypeEnum::FLOAT_32, ml_core::ColorFormatEnum::R);
        const ComputationReply reply = worker.send_graph(root, kToken, c.size_cap);
        // Holds for refused and finished graphs alike, so one worker can serve all the cases in
        // turn.
        EXPECT_FALSE(worker.logic.holds_graph());
        if (c.error.empty()) {
            // values also checks that the state is FINISHED; for a side of 256 it returns 65536
            // floats.
            EXPECT_EQ(worker.values(reply).size(), static_cast<std::size_t>(c.root_side * c.root_side));
            continue;
        }
        EXPECT_EQ(reply.state, ReplyState::ERROR);
        EXPECT_EQ(reply.error_text, c.error);
        // Zero nodes processed shows that the size was judged before the evaluation began.
        EXPECT_EQ(reply.nodes_processed, 0u);
    }
}

}  // namespace
