/*
 * Packs a byte vector into the keyed container and takes it out again, replacing the caller's
 * vector in place. Writing goes from encode_with_key through make_key to encode_container, which
 * joins a plain prefix, a masked length, a rotated and scrambled header and a scrambled, padded
 * block. Reading goes back: decode_container tests the prefix, then unwrap_container recovers the
 * length, finds the header through parse_header and cuts out the payload by the sizes it states.
 * Both directions share scramble, whose key stream restarts at each call, so header and block must
 * be passed as the same separate runs on both sides.
 */
#include "records/payload_container.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <random>
#include <stdexcept>

#include "quelt/logging.hpp"

namespace quelt {
namespace payload {

namespace {

// Distinct primes above 46,341: a factor below (2^31 - 1) / base is then never a multiple of
// any base, so every product the writer makes is a multiple of its own base only.
constexpr std::array<std::uint32_t, 4> kBases = {50021u, 58013u, 63029u, 71011u};
// The draw that deterministic mode uses in place of the generator's.
constexpr std::uint32_t kFixedDraw = 0x2545F491u;
constexpr std::size_t kPrefixSize = 16;
// The 16 prefix bytes plus the 4 bytes of the length field; the header starts here.
constexpr std::size_t kLengthFieldEnd = 20;

// Built from single bytes by shifts, so the value is the same on any host byte order and p needs
// no alignment. The unsigned cast stops a byte above 127 from being sign-extended over the higher
// bytes.
std::uint64_t load_le64(const char* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
    return v;
}

void store_le64(char* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) {
        p[i] = static_cast<char>(v & 0xffu);
        v >>= 8;
    }
}

// The low 32 bits of the steady clock's count, used only to seed generators; the value wraps and
// is no time of day.
std::uint32_t clock_ticks() {
    return static_cast<std::uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
}

// The 4-byte length field: L little-endian, XORed with key bytes 0..3 (its own run of the
// scrambler, which has no whole word).
void xor_length_field(char* bytes, const PayloadKey& key) {
    for (int t = 0; t < 4; ++t) bytes[t] = static_cast<char>(static_cast<unsigned char>(bytes[t]) ^ key[t]);
}

}  // namespace

// The size is compared before the copy, so the memcpy always fills the whole key. Nothing is
// padded or cut here; zero bytes inside the text count like any others.
std::optional<PayloadKey> make_key(const std::string& key_text) {
    if (key_text.size() != PayloadKey{}.size()) return std::nullopt;
    PayloadKey key{};
    std::memcpy(key.data(), key_text.data(), key.size());
    return key;
}

// XORs whole 64-bit words with a 32-entry table derived from the key, then the last 0 to 7 bytes
// with key bytes directly. The table depends on key and position only, never on the data, which is
// why a second pass undoes the first.
void scramble(char* bytes, std::size_t length, const PayloadKey& key) {
    std::uint64_t k[4];
    for (int j = 0; j < 4; ++j) k[j] = load_le64(reinterpret_cast<const char*>(key.data()) + 8 * j);
    std::uint64_t table[32];
    // The four key words repeat through the table, complemented at even places: entry 0 is ~k[0],
    // entry 1 is k[1], entry 2 is ~k[2], entry 5 is k[1] again.
    for (int m = 0; m < 32; ++m) table[m] = (m % 2 == 1) ? k[m % 4] : ~k[m % 4];

    const std::size_t words = length / 8;
    for (std::size_t i = 0; i < words; ++i) {
        char* p = bytes + 8 * i;
        store_le64(p, load_le64(p) ^ table[i % 32]);
        // After the first word of each 32-word group the table becomes its own running sum, modulo
        // 2^64. Word 0 uses ~k[0]; word 1 then uses k[1] + ~k[0]. Entry 0 never changes. Moving
        // this step ahead of the XOR, or changing its direction, would make existing containers
        // unreadable.
        if (i % 32 == 0) {
            for (int m = 1; m < 32; ++m) table[m] += table[m - 1];
        }
    }
    // With a length of 20 there are 2 whole words, and bytes 16 to 19 take key bytes 0 to 3.
    for (std::size_t pos = 8 * words; pos < length; ++pos) {
        bytes[pos] = static_cast<char>(static_cast<unsigned char>(bytes[pos]) ^ key[pos - 8 * words]);
    }
}

std::vector<std::uint32_t> to_int32_vector(const std::vector<char>& bytes) {
    if (bytes.size() % 4 != 0) Logging::logger.log(Logging::kError, "char vec cannot be divided by 4");
    std::vector<std::uint32_t> values;
    values.reserve(bytes.size() / 4);
    // The bound i + 4 <= size keeps the inner loop inside the vector when the length is no
    // multiple of 4: 10 bytes give two values.
    for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
        std::uint32_t v = 0;
        for (int b = 3; b >= 0; --b) v = (v << 8) | static_cast<unsigned char>(bytes[i + b]);
        values.push_back(v);
    }
    return values;
}

std::vector<char> to_byte_vector(const std::vector<std::uint32_t>& values) {
    std::vector<char> bytes;
    bytes.reserve(values.size() * 4);
    for (std::uint32_t v : values) {
        for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<char>((v >> (8 * b)) & 0xffu));
    }
    return bytes;
}

// lo must not exceed hi, as the distribution requires. The seed product is unsigned and wraps at
// 32 bits.
int random_int_ticks(int lo, int hi) {
    std::mt19937 generator(static_cast<std::uint32_t>(clock_ticks() * 100u));
    return std::uniform_int_distribution<int>(lo, hi)(generator);
}

// Each number is a base times a factor of at least 1, so none is zero. The shuffle changes only
// which base comes first; check_magic_numbers accepts the bases in any order.
std::vector<std::uint32_t> make_magic_numbers(std::uint32_t seed, bool deterministic) {
    std::mt19937 generator(seed);
    std::array<std::uint32_t, 4> bases = kBases;
    if (!deterministic) std::shuffle(bases.begin(), bases.end(), generator);
    std::vector<std::uint32_t> numbers;
    numbers.reserve(4);
    for (std::uint32_t base : bases) {
        const std::uint32_t draw = deterministic ? kFixedDraw : static_cast<std::uint32_t>(generator());
        // Largest factor that keeps base * factor below 2^31 - 1.
        const std::uint32_t max_factor = (0x7fffffffu - 1u) / base;
        // For base 50021 max_factor is 42931, so the factor runs from 1 to 42931 and the largest
        // product is 2147451551, still positive as a signed 32-bit value.
        numbers.push_back(base * (1u + draw % max_factor));
    }
    return numbers;
}

bool check_magic_numbers(const std::vector<std::uint32_t>& numbers) {
    if (numbers.size() != 4) return false;
    std::vector<std::uint32_t> candidates(kBases.begin(), kBases.end());
    for (std::uint32_t number : numbers) {
        auto it = std::find_if(candidates.begin(), candidates.end(),
                               [number](std::uint32_t b) { return number != 0 && number % b == 0; });
        if (it == candidates.end()) return false;
        // A matched base is used up, so two multiples of 50021 do not pass together: the second
        // finds no candidate left.
        candidates.erase(it);
    }
    return true;
}

// The draw of 0 to 93 plus 33 gives the printable range. In deterministic mode the seed is fixed,
// so equal counts give equal bytes.
std::vector<char> make_padding(std::size_t count, bool deterministic) {
    std::mt19937 generator(deterministic ? 5489u : std::random_device{}());
    std::uniform_int_distribution<int> draw(0, 93);
    std::vector<char> padding(count);
    for (auto& c : padding) c = static_cast<char>(33 + draw(generator));
    return padding;
}

// These numbers are drawn separately from those in the container's prefix; the reader checks each
// set by itself and does not compare the two.
PayloadHeaderMessage make_header(bool deterministic) {
    const auto numbers = make_magic_numbers(clock_ticks(), deterministic);
    PayloadHeaderMessage header;
    auto* magic = header.mutable_magic_numbers();
    magic->set_magic_number_0(numbers[0]);
    magic->set_magic_number_1(numbers[1]);
    magic->set_magic_number_2(numbers[2]);
    magic->set_magic_number_3(numbers[3]);
    return header;
}

// The rotation count is not stored, so each left rotation is tried in turn on a copy. A 40-byte
// header written with rotation 10 comes right after 30 more single steps. Empty or over-long input
// gets no attempt and ends in the warning.
std::optional<PayloadHeaderMessage> parse_header(const std::vector<char>& header_bytes) {
    std::vector<char> bytes = header_bytes;
    const std::size_t attempts = bytes.size() <= kMaxHeaderLength ? bytes.size() : 0;
    for (std::size_t attempt = 0; attempt < attempts; ++attempt) {
        PayloadHeaderMessage header;
        if (header.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
            const auto& m = header.magic_numbers();
            // Parsing alone is not enough, since a wrongly rotated message can still be
            // well-formed protobuf; the magic numbers tell the right rotation.
            if (check_magic_numbers({m.magic_number_0(), m.magic_number_1(), m.magic_number_2(), m.magic_number_3()})) {
                return header;
            }
        }
        std::rotate(bytes.begin(), bytes.begin() + 1, bytes.end());
    }
    Logging::logger.log(Logging::kWarning, "could not load");
    return std::nullopt;
}

// Builds the container in a separate buffer and swaps it in at the end, so an exception on the way
// leaves the caller's data as it was.
bool encode_container(std::vector<char>& data, const PayloadKey& key, bool deterministic) {
    const auto prefix = to_byte_vector(make_magic_numbers(clock_ticks(), deterministic));

    PayloadHeaderMessage header = make_header(deterministic);
    const std::uint32_t n = deterministic ? 0u : static_cast<std::uint32_t>(random_int_ticks(10, 317));
    // Must be the size before wrapping: the reader takes payload and padding lengths from these
    // two fields alone.
    header.set_payload_size(data.size());
    header.set_before_after_add(n);
    header.set_user_flag(0);
    header.set_placeholder_0(0);

    // Taken after the last field is set, because the serialised length varies with the values. It
    // is at least 1, as the magic numbers are non-zero, which the rotation draw below relies on.
    const std::size_t header_length = header.ByteSizeLong();
    Logging::logger.log(Logging::kInfo, "header encode len {}", header_length);
    char length_field[4];
    for (int b = 0; b < 4; ++b) length_field[b] = static_cast<char>((header_length >> (8 * b)) & 0xffu);
    xor_length_field(length_field, key);

    std::vector<char> header_bytes(header_length);
    if (!header.SerializeToArray(header_bytes.data(), static_cast<int>(header_bytes.size()))) {
        throw std::bad_optional_access();
    }
    const std::size_t rotation =
        deterministic ? 0 : static_cast<std::size_t>(random_int_ticks(1, static_cast<int>(header_length)));
    // A draw equal to the header length would be a full turn, so it is left out. Rotation comes
    // before scrambling, and the reader unscrambles before it searches.
    if (rotation > 0 && rotation < header_length) {
        std::rotate(header_bytes.begin(), header_bytes.begin() + static_cast<std::ptrdiff_t>(rotation),
                    header_bytes.end());
    }
    scramble(header_bytes.data(), header_bytes.size(), key);

    const auto before = make_padding(n, deterministic);
    const auto after = make_padding(n, deterministic);
    std::vector<char> out;
    out.reserve(kLengthFieldEnd + header_length + data.size() + 2 * static_cast<std::size_t>(n));
    out.insert(out.end(), prefix.begin(), prefix.end());
    out.insert(out.end(), length_field, length_field + 4);
    out.insert(out.end(), header_bytes.begin(), header_bytes.end());
    const std::size_t block_start = out.size();
    out.insert(out.end(), before.begin(), before.end());
    out.insert(out.end(), data.begin(), data.end());
    out.insert(out.end(), after.begin(), after.end());
    // Padding and payload form one run, so the key stream that meets the payload depends on n.
    scramble(out.data() + block_start, out.size() - block_start, key);
    data.swap(out);
    return true;
}

// Until the block has passed its size check only copies are changed, so each false return leaves
// data untouched.
bool unwrap_container(std::vector<char>& data, const PayloadKey& key) {
    if (data.size() < kLengthFieldEnd) return false;
    char length_field[4];
    std::memcpy(length_field, data.data() + kPrefixSize, 4);
    xor_length_field(length_field, key);
    std::uint32_t raw = 0;
    for (int b = 3; b >= 0; --b) raw = (raw << 8) | static_cast<unsigned char>(length_field[b]);
    // A stated length above 0x7fffffff turns negative here and is refused by the next test.
    const std::int32_t header_length = static_cast<std::int32_t>(raw);
    // In 64 bits: L + 20 cannot wrap.
    if (header_length < 0 || static_cast<std::uint64_t>(header_length) + kLengthFieldEnd >= data.size()) return false;

    // No header this engine writes comes near the bound: a longer one is refused before it is copied.
    if (static_cast<std::size_t>(header_length) > kMaxHeaderLength) {
        Logging::logger.log(Logging::kError, "payload header of {} bytes is longer than the {} a header may hold",
                            header_length, kMaxHeaderLength);
        Logging::logger.log(Logging::kError, "could not create header");
        return false;
    }
    const std::size_t header_end = kLengthFieldEnd + static_cast<std::size_t>(header_length);
    std::vector<char> header_bytes(data.begin() + kLengthFieldEnd,
                                   data.begin() + static_cast<std::ptrdiff_t>(header_end));
    scramble(header_bytes.data(), header_bytes.size(), key);
    const auto header = parse_header(header_bytes);
    if (!header) {
        Logging::logger.log(Logging::kError, "could not create header");
        return false;
    }

    // The block must lie within the bytes after the header; checked without any sum that
    // could wrap (payload_size is 64-bit and comes from the file).
    const std::uint64_t available = data.size() - header_end;
    const std::uint64_t padding = header->before_after_add();
    const std::uint64_t payload_size = header->payload_size();
    // The order matters: the first test ensures that 2 * padding is at most available, so the
    // subtraction cannot go below zero. With 100 bytes available and padding 10, a payload of up
    // to 80 bytes passes.
    if (padding > available / 2 || payload_size > available - 2 * padding) {
        Logging::logger.log(
            Logging::kError,
            "payload block of {} bytes with {} padding bytes on each side does not fit the {} bytes after the header",
            payload_size, padding, available);
        return false;
    }
    const std::size_t block_size = static_cast<std::size_t>(payload_size + 2 * padding);
    // No step from here on returns false. Bytes beyond the stated block are dropped, and the front
    // is removed before unscrambling so that the run starts at the block's first byte, as in the
    // writer.
    data.resize(header_end + block_size);
    data.erase(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(header_end));
    scramble(data.data(), data.size(), key);
    Logging::logger.log(Logging::kTrace, "before padding erase: {}", data.size());
    // Cuts the back padding, then the front: a payload of 1000 with padding 10 goes from 1020 to
    // 1010 to 1000 bytes.
    data.resize(data.size() - static_cast<std::size_t>(padding));
    data.erase(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(padding));
    Logging::logger.log(Logging::kTrace, "final data size: {}", data.size());
    return true;
}

bool decode_container(std::vector<char>& data, const PayloadKey& key) {
    if (data.size() < kPrefixSize) {
        Logging::logger.log(Logging::kError, "cannot deobfuscate");
        return false;
    }
    // The prefix is not scrambled, so this test needs no key; a wrong key shows up only later, in
    // unwrap_container.
    const std::vector<char> prefix(data.begin(), data.begin() + kPrefixSize);
    if (!check_magic_numbers(to_int32_vector(prefix))) {
        Logging::logger.log(Logging::kError, "cannot deobfuscate");
        return false;
    }
    return unwrap_container(data, key);
}

bool encode_with_key(std::vector<char>& data, const std::string& key_text, bool deterministic) {
    const auto key = make_key(key_text);
    if (!key) {
        Logging::logger.log(Logging::kError, "converting key of wrong size");
        return false;
    }
    return encode_container(data, *key, deterministic);
}

bool decode_with_key(std::vector<char>& data, const std::string& key_text) {
    const auto key = make_key(key_text);
    if (!key) {
        Logging::logger.log(Logging::kError, "converting key of wrong size");
        return false;
    }
    return decode_container(data, *key);
}

}  // namespace payload
}  // namespace quelt
