#include "quelt/core/hash.hpp"

#include <cstring>
#include <array>

namespace quelt {
namespace ml_core {
namespace {

// Lane arithmetic is done on the unsigned pattern so that it wraps modulo 2^64.
std::uint64_t u(std::int64_t lane) { return static_cast<std::uint64_t>(lane); }
std::int64_t s(std::uint64_t lane) { return static_cast<std::int64_t>(lane); }

// The first four outputs of a standard mt19937 seeded with `seed`, without building the
// generator: output k of a fresh generator is the tempered twist of the seeding values x[k],
// x[k+1] and x[k+397], so the seeding recurrence runs to x[400] and the other 620 twists are
// never needed. Gives exactly what std::mt19937(seed) draws first.
QueltHash seeded(std::uint32_t seed) {
    std::uint32_t head[5];  // x[0..4]
    std::uint32_t tail[4];  // x[397..400]
    std::uint32_t x = seed;
    head[0] = x;
    for (std::uint32_t i = 1; i <= 400; ++i) {
        x = 1812433253u * (x ^ (x >> 30)) + i;
        if (i <= 4) head[i] = x;
        if (i >= 397) tail[i - 397] = x;
    }
    std::uint64_t out[4];
    for (int k = 0; k < 4; ++k) {
        const std::uint32_t y = (head[k] & 0x80000000u) | (head[k + 1] & 0x7FFFFFFFu);
        std::uint32_t z = tail[k] ^ (y >> 1) ^ ((y & 1u) ? 0x9908B0DFu : 0u);
        z ^= z >> 11;
        z ^= (z << 7) & 0x9D2C5680u;
        z ^= (z << 15) & 0xEFC60000u;
        z ^= z >> 18;
        out[k] = z;
    }
    return QueltHash(s(out[0]), s(out[1]), s(out[2]), s(out[3]));
}

// Text mixing seeds one hash per character, and a character has only 256 values.
const QueltHash& character_hash(char ch) {
    static const std::array<QueltHash, 256> table = [] {
        std::array<QueltHash, 256> hashes;
        for (int value = -128; value < 128; ++value)
            hashes[static_cast<unsigned char>(value)] = seeded(static_cast<std::uint32_t>(value));
        return hashes;
    }();
    return table[static_cast<unsigned char>(ch)];
}

std::uint64_t fnv1a64(const std::string& text) {
    std::uint64_t value = 14695981039346656037ull;
    for (unsigned char byte : text) {
        value ^= byte;
        value *= 1099511628211ull;
    }
    return value;
}

}  // namespace

QueltHash::QueltHash(int seed) : QueltHash(seeded(static_cast<std::uint32_t>(seed))) {}

QueltHash::QueltHash(std::string text)
    : QueltHash(seeded(static_cast<std::uint32_t>(fnv1a64(text) & 0xFFFFFFFFull))) {}

bool QueltHash::operator==(const QueltHash& other) const {
    return a == other.a && b == other.b && c == other.c && d == other.d;
}

bool QueltHash::operator!=(const QueltHash& other) const { return !(*this == other); }

bool QueltHash::operator<(const QueltHash& other) const {
    if (a != other.a) return u(a) < u(other.a);
    if (b != other.b) return u(b) < u(other.b);
    if (c != other.c) return u(c) < u(other.c);
    return u(d) < u(other.d);
}

void mixDataIntoHash(const void* data, std::size_t length, QueltHash& hash) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::uint64_t a = u(hash.a), b = u(hash.b), c = u(hash.c), d = u(hash.d);
    for (std::size_t i = 0; i < length; ++i) {
        // The byte read as signed 8-bit, widened with its sign.
        const std::uint64_t v = u(static_cast<std::int64_t>(static_cast<signed char>(bytes[i])));
        a = a * 31 + v;
        b = b * 47 + v;
        c = c * 59 + v;
        d = d * 89 + v;
    }
    hash = QueltHash(s(a), s(b), s(c), s(d));
}

void QueltHash::mix_into_hash(QueltHash& accumulator) const {
    unsigned char bytes[32];
    const std::uint64_t lanes[4] = {u(a), u(b), u(c), u(d)};
    for (int lane = 0; lane < 4; ++lane)
        for (int k = 0; k < 8; ++k) bytes[lane * 8 + k] = static_cast<unsigned char>(lanes[lane] >> (8 * k));
    mixDataIntoHash(bytes, sizeof bytes, accumulator);
}

void QueltHash::mix_string_into_hash(QueltHash& hash, std::string text) {
    for (char ch : text) character_hash(ch).mix_into_hash(hash);
}

void QueltHash::mix_float_into_hash(QueltHash& hash, float value) {
    std::uint32_t pattern;
    std::memcpy(&pattern, &value, sizeof pattern);
    unsigned char bytes[4];
    for (int k = 0; k < 4; ++k) bytes[k] = static_cast<unsigned char>(pattern >> (8 * k));
    mixDataIntoHash(bytes, sizeof bytes, hash);
}

std::int64_t QueltHash::to_long_long() const {
    return s(u(a) + u(b) + u(c) + u(d) + 0x7FFFFFFFFFFFFFD5ull);
}

std::string QueltHash::to_hex(int width) const {
    static const char digits[] = "0123456789abcdef";
    std::uint32_t v = static_cast<std::uint32_t>(u(to_long_long()));
    char buffer[8];
    int count = 0;
    do {
        buffer[count++] = digits[v & 0xF];
        v >>= 4;
    } while (v != 0);
    std::string text;
    if (width > count) text.assign(static_cast<std::size_t>(width - count), '0');
    while (count > 0) text.push_back(buffer[--count]);
    return text;
}

std::string QueltHash::print() const {
    std::string text;
    for (std::int64_t lane : {a, b, c, d}) {
        text += std::to_string(u(lane));
        text += '\n';
    }
    return text;
}

}  // namespace ml_core
}  // namespace quelt
