#include "quelt/core/hash.hpp"

#include "core/hash_kernels.hpp"
#include "core/parts.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#if defined(__x86_64__) && defined(__GNUC__)
// GCC 12's AVX-512 intrinsics read a deliberately undefined vector (_mm512_undefined_epi32)
// and warn about it where they are inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#pragma GCC diagnostic pop
#endif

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

QueltHash::QueltHash(std::string text) : QueltHash(seeded(static_cast<std::uint32_t>(fnv1a64(text) & 0xFFFFFFFFull))) {}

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

namespace {

constexpr std::uint64_t kMultipliers[4] = {31, 47, 59, 89};

// The byte-serial form: each byte read as signed 8-bit, widened with its sign.
void mix_serial(const unsigned char* bytes, std::size_t length, std::uint64_t lanes[4]) {
    std::uint64_t a = lanes[0], b = lanes[1], c = lanes[2], d = lanes[3];
    for (std::size_t i = 0; i < length; ++i) {
        const std::uint64_t v = u(static_cast<std::int64_t>(static_cast<signed char>(bytes[i])));
        a = a * 31 + v;
        b = b * 47 + v;
        c = c * 59 + v;
        d = d * 89 + v;
    }
    lanes[0] = a, lanes[1] = b, lanes[2] = c, lanes[3] = d;
}

std::uint64_t power(std::uint64_t base, std::uint64_t exponent) {
    std::uint64_t result = 1;
    while (exponent != 0) {
        if (exponent & 1) result *= base;
        base *= base;
        exponent >>= 1;
    }
    return result;
}

// Each lane is a polynomial in its multiplier m: after n bytes v_0..v_{n-1},
//   h = m^n h_0 + sum_k v_k m^(n-1-k)   (mod 2^64),
// so a block of kBlock bytes adds its own weighted sum to m^kBlock h, blocks can be summed
// apart and joined with powers of m, and the sum within a block is a dot product with a
// fixed table of powers. The AVX2 form folds four bytes into one 32-bit number f with small
// exact multiply-adds (m^3 v0 + m^2 v1 + m v2 + v3, on the bytes shifted to 0..255) and
// multiplies it by its power w = w_lo + 2^32 w_hi as f w_lo (64-bit products of the even and
// the odd numbers) plus 2^32 (f w_hi mod 2^32): the high halves need only their low 32 bits,
// one 32-bit multiply for eight numbers, summed in 32 bits. The shift by 128 is taken back
// with a per-block constant. Every step is exact modulo 2^64: the values are the serial ones.
constexpr std::size_t kBlock = 512;

#if defined(__x86_64__) && defined(__GNUC__)
#define QUELT_HASH_X86_VECTORS 1

struct BlockTables {
    // Per lane and per 32-byte chunk: the low halves of the powers that weigh the folded numbers
    // at the even and at the odd 32-bit positions, and the high halves in position order.
    alignas(32) std::uint64_t lo_even[4][kBlock / 32][4];
    alignas(32) std::uint64_t lo_odd[4][kBlock / 32][4];
    alignas(32) std::uint32_t hi[4][kBlock / 32][8];
    std::uint64_t block_power[4];  // m^kBlock
    std::uint64_t bias[4];         // 128 * sum_k m^(kBlock-1-k)

    BlockTables() {
        for (int lane = 0; lane < 4; ++lane) {
            const std::uint64_t m = kMultipliers[lane];
            block_power[lane] = power(m, kBlock);
            std::uint64_t sum = 0;
            for (std::size_t k = 0; k < kBlock; ++k) sum += power(m, kBlock - 1 - k);
            bias[lane] = 128 * sum;
            for (std::size_t chunk = 0; chunk < kBlock / 32; ++chunk) {
                for (std::size_t position = 0; position < 8; ++position) {
                    // The folded number at 32-bit position p ends with byte 4p+3.
                    const std::uint64_t weight = power(m, kBlock - 1 - (chunk * 32 + 4 * position + 3));
                    hi[lane][chunk][position] = static_cast<std::uint32_t>(weight >> 32);
                    (position % 2 == 0 ? lo_even : lo_odd)[lane][chunk][position / 2] = weight & 0xFFFFFFFFu;
                }
            }
        }
    }
};

const BlockTables& block_tables() {
    static const BlockTables tables;
    return tables;
}

__attribute__((target("avx2"))) std::uint64_t horizontal_sum(__m256i v) {
    const __m128i both = _mm_add_epi64(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    return static_cast<std::uint64_t>(_mm_cvtsi128_si64(both)) + static_cast<std::uint64_t>(_mm_extract_epi64(both, 1));
}

__attribute__((target("avx2"))) std::uint32_t horizontal_sum_32(__m256i v) {
    __m128i sum = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0x4E));
    sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0xB1));
    return static_cast<std::uint32_t>(_mm_cvtsi128_si32(sum));
}

// Mixes whole blocks; `blocks` * kBlock bytes.
__attribute__((target("avx2"))) void mix_blocks_avx2(const unsigned char* bytes, std::size_t blocks,
                                                     std::uint64_t lanes[4]) {
    const BlockTables& t = block_tables();
    const __m256i flip = _mm256_set1_epi8(static_cast<char>(0x80));
    __m256i pair_weights[4], quad_weights[4];
    for (int lane = 0; lane < 4; ++lane) {
        const auto m = static_cast<std::int16_t>(kMultipliers[lane]);
        pair_weights[lane] = _mm256_set1_epi16(static_cast<std::int16_t>(1 << 8 | m));         // bytes (m, 1)
        quad_weights[lane] = _mm256_set1_epi32(static_cast<std::int32_t>(1 << 16 | (m * m)));  // (m^2, 1)
    }
    for (std::size_t block = 0; block < blocks; ++block, bytes += kBlock) {
        __m256i lo[4], hi[4];
        for (int lane = 0; lane < 4; ++lane) lo[lane] = hi[lane] = _mm256_setzero_si256();
        for (std::size_t chunk = 0; chunk < kBlock / 32; ++chunk) {
            const __m256i data =
                _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + chunk * 32)), flip);
#pragma GCC unroll 4
            for (int lane = 0; lane < 4; ++lane) {
                const __m256i folded =
                    _mm256_madd_epi16(_mm256_maddubs_epi16(data, pair_weights[lane]), quad_weights[lane]);
                const auto* even = reinterpret_cast<const __m256i*>(t.lo_even[lane][chunk]);
                const auto* odd = reinterpret_cast<const __m256i*>(t.lo_odd[lane][chunk]);
                const auto* high = reinterpret_cast<const __m256i*>(t.hi[lane][chunk]);
                lo[lane] = _mm256_add_epi64(
                    lo[lane],
                    _mm256_add_epi64(_mm256_mul_epu32(folded, _mm256_load_si256(even)),
                                     _mm256_mul_epu32(_mm256_srli_epi64(folded, 32), _mm256_load_si256(odd))));
                hi[lane] = _mm256_add_epi32(hi[lane], _mm256_mullo_epi32(folded, _mm256_load_si256(high)));
            }
        }
        for (int lane = 0; lane < 4; ++lane) {
            const std::uint64_t sum = horizontal_sum(lo[lane]) +
                                      (static_cast<std::uint64_t>(horizontal_sum_32(hi[lane])) << 32) - t.bias[lane];
            lanes[lane] = lanes[lane] * t.block_power[lane] + sum;
        }
    }
}

bool has_avx2() {
    static const bool supported = __builtin_cpu_supports("avx2");
    return supported;
}

// The wide form works on 64-byte chunks. In each 64-bit slot j of a chunk it folds the slot's
// eight signed bytes exactly into w_j = sum_t v_(8j+t) m^(7-t) (pairs with weights (m, 1),
// quads with (m^2, 1), then quad_even m^4 + quad_odd in 64 bits, all from the signed bytes, so
// no bias is taken back). Each slot runs a polynomial of its own over the chunks,
// acc_j = m^64 acc_j + w_j, and the slots are joined at the end with the weights m^(8(7-j)).
// Two accumulators per lane, for the even and the odd chunks (step m^128), keep the 64-bit
// multiplies' latency off the critical path.
struct WideConstants {
    std::uint64_t quad_power[4];   // m^4
    std::uint64_t chunk_power[4];  // m^64
    std::uint64_t pair_power[4];   // m^128
    alignas(64) std::uint64_t slot_weights[4][8];

    WideConstants() {
        for (int lane = 0; lane < 4; ++lane) {
            const std::uint64_t m = kMultipliers[lane];
            quad_power[lane] = power(m, 4);
            chunk_power[lane] = power(m, 64);
            pair_power[lane] = power(m, 128);
            for (int slot = 0; slot < 8; ++slot) slot_weights[lane][slot] = power(m, 8 * (7 - slot));
        }
    }
};

const WideConstants& wide_constants() {
    static const WideConstants constants;
    return constants;
}

#define QUELT_HASH_AVX512_TARGET __attribute__((target("avx512f,avx512bw,avx512dq")))

QUELT_HASH_AVX512_TARGET inline __m512i fold_slots(__m512i data, __m512i pair_weights, __m512i quad_weights,
                                                   __m512i quad_power) {
    const __m512i quads = _mm512_madd_epi16(_mm512_maddubs_epi16(pair_weights, data), quad_weights);
    return _mm512_add_epi64(_mm512_mul_epi32(quads, quad_power), _mm512_srai_epi64(quads, 32));
}

// Mixes whole chunks; `chunks` * 64 bytes.
QUELT_HASH_AVX512_TARGET void mix_chunks_avx512(const unsigned char* bytes, std::size_t chunks,
                                                std::uint64_t lanes[4]) {
    const WideConstants& k = wide_constants();
    __m512i pair_weights[4], quad_weights[4], quad_power[4], chunk_power[4], pair_power[4], even[4], odd[4];
#pragma GCC unroll 4
    for (int lane = 0; lane < 4; ++lane) {
        const auto m = static_cast<std::int16_t>(kMultipliers[lane]);
        pair_weights[lane] = _mm512_set1_epi16(static_cast<std::int16_t>(1 << 8 | m));         // bytes (m, 1)
        quad_weights[lane] = _mm512_set1_epi32(static_cast<std::int32_t>(1 << 16 | (m * m)));  // (m^2, 1)
        quad_power[lane] = _mm512_set1_epi64(static_cast<long long>(k.quad_power[lane]));
        chunk_power[lane] = _mm512_set1_epi64(static_cast<long long>(k.chunk_power[lane]));
        pair_power[lane] = _mm512_set1_epi64(static_cast<long long>(k.pair_power[lane]));
        even[lane] = odd[lane] = _mm512_setzero_si512();
    }
    const unsigned char* chunk = bytes;
    for (std::size_t left = chunks / 2; left != 0; --left, chunk += 128) {
        const __m512i first = _mm512_loadu_si512(chunk), second = _mm512_loadu_si512(chunk + 64);
#pragma GCC unroll 4
        for (int lane = 0; lane < 4; ++lane) {
            even[lane] = _mm512_add_epi64(_mm512_mullo_epi64(even[lane], pair_power[lane]),
                                          fold_slots(first, pair_weights[lane], quad_weights[lane], quad_power[lane]));
            odd[lane] = _mm512_add_epi64(_mm512_mullo_epi64(odd[lane], pair_power[lane]),
                                         fold_slots(second, pair_weights[lane], quad_weights[lane], quad_power[lane]));
        }
    }
    for (int lane = 0; lane < 4; ++lane) {
        __m512i slots = _mm512_add_epi64(_mm512_mullo_epi64(even[lane], chunk_power[lane]), odd[lane]);
        if (chunks % 2 != 0)
            slots = _mm512_add_epi64(
                _mm512_mullo_epi64(slots, chunk_power[lane]),
                fold_slots(_mm512_loadu_si512(chunk), pair_weights[lane], quad_weights[lane], quad_power[lane]));
        const __m512i weights = _mm512_load_si512(k.slot_weights[lane]);
        const auto sum = static_cast<std::uint64_t>(_mm512_reduce_add_epi64(_mm512_mullo_epi64(slots, weights)));
        lanes[lane] = lanes[lane] * power(kMultipliers[lane], chunks * 64) + sum;
    }
}

bool has_avx512() {
    static const bool supported =
        __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512dq");
    return supported;
}
#endif

bool available(MixKernel kernel) {
    switch (kernel) {
        case MixKernel::SERIAL: return true;
#ifdef QUELT_HASH_X86_VECTORS
        case MixKernel::AVX2: return has_avx2();
        case MixKernel::AVX512: return has_avx512();
#else
        case MixKernel::AVX2:
        case MixKernel::AVX512: return false;
#endif
    }
    return false;
}

MixKernel best_kernel() {
    static const MixKernel best = available(MixKernel::AVX512) ? MixKernel::AVX512
                                  : available(MixKernel::AVX2) ? MixKernel::AVX2
                                                               : MixKernel::SERIAL;
    return best;
}

// Mixes a run of bytes on this thread: whole blocks or chunks in vectors with `kernel`, the
// rest byte by byte.
void mix_run(MixKernel kernel, const unsigned char* bytes, std::size_t length, std::uint64_t lanes[4]) {
#ifdef QUELT_HASH_X86_VECTORS
    std::size_t vector_bytes = 0;
    if (kernel == MixKernel::AVX512) {
        vector_bytes = length / 64 * 64;
        if (vector_bytes != 0) mix_chunks_avx512(bytes, vector_bytes / 64, lanes);
    } else if (kernel == MixKernel::AVX2) {
        vector_bytes = length / kBlock * kBlock;
        if (vector_bytes != 0) mix_blocks_avx2(bytes, vector_bytes / kBlock, lanes);
    }
    bytes += vector_bytes;
    length -= vector_bytes;
#else
    (void)kernel;
#endif
    mix_serial(bytes, length, lanes);
}

// Large blocks are hashed in parts on several threads, each part from the zero state, and
// joined in order: h = m^length(part) h + part. A thread is worth waking for kThreadBytes; the
// parts are smaller, so that threads slowed by other work on their CPU take fewer of them.
constexpr std::size_t kThreadBytes = std::size_t{4} << 20;
constexpr std::size_t kPartBytes = std::size_t{1} << 20;

void mix_parallel(MixKernel kernel, const unsigned char* bytes, std::size_t length, std::uint64_t lanes[4]) {
    // Below two threads' worth, not even the CPU count is asked for.
    const std::size_t threads = length < 2 * kThreadBytes ? 1 : parts_for(length, kThreadBytes);
    if (threads < 2) {
        mix_run(kernel, bytes, length, lanes);
        return;
    }
    const std::size_t parts = std::max(threads, length / kPartBytes);
    const std::size_t part_length = (length / parts) / kBlock * kBlock;
    const auto size_of = [&](std::size_t i) { return i + 1 == parts ? length - i * part_length : part_length; };
    std::vector<std::array<std::uint64_t, 4>> sums(parts, std::array<std::uint64_t, 4>{0, 0, 0, 0});
    run_parts(
        parts, [&](std::size_t i) { mix_run(kernel, bytes + i * part_length, size_of(i), sums[i].data()); }, threads);
    std::uint64_t part_power[4];
    for (int lane = 0; lane < 4; ++lane) part_power[lane] = power(kMultipliers[lane], part_length);
    for (std::size_t i = 0; i + 1 < parts; ++i)
        for (int lane = 0; lane < 4; ++lane) lanes[lane] = lanes[lane] * part_power[lane] + sums[i][lane];
    for (int lane = 0; lane < 4; ++lane)
        lanes[lane] = lanes[lane] * power(kMultipliers[lane], size_of(parts - 1)) + sums[parts - 1][lane];
}

}  // namespace

bool mix_kernel_available(MixKernel kernel) { return available(kernel); }

void mix_data_with(MixKernel kernel, const void* data, std::size_t length, QueltHash& hash) {
    std::uint64_t lanes[4] = {u(hash.a), u(hash.b), u(hash.c), u(hash.d)};
    mix_parallel(kernel, static_cast<const unsigned char*>(data), length, lanes);
    hash = QueltHash(s(lanes[0]), s(lanes[1]), s(lanes[2]), s(lanes[3]));
}

void mixDataIntoHash(const void* data, std::size_t length, QueltHash& hash) {
    mix_data_with(best_kernel(), data, length, hash);
}

void QueltHash::mix_into_hash(QueltHash& accumulator) const {
    unsigned char bytes[32];
    const std::uint64_t lanes[4] = {u(a), u(b), u(c), u(d)};
    for (int lane = 0; lane < 4; ++lane)
        for (int k = 0; k < 8; ++k) bytes[lane * 8 + k] = static_cast<unsigned char>(lanes[lane] >> (8 * k));
    mixDataIntoHash(bytes, sizeof bytes, accumulator);
}

void QueltHash::mix_string_into_hash(QueltHash& hash, std::string text) {
    // Mixing is a stream: the characters' hashes written one after the other and mixed in one
    // call give what mixing each in turn gives, at the speed of the vector kernels.
    constexpr std::size_t kCharacters = 256;
    unsigned char bytes[kCharacters * 32];
    for (std::size_t begin = 0; begin < text.size(); begin += kCharacters) {
        const std::size_t count = std::min(kCharacters, text.size() - begin);
        for (std::size_t i = 0; i < count; ++i) {
            const QueltHash& h = character_hash(text[begin + i]);
            const std::uint64_t lanes[4] = {u(h.a), u(h.b), u(h.c), u(h.d)};
            for (int lane = 0; lane < 4; ++lane)
                for (int k = 0; k < 8; ++k)
                    bytes[i * 32 + lane * 8 + k] = static_cast<unsigned char>(lanes[lane] >> (8 * k));
        }
        mixDataIntoHash(bytes, count * 32, hash);
    }
}

void QueltHash::mix_float_into_hash(QueltHash& hash, float value) {
    std::uint32_t pattern;
    std::memcpy(&pattern, &value, sizeof pattern);
    unsigned char bytes[4];
    for (int k = 0; k < 4; ++k) bytes[k] = static_cast<unsigned char>(pattern >> (8 * k));
    mixDataIntoHash(bytes, sizeof bytes, hash);
}

std::int64_t QueltHash::to_long_long() const { return s(u(a) + u(b) + u(c) + u(d) + 0x7FFFFFFFFFFFFFD5ull); }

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
