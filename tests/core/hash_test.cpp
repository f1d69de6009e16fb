// QueltHash: every worked value and edge case of the hash arithmetic, through the umbrella header.
#include "quelt/core/hash.hpp"

#include "core/hash_kernels.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using quelt::ml_core::mixDataIntoHash;
using quelt::ml_core::MixKernel;
using quelt::ml_core::QueltHash;

// As an unsigned lane this is 2^64-1, all bits set.
constexpr std::int64_t kMinusOne = -1;

// Takes the start state by value, mixes into that copy and returns it, so a case can be written as
// one expression. An empty vector may pass a null pointer along with length 0, which mixing must
// accept.
QueltHash mixed(std::vector<unsigned char> bytes, QueltHash start = QueltHash()) {
    mixDataIntoHash(bytes.data(), bytes.size(), start);
    return start;
}

// Compares the lanes one at a time instead of using the hash's own operator==, so a failure names
// the lane and the check does not depend on that operator.
void expect_lanes(const QueltHash& hash, std::int64_t a, std::int64_t b, std::int64_t c, std::int64_t d) {
    EXPECT_EQ(hash.a, a);
    EXPECT_EQ(hash.b, b);
    EXPECT_EQ(hash.c, c);
    EXPECT_EQ(hash.d, d);
}

TEST(QueltHash, ConstructedLanes) {
    struct Case {
        const char* what;
        QueltHash hash;
        std::int64_t a, b, c, d;
    };
    // The mixing rows can be worked by hand: each byte multiplies the lane and is then added. For
    // "abc" lane a goes 97, then 97 * 31 + 98 = 3105, then 3105 * 31 + 99 = 96354. The byte 0xFF
    // is read as -1, so from zero each lane becomes 0 - 1.
    const Case cases[] = {
        {"default", QueltHash(), 0, 0, 0, 0},
        {"lanes as passed", QueltHash(1, -2, 3, -4), 1, -2, 3, -4},
        {"seed 0: first four mt19937 outputs", QueltHash(0), 2357136044, 2546248239, 3071714933, 3626093760},
        {"seed 5489 (the mt19937 default seed)", QueltHash(5489), 3499211612, 581869302, 3890346734, 3586334585},
        {"text abc: FNV-1a 0xE71FA2190541574B, seed 0x0541574B", QueltHash(std::string("abc")), 789816508, 1458431223,
         3344262801, 1198457778},
        {"text abc equals seed 88168267", QueltHash(88168267), 789816508, 1458431223, 3344262801, 1198457778},
        {"empty text seeds with 0x84222325", QueltHash(std::string()), QueltHash(static_cast<int>(0x84222325u)).a,
         QueltHash(static_cast<int>(0x84222325u)).b, QueltHash(static_cast<int>(0x84222325u)).c,
         QueltHash(static_cast<int>(0x84222325u)).d},
        {"mix abc into default", mixed({'a', 'b', 'c'}), 96354, 218978, 343538, 777158},
        {"mix 0xFF into default: all lanes 2^64-1", mixed({0xFF}), kMinusOne, kMinusOne, kMinusOne, kMinusOne},
        {"mix 0x80 adds -128 to each multiplied lane", mixed({0x80}, QueltHash(1, 1, 1, 1)), 31 - 128, 47 - 128,
         59 - 128, 89 - 128},
        {"mix nothing leaves the hash unchanged", mixed({}, QueltHash(7, 8, 9, 10)), 7, 8, 9, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        expect_lanes(c.hash, c.a, c.b, c.c, c.d);
    }
}

// The plain form of mixing: one byte at a time, read signed.
QueltHash mixed_byte_by_byte(const unsigned char* bytes, std::size_t length, QueltHash start) {
    // The arithmetic is done on unsigned values because the lanes are meant to wrap modulo 2^64,
    // and signed overflow would be undefined behaviour.
    std::uint64_t a = static_cast<std::uint64_t>(start.a), b = static_cast<std::uint64_t>(start.b);
    std::uint64_t c = static_cast<std::uint64_t>(start.c), d = static_cast<std::uint64_t>(start.d);
    for (std::size_t i = 0; i < length; ++i) {
        // The order of the casts matters: signed char first, so that 0x80 becomes -128 and is
        // sign-extended to 2^64 - 128. Widening the unsigned byte directly would add 128 instead.
        const auto v = static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<signed char>(bytes[i])));
        a = a * 31 + v, b = b * 47 + v, c = c * 59 + v, d = d * 89 + v;
    }
    return QueltHash(static_cast<std::int64_t>(a), static_cast<std::int64_t>(b), static_cast<std::int64_t>(c),
                     static_cast<std::int64_t>(d));
}

// Blocks of every length class (below, at and around the internal block, chunk and part sizes,
// large enough to be hashed in parts on several threads), at unaligned addresses, from non-zero
// states, with random bytes and with the extreme byte values; through mixDataIntoHash and
// through every vector form this processor runs.
TEST(QueltHash, LongBlocksMatchTheByteSerialForm) {
    // The constant fills push the sums of a vector form as far as they go in one direction: 0x80
    // is the smallest signed byte, 0x7F the largest, and 0xFF is -1.
    enum class Fill { RANDOM, ALL_FF, ALL_80, ALL_7F };
    struct Case {
        const char* what;
        std::size_t length;
        // Bytes skipped at the front of the storage, which shifts the block's address.
        std::size_t offset;
        Fill fill;
    };
    const Case cases[] = {
        {"31 random bytes", 31, 0, Fill::RANDOM},
        {"64 random bytes (one chunk)", 64, 0, Fill::RANDOM},
        {"130 random bytes, offset 1 (two chunks)", 130, 1, Fill::RANDOM},
        {"511 random bytes", 511, 1, Fill::RANDOM},
        {"512 random bytes", 512, 0, Fill::RANDOM},
        {"513 random bytes, offset 3", 513, 3, Fill::RANDOM},
        {"4000 random bytes, offset 7", 4000, 7, Fill::RANDOM},
        {"1 MiB + 5 random bytes", (1u << 20) + 5, 1, Fill::RANDOM},
        {"64 KiB of 0xFF", 1u << 16, 0, Fill::ALL_FF},
        {"64 KiB of 0x80", 1u << 16, 2, Fill::ALL_80},
        {"64 KiB of 0x7F", 1u << 16, 0, Fill::ALL_7F},
        {"9 MiB + 333 random bytes (two parts)", (9u << 20) + 333, 5, Fill::RANDOM},
        {"40 MiB + 1 random bytes (several parts)", (40u << 20) + 1, 0, Fill::RANDOM},
        {"40 MiB of 0x80 (several parts)", 40u << 20, 1, Fill::ALL_80},
    };
    // One generator with a fixed seed serves all the cases, so runs repeat exactly, but adding or
    // moving a random case changes the bytes of those after it.
    std::mt19937_64 random(42);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The extra offset bytes keep the shifted block at its full length inside the vector.
        std::vector<unsigned char> storage(c.length + c.offset);
        for (unsigned char& byte : storage) {
            switch (c.fill) {
                case Fill::RANDOM: byte = static_cast<unsigned char>(random()); break;
                case Fill::ALL_FF: byte = 0xFF; break;
                case Fill::ALL_80: byte = 0x80; break;
                case Fill::ALL_7F: byte = 0x7F; break;
            }
        }
        const unsigned char* bytes = storage.data() + c.offset;
        // The second start state is needed because a zero one hides mistakes: after n bytes the
        // start contributes start * 31^n to lane a, and that term vanishes when the start is zero.
        for (const QueltHash& start : {QueltHash(), QueltHash(-5, 17, kMinusOne, 123456789)}) {
            const QueltHash expected = mixed_byte_by_byte(bytes, c.length, start);
            QueltHash hash = start;
            mixDataIntoHash(bytes, c.length, hash);
            EXPECT_EQ(hash, expected);
            for (const MixKernel kernel : {MixKernel::SERIAL, MixKernel::AVX2, MixKernel::AVX512}) {
                // A processor without the instructions cannot run the kernel, so the form is
                // skipped there and the test covers fewer forms on such a machine.
                if (!quelt::ml_core::mix_kernel_available(kernel)) continue;
                SCOPED_TRACE(static_cast<int>(kernel));
                // Mixing changes the hash in place, so each kernel gets a fresh copy of the start
                // state.
                QueltHash by_kernel = start;
                quelt::ml_core::mix_data_with(kernel, bytes, c.length, by_kernel);
                EXPECT_EQ(by_kernel, expected);
            }
        }
    }
}

TEST(QueltHash, SeededLanesAreNeverNegative) {
    for (int seed : {-1, std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), 12345}) {
        SCOPED_TRACE(seed);
        const QueltHash hash(seed);
        // Each seeded lane is one 32-bit generator output widened to 64 bits, which gives the
        // range 0 to 2^32 - 1 even when the seed is negative.
        for (std::int64_t lane : {hash.a, hash.b, hash.c, hash.d}) {
            EXPECT_GE(lane, 0);
            EXPECT_LE(lane, 4294967295LL);
        }
        EXPECT_EQ(hash, QueltHash(seed));
    }
    // A negative seed seeds with its 32-bit pattern.
    EXPECT_EQ(QueltHash(-1), QueltHash(static_cast<int>(4294967295u)));
}

// The seeded constructor computes only the generator's first four outputs; the standard
// generator itself is the reference.
TEST(QueltHash, SeededMatchesTheStandardGenerator) {
    // The list joins the limits of int, two seeds used in the tables above, the range around zero
    // that covers the character values, and 2000 scattered seeds that are the same on each run.
    std::vector<int> seeds = {
        0, 1, -1, 5489, 88168267, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()};
    for (int seed = -300; seed < 300; ++seed) seeds.push_back(seed);
    std::mt19937 pick(12345);
    for (int i = 0; i < 2000; ++i) seeds.push_back(static_cast<int>(pick()));
    for (int seed : seeds) {
        std::mt19937 reference(static_cast<std::uint32_t>(seed));
        // The declarators of one declaration are evaluated from left to right, so a gets the first
        // output and d the fourth. Four calls placed directly in the constructor's argument list
        // would have no fixed order.
        const std::int64_t a = reference(), b = reference(), c = reference(), d = reference();
        ASSERT_EQ(QueltHash(seed), QueltHash(a, b, c, d)) << "seed " << seed;
    }
    // Every character value, as text mixing uses them.
    for (int value = -128; value < 128; ++value) {
        const char text[1] = {static_cast<char>(value)};
        QueltHash by_text, by_seed;
        // The explicit length keeps the character of value 0, which would otherwise end the text.
        QueltHash::mix_string_into_hash(by_text, std::string(text, 1));
        QueltHash(value).mix_into_hash(by_seed);
        ASSERT_EQ(by_text, by_seed) << "character " << value;
    }
}

// A text is mixed in pieces; each character still enters as the hash seeded with its signed
// value, whatever the text's length and the pieces' boundaries.
TEST(QueltHash, TextMixesEachCharacterInTurn) {
    std::mt19937 pick(11);
    // The lengths lie just below, at and just above 256, and 700 goes past twice that, so a
    // character lost or repeated at such a boundary shows.
    for (const std::size_t length :
         {std::size_t{1}, std::size_t{255}, std::size_t{256}, std::size_t{257}, std::size_t{700}}) {
        SCOPED_TRACE(length);
        std::string text(length, '\0');
        for (char& ch : text) ch = static_cast<char>(pick());
        // The local name mixed hides the helper function of the same name inside this loop.
        QueltHash mixed(1, 2, 3, 4), expected(1, 2, 3, 4);
        QueltHash::mix_string_into_hash(mixed, text);
        // The cast to signed char fixes the value where plain char is unsigned: the byte 0xE9 must
        // seed with -23, not 233.
        for (const char ch : text) QueltHash(static_cast<int>(static_cast<signed char>(ch))).mix_into_hash(expected);
        EXPECT_EQ(mixed, expected);
    }
}

TEST(QueltHash, TextConstructorHashesEveryByte) {
    // Embedded zero bytes take part.
    EXPECT_NE(QueltHash(std::string("a\0b", 3)), QueltHash(std::string("a")));
    EXPECT_NE(QueltHash(std::string("abc")), QueltHash(std::string("abd")));
}

TEST(QueltHash, FoldedValues) {
    struct Case {
        const char* what;
        QueltHash hash;
        std::int64_t long_long;
        int width;
        std::string hex;
    };
    // The expected numbers equal the sum of the four lanes, minus 43, plus 2^63, wrapped to 64
    // bits. The default hash gives 2^63 - 43 = 9223372036854775765, and (43, 0, 0, 5) gives kMin +
    // 5.
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    const Case cases[] = {
        {"default, width 8", QueltHash(), 9223372036854775765LL, 8, "ffffffd5"},
        {"default, width 32", QueltHash(), 9223372036854775765LL, 32, std::string(24, '0') + "ffffffd5"},
        {"default, width 0 adds nothing", QueltHash(), 9223372036854775765LL, 0, "ffffffd5"},
        {"default, width 4 cuts nothing", QueltHash(), 9223372036854775765LL, 4, "ffffffd5"},
        {"default, negative width", QueltHash(), 9223372036854775765LL, -3, "ffffffd5"},
        {"wraps to -43", QueltHash(9223372036854775807LL, 1, 0, 0), -43, 8, "ffffffd5"},
        {"no leading zeros", QueltHash(43, 0, 0, 5), kMin + 5, 0, "5"},
        {"width pads a short value", QueltHash(43, 0, 0, 0x1a), kMin + 0x1a, 32, std::string(30, '0') + "1a"},
        {"value zero", QueltHash(43, 0, 0, 0), kMin, 0, "0"},
        {"value zero, width 3", QueltHash(43, 0, 0, 0), kMin, 3, "000"},
        {"all lanes -1", QueltHash(kMinusOne, kMinusOne, kMinusOne, kMinusOne), 9223372036854775761LL, 8, "ffffffd1"},
        {"bits above 32 do not reach the hex text", QueltHash(0x100000000LL, 0, 0, 0), kMin + 4294967253LL, 8,
         "ffffffd5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QueltHash hash = c.hash;
        EXPECT_EQ(hash.to_long_long(), c.long_long);
        // The hex text shows the low 32 bits of the same folded value, -43 being ffffffd5. The
        // width is only a minimum: shorter texts get zeros in front, longer ones are not cut.
        EXPECT_EQ(hash.to_hex(c.width), c.hex);
    }
}

// Each lane ends with a newline, the last one included.
TEST(QueltHash, PrintGivesUnsignedLanes) {
    EXPECT_EQ(QueltHash().print(), "0\n0\n0\n0\n");
    EXPECT_EQ(QueltHash(-1, 1, kMinusOne, 42).print(), "18446744073709551615\n1\n18446744073709551615\n42\n");
}

TEST(QueltHash, OrderingIsUnsignedLaneByLane) {
    struct Case {
        const char* what;
        QueltHash smaller, larger;
    };
    // Each pair isolates one lane, and the later lanes often point the other way, so a comparison
    // that went on past the deciding lane would fail. Read unsigned, the smallest int64 is 2^63
    // and so sorts above 0.
    const Case cases[] = {
        {"a decides; -1 sorts after 1", QueltHash(1, 0, 0, 0), QueltHash(-1, 0, 0, 0)},
        {"b decides when a is equal", QueltHash(5, 1, 9, 9), QueltHash(5, 2, 0, 0)},
        {"c decides", QueltHash(5, 5, 0, 9), QueltHash(5, 5, kMinusOne, 0)},
        {"d decides", QueltHash(5, 5, 5, 0), QueltHash(5, 5, 5, std::numeric_limits<std::int64_t>::min())},
        {"a beats later lanes", QueltHash(0, kMinusOne, kMinusOne, kMinusOne), QueltHash(1, 0, 0, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(c.smaller < c.larger);
        // Checked in both directions, and below for equal hashes, because ordered containers need
        // a strict ordering.
        EXPECT_FALSE(c.larger < c.smaller);
        EXPECT_NE(c.smaller, c.larger);
    }
    const QueltHash same(3, -4, 5, -6);
    EXPECT_FALSE(same < QueltHash(3, -4, 5, -6));
    EXPECT_EQ(same, QueltHash(3, -4, 5, -6));
}

TEST(QueltHash, MixingHashesAndTexts) {
    // mix_into_hash feeds a, b, c, d, each least significant byte first.
    const QueltHash source(0x0807060504030201LL, 0, -1, 0x10);
    // The expected byte stream is spelled out lane by lane: eight ascending bytes for a, eight
    // zeros for b, eight 0xFF for c = -1, and 0x10 followed by seven zeros for d.
    std::vector<unsigned char> bytes = {1, 2, 3, 4, 5, 6, 7, 8};
    bytes.insert(bytes.end(), 8, 0);
    bytes.insert(bytes.end(), 8, 0xFF);
    bytes.insert(bytes.end(), {0x10, 0, 0, 0, 0, 0, 0, 0});
    QueltHash accumulator(11, 12, 13, 14);
    source.mix_into_hash(accumulator);
    EXPECT_EQ(accumulator, mixed(bytes, QueltHash(11, 12, 13, 14)));
    EXPECT_EQ(source, QueltHash(0x0807060504030201LL, 0, -1, 0x10));

    // Not commutative.
    QueltHash first_zero, first_one;
    QueltHash(0).mix_into_hash(first_zero);
    QueltHash(1).mix_into_hash(first_zero);
    QueltHash(1).mix_into_hash(first_one);
    QueltHash(0).mix_into_hash(first_one);
    EXPECT_NE(first_zero, first_one);

    // A text is mixed character by character, each as the hash seeded with its signed value.
    QueltHash text_a(1, 2, 3, 4), seeded_97(1, 2, 3, 4);
    QueltHash::mix_string_into_hash(text_a, "a");
    QueltHash(97).mix_into_hash(seeded_97);
    EXPECT_EQ(text_a, seeded_97);

    // The byte 0xE9 is 233 unsigned and 233 - 256 = -23 signed. The number 4294967273 is 2^32 -
    // 23, the same 32-bit pattern, so the three hashes must agree.
    QueltHash text_e9, seeded_minus_23, seeded_pattern;
    QueltHash::mix_string_into_hash(text_e9, "\xE9");
    QueltHash(-23).mix_into_hash(seeded_minus_23);
    QueltHash(static_cast<int>(4294967273u)).mix_into_hash(seeded_pattern);
    EXPECT_EQ(text_e9, seeded_minus_23);
    EXPECT_EQ(text_e9, seeded_pattern);

    QueltHash text_ab, chars_ab;
    QueltHash::mix_string_into_hash(text_ab, "ab");
    QueltHash('a').mix_into_hash(chars_ab);
    QueltHash('b').mix_into_hash(chars_ab);
    EXPECT_EQ(text_ab, chars_ab);

    // With no characters there is nothing to mix, so the accumulator keeps its value.
    QueltHash empty_text(9, 8, 7, 6);
    QueltHash::mix_string_into_hash(empty_text, "");
    EXPECT_EQ(empty_text, QueltHash(9, 8, 7, 6));
}

TEST(QueltHash, MixingFloats) {
    struct Case {
        float value;
        std::vector<unsigned char> bytes;  // IEEE-754 pattern, least significant byte first
    };
    const Case cases[] = {
        {1.0f, {0x00, 0x00, 0x80, 0x3F}},
        {-0.0f, {0x00, 0x00, 0x00, 0x80}},
        {0.0f, {0x00, 0x00, 0x00, 0x00}},
        {-2.5f, {0x00, 0x00, 0x20, 0xC0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        QueltHash hash(3, 3, 3, 3);
        // The float enters through its bit pattern, not its numeric value: 1.0f is 0x3F800000, fed
        // as 00 00 80 3F.
        QueltHash::mix_float_into_hash(hash, c.value);
        EXPECT_EQ(hash, mixed(c.bytes, QueltHash(3, 3, 3, 3)));
    }
    QueltHash plus_zero, minus_zero;
    QueltHash::mix_float_into_hash(plus_zero, 0.0f);
    QueltHash::mix_float_into_hash(minus_zero, -0.0f);
    // The two zeros compare equal as floats but differ in the sign bit. From a zero hash, 0.0f
    // leaves the lanes at 0, while the last byte 0x80 of -0.0f makes each of them -128.
    EXPECT_NE(plus_zero, minus_zero);
}

}  // namespace
