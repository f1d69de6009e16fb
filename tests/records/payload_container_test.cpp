// The payload container: round trips, the keystream, the magic numbers, and refusal of
// damaged or hostile input without a crash and without touching the caller's bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "binary_file_header.pb.h"
#include "records/payload_container.hpp"
#include "records/sha256.hpp"
#include "quelt/logging.hpp"

namespace {

using namespace quelt::payload;

// Runs containers through the code from two sides: encode_with_key followed by decode_with_key,
// and containers put together piece by piece by handmade_container, which can carry header values
// the encoder would not write. A container is four magic numbers in the clear (16 bytes), a
// four-byte header length masked with key bytes, the scrambled header, and the scrambled block of
// padding, payload and padding. The calls work in place on the caller's vector, so a test of a
// refusal copies the bytes first and compares them afterwards. Inputs come from fixed seeds.
const std::string kKeyText = "0123456789abcdefABCDEF!#$%&()*+,";
const std::string kOtherKeyText = "ZYXWVUTSRQPONMLKJIHGFEDCBA987654";

// The result of make_key is dereferenced unchecked, so pass only a text of the accepted length, 32
// characters as in both constants above.
PayloadKey key_of(const std::string& text) { return *make_key(text); }

// The C++ standard fixes the output sequence of mt19937, so the same n and seed give the same
// bytes on every platform.
std::vector<char> random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 generator(seed);
    std::vector<char> bytes(n);
    for (auto& b : bytes) b = static_cast<char>(generator() & 0xffu);
    return bytes;
}

// Reads word i (a count of words, not bytes) as little-endian. The loop runs from byte 7 down, so
// byte 0 ends lowest: 01 02 followed by zeros gives 0x0201. Without the cast to unsigned char, a
// negative char would be sign-extended and set all the higher bits. The vector must hold at least
// 8 * i + 8 bytes.
std::uint64_t word_at(const std::vector<char>& bytes, std::size_t i) {
    std::uint64_t v = 0;
    for (int b = 7; b >= 0; --b) v = (v << 8) | static_cast<unsigned char>(bytes[8 * i + b]);
    return v;
}

// Word j (0 to 3) of the 32-byte key, in the same byte order as word_at, so that the two can be
// compared directly.
std::uint64_t key_word(const PayloadKey& key, int j) {
    std::uint64_t v = 0;
    for (int b = 7; b >= 0; --b) v = (v << 8) | key[8 * j + b];
    return v;
}

// A container whose header is given by the test, for input a writer would never make.
std::vector<char> handmade_container(const PayloadHeaderMessage& header, const std::vector<char>& block,
                                     const PayloadKey& key,
                                     std::optional<std::int32_t> length_override = std::nullopt) {
    // The fixed seed gives a prefix that passes the magic number check, so a refusal of such a
    // container comes from a later stage.
    std::vector<char> out = to_byte_vector(make_magic_numbers(7, false));
    std::string header_bytes = header.SerializeAsString();
    // With an override the field claims a length other than that of the header bytes that follow,
    // negative values included.
    const std::int32_t length = length_override.value_or(static_cast<std::int32_t>(header_bytes.size()));
    char field[4];
    // The length goes out lowest byte first, each byte masked with key bytes 0 to 3. Converting to
    // unsigned before the shift keeps negative lengths well defined: -1 becomes four ff bytes
    // before masking.
    for (int b = 0; b < 4; ++b)
        field[b] = static_cast<char>(((static_cast<std::uint32_t>(length) >> (8 * b)) & 0xffu) ^ key[b]);
    out.insert(out.end(), field, field + 4);
    // Header and block are scrambled in separate calls, because each starts the keystream afresh.
    // One call over both joined together would give the block other bytes.
    scramble(header_bytes.data(), header_bytes.size(), key);
    out.insert(out.end(), header_bytes.begin(), header_bytes.end());
    std::vector<char> scrambled_block = block;
    scramble(scrambled_block.data(), scrambled_block.size(), key);
    out.insert(out.end(), scrambled_block.begin(), scrambled_block.end());
    return out;
}

// Starts from make_header so that the fields not set here keep what the library itself fills in.
// The padding is the number of bytes on each side of the payload, so the block must hold
// payload_size + 2 * padding bytes.
PayloadHeaderMessage valid_header(std::uint64_t payload_size, std::uint32_t padding) {
    PayloadHeaderMessage header = make_header(false);
    header.set_payload_size(payload_size);
    header.set_before_after_add(padding);
    return header;
}

// The digest that seals a model payload, on the published test vectors and on lengths around
// the block and padding boundaries (55, 56 and 64 bytes need one or two closing blocks).
TEST(PayloadDigest, IsSha256) {
    struct Vector {
        std::string data;
        const char* digest;
    };
    // SHA-256 padding adds at least nine bytes, a marker and an eight-byte length. 55 + 9 = 64
    // just fills one block, the 56-byte text needs 65 and spills into a second, and 64 bytes need
    // a whole extra block.
    const std::vector<Vector> vectors = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Vector& v : vectors) {
        SCOPED_TRACE(v.data.size());
        EXPECT_EQ(quelt::payload::sha256_hex(v.data.data(), v.data.size()), v.digest);
    }
}

TEST(Scrambler, KeystreamIsTheKeyTableWithRunningSums) {
    const PayloadKey key = key_of(kKeyText);
    // Scrambling is an exclusive or, so zero bytes come out as the keystream itself. Forty words
    // run past the 32-entry table into its second pass, and the five extra bytes expose the tail
    // rule.
    std::vector<char> zeros(8 * 40 + 5, 0);
    scramble(zeros.data(), zeros.size(), key);
    std::uint64_t k[4];
    for (int j = 0; j < 4; ++j) k[j] = key_word(key, j);
    // Word 0: the table as built (entry 0 is the complement of K0).
    EXPECT_EQ(word_at(zeros, 0), ~k[0]);
    // Words 1..31: the first running sums (64-bit wrap-around).
    std::uint64_t table[32];
    // Entry m takes key word m % 4, plain at odd m and complemented at even m: entry 5 is k[1],
    // entry 6 is ~k[2].
    for (int m = 0; m < 32; ++m) table[m] = (m % 2 == 1) ? k[m % 4] : ~k[m % 4];
    // The sums are built in place and in ascending order, since each step needs the finished sum
    // before it: table[2] becomes ~k[0] + k[1] + ~k[2]. Entry 0 has no predecessor and stays as
    // built.
    for (int m = 1; m < 32; ++m) table[m] += table[m - 1];
    EXPECT_EQ(word_at(zeros, 1), table[1]);
    EXPECT_EQ(word_at(zeros, 31), table[31]);
    // Word 32: the unchanged first entry.
    EXPECT_EQ(word_at(zeros, 32), ~k[0]);
    // The tail after the last whole word: key bytes 0 onward.
    for (int t = 0; t < 5; ++t) EXPECT_EQ(static_cast<unsigned char>(zeros[320 + t]), key[t]);
}

TEST(Scrambler, TwiceRestoresEveryLength) {
    const PayloadKey key = key_of(kKeyText);
    // The lengths sit around the two boundaries of the keystream: 8 bytes is one word, 256 bytes
    // is one pass over the 32-word table. 4096 bytes make sixteen passes.
    for (std::size_t n : {0u, 1u, 7u, 8u, 9u, 255u, 256u, 257u, 4096u}) {
        const auto original = random_bytes(n, static_cast<unsigned>(n));
        auto bytes = original;
        scramble(bytes.data(), bytes.size(), key);
        // An empty buffer cannot change, so a visible difference is asked for only once there is a
        // whole word to scramble.
        if (n >= 8) {
            EXPECT_NE(bytes, original) << n;
        }
        scramble(bytes.data(), bytes.size(), key);
        EXPECT_EQ(bytes, original) << n;
    }
}

TEST(MagicNumbers, WrittenSetsPassInAnyOrder) {
    for (std::uint32_t seed = 0; seed < 200; ++seed) {
        for (bool deterministic : {false, true}) {
            auto numbers = make_magic_numbers(seed, deterministic);
            ASSERT_EQ(numbers.size(), 4u);
            // The bound keeps every number positive when it is read as a signed 32-bit integer.
            for (auto n : numbers) EXPECT_LT(n, 0x7fffffffu);
            EXPECT_TRUE(check_magic_numbers(numbers));
            // Reversing moves every number to another position, so a check that expected a certain
            // base at a certain place would fail here.
            std::reverse(numbers.begin(), numbers.end());
            EXPECT_TRUE(check_magic_numbers(numbers));
        }
    }
    // In deterministic mode the seed has no influence.
    EXPECT_EQ(make_magic_numbers(1, true), make_magic_numbers(2, true));
}

TEST(MagicNumbers, Refusals) {
    const auto good = make_magic_numbers(3, true);
    auto with_zero = good;
    // Zero is divisible by every base, so a test of remainders alone would accept it.
    with_zero[2] = 0;
    auto same_base_twice = good;
    same_base_twice[1] = good[0];  // a multiple of the first base only, twice
    // Three and five numbers show that the count itself is checked: the five still contain the
    // complete good set.
    auto three = good;
    three.pop_back();
    auto five = good;
    five.push_back(good[0]);
    for (const auto& numbers : {with_zero, same_base_twice, three, five}) EXPECT_FALSE(check_magic_numbers(numbers));
}

TEST(Container, RoundTripsEveryPayloadSize) {
    for (bool deterministic : {false, true}) {
        // Sizes below, at and above one keystream word, then larger ones. Zero is left out because
        // it reads back in only one of the two modes and has its own test.
        for (std::size_t n : {1u, 7u, 8u, 100u, 1000u, 100000u}) {
            const auto payload = random_bytes(n, static_cast<unsigned>(n + 11));
            auto data = payload;
            ASSERT_TRUE(encode_with_key(data, kKeyText, deterministic));
            // 20 is the fixed part, 16 bytes of magic numbers and 4 of length. The header and any
            // padding come on top, so this is only a lower bound.
            EXPECT_GE(data.size(), payload.size() + 20);
            ASSERT_TRUE(decode_with_key(data, kKeyText)) << n;
            EXPECT_EQ(data, payload) << n << (deterministic ? " deterministic" : "");
        }
    }
}

TEST(Container, PaddingAndRotationVaryAndStillRead) {
    const auto payload = random_bytes(1000, 5);
    std::vector<char> first;
    for (int i = 0; i < 50; ++i) {
        auto data = payload;
        ASSERT_TRUE(encode_with_key(data, kKeyText, false));
        if (i == 0) first = data;
        ASSERT_TRUE(decode_with_key(data, kKeyText));
        ASSERT_EQ(data, payload);
    }
    // Whole containers are compared, so a difference in any of the randomly chosen parts is
    // enough.
    auto again = payload;
    encode_with_key(again, kKeyText, false);
    EXPECT_NE(again, first);
}

TEST(Container, DeterministicModeIsReproducible) {
    const auto payload = random_bytes(300, 9);
    auto a = payload;
    auto b = payload;
    encode_with_key(a, kKeyText, true);
    encode_with_key(b, kKeyText, true);
    EXPECT_EQ(a, b);
}

TEST(Container, ReaderIgnoresBytesAfterTheBlock) {
    const auto payload = random_bytes(500, 6);
    auto data = payload;
    encode_with_key(data, kKeyText, false);
    // The reader takes its extent from the sizes in the header, not from the end of the vector, so
    // the 77 extra bytes must not reach the payload.
    data.insert(data.end(), 77, 'x');
    ASSERT_TRUE(decode_with_key(data, kKeyText));
    EXPECT_EQ(data, payload);
}

TEST(Container, EmptyPayloadReadsBackExceptInDeterministicMode) {
    std::vector<char> data;
    ASSERT_TRUE(encode_with_key(data, kKeyText, false));
    ASSERT_TRUE(decode_with_key(data, kKeyText));
    EXPECT_TRUE(data.empty());
    // Deterministic mode has no padding: the block is empty and L + 20 equals the size.
    std::vector<char> bare;
    encode_with_key(bare, kKeyText, true);
    const auto written = bare;
    // The reader wants at least one byte after the header. An empty payload without padding leaves
    // none, so the container is refused and stays as written.
    EXPECT_FALSE(decode_with_key(bare, kKeyText));
    EXPECT_EQ(bare, written);
}

TEST(Container, KeyTextOfWrongLengthTouchesNothing) {
    // One character too short, one too long, and empty.
    for (const std::string& key : {kKeyText.substr(0, 31), kKeyText + "x", std::string()}) {
        quelt::Logging::CaptureLog capture;
        auto data = random_bytes(64, 1);
        const auto original = data;
        // The 64 random bytes are no container, so decoding them would fail under a good key too.
        // The refused encoding and the logged message show that the key was the reason.
        EXPECT_FALSE(encode_with_key(data, key, false));
        EXPECT_FALSE(decode_with_key(data, key));
        EXPECT_EQ(data, original);
        EXPECT_TRUE(capture.contains("converting key of wrong size", spdlog::level::err));
    }
}

TEST(Container, WrongKeyIsRefused) {
    const auto payload = random_bytes(2000, 8);
    // Padding and header rotation change from one container to the next, so twenty are tried. The
    // magic numbers do not depend on the key and still pass; the refusal has to come from the
    // length or the header, which the wrong key turns into other bytes.
    for (int i = 0; i < 20; ++i) {
        auto data = payload;
        encode_with_key(data, kKeyText, false);
        const auto written = data;
        EXPECT_FALSE(decode_with_key(data, kOtherKeyText));
        EXPECT_EQ(data, written);
    }
}

TEST(Container, ForeignDataIsRefusedAtThePrefix) {
    quelt::Logging::CaptureLog capture;
    // 100 bytes are more than the fixed 20, so the refusal comes from the content of the prefix
    // and not from a lack of data.
    auto data = random_bytes(100, 4);
    const auto original = data;
    EXPECT_FALSE(decode_with_key(data, kKeyText));
    EXPECT_EQ(data, original);
    EXPECT_TRUE(capture.contains("cannot deobfuscate", spdlog::level::err));
}

TEST(Container, EveryTruncationIsRefused) {
    const auto payload = random_bytes(300, 12);
    auto full = payload;
    encode_with_key(full, kKeyText, false);
    // The cuts fall in every part of the container. Those within the closing padding leave the
    // payload whole and are refused all the same, because the fit check counts the padding on both
    // sides.
    for (std::size_t length = 0; length < full.size(); ++length) {
        std::vector<char> data(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(length));
        const auto cut = data;
        EXPECT_FALSE(decode_with_key(data, kKeyText)) << length;
        EXPECT_EQ(data, cut) << length;
    }
}

TEST(Container, EveryBitFlipIsRefusedOrReadsWithinTheBlock) {
    // The format carries no checksum: a flip in the block (or one that shortens the header's
    // sizes) reads; every other flip is refused with the bytes untouched, and none crashes.
    const auto payload = random_bytes(64, 13);
    auto full = payload;
    encode_with_key(full, kKeyText, false);
    for (std::size_t bit = 0; bit < full.size() * 8; ++bit) {
        auto data = full;
        // Bit 19, for example, is byte 2 with the mask 1 << 3.
        data[bit / 8] = static_cast<char>(data[bit / 8] ^ (1 << (bit % 8)));
        const auto flipped = data;
        const bool read = decode_with_key(data, kKeyText);
        // The first 16 bytes are the magic numbers, where no flip may go unnoticed.
        if (bit < 16 * 8) {
            EXPECT_FALSE(read) << "prefix bit " << bit;
        }
        if (read) {
            // The content is not compared, since the flip may lie in the payload itself. What must
            // hold is that the result is no longer than the container it came from.
            EXPECT_LE(data.size(), full.size()) << bit;
        } else {
            EXPECT_EQ(data, flipped) << bit;
        }
    }
}

// The two sizes go into the header, while block_bytes is what really follows it. Each case makes
// the header ask for more than that.
struct HostileHeader {
    const char* name;
    std::uint64_t payload_size;
    std::uint32_t padding;
    std::size_t block_bytes;
};

TEST(Container, HeadersThatPointPastTheDataAreRefused) {
    const PayloadKey key = key_of(kKeyText);
    // The first case is one byte short. In the second, 600 alone would fit into 1000, but both
    // sides need 1200. In the third, 2^64 - 11 plus twice 8 is 2^64 + 5, which wraps to 5 and
    // would pass a plain 64-bit comparison with 100.
    const HostileHeader cases[] = {
        {"payload larger than the data", 1000, 0, 999},
        {"padding larger than the data", 0, 600, 1000},
        {"size plus padding wraps 64 bits", std::numeric_limits<std::uint64_t>::max() - 10, 8, 100},
        {"largest size", std::numeric_limits<std::uint64_t>::max(), 0, 100},
        {"largest padding", 1, std::numeric_limits<std::uint32_t>::max(), 100},
    };
    for (const auto& c : cases) {
        quelt::Logging::CaptureLog capture;
        auto data =
            handmade_container(valid_header(c.payload_size, c.padding), std::vector<char>(c.block_bytes, 'a'), key);
        const auto original = data;
        EXPECT_FALSE(decode_container(data, key)) << c.name;
        EXPECT_EQ(data, original) << c.name;
        // The message shows that the header was read and the size check refused it, not an earlier
        // stage.
        EXPECT_TRUE(capture.contains("does not fit", spdlog::level::err)) << c.name;
    }
    // The same header with enough bytes reads.
    auto data = handmade_container(valid_header(1000, 0), std::vector<char>(1000, 'a'), key);
    // Exactly 1000 bytes are enough, so together with the 999-byte case this pins the limit to the
    // byte.
    EXPECT_TRUE(decode_container(data, key));
    EXPECT_EQ(data, std::vector<char>(1000, 'a'));
}

TEST(Container, HeaderLengthFieldOutOfRangeIsRefused) {
    const PayloadKey key = key_of(kKeyText);
    const auto header = valid_header(10, 0);
    // The largest value would overflow a signed 32-bit sum once the fixed 20 bytes are added, the
    // negative ones would pass a check for "too large" alone, and 5000 is an ordinary number that
    // exceeds the data.
    for (std::int32_t length :
         {std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::min(), -1, 5000}) {
        auto data = handmade_container(header, std::vector<char>(10, 'b'), key, length);
        const auto original = data;
        EXPECT_FALSE(decode_container(data, key)) << length;
        EXPECT_EQ(data, original);
    }
}

TEST(Container, OversizedHeaderIsRefusedWithoutSearchingIt) {
    const PayloadKey key = key_of(kKeyText);
    // A valid header followed by filler, declared as one huge header.
    const std::size_t declared = 1u << 20;
    // The block is longer than the declared length, so the header does fit into the data and only
    // the limit on header size can refuse it.
    auto data = handmade_container(valid_header(0, 0), std::vector<char>(declared + 10, 'c'), key,
                                   static_cast<std::int32_t>(declared));
    const auto original = data;
    quelt::Logging::CaptureLog capture;
    EXPECT_FALSE(decode_container(data, key));
    EXPECT_EQ(data, original);
    // The rotation of a header has to be found by the reader. Trying every rotation of 1048576
    // bytes one by one would take about 10^12 byte steps, so the limit must apply before any
    // search.
    EXPECT_TRUE(capture.contains("payload header of 1048576 bytes is longer than the 256 a header may hold",
                                 spdlog::level::err));
    EXPECT_TRUE(capture.contains("could not create header", spdlog::level::err));
}

TEST(Container, ForeignFlagsInTheHeaderAreIgnored) {
    const PayloadKey key = key_of(kKeyText);
    auto header = valid_header(3, 2);
    header.set_user_flag(-5);
    header.set_placeholder_0(99);
    // Two padding bytes stand on each side, so the payload starts at offset 2 and is three bytes
    // long.
    auto data = handmade_container(header, {'p', 'p', 'x', 'y', 'z', 'p', 'p'}, key);
    ASSERT_TRUE(decode_container(data, key));
    EXPECT_EQ(data, (std::vector<char>{'x', 'y', 'z'}));
}

TEST(Header, EveryRotationIsFound) {
    const auto header = valid_header(1000, 12);
    const std::string serialized = header.SerializeAsString();
    // Both ends of the range stand for the unrotated header, since a rotation by the full length
    // changes nothing. In between, the first f bytes move to the end: abcd with f = 1 becomes
    // bcda.
    for (std::size_t f = 0; f <= serialized.size(); ++f) {
        std::vector<char> bytes(serialized.begin(), serialized.end());
        if (f < bytes.size()) std::rotate(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(f), bytes.end());
        const auto parsed = parse_header(bytes);
        ASSERT_TRUE(parsed) << f;
        // A wrong rotation may still parse as a message, so the values are checked as well as the
        // success.
        EXPECT_EQ(parsed->payload_size(), 1000u);
        EXPECT_EQ(parsed->before_after_add(), 12u);
    }
    quelt::Logging::CaptureLog capture;
    // 0x08 is the tag of field 1 as a varint and also a valid value, so the 40 bytes read as
    // twenty well-formed fields in every rotation. Only a check of the header's content can refuse
    // them.
    EXPECT_FALSE(parse_header(std::vector<char>(40, '\x08')));
    EXPECT_TRUE(capture.contains("could not load", spdlog::level::warn));
}

TEST(ByteVectors, LittleEndianAndPartialGroups) {
    EXPECT_EQ(to_byte_vector({0x04030201u}), (std::vector<char>{1, 2, 3, 4}));
    quelt::Logging::CaptureLog capture;
    // The first four bytes make one number and the two left over are dropped. The error is logged,
    // but the whole group is still returned.
    EXPECT_EQ(to_int32_vector({1, 2, 3, 4, 5, 6}), (std::vector<std::uint32_t>{0x04030201u}));
    EXPECT_TRUE(capture.contains("char vec cannot be divided by 4", spdlog::level::err));
}

}  // namespace
