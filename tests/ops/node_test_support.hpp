// Small graph pieces shared by the node tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/temp_folder.hpp"

#include "records/saved_tensor_file.hpp"
#include "quelt/core/hash.hpp"
#include "quelt/logging.hpp"
#include "quelt/ops/factory.hpp"
#include "quelt/ops/nodes.hpp"

namespace quelt {
namespace test {

using ml_core::QueltHash;

inline std::shared_ptr<FromIntOp> leaf(std::int32_t value) { return std::make_shared<FromIntOp>(value); }

// A tensor source of sizes {4, 3, 4, value} (BCHW), for operations that need a tensor input;
// different values give different nodes.
inline std::shared_ptr<ZerosOp> tensor_leaf(std::int32_t value) {
    return std::make_shared<ZerosOp>(Int64List{4, 3, 4, value}, ml_core::OrderEnum::BCHW, ml_core::DeviceEnum::CPU,
                                     ml_core::DataTypeEnum::FLOAT_32, ml_core::ColorFormatEnum::RGB);
}

// The accumulator a node hash starts from after its type name.
inline QueltHash type_name_start(const std::string& class_name) {
    QueltHash hash(0, 0, 0, 0);
    QueltHash::mix_string_into_hash(hash, "class quelt::" + class_name);
    return hash;
}

// Mixes the bytes of a plain value, least significant first.
template <typename T>
void mix_value(QueltHash& hash, T value) {
    unsigned char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    ml_core::mixDataIntoHash(bytes, sizeof bytes, hash);
}

inline void mix_node(QueltHash& hash, const NodePtr& node) { node->hash().mix_into_hash(hash); }

// Lets trace lines through while it lives.
class TraceLevel {
public:
    TraceLevel() : previous_(Logging::logger.getLoggingLevel()) {
        Logging::logger.setLoggingLevel(spdlog::level::trace);
    }
    ~TraceLevel() { Logging::logger.setLoggingLevel(previous_); }

private:
    spdlog::level::level_enum previous_;
};

// Writes a saved tensor file under the test's temporary folder and returns its path. Building a
// graph reads the message only: the archive is a placeholder of zero bytes, as long as the stated
// elements take (at 8 bytes each, enough for any type), so that the reader's size check passes.
inline std::string saved_tensor_file(const std::string& name, const QueltHash& hash, std::vector<std::int32_t> sizes,
                                     ml_core::OrderEnum order = ml_core::OrderEnum::BCHW,
                                     ml_core::DataTypeEnum type = ml_core::DataTypeEnum::FLOAT_32,
                                     ml_core::ColorFormatEnum color = ml_core::ColorFormatEnum::RGB) {
    basic_types::QueltTensor message;
    for (const std::int32_t size : sizes) message.add_sizes(size);
    message.set_order(static_cast<basic_types::OrderMessage>(order));
    message.set_data_type(static_cast<basic_types::DataTypeMessage>(type));
    message.set_color_format(static_cast<basic_types::ColorFormatMessage>(color));
    message.set_value_range(basic_types::ZERO_TO_ONE);
    std::size_t elements = 1;
    for (const std::int32_t size : sizes) elements *= static_cast<std::size_t>(size);
    message.set_torch_tensor(std::string(8 * elements, '\0'));
    const std::string path = temp_folder() + name;
    ml_core::write_tensor_message(message, path, hash);
    return path;
}

inline std::shared_ptr<ops::BaseOp> handle(const NodePtr& node) { return std::make_shared<ops::BaseOp>(node); }

// The bytes of a small model record (not wrapped; the reader takes such bytes as they are) with
// `outputs` integer-list outputs, for the CPU TorchScript and ONNX backends. An inference node
// binds to its record while it is built, so its model bytes must be a record.
inline ByteList model_record(const std::string& name = "m", int outputs = 1) {
    model_metadata::ExportedModel record;
    record.set_name(name);
    record.add_backends(basic_types::TORCHSCRIPT_CPU_FP32);
    record.add_backends(basic_types::ONNX_CPU_FP32);
    for (int i = 0; i < outputs; ++i) record.add_outputs()->mutable_content()->mutable_int_list_entry();
    const std::string bytes = record.SerializeAsString();
    return ByteList(bytes.begin(), bytes.end());
}

// Inference arguments that the record above binds with.
inline ml_core::InferenceArgsCollection cpu_inference_args() {
    ml_core::InferenceArgsCollection args;
    args.inference_args.backends = {basic_types::TORCHSCRIPT_CPU_FP32};
    return args;
}

}  // namespace test
}  // namespace quelt
