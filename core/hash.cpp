#include "quelt/core/hash.hpp"

#include <cstring>
#include <random>

namespace quelt {
namespace ml_core {
namespace {

// Lane arithmetic is done on the unsigned pattern so that it wraps modulo 2^64.
std::uint64_t u(std::int64_t lane) { return static_cast<std::uint64_t>(lane); }
std::int64_t s(std::uint64_t lane) { return static_cast<std::int64_t>(lane); }

QueltHash seeded(std::uint32_t seed) {
    std::mt19937 generator(seed);
    const std::uint64_t a = generator();
    const std::uint64_t b = generator();
    const std::uint64_t c = generator();
    const std::uint64_t d = generator();
    return QueltHash(s(a), s(b), s(c), s(d));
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
    for (char ch : text) QueltHash(static_cast<int>(static_cast<signed char>(ch))).mix_into_hash(hash);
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
