#include "inference/files/saved_tensor.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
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

// Little-endian fields of the archive's zip directory; nullopt past the end.
std::optional<std::uint64_t> field(const std::string& bytes, std::uint64_t at, int width) {
    if (at > bytes.size() || static_cast<std::uint64_t>(width) > bytes.size() - at) return std::nullopt;
    std::uint64_t value = 0;
    for (int i = width - 1; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

// libtorch allocates the size a record's directory entry claims before it reads the record, so
// a small damaged archive could ask for gigabytes. Records are stored uncompressed: every size
// the directory claims must fit inside the archive itself. False when it does not, or when
// the directory cannot be read.
bool record_sizes_fit(const std::string& bytes) {
    constexpr std::uint64_t kEnd = 0x06054b50, kZip64Locator = 0x07064b50, kZip64End = 0x06064b50, kEntry = 0x02014b50;
    constexpr std::uint64_t kMore = 0xffffffff;
    if (bytes.size() < 22) return false;
    // The end record, searched from the back as the zip reader does (its comment is at most 64 KiB).
    std::uint64_t end = bytes.size() - 22;
    const std::uint64_t lowest = end > 65535 ? end - 65535 : 0;
    while (field(bytes, end, 4) != kEnd) {
        if (end == lowest) return false;
        --end;
    }
    std::uint64_t entries = *field(bytes, end + 10, 2);
    std::uint64_t at = *field(bytes, end + 16, 4);
    if ((entries == 0xffff || at == kMore) && end >= 20 && field(bytes, end - 20, 4) == kZip64Locator) {
        const auto zip64_end = field(bytes, end - 20 + 8, 8);
        if (!zip64_end || field(bytes, *zip64_end, 4) != kZip64End) return false;
        const auto count = field(bytes, *zip64_end + 32, 8), offset = field(bytes, *zip64_end + 48, 8);
        if (!count || !offset) return false;
        entries = *count;
        at = *offset;
    }
    for (std::uint64_t i = 0; i < entries; ++i) {
        if (field(bytes, at, 4) != kEntry) return false;
        const auto compressed = field(bytes, at + 20, 4), plain = field(bytes, at + 24, 4);
        const auto name = field(bytes, at + 28, 2), extra = field(bytes, at + 30, 2), comment = field(bytes, at + 32, 2);
        if (!compressed || !plain || !name || !extra || !comment) return false;
        std::uint64_t sizes[2] = {*plain, *compressed};
        // Sizes beyond 32 bits are in the zip64 extra field (id 1), in this order.
        if (*plain == kMore || *compressed == kMore) {
            std::uint64_t x = at + 46 + *name;
            const std::uint64_t x_end = x + *extra;
            bool found = false;
            while (x + 4 <= x_end) {
                const auto id = field(bytes, x, 2), length = field(bytes, x + 2, 2);
                if (!id || !length) return false;
                if (*id == 1) {
                    std::uint64_t next = x + 4;
                    for (std::uint64_t& size : sizes) {
                        if (size != kMore) continue;
                        const auto wide = field(bytes, next, 8);
                        if (!wide) return false;
                        size = *wide;
                        next += 8;
                    }
                    found = true;
                    break;
                }
                x += 4 + *length;
            }
            if (!found) return false;
        }
        for (const std::uint64_t size : sizes)
            if (size > bytes.size()) return false;
        at += 46 + *name + *extra + *comment;
    }
    return true;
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
    if (!record_sizes_fit(bytes)) raise_logged("tensor archive is not one this engine writes");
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
