// Fuzz target of the worker's request reading: whatever lies in the block, the request logic
// writes a reply that verifies, and stays able to serve. The first input byte picks the state:
// 0 a fresh worker; 1 a worker that holds a graph and waits for the data of its input node.
//
// Built with the engine (the logic rebuilds and evaluates graphs), so it runs with the tests:
// worker_request_fuzz_run feeds it seeds and their mutations for a few seconds. The same
// LLVMFuzzerTestOneInput links with libFuzzer for longer runs under a clang build.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "quelt/logging.hpp"
#include "quelt/ops/handles.hpp"
#include "quelt/serialization/graph_io.hpp"
#include "serialization/ipc_messages.hpp"
#include "worker/response_logic.hpp"
#include "tests/worker/worker_request_fuzz.hpp"

namespace worker_fuzz {

namespace {

using namespace quelt::ipc;
constexpr std::size_t kBlock = 1 << 20;

struct Block {
    Block() : words(kBlock / 8 + 1) {}
    char* data() { return reinterpret_cast<char*>(words.data()); }
    std::vector<std::uint64_t> words;
};

class Announced : public quelt::RawMemoryFetcher {
public:
    std::pair<quelt::ml_core::ReturnCode, std::shared_ptr<quelt::RawMemoryObject>> fetch() override {
        return {quelt::ml_core::ReturnCode::OK, nullptr};
    }
    std::shared_ptr<quelt::RawMemoryMetadata> get_meta_data() override {
        return std::make_shared<quelt::RawMemoryMetadata>();
    }
    std::string describe() override { return "fuzz"; }
    bool is_deserialized() override { return false; }
    void* get_source() override { return nullptr; }
};

quelt::ops::OpHandle graph_with_input() {
    static const quelt::ops::OpHandle root =
        std::make_shared<quelt::ops::AddOp>(std::make_shared<quelt::ops::FromRawMemoryFetcherOp>(
                                                std::make_shared<Announced>(), quelt::ml_core::DeviceEnum::CPU),
                                            1.0);
    return root;
}

void check_reply(const char* block) {
    flatbuffers::Verifier verifier(reinterpret_cast<const std::uint8_t*>(block), kBlock);
    if (!verifier.VerifyBuffer<computation_response>(nullptr)) std::abort();
    if (flatbuffers::GetRoot<computation_response>(block)->state() > 3) std::abort();
}

}  // namespace

std::vector<std::vector<std::uint8_t>> seeds() {
    std::vector<std::vector<std::uint8_t>> out;
    flatbuffers::FlatBufferBuilder builder(1024);
    build_graph_request(builder, quelt::serialize_graph(graph_with_input()->node), kToken, "", kBlock);
    out.emplace_back(1, 0);
    out.back().insert(out.back().end(), builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
    std::vector<float> values{1, 2, 3};
    const auto data = std::make_shared<quelt::RawMemoryObject>(
        values.data(), quelt::ml_core::DataTypeEnum::FLOAT_32, quelt::ml_core::ColorFormatEnum::RGB,
        std::vector<std::int64_t>{3}, quelt::ml_core::OrderEnum::W, quelt::ml_core::ValueRangeEnum::ZERO_TO_ONE,
        quelt::ml_core::DeviceEnum::CPU, std::nullopt, true);
    const auto add = [&](std::uint8_t mode) {
        out.emplace_back(1, mode);
        out.back().insert(out.back().end(), builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
    };
    const std::int64_t input_id = graph_with_input()->node->node_id;
    build_data_request(builder, data, input_id, quelt::ml_core::ReturnCode::OK, kToken, kBlock);
    add(1);
    // The caller's fetch failed or was cancelled.
    build_data_request(builder, nullptr, input_id, quelt::ml_core::ReturnCode::ERROR, kToken, kBlock);
    add(1);
    build_data_request(builder, nullptr, input_id, quelt::ml_core::ReturnCode::CANCELLED, kToken, kBlock);
    add(1);
    // Data of other sizes, order and type than the input announced, for another node, and for a
    // graph the worker does not hold.
    std::vector<std::uint8_t> bytes(2 * 3 * 4, 7);
    const auto image = std::make_shared<quelt::RawMemoryObject>(
        bytes.data(), quelt::ml_core::DataTypeEnum::QUELT_BYTE, quelt::ml_core::ColorFormatEnum::RGB,
        std::vector<std::int64_t>{1, 2, 4, 3}, quelt::ml_core::OrderEnum::BHWC,
        quelt::ml_core::ValueRangeEnum::ZERO_TO_255, quelt::ml_core::DeviceEnum::CPU, std::nullopt, true);
    build_data_request(builder, image, input_id, quelt::ml_core::ReturnCode::OK, kToken, kBlock);
    add(1);
    build_data_request(builder, data, input_id + 1, quelt::ml_core::ReturnCode::OK, kToken, kBlock);
    add(1);
    build_data_request(builder, data, input_id, quelt::ml_core::ReturnCode::OK, kToken + 7, kBlock);
    add(1);
    // A graph request in a folder that does not exist, and one of a graph without inputs.
    build_graph_request(builder, quelt::serialize_graph(graph_with_input()->node), kToken, "/no/such/folder", kBlock);
    add(0);
    const quelt::ops::OpHandle constant = std::make_shared<quelt::ops::ZerosOp>(
        quelt::Int64List{1, 1, 2, 2}, quelt::ml_core::OrderEnum::BCHW, quelt::ml_core::DeviceEnum::CPU,
        quelt::ml_core::DataTypeEnum::FLOAT_32, quelt::ml_core::ColorFormatEnum::R);
    build_graph_request(builder, quelt::serialize_graph(constant->node), kToken, "", kBlock);
    add(0);
    return out;
}

void run_one(const std::uint8_t* input, std::size_t size) {
    if (size == 0) return;
    static Block block;
    static worker::ComputationGraphResponseLogic logic;
    if (input[0] % 2 == 1) {
        // Hold the graph of kToken, waiting for its input.
        flatbuffers::FlatBufferBuilder builder(1024);
        build_graph_request(builder, quelt::serialize_graph(graph_with_input()->node), kToken, "", kBlock);
        std::memcpy(block.data(), builder.GetBufferPointer(), builder.GetSize());
        if (!logic.get_message_put_reply(block.data(), kBlock)) std::abort();
    }
    const std::size_t bytes = std::min(size - 1, kBlock);
    std::memset(block.data(), 0, std::min<std::size_t>(kBlock, bytes + 64));
    std::memcpy(block.data(), input + 1, bytes);
    if (!logic.get_message_put_reply(block.data(), kBlock)) std::abort();
    check_reply(block.data());
    // Whatever came before, the next graph is served.
    flatbuffers::FlatBufferBuilder builder(1024);
    build_graph_request(builder, quelt::serialize_graph(graph_with_input()->node), kToken + 1, "", kBlock);
    std::memcpy(block.data(), builder.GetBufferPointer(), builder.GetSize());
    if (!logic.get_message_put_reply(block.data(), kBlock)) std::abort();
    const ComputationReply reply = reply_from_shared_memory(block.data(), kBlock, kToken + 1);
    if (reply.state != ReplyState::NEEDS_DATA) std::abort();
    // Leave no graph held for the next input.
    build_data_request(builder, nullptr, reply.missing.front(), quelt::ml_core::ReturnCode::CANCELLED, kToken + 1,
                       kBlock);
    std::memcpy(block.data(), builder.GetBufferPointer(), builder.GetSize());
    if (!logic.get_message_put_reply(block.data(), kBlock)) std::abort();
}

}  // namespace worker_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = [] {
        quelt::Logging::logger.setLoggingLevel(spdlog::level::off);
        return true;
    }();
    (void)quiet;
    worker_fuzz::run_one(data, size);
    return 0;
}
