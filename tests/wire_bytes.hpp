// Protobuf binary form written by hand, for inputs the library's writer never gives: fields
// repeated, split or out of order, overlong varints, unknown fields and damaged values.
#pragma once

#include <cstdint>
#include <string>

namespace quelt_test {

inline std::string varint_bytes(std::uint64_t value) {
    std::string out;
    while (value >= 0x80) {
        out.push_back(static_cast<char>((value & 0x7F) | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<char>(value));
    return out;
}
// A field's tag and value: a varint's value, a fixed field's little-endian bits, or the
// length-prefixed bytes of a length-delimited one.
inline std::string field_bytes(int number, int wire_type, std::uint64_t value) {
    std::string out = varint_bytes(static_cast<std::uint64_t>(number) << 3 | static_cast<std::uint64_t>(wire_type));
    if (wire_type == 0) return out + varint_bytes(value);
    for (int i = 0; i < (wire_type == 1 ? 8 : 4); ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    return out;
}
inline std::string field_bytes(int number, const std::string& payload) {
    return varint_bytes(static_cast<std::uint64_t>(number) << 3 | 2) + varint_bytes(payload.size()) + payload;
}
}  // namespace quelt_test
