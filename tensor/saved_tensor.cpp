#include "tensor/saved_tensor.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <caffe2/serialize/inline_container.h>
#include <torch/csrc/jit/api/compilation_unit.h>
#include <torch/serialize/input-archive.h>
#include <torch/serialize/output-archive.h>

#include "quelt/core/error.hpp"
#include "tensor/quelt_tensor.hpp"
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
        const auto name = field(bytes, at + 28, 2), extra = field(bytes, at + 30, 2),
                   comment = field(bytes, at + 32, 2);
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

// libtorch's unpickler trusts the pickle it reads: it reserves whatever length a string or bytes
// opcode claims, fills the memo up to any index a put names, and reads past its stack when an
// opcode finds fewer values than it takes. A bounded walk over the opcodes refuses such a pickle
// first: every length and memo index must fit in the bytes that remain, and every opcode must
// find the values and the mark it works on. Written pickles always pass.
class PickleWalk {
public:
    explicit PickleWalk(const std::string& pickle) : pickle_(pickle), size_(pickle.size()) {}

    bool sound() {
        while (at_ < size_) {
            const unsigned char op = static_cast<unsigned char>(pickle_[at_++]);
            if (op == '.') return depth_ >= 1;  // STOP
            std::optional<bool> fine = argument_step(op);
            if (!fine) fine = stack_step(op);
            if (!fine || !*fine) return false;  // an unknown opcode, or one that does not fit
        }
        return false;  // no STOP
    }

private:
    // Opcodes that read an argument from the bytes after them; nullopt for the others.
    std::optional<bool> argument_step(unsigned char op) {
        switch (op) {
            case 0x80:  // PROTO
                return skip(1);
            case 0x95: {  // FRAME: the frame's opcodes follow and are walked as any other
                const auto length = count(8);
                return length && skip(8) && *length <= size_ - at_;
            }
            // One value pushed, from a fixed-size argument.
            case 'K':
            case 'h':
            case 0x82:
            case 'M':
            case 0x83:
            case 'J':
            case 'j':
            case 0x84:
            case 'G': {  // EXT1, EXT2, EXT4 too
                const std::uint64_t width = op == 'K' || op == 'h' || op == 0x82 ? 1
                                            : op == 'M' || op == 0x83            ? 2
                                            : op == 'G'                          ? 8
                                                                                 : 4;
                return skip(width) && push(1);
            }
            // One value pushed, from a newline-ended argument (GLOBAL and INST have two lines).
            case 'F':
            case 'I':
            case 'L':
            case 'S':
            case 'V':
            case 'g':
            case 'P':  // PERSID
                return skip_line() && push(1);
            case 'c': return skip_line() && skip_line() && push(1);
            // One value pushed, from a length and that many bytes.
            case 'U':
            case 'C':
            case 0x8c:
            case 0x8a:  // 1-byte lengths
            case 'T':
            case 'X':
            case 'B':
            case 0x8b:  // 4-byte lengths
            case 0x8d:
            case 0x8e: {  // 8-byte lengths
                const int width = (op == 'U' || op == 'C' || op == 0x8c || op == 0x8a) ? 1
                                  : (op == 0x8d || op == 0x8e)                         ? 8
                                                                                       : 4;
                const auto length = count(width);
                return length && skip(static_cast<std::uint64_t>(width)) && skip(*length) && push(1);
            }
            // Memo stores: they read the top value and leave it; an index stays within the pickle's size.
            case 'q':
            case 'r':
            case 'p':
            case 0x94: return memo_index_fits(op) && depth_ - floor() >= 1;
            default: return std::nullopt;
        }
    }

    // Opcodes that only take and push values and marks; nullopt for the others.
    std::optional<bool> stack_step(unsigned char op) {
        std::uint64_t items = 0;
        switch (op) {
            case '(':  // MARK
                marks_.push_back(depth_);
                return true;
            // No argument, one value pushed.
            case 'N':
            case '}':
            case ']':
            case ')':
            case 0x8f:
            case 0x88:
            case 0x89: return push(1);
            case '2':  // DUP
                return pop(1) && push(2);
            case '0':  // POP
                return pop(1);
            case 'Q':
            case 0x85:  // BINPERSID, TUPLE1
                return pop(1) && push(1);
            case 'R':
            case 'a':
            case 'b':
            case 0x81:
            case 0x86:
            case 0x93:  // REDUCE, APPEND, BUILD, NEWOBJ, TUPLE2, STACK_GLOBAL
                return pop(2) && push(1);
            case 's':
            case 0x87:
            case 0x92:  // SETITEM, TUPLE3, NEWOBJ_EX
                return pop(3) && push(1);
            case 't':
            case 'l':
            case 0x91:  // TUPLE, LIST, FROZENSET
                return to_mark(&items) && push(1);
            case 'd':  // DICT
                return to_mark(&items) && items % 2 == 0 && push(1);
            case '1':  // POP_MARK
                return to_mark(&items);
            case 'e':
            case 'u':
            case 0x90:  // APPENDS, SETITEMS, ADDITEMS: the container stands below the mark
                return to_mark(&items) && depth_ - floor() >= 1 && (op != 'u' || items % 2 == 0);
            case 'o':  // OBJ: the class stands first above the mark
                return to_mark(&items) && items >= 1 && push(1);
            case 'i':  // INST
                return skip_line() && skip_line() && to_mark(&items) && push(1);
            default: return std::nullopt;
        }
    }

    // The argument of a memo store: BINPUT's byte, LONG_BINPUT's 4-byte index, PUT's decimal
    // line (MEMOIZE has none). An index beyond the pickle's size is refused.
    bool memo_index_fits(unsigned char op) {
        if (op == 'r') {
            const auto index = count(4);
            return index && *index <= size_ && skip(4);
        }
        if (op == 'q') return skip(1);
        if (op != 'p') return true;
        const auto begin = at_;
        if (!skip_line()) return false;
        std::uint64_t index = 0;
        for (auto i = begin; i + 1 < at_; ++i) {
            const char digit = pickle_[i];
            if (digit < '0' || digit > '9') return false;
            index = index * 10 + static_cast<std::uint64_t>(digit - '0');
            if (index > size_) return false;
        }
        return true;
    }

    std::uint64_t floor() const { return marks_.empty() ? std::uint64_t{0} : marks_.back(); }
    bool push(std::uint64_t n) {
        depth_ += n;
        return true;
    }
    // Values taken above the innermost mark.
    bool pop(std::uint64_t n) {
        if (depth_ - floor() < n) return false;
        depth_ -= n;
        return true;
    }
    bool skip(std::uint64_t n) {
        if (n > size_ - at_) return false;
        at_ += n;
        return true;
    }
    bool skip_line() {
        const auto newline = pickle_.find('\n', at_);
        if (newline == std::string::npos) return false;
        at_ = newline + 1;
        return true;
    }
    std::optional<std::uint64_t> count(int width) const { return field(pickle_, at_, width); }
    // Pops back to the innermost mark; what stood above it is returned in *items.
    bool to_mark(std::uint64_t* items) {
        if (marks_.empty()) return false;
        *items = depth_ - marks_.back();
        depth_ = marks_.back();
        marks_.pop_back();
        return true;
    }

    const std::string& pickle_;
    const std::uint64_t size_;
    std::uint64_t at_ = 0, depth_ = 0;
    std::vector<std::uint64_t> marks_;  // the depth at each open mark
};

bool pickle_is_sound(const std::string& pickle) { return PickleWalk(pickle).sound(); }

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
    // Every pickle is walked before libtorch reads it: data.pkl differs from archive to archive,
    // and the others, equal to the reference, pass quickly.
    for (const auto& name : reader.getAllRecords()) {
        if (name.size() < 3 || name.compare(name.size() - 3, 3, "pkl") != 0) continue;
        const auto [data, size] = reader.getRecord(name);
        if (!pickle_is_sound(std::string(static_cast<const char*>(data.get()), size))) {
            raise_logged("tensor archive is not one this engine writes");
        }
    }
}

}  // namespace

void save_tensor_file(const SavedTensor& value, DataTypeEnum data_type, const std::string& file_name,
                      const QueltHash& hash) {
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
    // The graph was planned with the sizes and type the file states; a tensor that differs would
    // reach the nodes below as something else than their descriptors say. Its elements must also
    // be its own (no stride 0 repeating a few stored values as many).
    const auto listed = [](at::IntArrayRef values) { return fmt::format("[{}]", fmt::join(values, ", ")); };
    const std::vector<std::int64_t> stated(message.sizes().begin(), message.sizes().end());
    if (tensor.sizes() != at::IntArrayRef(stated))
        raise_logged("saved tensor holds sizes {}, its file states {}", listed(tensor.sizes()), listed(stated));
    const auto stated_type = static_cast<DataTypeEnum>(message.data_type());
    if (get_data_type(tensor) != stated_type)
        raise_logged("saved tensor holds {} elements, its file states {}", enum_name(get_data_type(tensor)),
                     enum_name(stated_type));
    if (!tensor.is_non_overlapping_and_dense())
        raise_logged("saved tensor with sizes {} and strides {} does not hold each element once",
                     listed(tensor.sizes()), listed(tensor.strides()));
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
