#include "inference/files/saved_tensor.hpp"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>

#include <caffe2/serialize/inline_container.h>
#include <torch/csrc/jit/api/compilation_unit.h>
#include <torch/serialize/input-archive.h>
#include <torch/serialize/output-archive.h>

#include "quelt/core/error.hpp"
#include "quelt/core/node.hpp"

namespace quelt {
namespace ml_core {

namespace {

// Reads within the archive bytes only (libtorch's own memory adapter does not check).
class BoundedReader final : public caffe2::serialize::ReadAdapterInterface {
public:
    explicit BoundedReader(const std::string& bytes) : bytes_(bytes) {}
    size_t size() const override { return bytes_.size(); }
    size_t read(uint64_t pos, void* buf, size_t n, const char* what = "") const override {
        if (pos >= bytes_.size()) return 0;
        n = std::min<size_t>(n, bytes_.size() - static_cast<size_t>(pos));
        std::memcpy(buf, bytes_.data() + pos, n);
        return n;
    }

private:
    const std::string& bytes_;
};

std::string archive_bytes(const at::Tensor& tensor) {
    torch::serialize::OutputArchive archive(std::make_shared<torch::jit::CompilationUnit>());
    archive.write("0", tensor, /*is_buffer=*/false);
    std::ostringstream stream;
    archive.save_to(stream);
    return stream.str();
}

bool is_tensor_data(const std::string& record) { return record == "data.pkl" || record.rfind("data/", 0) == 0; }

// The records of an archive other than the pickled tensor and its storage, by name.
std::map<std::string, std::string> fixed_records(caffe2::serialize::PyTorchStreamReader& reader) {
    std::map<std::string, std::string> records;
    for (const auto& name : reader.getAllRecords()) {
        if (is_tensor_data(name)) continue;
        const auto [data, size] = reader.getRecord(name);
        records[name] = std::string(static_cast<const char*>(data.get()), size);
    }
    return records;
}

// An archive of one tensor parameter carries, besides the tensor, the module code and constants
// that the writer generates, always the same. libtorch compiles that code while it loads, and
// its compiler is not safe on damaged source, so an archive is loaded only when these records
// are exactly what this library writes.
void check_archive_layout(const std::string& bytes) {
    static const std::map<std::string, std::string> expected = [] {
        const std::string reference = archive_bytes(at::zeros({1}));
        caffe2::serialize::PyTorchStreamReader reader(std::make_shared<BoundedReader>(reference));
        return fixed_records(reader);
    }();
    caffe2::serialize::PyTorchStreamReader reader(std::make_shared<BoundedReader>(bytes));
    if (!reader.hasRecord("data.pkl") || fixed_records(reader) != expected) {
        raise_logged("tensor archive is not one this engine writes");
    }
}

}  // namespace

void save_tensor_file(const SavedTensor& value, DataTypeEnum data_type, const std::string& file_name, const QueltHash& hash) {
    basic_types::QueltTensor message;
    // The file keeps sizes in 32 bits: a larger size is refused before anything is written.
    for (const auto size : value.tensor.sizes()) descriptor_size(size);
    message.set_torch_tensor(archive_bytes(value.tensor.clone()));
    message.set_color_format(static_cast<basic_types::ColorFormatMessage>(value.color_format));
    message.set_value_range(static_cast<basic_types::NormalizationEnumMessage>(value.value_range));
    message.set_order(static_cast<basic_types::OrderMessage>(value.order));
    message.set_data_type(static_cast<basic_types::DataTypeMessage>(data_type));
    for (const auto size : value.tensor.sizes()) message.add_sizes(descriptor_size(size));
    write_tensor_message(message, file_name, hash);
}

SavedTensor tensor_from_message(const basic_types::QueltTensor& message) {
    const std::string& bytes = message.torch_tensor();
    check_archive_layout(bytes);
    torch::serialize::InputArchive archive;
    BoundedReader reader(bytes);
    archive.load_from([&reader](uint64_t pos, void* buf, size_t n) { return reader.read(pos, buf, n); },
                      [&reader] { return reader.size(); });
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
