// QueltHash: the engine's 256-bit content identity.
//
// Four 64-bit lanes a, b, c, d. Every hash starts from all zero or a seeded value and is
// built only by feeding bytes (mixDataIntoHash) or whole hashes (mix_into_hash); the
// arithmetic is exact and wraps modulo 2^64, so two builds give identical hashes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include "quelt/core/export.hpp"

namespace quelt {
namespace ml_core {

struct QUELT_API QueltHash {
    std::int64_t a = 0;
    std::int64_t b = 0;
    std::int64_t c = 0;
    std::int64_t d = 0;

    // All four lanes zero.
    QueltHash() = default;
    // The lanes hold the values passed.
    QueltHash(std::int64_t a, std::int64_t b, std::int64_t c, std::int64_t d) : a(a), b(b), c(c), d(d) {}
    // The first four outputs of a standard mt19937 seeded with the seed's 32-bit pattern,
    // widened with zeros (every lane lies in 0 .. 2^32-1).
    explicit QueltHash(int seed);
    // Seeded like QueltHash(int) with the low 32 bits of the 64-bit FNV-1a of the text's bytes.
    explicit QueltHash(std::string text);

    bool operator==(const QueltHash& other) const;
    bool operator!=(const QueltHash& other) const;
    // Lane by lane (a first), each read as an unsigned 64-bit number.
    bool operator<(const QueltHash& other) const;

    // Mixes this hash's 32 bytes (a, b, c, d, each least significant byte first) into
    // `accumulator`. Not commutative: the order in which hashes are fed matters.
    void mix_into_hash(QueltHash& accumulator) const;
    // For each character (read as signed 8-bit), mixes the hash seeded with it into `hash`.
    static void mix_string_into_hash(QueltHash& hash, std::string text);
    // Mixes the four bytes of the IEEE-754 pattern of `value`, least significant first.
    static void mix_float_into_hash(QueltHash& hash, float value);

    // (a + b + c + d + 2^63 - 43) modulo 2^64, read signed.
    std::int64_t to_long_long() const;
    // The low 32 bits of to_long_long() in lower-case hex, no prefix, no leading zeros,
    // padded on the left with '0' to at least `width` characters (never cut).
    std::string to_hex(int width) const;
    // The four lanes as unsigned decimal numbers, each followed by "\n".
    std::string print() const;
};

// Mixes `length` bytes into `hash`: each byte, read as signed 8-bit and widened with its
// sign, updates a = a*31 + v, b = b*47 + v, c = c*59 + v, d = d*89 + v (modulo 2^64).
QUELT_API void mixDataIntoHash(const void* data, std::size_t length, QueltHash& hash);

}  // namespace ml_core
}  // namespace quelt
