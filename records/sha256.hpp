// SHA-256 of a byte run, for the digest with which the export tool seals a model payload.
#pragma once

#include <cstddef>
#include <string>

namespace quelt {
namespace payload {

// The SHA-256 digest of `size` bytes at `data`, as 64 lower-case hexadecimal digits.
std::string sha256_hex(const void* data, std::size_t size);

}  // namespace payload
}  // namespace quelt
