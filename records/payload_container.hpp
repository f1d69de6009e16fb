// The payload container: the one wrapped form of the engine's own files (model records,
// model payloads inline or in payload files, saved tensors).
//
// Layout (offsets from the first byte; L header length, n padding count, P payload size):
//   0        16      four magic numbers, 32-bit little-endian, not scrambled
//   16       4       L as 32-bit little-endian signed, XORed with key bytes 0..3
//   20       L       serialised PayloadHeaderMessage, rotated left by a random count, scrambled
//   20+L     P+2n    n printable padding bytes, the payload, n padding bytes, scrambled as one run
//
// Readers report failure by false (the caller's bytes stay as they were) and log why.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "binary_file_header.pb.h"

namespace quelt {
namespace payload {

// Exactly 32 key bytes; for the scrambler also four little-endian 64-bit words.
using PayloadKey = std::array<unsigned char, 32>;

// The key of a text of exactly 32 bytes, taken as they are; none for any other length.
std::optional<PayloadKey> make_key(const std::string& key_text);

// Wraps `data` in place with the key text. False (data unchanged, "converting key of wrong
// size" logged) when the key text is not 32 bytes. Deterministic mode switches every random
// choice off (no padding, no header rotation, fixed magic numbers) for reproducible output.
bool encode_with_key(std::vector<char>& data, const std::string& key_text, bool deterministic);
// Unwraps `data` in place; on true it holds exactly the payload, on false it is unchanged.
bool decode_with_key(std::vector<char>& data, const std::string& key_text);

// The reader: checks the prefix, then unwrap_container.
bool decode_container(std::vector<char>& data, const PayloadKey& key);
// The reader's steps after the prefix check. Every length and offset is checked against the
// bytes present; malformed input gives false, never a read past the end.
bool unwrap_container(std::vector<char>& data, const PayloadKey& key);
// The writer; always true unless it raises.
bool encode_container(std::vector<char>& data, const PayloadKey& key, bool deterministic);

// A header with fresh magic numbers and every other field 0.
PayloadHeaderMessage make_header(bool deterministic);
// The header among the rotations of `header_bytes` that parses and carries valid magic
// numbers; none ("could not load" at warning level) when no rotation does.
std::optional<PayloadHeaderMessage> parse_header(const std::vector<char>& header_bytes);

// Four magic numbers, each a multiple of a different base number (shuffled by `seed` unless
// deterministic).
std::vector<std::uint32_t> make_magic_numbers(std::uint32_t seed, bool deterministic);
// True when there are exactly four numbers and each is a non-zero multiple of a different base.
bool check_magic_numbers(const std::vector<std::uint32_t>& numbers);

// `count` random printable bytes (codes 33 to 126).
std::vector<char> make_padding(std::size_t count, bool deterministic);

// The keyed scrambler, in place over `length` bytes; applying it twice restores the input.
void scramble(char* bytes, std::size_t length, const PayloadKey& key);

// 32-bit little-endian values, 4 bytes each; a trailing partial group is ignored (and logged).
std::vector<std::uint32_t> to_int32_vector(const std::vector<char>& bytes);
std::vector<char> to_byte_vector(const std::vector<std::uint32_t>& values);

// One uniform draw from lo to hi inclusive, from a generator seeded with the clock.
int random_int_ticks(int lo, int hi);

// The largest header the reader accepts, checked before the header is copied. Headers this
// engine writes are below 70 bytes; the bound keeps the rotation search linear in the input size.
inline constexpr std::size_t kMaxHeaderLength = 256;

}  // namespace payload
}  // namespace quelt
