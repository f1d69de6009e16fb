// The saved tensor reader, from file bytes to a tensor. Modes: 0 the file bytes as given;
// 1 the bytes as the stored message, wrapped with the key first; 2 the bytes as the libtorch
// archive inside an otherwise valid message.
#include <exception>
#include <string>

#include "fuzz_support.hpp"
#include "records/payload_container.hpp"
#include "tensor/saved_tensor.hpp"

namespace {
const quelt::ml_core::QueltHash kHash(1, 2, 3, 4);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    quelt_fuzz::silence_logging();
    auto input = quelt_fuzz::split(data, size, 3);
    try {
        if (input.mode == 2) {
            basic_types::QueltTensor message;
            message.set_torch_tensor(std::string(input.bytes.begin(), input.bytes.end()));
            quelt::ml_core::tensor_from_message(message);
            return 0;
        }
        if (input.mode == 1)
            quelt::payload::encode_with_key(input.bytes, quelt::ml_core::saved_tensor_key(kHash), true);
        const auto message = quelt::ml_core::decode_tensor_file(input.bytes, kHash);
        quelt::ml_core::tensor_from_message(message);
    } catch (const std::exception&) {
        // Refusals raise; only a crash is a finding.
    }
    return 0;
}
