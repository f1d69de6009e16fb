#include "records/saved_tensor_file.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "records/model_files.hpp"
#include "records/payload_container.hpp"
#include "quelt/core/enums.hpp"
#include "quelt/core/error.hpp"

namespace quelt {
namespace ml_core {

namespace {

// The sizes a file states decide what the graph plans for and what its reader allocates. The
// archive stores the elements uncompressed, so their bytes (counted in 64 bits) fit in it.
void check_stated_sizes(const basic_types::QueltTensor& message) {
    const auto type = static_cast<DataTypeEnum>(message.data_type());
    const DataTypeInfo* info = enum_entry(type);
    // Types without a fixed size count one byte an element: a lower bound is still a bound.
    const std::uint64_t element_bytes = info != nullptr && info->element_size > 0 ? info->element_size : 1;
    const auto stated = [&] { return fmt::format("[{}]", fmt::join(message.sizes(), ", ")); };
    for (const std::int32_t size : message.sizes())
        if (size < 0) raise_logged("saved tensor states a negative size in {}", stated());
    for (const std::int32_t size : message.sizes())
        if (size == 0) return;  // no elements, whatever the other sizes
    std::uint64_t bytes = element_bytes;
    bool overflow = false;
    for (const std::int32_t size : message.sizes())
        overflow = __builtin_mul_overflow(bytes, static_cast<std::uint64_t>(size), &bytes) || overflow;
    if (overflow) raise_logged("saved tensor sizes {} of {} overflow 64 bits", stated(), enum_name(type));
    if (bytes > message.torch_tensor().size())
        raise_logged("saved tensor sizes {} of {} take {} bytes, its archive holds {}", stated(), enum_name(type),
                     bytes, message.torch_tensor().size());
}

}  // namespace

std::string saved_tensor_key(const QueltHash& hash) { return hash.to_hex(32); }

void write_tensor_message(const basic_types::QueltTensor& message, const std::string& file_name,
                          const QueltHash& hash) {
    const std::string serialized = message.SerializeAsString();
    std::vector<char> bytes(serialized.begin(), serialized.end());
    if (!payload::encode_with_key(bytes, saved_tensor_key(hash), false)) raise_logged("tensor saving failed");
    if (util::write_file(file_name, bytes.data(), bytes.size()) != 0) raise_logged("tensor writing failed");
}

basic_types::QueltTensor decode_tensor_file(std::vector<char> bytes, const QueltHash& hash) {
    if (!payload::decode_with_key(bytes, saved_tensor_key(hash))) raise_logged("tensor reading failed");
    basic_types::QueltTensor message;
    if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
        !message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
        raise_logged("tensor loading failed");
    }
    // Labels outside the engine's enumerations would reach every later conversion.
    if (!is_valid_enum<OrderEnum>(message.order()) || !is_valid_enum<ColorFormatEnum>(message.color_format()) ||
        !is_valid_enum<ValueRangeEnum>(message.value_range()) || !is_valid_enum<DataTypeEnum>(message.data_type())) {
        raise_logged("tensor loading failed");
    }
    check_stated_sizes(message);
    return message;
}

basic_types::QueltTensor read_tensor_file(std::string file_name, const QueltHash& hash, QueltHash* content_hash) {
    std::optional<std::vector<char>> bytes = util::read_binary_file(file_name, 1);
    if (!bytes) throw std::bad_optional_access();
    if (content_hash != nullptr) {
        *content_hash = QueltHash();
        mixDataIntoHash(bytes->data(), bytes->size(), *content_hash);
    }
    return decode_tensor_file(std::move(*bytes), hash);
}

}  // namespace ml_core
}  // namespace quelt
