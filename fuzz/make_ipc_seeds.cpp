// Writes the seed corpus of ipc_messages_fuzz into the folder given (fuzz/corpus): messages written
// by the builders, each prefixed with the mode byte that reads it.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "serialization/ipc_messages.hpp"

namespace fs = std::filesystem;
using namespace quelt::ml_core;
using namespace quelt::ipc;

namespace {

// Must equal kToken in ipc_messages_fuzz.cpp, which hands its own copy to the readers in modes 1
// and 2.
constexpr std::uint64_t kToken = 0x5eed5eed5eed5eedULL;
constexpr std::size_t kBlock = 1 << 16;

// The mode is written as a raw byte, not a digit. The target takes it modulo 3, so 0, 1 and 2
// select themselves.
void seed(const fs::path& folder, const std::string& name, char mode, const std::uint8_t* bytes, std::size_t size) {
    fs::create_directories(folder);
    std::ofstream file(folder / name, std::ios::binary);
    file.put(mode);
    file.write(reinterpret_cast<const char*>(bytes), static_cast<std::streamsize>(size));
}

// The builder must already hold a finished message, since FlatBuffers gives out its buffer only
// after that.
void seed(const fs::path& folder, const std::string& name, char mode, const flatbuffers::FlatBufferBuilder& builder) {
    seed(folder, name, mode, builder.GetBufferPointer(), builder.GetSize());
}

// The block is just the destination the writer requires; the seed is taken from the builder's own
// buffer. Mode 2 sends it to the reply reader.
void seed_reply(const fs::path& folder, const std::string& name, const ComputationReply& reply) {
    std::vector<char> block(kBlock);
    flatbuffers::FlatBufferBuilder builder;
    put_reply_in_shared_memory(builder, block.data(), block.size(), reply);
    seed(folder, name, 2, builder);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: make_ipc_seeds CORPUS_FOLDER\n";
        return 2;
    }
    const fs::path folder = fs::path(argv[1]) / "ipc_messages";
    // Six values fill the sizes 1 x 2 x 1 x 3 given below.
    std::vector<float> pixels = {0.f, 0.25f, 0.5f, 0.75f, 1.f, -1.f};
    const auto image = std::make_shared<quelt::RawMemoryObject>(
        pixels.data(), DataTypeEnum::FLOAT_32, ColorFormatEnum::RGB, std::vector<std::int64_t>{1, 2, 1, 3},
        OrderEnum::BHWC, ValueRangeEnum::ZERO_TO_ONE, DeviceEnum::CPU, std::nullopt, false);

    // One builder serves all three requests, so each is saved before the next is built.
    flatbuffers::FlatBufferBuilder builder;
    build_graph_request(builder, std::string("\x0a\x05hello\x10\x01", 9), kToken, "/work/folder", kBlock);
    seed(folder, "graph_request", 0, builder);
    build_data_request(builder, image, -3, ReturnCode::OK, kToken, kBlock);
    seed(folder, "data_request", 1, builder);
    // With no data, the target stops after reading this message and skips its write-back
    // comparison.
    build_data_request(builder, nullptr, 7, ReturnCode::CANCELLED, kToken, kBlock);
    seed(folder, "failed_fetch", 1, builder);

    ComputationReply reply;
    reply.token = kToken;
    reply.result = image;
    seed_reply(folder, "finished", reply);
    // The same reply object is reused, so fields of the previous state are cleared before the next
    // seed: the result here, the missing ids before the error.
    reply.result = nullptr;
    reply.state = ReplyState::NEEDS_DATA;
    reply.missing = {-3, 7};
    seed_reply(folder, "needs_data", reply);
    reply.state = ReplyState::ERROR;
    reply.missing.clear();
    reply.error_text = "node 4 failed";
    seed_reply(folder, "error", reply);
    return 0;
}
