#include "inference/files/saved_tensor.hpp"

#include <memory>
#include <sstream>

#include <torch/csrc/jit/api/compilation_unit.h>
#include <torch/serialize/input-archive.h>
#include <torch/serialize/output-archive.h>

namespace quelt {
namespace ml_core {

void save_tensor_file(const SavedTensor& value, DataTypeEnum data_type, const std::string& file_name, const QueltHash& hash) {
    torch::serialize::OutputArchive archive(std::make_shared<torch::jit::CompilationUnit>());
    archive.write("0", value.tensor.clone(), /*is_buffer=*/false);
    std::ostringstream stream;
    archive.save_to(stream);

    basic_types::QueltTensor message;
    message.set_torch_tensor(stream.str());
    message.set_color_format(static_cast<basic_types::ColorFormatMessage>(value.color_format));
    message.set_value_range(static_cast<basic_types::NormalizationEnumMessage>(value.value_range));
    message.set_order(static_cast<basic_types::OrderMessage>(value.order));
    message.set_data_type(static_cast<basic_types::DataTypeMessage>(data_type));
    for (const auto size : value.tensor.sizes()) message.add_sizes(static_cast<std::int32_t>(size));
    write_tensor_message(message, file_name, hash);
}

SavedTensor tensor_from_message(const basic_types::QueltTensor& message) {
    torch::serialize::InputArchive archive;
    const std::string& bytes = message.torch_tensor();
    archive.load_from(bytes.data(), bytes.size());
    at::Tensor tensor;
    archive.read("0", tensor, /*is_buffer=*/false);
    SavedTensor value;
    value.tensor = tensor.to(at::kCPU);
    value.order = static_cast<OrderEnum>(message.order());
    value.color_format = static_cast<ColorFormatEnum>(message.color_format());
    value.value_range = static_cast<ValueRangeEnum>(message.value_range());
    return value;
}

SavedTensor load_saved_tensor(const std::string& file_name, const QueltHash& hash) {
    return tensor_from_message(read_tensor_file(file_name, hash));
}

}  // namespace ml_core
}  // namespace quelt
